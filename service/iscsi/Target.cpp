/*
 * Shares drive slots as iSCSI targets: it checks and saves share settings, runs one accept thread
 * per listening address and passes SCSI commands to the kernel layer. Share starts a listener
 * where needed, AcceptLoop registers each accepted socket in connections_, and a detached Serve
 * thread runs the connection and removes it at its end. Other code ends a connection by shutting
 * its socket down and leaves the close to Serve. shareMutex_ makes Share and Unshare run one at a
 * time and is taken before mutex_, under which the shared maps change. Threads are joined without
 * mutex_, because AcceptLoop needs it.
 */
#include "Target.h"

#include "Log.h"
#include "disccore/TvxControl.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik::iscsi {

using service::Log;
using service::LogLevel;

namespace {

constexpr const char kTargetPrefix[] = "iqn.2025-01.invalid.orvikdisc:slot";
constexpr const char kIscsiKey[] = "\\Registry\\Machine\\SOFTWARE\\OrvikDisc\\iSCSI";
constexpr const char kSharesKey[] = "\\Registry\\Machine\\SOFTWARE\\OrvikDisc\\iSCSI\\Shares";
constexpr size_t kMaxChapFile = 4096;
constexpr int kListenBacklog = 16;
constexpr uint32_t kSenseBytes = 32;
constexpr uint32_t kTimeoutSeconds = 30;

std::string ShareKey(uint32_t slot) {
    return std::string(kSharesKey) + "\\" + std::to_string(slot);
}

// Cuts at the first NUL. Save writes strings without one, in which case find answers npos and the
// whole value is taken.
std::string TextOf(const kernel::RegistryValue& value) {
    std::string s(value.data.begin(), value.data.end());
    return s.substr(0, s.find('\0'));
}

// Stripping '\r' as well lets a file with CRLF line ends parse like one with plain newlines. Text
// of blanks alone becomes empty.
std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return std::string();
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// CDB length by operation group.
uint8_t CdbLengthOf(uint8_t opcode) {
    // The top three bits of the opcode are its group: 0x12 gives 0 and 6 bytes, 0x28 gives 1 and
    // 10 bytes, 0xa8 gives 5 and 12 bytes.
    switch (opcode >> 5) {
    case 0:
        return 6;
    case 1:
    case 2:
        return 10;
    case 5:
        return 12;
    default:
        return 16;
    }
}

} // namespace

std::string TargetNameOfSlot(uint32_t slot) {
    return kTargetPrefix + std::to_string(slot);
}

// An IPv6 host gets brackets so that the port can be told from the address: host ::1 with port
// 5000 becomes "[::1]:5000". This text is also the key of listeners_ and the portal name that View
// compares, so its form must stay the same in all three places.
std::string Endpoint::Text() const {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Takes a host alone or with ":port", an IPv6 host in brackets. Without brackets the last colon
// splits the text, so "::1" becomes host ":" and port "1" and is refused as an address. A missing
// or empty port means kDefaultPort. On failure parts of out may already be set.
bool ParseEndpoint(const std::string& text, Endpoint* out, std::string* error) {
    std::string host = text, port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) {
            *error = "'" + text + "': a '[' without ']'";
            return false;
        }
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                *error = "'" + text + "': ':' expected after ']'";
                return false;
            }
            port = text.substr(close + 2);
        }
    } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        // The whole 127 network counts as loopback, not just one address. Validate relies on this
        // flag when it decides whether a share needs CHAP.
        out->loopback = (ntohl(v4.s_addr) >> 24) == 127;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        out->loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    } else {
        *error = "'" + host + "' is not a numeric IPv4 or IPv6 address";
        return false;
    }
    out->host = host;
    out->port = kDefaultPort;
    if (!port.empty()) {
        uint32_t n = 0;
        // ParseNumber also reads hex and leading zeros, so the test of the first character is what
        // refuses "0x50" and "080" as ports.
        if (!ParseNumber(port, &n) || n == 0 || n > 65535 || port[0] == '0') {
            *error = "'" + port + "' is not a port number from 1 to 65535";
            return false;
        }
        out->port = static_cast<uint16_t>(n);
    }
    return true;
}

// Reads the user and secret of a share from a file in the state directory. The path is resolved
// first, then opened, then the open file is checked and parsed; out is written only when
// everything has passed.
bool ReadChapFile(const std::string& path, const std::string& stateDir, ChapCredential* out,
                  std::string* error) {
    char real[PATH_MAX], realDir[PATH_MAX];
    if (::realpath(path.c_str(), real) == nullptr) {
        *error = "cannot open the CHAP file '" + path + "': " + std::strerror(errno);
        return false;
    }
    if (::realpath(stateDir.c_str(), realDir) == nullptr) {
        *error = "cannot resolve the state directory '" + stateDir + "'";
        return false;
    }
    // Both paths are in resolved form here, so links and ".." have been followed before the
    // comparison. The trailing slash keeps a sibling such as "state-old" from matching the
    // directory "state".
    std::string inside = std::string(realDir) + "/";
    if (std::strncmp(real, inside.c_str(), inside.size()) != 0) {
        *error = "the CHAP file '" + path + "' must lie in the state directory " + realDir;
        return false;
    }
    // The resolved path is opened, not the one given, and O_NOFOLLOW makes the open fail if its
    // last component has become a link in the meantime.
    int fd = ::open(real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        *error = "cannot open the CHAP file '" + path + "': " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    // These checks use fstat on the open descriptor, so they describe the very file that is read
    // below. The mask 077 refuses any right of group or others: mode 0640 leaves 040 and fails,
    // while 0600 and 0400 pass. The size limit also bounds the buffer allocated next.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0 ||
        st.st_size > static_cast<off_t>(kMaxChapFile)) {
        ::close(fd);
        *error = "the CHAP file '" + path +
                 "' must be a regular file of this user with mode 0600 (chmod 600), at most " +
                 std::to_string(kMaxChapFile) + " bytes";
        return false;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    // A short read, for instance of a file truncated since fstat, is a failure, so a partly read
    // secret is not used.
    if (n != st.st_size) {
        *error = "cannot read the CHAP file '" + path + "'";
        return false;
    }
    ChapCredential c;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = Trim(text.substr(start, end == std::string::npos ? end : end - start));
        // A last line without a newline ends at the end of the text, and setting start to the size
        // ends the loop.
        start = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        // The first '=' splits the line, so a secret may contain more of them. Blanks around key
        // and value are dropped, and when a key is repeated the last line wins.
        size_t eq = line.find('=');
        std::string key = eq == std::string::npos ? line : Trim(line.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : Trim(line.substr(eq + 1));
        if (key == "user")
            c.user = value;
        else if (key == "secret")
            c.secret = value;
        else {
            *error = "the CHAP file '" + path + "' has a line that is not user=... or secret=...";
            return false;
        }
    }
    // Also catches an empty file and a bare "user" line, both of which leave the user empty.
    if (c.user.empty() || c.secret.size() < kChapSecretMin || c.secret.size() > kChapSecretMax) {
        *error = "the CHAP file '" + path + "' needs a user= line and a secret= line of " +
                 std::to_string(kChapSecretMin) + " to " + std::to_string(kChapSecretMax) +
                 " characters";
        return false;
    }
    *out = c;
    return true;
}

// ---------------------------------------------------------------------------
// Drives through the kernel layer

KernelDriveLink::KernelDriveLink(kernel::KernelHost* host) : host_(host) {}

KernelDriveLink::~KernelDriveLink() {
    if (bus_ != 0)
        host_->Close(bus_);
}

// Only failing to open the bus is an error. If the capabilities cannot be read, or report a
// maximum below 2048 bytes, maxTransfer_ keeps the value it had.
bool KernelDriveLink::Open() {
    if (!NT_SUCCESS(host_->Open("\\\\.\\tvxbus", &bus_)))
        return false;
    kernel::RequestResult caps =
        host_->DeviceControl(bus_, IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0,
                             sizeof(IO_SCSI_CAPABILITIES));
    if (NT_SUCCESS(caps.status) && caps.output.size() >= sizeof(IO_SCSI_CAPABILITIES)) {
        IO_SCSI_CAPABILITIES c;
        std::memcpy(&c, caps.output.data(), sizeof(c));
        if (c.MaximumTransferLength >= 2048)
            maxTransfer_ = c.MaximumTransferLength;
    }
    return true;
}

// Sends one CDB to the drive of a slot and, when length is not zero, reads up to length bytes
// straight into data. False means that the request did not get through; a command the drive itself
// refused answers true with a nonzero status and sense data. cdb must have at least one byte,
// since its opcode sets the length.
bool KernelDriveLink::Execute(uint32_t slot, const uint8_t* cdb, size_t cdbLength, uint8_t* data,
                              uint32_t length, DriveResult* result) {
    uint8_t request[sizeof(SCSI_PASS_THROUGH_DIRECT) + kSenseBytes] = {};
    SCSI_PASS_THROUGH_DIRECT record{};
    record.Length = sizeof(record);
    record.TargetId = static_cast<UCHAR>(slot);
    // The caller may pass a longer field than the command uses: with opcode 0x28 in 16 bytes the
    // smaller value, 10, is sent.
    record.CdbLength = std::min<UCHAR>(CdbLengthOf(cdb[0]), static_cast<UCHAR>(cdbLength));
    record.SenseInfoLength = kSenseBytes;
    record.DataIn = length > 0 ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_UNSPECIFIED;
    record.DataTransferLength = length;
    record.TimeOutValue = kTimeoutSeconds;
    record.DataBuffer = length > 0 ? data : nullptr;
    // The sense data comes back directly behind the record, in the same buffer, which is why
    // request has kSenseBytes of extra room.
    record.SenseInfoOffset = sizeof(SCSI_PASS_THROUGH_DIRECT);
    std::memcpy(record.Cdb, cdb, std::min<size_t>(cdbLength, sizeof(record.Cdb)));
    std::memcpy(request, &record, sizeof(record));
    kernel::RequestResult r = host_->DeviceControl(bus_, IOCTL_SCSI_PASS_THROUGH_DIRECT, request,
                                                   sizeof(request), sizeof(request));
    if (!NT_SUCCESS(r.status) || r.output.size() < sizeof(request))
        return false;
    SCSI_PASS_THROUGH_DIRECT back;
    std::memcpy(&back, r.output.data(), sizeof(back));
    result->status = back.ScsiStatus;
    // Limited to length, so a larger count reported from below cannot make the caller read past
    // its buffer.
    result->transferred = std::min(back.DataTransferLength, length);
    result->senseLength = 0;
    if (back.ScsiStatus != 0) {
        std::memcpy(result->sense, r.output.data() + sizeof(SCSI_PASS_THROUGH_DIRECT), kSenseBytes);
        // Byte 7 of the sense data counts the bytes after the first eight: a value of 10 gives 18
        // in total. The result is capped at the 32 bytes that were copied.
        result->senseLength = std::min<uint32_t>(8u + result->sense[7], kSenseBytes);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Target

Target::Target(kernel::KernelHost* host, std::string stateDir)
    : host_(host), stateDir_(std::move(stateDir)) {}

// A serial base of this state directory, so that drives of two machines differ; made at
// the first share (nothing is written to the registry of a service that shares nothing).
void Target::EnsureSerialBase() {
    // Share calls this with mutex_ held, and UnitSerial reads serialBase_ under the same mutex.
    if (!serialBase_.empty())
        return;
    kernel::RegistryValue value;
    // A stored value of any other size than eight characters is ignored, and a new base is made
    // and written over it.
    if (NT_SUCCESS(host_->RegQueryValue(kIscsiKey, "UnitSerial", &value)) &&
        value.data.size() == 8) {
        serialBase_.assign(value.data.begin(), value.data.end());
        return;
    }
    uint8_t bytes[4];
    Random(bytes, sizeof(bytes));
    char text[9];
    // Four bytes become eight hex digits plus the NUL, hence the nine characters of text. Only the
    // eight digits are stored. If storing fails, the base still serves until the process ends.
    std::snprintf(text, sizeof(text), "%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
    serialBase_ = text;
    if (NT_SUCCESS(host_->RegCreateKey(kIscsiKey, false)))
        (void)host_->RegSetValue(kIscsiKey, "UnitSerial", REG_BINARY, serialBase_.data(), 8);
}

Target::~Target() {
    // Detached Serve threads use this object, so destruction has to wait until Stop has seen the
    // last of them leave.
    Stop();
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until size bytes are filled.
void Target::Random(uint8_t* out, size_t size) {
    while (size > 0) {
        ssize_t n = ::getrandom(out, size, 0);
        if (n > 0) {
            out += n;
            size -= static_cast<size_t>(n);
        }
    }
}

uint16_t Target::NextTsih() {
    uint16_t t = ++tsih_;
    // Zero in a login stands for a session that does not exist yet, so it is never handed out:
    // after 65535 comes 1.
    return t == 0 ? ++tsih_ : t;
}

// With the base "0A1B2C3D", slot 3 gets "OVD0A1B2C3DS03". The base stays the same across restarts
// once it is stored, and so does the serial of each slot.
std::string Target::UnitSerial(uint32_t slot) {
    std::lock_guard<std::mutex> hold(mutex_);
    char text[8];
    std::snprintf(text, sizeof(text), "S%02u", slot);
    return "OVD" + serialBase_ + text;
}

// The registry is read on each call, so a changed setting takes effect without a restart. A value
// of the wrong type or size, zero, or one above kMaxNopInSeconds leaves the default; 30 gives
// 30000.
int Target::NopInIntervalMs() {
    uint32_t seconds = kDefaultNopInSeconds;
    kernel::RegistryValue v;
    if (NT_SUCCESS(host_->RegQueryValue(kIscsiKey, "NopInInterval", &v)) && v.type == REG_DWORD &&
        v.data.size() == sizeof(uint32_t)) {
        uint32_t set = 0;
        std::memcpy(&set, v.data.data(), sizeof(set));
        if (set >= 1 && set <= kMaxNopInSeconds)
            seconds = set;
    }
    return static_cast<int>(seconds * 1000);
}

// Each call opens a link with its own bus handle, which the link closes when it is destroyed. Null
// means that the bus could not be opened.
std::unique_ptr<DriveLink> Target::OpenLink() {
    auto link = std::make_unique<KernelDriveLink>(host_);
    if (!link->Open())
        return nullptr;
    return link;
}

// Copies what a connection on this portal may see, so that the caller can use it without mutex_.
// Later changes to the shares do not reach a view already taken. Share stores addresses in the
// form Text gives, which makes the comparison with the portal exact.
PortalView Target::View(const std::string& portal) {
    std::lock_guard<std::mutex> hold(mutex_);
    PortalView view;
    for (const auto& [slot, share] : shares_) {
        Endpoint e;
        std::string error;
        if (!share.active || !ParseEndpoint(share.config.address, &e, &error) || e.Text() != portal)
            continue;
        TargetEntry t;
        t.slot = slot;
        t.name = TargetNameOfSlot(slot);
        t.address = portal;
        t.needsChap = !share.config.chapFile.empty();
        t.chap = share.chap;
        t.allow = share.config.allow;
        view.targets.push_back(std::move(t));
    }
    return view;
}

void Target::LoggedIn(int fd, int slot) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = connections_.find(fd);
    if (it == connections_.end())
        return;
    // From here on CloseSessionsOf can find the connection by its slot, and MakeRoom no longer
    // picks it for closing because it is not pending.
    it->second.slot = slot;
    it->second.pending = false;
}

// Makes fd the one connection of this identity. An older one is shut down and given up to
// kReinstateWaitMs to finish; after that the new login goes on regardless.
void Target::Reinstate(const std::string& identity, int fd) {
    std::unique_lock<std::mutex> hold(mutex_);
    auto known = sessions_.find(identity);
    if (known != sessions_.end() && known->second != fd) {
        int old = known->second;
        auto it = connections_.find(old);
        if (it != connections_.end()) {
            Log(LogLevel::Info, "iscsi: a new login of the same initiator and ISID replaces its "
                                "session");
            // The descriptor number alone does not identify the old connection, since it can be
            // reused as soon as Serve closes it. If number 9 with order 4 comes back with order 7,
            // the old connection is gone and the wait ends.
            uint64_t order = it->second.order;
            ShutDown(old, &it->second);
            (void)idle_.wait_for(hold, std::chrono::milliseconds(kReinstateWaitMs), [&] {
                auto still = connections_.find(old);
                return still == connections_.end() || still->second.order != order;
            });
        }
    }
    // If the old connection ends after this, its Serve leaves the entry alone, because it removes
    // only entries that hold its own descriptor.
    sessions_[identity] = fd;
}

// The caller holds mutex_. The socket is shut down but not closed: blocked calls in the
// connection's thread return, and Serve closes the descriptor itself. Closing it here would let
// its number be reused while that thread still works with it.
void Target::ShutDown(int fd, Peer* peer) {
    ::shutdown(fd, SHUT_RDWR);
    peer->closing = true;
}

// Checks a request and fills endpoint and chap without changing any state of the target, so a
// refused request leaves the current share of the slot as it was. Without a CHAP file chap is left
// untouched.
bool Target::Validate(const ShareConfig& config, Endpoint* endpoint, ChapCredential* chap,
                      std::string* message) {
    if (config.slot >= kSlots) {
        *message = "slot " + std::to_string(config.slot) + " is not a drive slot (0 to 15)";
        return false;
    }
    if (!ParseEndpoint(config.address, endpoint, message))
        return false;
    if (config.allow.size() > kMaxAllow) {
        *message = "at most " + std::to_string(kMaxAllow) + " initiator names may be allowed";
        return false;
    }
    for (const std::string& name : config.allow)
        if (name.empty() || name.size() > 223) {
            *message = "an allowed initiator name must have 1 to 223 characters";
            return false;
        }
    if (!config.chapFile.empty() && !ReadChapFile(config.chapFile, stateDir_, chap, message))
        return false;
    // Beyond loopback a share needs either CHAP or an explicit choice to go without; a loopback
    // address needs neither.
    if (!endpoint->loopback && config.chapFile.empty() && !config.insecure) {
        *message = "sharing on " + endpoint->Text() +
                   " lets other machines read the drive: give a CHAP file (--chap-file) or say "
                   "--insecure";
        return false;
    }
    return true;
}

// Answers a listening socket, or -1 with message set. When bind or listen fails, errno is kept for
// the caller, because Share looks for EADDRINUSE.
int Target::Bind(const Endpoint& endpoint, std::string* message) {
    bool v6 = endpoint.host.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *message = std::string("cannot create a socket: ") + std::strerror(errno);
        return -1;
    }
    // SO_REUSEADDR lets an address be bound again while connections of an earlier listener are
    // still in TIME_WAIT.
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage address{};
    socklen_t size = 0;
    // IPV6_V6ONLY keeps an IPv6 wildcard socket from taking the IPv4 side of the port too, so both
    // can be shared separately. The inet_pton results can be ignored because ParseEndpoint has
    // already accepted the host.
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(endpoint.port);
        (void)::inet_pton(AF_INET6, endpoint.host.c_str(), &a->sin6_addr);
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        size = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(endpoint.port);
        (void)::inet_pton(AF_INET, endpoint.host.c_str(), &a->sin_addr);
        size = sizeof(*a);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        // Building the message and closing the socket may both change errno, so it is saved first
        // and put back afterwards.
        int error = errno;
        *message = "cannot listen on " + endpoint.Text() + ": " + std::strerror(error);
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Takes over fd; the caller holds mutex_. The thread keeps a plain pointer, which stays valid when
// the unique_ptr moves into or out of the map, and the thread is joined before the Listener is
// destroyed.
void Target::StartListener(const Endpoint& endpoint, int fd) {
    auto listener = std::make_unique<Listener>();
    listener->endpoint = endpoint;
    listener->fd = fd;
    Listener* raw = listener.get();
    listener->thread = std::thread([this, raw] { AcceptLoop(raw); });
    listeners_[endpoint.Text()] = std::move(listener);
    Log(LogLevel::Info, "iscsi: listening on %s", endpoint.Text().c_str());
}

// Tells whether an active share of a slot other than the given one listens on this endpoint.
// Passing kSlots, which no share has, leaves none out. The caller holds mutex_.
bool Target::UsedByOthers(const std::string& endpoint, uint32_t slot) {
    for (const auto& [other, share] : shares_) {
        Endpoint e;
        std::string error;
        if (other != slot && share.active && ParseEndpoint(share.config.address, &e, &error) &&
            e.Text() == endpoint)
            return true;
    }
    return false;
}

// Must be called without mutex_: the accept thread may be waiting for it, and the join would then
// never return. stop is set before the shutdown so that the woken loop ends, and the socket is
// closed only after the join, when nobody polls its number any more.
void Target::CloseListener(std::unique_ptr<Listener> listener) {
    listener->stop = true;
    ::shutdown(listener->fd, SHUT_RDWR);
    listener->thread.join();
    ::close(listener->fd);
    Log(LogLevel::Info, "iscsi: stopped listening on %s", listener->endpoint.Text().c_str());
}

void Target::DropUnusedListeners() {
    // Unused listeners are taken out of the map under the lock and closed after it is released, as
    // CloseListener requires.
    std::vector<std::unique_ptr<Listener>> gone;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto it = listeners_.begin(); it != listeners_.end();) {
            if (UsedByOthers(it->first, kSlots)) {
                ++it;
                continue;
            }
            gone.push_back(std::move(it->second));
            it = listeners_.erase(it);
        }
    }
    for (auto& listener : gone)
        CloseListener(std::move(listener));
}

// Decides whether a new connection from address may be taken, closing an older one if that is
// needed; the caller holds mutex_. Only connections that have not logged in are given up, the one
// with the lowest order first. Connections already closing do not count, so connections_ can
// briefly hold more than kMaxConnections.
bool Target::MakeRoom(const std::string& address) {
    Peer* oldestOfPeer = nullptr;
    Peer* oldest = nullptr;
    int oldestOfPeerFd = -1, oldestFd = -1;
    size_t ofPeer = 0, open = 0;
    for (auto& [fd, peer] : connections_) {
        if (peer.closing)
            continue;
        open++;
        if (!peer.pending)
            continue;
        if (oldest == nullptr || peer.order < oldest->order) {
            oldest = &peer;
            oldestFd = fd;
        }
        if (peer.address != address)
            continue;
        ofPeer++;
        if (oldestOfPeer == nullptr || peer.order < oldestOfPeer->order) {
            oldestOfPeer = &peer;
            oldestOfPeerFd = fd;
        }
    }
    // The limit per address comes first, so one peer with many unfinished logins loses its own
    // oldest connection and not that of another peer.
    if (ofPeer >= kMaxPendingPerPeer) {
        Log(LogLevel::Warning, "iscsi: %zu connections of %s have not logged in: closing the "
                               "oldest", ofPeer, address.c_str());
        ShutDown(oldestOfPeerFd, oldestOfPeer);
        return true;
    }
    if (open < kMaxConnections)
        return true;
    // Every open connection has logged in, so none may be given up and the new one is refused.
    if (oldest == nullptr)
        return false;
    Log(LogLevel::Warning, "iscsi: %zu connections are open: closing the oldest that has not "
                           "logged in", open);
    ShutDown(oldestFd, oldest);
    return true;
}

void Target::AcceptLoop(Listener* listener) {
    while (!listener->stop) {
        pollfd p{listener->fd, POLLIN, 0};
        // The timeout makes the loop look at stop at least every 200 ms, even if no event wakes
        // it.
        int n = ::poll(&p, 1, 200);
        if (n <= 0 || listener->stop)
            continue;
        sockaddr_storage from{};
        socklen_t fromSize = sizeof(from);
        int fd = ::accept4(listener->fd, reinterpret_cast<sockaddr*>(&from), &fromSize,
                           SOCK_CLOEXEC);
        if (fd < 0) {
            // When descriptors run out, the waiting connection stays in the queue and poll reports
            // it again at once. The pause of 10 ms keeps the loop from spinning until one is
            // freed.
            if (errno == EMFILE || errno == ENFILE)
                ::usleep(10000);
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (from.ss_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text,
                        sizeof(text));
        else
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text,
                        sizeof(text));
        {
            std::lock_guard<std::mutex> hold(mutex_);
            // stopped_ is tested under the same lock that registers the connection. Stop sets it
            // under that lock, so no connection is added after Stop has begun, and its wait for an
            // empty map can end.
            if (stopped_ || !MakeRoom(text)) {
                Log(LogLevel::Warning, "iscsi: refused a connection: %zu are open already",
                    connections_.size());
                ::close(fd);
                continue;
            }
            // The entry is made before the thread starts, so Serve and LoggedIn find it. An entry
            // of an earlier connection with the same number cannot remain, because Serve erases it
            // before closing the descriptor.
            Peer& peer = connections_[fd];
            peer.address = text;
            peer.order = ++accepted_;
        }
        // A peer that stops reading would otherwise hold its thread in a send without limit.
        timeval timeout{kSendTimeoutSeconds, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // The name is copied because the connection may outlive its listener.
        std::string portal = listener->endpoint.Text();
        std::thread([this, fd, portal] { Serve(fd, portal); }).detach();
    }
}

void Target::Serve(int fd, std::string portal) {
    {
        // The inner block destroys the Connection before the entry is erased, so it is finished
        // with the descriptor and with this target by the time Stop can see the map empty.
        Connection connection(fd, portal, this);
        connection.Run();
    }
    std::lock_guard<std::mutex> hold(mutex_);
    connections_.erase(fd);
    // Reinstate may already have given the identity to a newer connection; that entry holds
    // another descriptor and stays. The close, too, happens under mutex_, so a reused number
    // cannot be registered before this cleanup is done.
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = it->second == fd ? sessions_.erase(it) : std::next(it);
    ::close(fd);
    // Notified with mutex_ still held, so that Stop cannot return, and the target be destroyed,
    // before this use of idle_ is over.
    idle_.notify_all();
}

// Writes the settings under the slot's key for LoadSaved to read at the next start. A failure is
// at most logged: the share goes on working but may not come back after a restart.
void Target::Save(const ShareConfig& config) {
    std::string key = ShareKey(config.slot);
    if (!NT_SUCCESS(host_->RegCreateKey(key, false))) {
        Log(LogLevel::Warning, "iscsi: cannot save the share of slot %u", config.slot);
        return;
    }
    // Each name ends with a newline, so "a" and "b" are stored as "a\nb\n", which LoadSaved splits
    // again.
    std::string allow;
    for (const std::string& name : config.allow)
        allow += name + '\n';
    uint32_t insecure = config.insecure ? 1 : 0;
    (void)host_->RegSetValue(key, "Address", REG_BINARY, config.address.data(),
                             static_cast<ULONG>(config.address.size()));
    (void)host_->RegSetValue(key, "ChapFile", REG_BINARY, config.chapFile.data(),
                             static_cast<ULONG>(config.chapFile.size()));
    (void)host_->RegSetValue(key, "Allow", REG_BINARY, allow.data(),
                             static_cast<ULONG>(allow.size()));
    (void)host_->RegSetValue(key, "Insecure", REG_DWORD, &insecure, sizeof(insecure));
}

void Target::Forget(uint32_t slot) {
    (void)host_->RegDeleteKey(ShareKey(slot));
}

// Brings back the saved shares. Share takes both mutexes itself, so neither may be held here. Keys
// that are not a slot number below kSlots are skipped.
void Target::LoadSaved() {
    std::vector<std::string> slots;
    if (!NT_SUCCESS(host_->RegEnumKeys(kSharesKey, &slots)))
        return;
    for (const std::string& name : slots) {
        uint32_t slot = 0;
        if (!ParseNumber(name, &slot) || slot >= kSlots)
            continue;
        ShareConfig config;
        config.slot = slot;
        std::string key = ShareKey(slot);
        kernel::RegistryValue v;
        // If the address is missing it stays empty, and Share then uses its loopback default.
        if (NT_SUCCESS(host_->RegQueryValue(key, "Address", &v)))
            config.address = TextOf(v);
        if (NT_SUCCESS(host_->RegQueryValue(key, "ChapFile", &v)))
            config.chapFile = TextOf(v);
        if (NT_SUCCESS(host_->RegQueryValue(key, "Insecure", &v)) && v.data.size() == 4)
            config.insecure = v.data[0] != 0;
        if (NT_SUCCESS(host_->RegQueryValue(key, "Allow", &v))) {
            std::string all(v.data.begin(), v.data.end());
            size_t start = 0;
            while (start < all.size()) {
                size_t end = all.find('\n', start);
                if (end == std::string::npos)
                    end = all.size();
                // Empty pieces are dropped, since Validate refuses an empty name and with it the
                // whole share.
                if (end > start)
                    config.allow.push_back(all.substr(start, end - start));
                start = end + 1;
            }
        }
        std::string message;
        if (!Share(config, &message)) {
            Log(LogLevel::Error, "iscsi: the saved share of slot %u does not listen: %s", slot,
                message.c_str());
            // A share that cannot start is kept as inactive with its reason, so that List shows
            // it. Its registry key stays too, so the next start tries again.
            std::lock_guard<std::mutex> hold(mutex_);
            Shared& s = shares_[slot];
            s.config = config;
            s.active = false;
            s.problem = message;
        }
    }
}

// Starts or replaces the share of one slot. Validation comes first, then the listening socket, and
// only when both have succeeded are shares_ and the registry changed. Slots with the same endpoint
// use one listener between them.
bool Target::Share(const ShareConfig& requested, std::string* message) {
    // Held for the whole call, because mutex_ is released in the middle and another Share or
    // Unshare must not change the listeners then.
    std::lock_guard<std::mutex> serial(shareMutex_);
    ShareConfig config = requested;
    Endpoint endpoint;
    ChapCredential chap;
    if (config.address.empty())
        config.address = "127.0.0.1:" + std::to_string(kDefaultPort);
    if (!Validate(config, &endpoint, &chap, message))
        return false;
    // Stored in the form Text gives, with the port written out, because UsedByOthers and View
    // compare this form.
    config.address = endpoint.Text();
    std::string key = endpoint.Text();
    int fd = -1;
    std::vector<std::unique_ptr<Listener>> displaced;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopped_) {
            *message = "the service is stopping";
            return false;
        }
        if (listeners_.count(key) == 0) {
            fd = Bind(endpoint, message);
            bool inUse = fd < 0 && errno == EADDRINUSE;
            // Another address of the same port that only this slot's share uses gives way:
            // the share moves to the new address.
            for (auto it = listeners_.begin(); inUse && it != listeners_.end();) {
                // Example: slot 2 moves from loopback port 5000 to the wildcard address on port
                // 5000. The old listener blocks the bind, no other share uses it, so it is removed
                // here and the bind is tried again below.
                if (it->second->endpoint.port == endpoint.port &&
                    !UsedByOthers(it->first, config.slot)) {
                    displaced.push_back(std::move(it->second));
                    it = listeners_.erase(it);
                } else {
                    ++it;
                }
            }
            if (fd < 0 && displaced.empty())
                return false;
        }
    }
    // Closing joins the accept threads and so runs without mutex_. An empty Listener with just the
    // endpoint takes the place of each closed one, so that its address can be bound again if the
    // move fails.
    for (auto& listener : displaced) {
        Endpoint old = listener->endpoint;
        CloseListener(std::move(listener));
        listener = std::make_unique<Listener>();
        listener->endpoint = old;
    }
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Runs only after the displaced listeners are closed. When the first bind worked, or a
        // listener for this key already existed, there is nothing left to bind.
        if (fd < 0 && listeners_.count(key) == 0) {
            fd = Bind(endpoint, message);
            if (fd < 0) { // the old addresses come back
                for (auto& listener : displaced) {
                    std::string ignored;
                    int again = Bind(listener->endpoint, &ignored);
                    if (again >= 0)
                        StartListener(listener->endpoint, again);
                }
                // shares_ has not been touched yet, so the previous share of the slot goes on with
                // the addresses that could be bound again.
                return false;
            }
        }
        if (fd >= 0)
            StartListener(endpoint, fd);
        EnsureSerialBase();
        Shared& s = shares_[config.slot];
        s.config = config;
        s.chap = chap;
        s.active = true;
        s.problem.clear();
    }
    CloseSessionsOf(config.slot); // sessions of an older share of the slot follow its rules
    // Comes after the new address is in shares_; before that, the old listener of this slot would
    // still count as used.
    DropUnusedListeners();
    Save(config);
    Log(LogLevel::Info, "iscsi: slot %u shared on %s%s", config.slot, config.address.c_str(),
        config.chapFile.empty() ? "" : " with CHAP");
    return true;
}

// Ends the share of one slot, or all shares when slot is kSlots. Ending all succeeds even if there
// are none, while a single slot that is not shared is an error.
bool Target::Unshare(uint32_t slot, std::string* message) {
    std::lock_guard<std::mutex> serial(shareMutex_);
    std::vector<uint32_t> slots;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (slot == kSlots) {
            for (const auto& [s, share] : shares_)
                slots.push_back(s);
        } else if (shares_.count(slot) != 0) {
            slots.push_back(slot);
        } else {
            *message = "slot " + std::to_string(slot) + " is not shared";
            return false;
        }
        // The shares go first, so View no longer offers them by the time their sessions are closed
        // and a reconnecting initiator does not find them again.
        for (uint32_t s : slots)
            shares_.erase(s);
    }
    for (uint32_t s : slots) {
        Forget(s);
        CloseSessionsOf(s);
        Log(LogLevel::Info, "iscsi: slot %u no longer shared", s);
    }
    DropUnusedListeners();
    return true;
}

std::vector<ShareState> Target::List() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<ShareState> out;
    for (const auto& [slot, share] : shares_)
        out.push_back(ShareState{share.config, TargetNameOfSlot(slot), share.active, share.problem});
    return out;
}

void Target::CloseSessionsOf(uint32_t slot) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Only shuts the sockets down. The Serve threads erase the entries later, once mutex_ is free,
    // so the map does not change during this loop.
    for (auto& [fd, peer] : connections_)
        if (peer.slot == static_cast<int>(slot))
            ShutDown(fd, &peer);
}

// Finds the slot in two steps: the bus gives the letter of the drive, and the drive opened by that
// letter gives its SCSI address, whose TargetId is the number Execute uses as the slot. Any
// failure, including a drive without a letter from A to Z, answers -1.
int Target::SlotOfDrive(uint32_t driveId) {
    kernel::DeviceHandle bus = 0;
    if (!NT_SUCCESS(host_->Open("\\\\.\\tvxbus", &bus)))
        return -1;
    kernel::RequestResult info =
        host_->DeviceControl(bus, IOCTL_TVX_QUERY_DRIVE, &driveId, sizeof(driveId), 1024);
    host_->Close(bus);
    if (!NT_SUCCESS(info.status) || info.output.size() < sizeof(TVX_DRIVE_INFO))
        return -1;
    char letter = static_cast<char>(info.output[offsetof(TVX_DRIVE_INFO, DriveLetter)]);
    if (letter < 'A' || letter > 'Z')
        return -1;
    kernel::DeviceHandle drive = 0;
    if (!NT_SUCCESS(host_->Open(std::string("\\\\.\\") + letter + ":", &drive)))
        return -1;
    kernel::RequestResult address =
        host_->DeviceControl(drive, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, sizeof(SCSI_ADDRESS));
    host_->Close(drive);
    if (!NT_SUCCESS(address.status) || address.output.size() < sizeof(SCSI_ADDRESS))
        return -1;
    return address.output[offsetof(SCSI_ADDRESS, TargetId)];
}

// Leaves changeLock_ held on return. Each call must be followed by EndMediumChange, which releases
// it, even if the change itself failed.
void Target::BeginMediumChange() {
    changeLock_.lock();
}

void Target::EndMediumChange(uint32_t driveId) {
    // An id of 0 stands for no particular drive and is treated like one that cannot be found. The
    // slots are marked before the unlock, so whoever takes changeLock_ next sees the change.
    int slot = driveId == 0 ? -1 : SlotOfDrive(driveId);
    if (slot >= 0 && slot < static_cast<int>(kSlots)) {
        slots_[slot].MediumChanged();
    } else {
        for (SlotState& s : slots_) // the drive cannot be placed: any may have changed
            s.MediumChanged();
    }
    changeLock_.unlock();
}

// Ends accepting first and the connections after it, so none can arrive behind the loop that shuts
// them down. A second call, such as the one from the destructor, returns at once.
void Target::Stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopped_)
            return;
        stopped_ = true;
        for (auto& [name, listener] : listeners_)
            listener->stop = true;
    }
    // Joined without mutex_, since an accept thread may be waiting for it to register a
    // connection; it then finds stopped_ set and closes that socket.
    for (auto& [name, listener] : listeners_) {
        ::shutdown(listener->fd, SHUT_RDWR);
        listener->thread.join();
        ::close(listener->fd);
    }
    listeners_.clear();
    std::unique_lock<std::mutex> hold(mutex_);
    for (auto& [fd, peer] : connections_)
        ShutDown(fd, &peer);
    // The wait releases mutex_ so that the Serve threads can erase their entries. It has no time
    // limit, because those threads use this object until they have done so.
    idle_.wait(hold, [this] { return connections_.empty(); });
}

} // namespace orvik::iscsi
