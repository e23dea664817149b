/*
 * Sets up a running service with a shared disc image and gives the tests two ways to talk to it.
 * SetUp builds the image, mounts it in both drives and shares one, leaving the port and target
 * name from which Url and Portal are made. Through libiscsi, Connect fills a Session that Command
 * and Service then use. On plain sockets, Dial opens a connection, Pdu builds requests, and
 * ReadHeader, RawLogin and Closed interpret what comes back, so a test can send what libiscsi
 * would not.
 */
#include "IscsiFixture.h"

#include "user/User.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvik::iscsi::test {

// The output is read to its end before waitpid, so a child that writes more than the pipe holds
// cannot block forever. When no pipe can be made, the result comes back as default-constructed.
RunResult RunTool(const std::vector<std::string>& args, int seconds) {
    RunResult result;
    int pipes[2];
    if (::pipe(pipes) != 0)
        return result;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipes[1], 1);
        ::dup2(pipes[1], 2);
        ::close(pipes[0]);
        // The timeout program enforces the limit by ending the tool, which closes the pipe and
        // lets the read loop finish.
        std::vector<std::string> full = {"/usr/bin/timeout", std::to_string(seconds)};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // These pointers refer into the strings of full, which therefore must not change before
        // execv.
        for (std::string& a : full)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipes[1]);
    char buffer[4096];
    ssize_t n;
    // End of input comes only once no write end is open, hence the parent closes its own copy
    // first.
    while ((n = ::read(pipes[0], buffer, sizeof(buffer))) > 0)
        result.out.append(buffer, static_cast<size_t>(n));
    ::close(pipes[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal is reported the way a shell does it: signal 9 becomes 137.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Binding to port 0 lets the kernel choose, and getsockname reads back its choice. Nothing
// reserves the number after the close, so it should be used promptly, as SetUp does.
uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(a);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The folder must not exist yet, since mkdir fails on an existing one. The file in it is always
// data.bin.
bool MakeDataIso(const std::string& folder, const std::string& image, int bytes, uint32_t seed) {
    if (::mkdir(folder.c_str(), 0700) != 0)
        return false;
    std::string payload;
    payload.reserve(static_cast<size_t>(bytes));
    uint32_t x = seed;
    for (int i = 0; i < bytes; i++) {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes everywhere. The
        // top byte is taken because the low bits of such a generator repeat quickly. Seed 12345
        // gives x = 3554416254, so the first byte is 0xD3.
        x = x * 1103515245u + 12345u;
        payload += static_cast<char>(x >> 24);
    }
    return WriteFile(folder + "/data.bin", payload) &&
           RunTool({"/usr/bin/xorriso", "-as", "mkisofs", "-quiet", "-V", "ISCSI", "-o", image,
                    folder})
                   .code == 0;
}

void IscsiTarget::SetUp() {
    home_ = temp_.Path() + "/state";
    image_ = temp_.Path() + "/disc.iso";
    // 3 << 20 is 3145728 bytes, or 1536 blocks of 2048, before the file system's own blocks.
    ASSERT_TRUE(MakeDataIso(temp_.Path() + "/content", image_, 3 << 20, 12345));
    ASSERT_TRUE(ReadFile(image_, &imageBytes_));
    ASSERT_EQ(Ctl({"service", "start"}).code, 0);
    // The second drive has to exist before the mount into it below.
    ASSERT_EQ(Ctl({"count", "2"}).code, 0);
    ASSERT_EQ(Ctl({"mount", "1", image_}).code, 0);
    ASSERT_EQ(Ctl({"mount", "2", image_}).code, 0);
    port_ = FreePort();
    RunResult shared = Ctl({"share", "1", "--address", "127.0.0.1:" + std::to_string(port_)});
    ASSERT_EQ(shared.code, 0) << shared.err;
    // The name is the first tab-separated field. Without a tab, find returns npos and the whole
    // output is taken.
    target_ = shared.out.substr(0, shared.out.find('\t'));
    ASSERT_FALSE(target_.empty());
}

// gtest calls this even when SetUp failed, so the service may not be running and the result is
// ignored.
void IscsiTarget::TearDown() {
    (void)Ctl({"service", "stop"});
}

void IscsiTarget::SetIscsiSetting(const char* name, uint32_t value) {
    ::setenv("ORVIKDISC_HOME", home_.c_str(), 1);
    user::DropIdleConnections();
    HKEY key = nullptr;
    // A failing ASSERT returns from this helper only; the calling test carries on.
    ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\OrvikDisc\\iSCSI", 0, nullptr,
                                    0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(::RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                   sizeof(value)),
              ERROR_SUCCESS);
    (void)::RegCloseKey(key);
    user::DropIdleConnections();
}

// ---------------------------------------------------------------------------
// libiscsi sessions

Session::~Session() {
    // ctx is still null if Connect never ran. Logout needs the context, so it comes before the
    // destroy, and its result does not matter because the target may already have ended the
    // session.
    if (ctx != nullptr) {
        (void)iscsi_logout_sync(ctx);
        iscsi_destroy_context(ctx);
    }
}

// The options are set before the connect because login negotiates with them. On failure the
// context stays in *s, whose destructor frees it.
bool Connect(const std::string& url, Session* s, const char* initiator, int isid) {
    s->ctx = iscsi_create_context(initiator);
    iscsi_url* u = iscsi_parse_full_url(s->ctx, url.c_str());
    if (u == nullptr)
        return false;
    (void)iscsi_set_targetname(s->ctx, u->target);
    (void)iscsi_set_session_type(s->ctx, ISCSI_SESSION_NORMAL);
    (void)iscsi_set_header_digest(s->ctx, ISCSI_HEADER_DIGEST_NONE_CRC32C);
    (void)iscsi_set_noautoreconnect(s->ctx, 1); // a session the target ended stays ended
    // Two sessions with the same initiator name and the same qualifier look like one initiator
    // port to the target, which is how the tests provoke reinstatement.
    if (isid >= 0)
        (void)iscsi_set_isid_random(s->ctx, 0x123456, static_cast<uint32_t>(isid));
    if (getenv("ORVIK_ISCSI_TRACE") != nullptr) {
        iscsi_set_log_level(s->ctx, 10);
        iscsi_set_log_fn(s->ctx, iscsi_log_to_stderr);
    }
    if (u->user[0] != '\0')
        (void)iscsi_set_initiator_username_pwd(s->ctx, u->user, u->passwd);
    s->lun = u->lun;
    bool ok = iscsi_full_connect_sync(s->ctx, u->portal, u->lun) == 0;
    // The portal string belongs to the parsed URL, so it is released only after the connect.
    iscsi_destroy_url(u);
    return ok;
}

// A non-empty out makes the command a write and in is then ignored; otherwise in decides between a
// read and no data. Read10(16, 1) goes with in = 2048.
Reply Command(Session& s, std::vector<uint8_t> cdb, uint32_t in, const std::string& out) {
    Reply r;
    scsi_task* task = scsi_create_task(
        static_cast<int>(cdb.size()), cdb.data(),
        !out.empty() ? SCSI_XFER_WRITE : in > 0 ? SCSI_XFER_READ : SCSI_XFER_NONE,
        !out.empty() ? static_cast<int>(out.size()) : static_cast<int>(in));
    if (task == nullptr)
        return r;
    iscsi_data data{out.size(), reinterpret_cast<unsigned char*>(const_cast<char*>(out.data()))};
    // A null result leaves the status at -1. The data is copied into the reply because the task
    // owns its buffer and is freed below.
    if (iscsi_scsi_command_sync(s.ctx, s.lun, task, out.empty() ? nullptr : &data) != nullptr) {
        r.status = task->status;
        r.key = task->sense.key;
        r.ascq = task->sense.ascq;
        r.data.assign(reinterpret_cast<char*>(task->datain.data),
                      static_cast<size_t>(task->datain.size));
    }
    scsi_free_scsi_task(task);
    return r;
}

// Address and count are big-endian, at bytes 2 to 5 and 7 to 8. Block 16, count 1 gives 28 00 00
// 00 00 10 00 00 01 00.
std::vector<uint8_t> Read10(uint32_t lba, uint16_t blocks) {
    return {0x28, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
            static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0,
            static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks), 0};
}

const std::vector<uint8_t> kTestUnitReady = {0, 0, 0, 0, 0, 0};

bool Service(Session& s, const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // The 100 ms limit on poll lets done() and the deadline be checked again even while the
        // target is silent.
        pollfd p{iscsi_get_fd(s.ctx), static_cast<short>(iscsi_which_events(s.ctx)), 0};
        if (::poll(&p, 1, 100) < 0 || iscsi_service(s.ctx, p.revents) < 0)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Raw PDUs

int Dial(uint16_t port, const char* source) {
    // Close-on-exec keeps tools started by RunTool from inheriting the socket, which would hold
    // the connection open after the test closes it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        (void)::inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    // With this limit a silent target makes recv fail after five seconds instead of hanging the
    // test.
    timeval t{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
    return fd;
}

std::string Pdu(uint8_t opcode, uint8_t flags, const std::string& data, uint32_t itt,
                uint32_t cmdSn, uint32_t declaredLength) {
    uint8_t bhs[48] = {};
    bhs[0] = opcode;
    bhs[1] = flags;
    // The default 0xffffffff does not fit the 24-bit field, so it can stand for the real size.
    // Another value makes the header disagree with the data that follows.
    StoreBe24(bhs + 5, declaredLength == 0xffffffff ? static_cast<uint32_t>(data.size())
                                                  : declaredLength);
    StoreBe32(bhs + 16, itt);
    StoreBe32(bhs + 24, cmdSn);
    std::string pdu(reinterpret_cast<char*>(bhs), 48);
    pdu += data;
    // Padding follows the real data, while the length field counts without it: 5 bytes of data
    // make a PDU of 48 + 8 = 56 bytes.
    pdu.resize(48 + Padded(static_cast<uint32_t>(data.size())), '\0');
    return pdu;
}

std::string LoginText(const std::string& target) {
    // Each NUL is added as a char, since the literal "\0" would append nothing.
    std::string t = std::string("InitiatorName=") + kInitiator + '\0' + "TargetName=" + target +
                    '\0' + "SessionType=Normal" + '\0' + "AuthMethod=None" + '\0';
    return t;
}

bool ReadHeader(int fd, uint8_t* bhs, std::string* data) {
    size_t got = 0;
    while (got < 48) {
        ssize_t n = ::recv(fd, bhs + got, 48 - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    // The data and its padding are consumed even when the caller does not want them, so that the
    // next call starts at a header. Digests are not expected here, and LoginText offers none.
    std::string rest(Padded(LoadBe24(bhs + 5)), '\0');
    for (size_t at = 0; at < rest.size();) {
        ssize_t n = ::recv(fd, rest.data() + at, rest.size() - at, 0);
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    if (data != nullptr)
        *data = rest.substr(0, LoadBe24(bhs + 5));
    return true;
}

bool Closed(int fd) {
    uint8_t b[512];
    while (true) {
        ssize_t n = ::recv(fd, b, sizeof(b), 0);
        // Only an orderly close counts; a timeout or a reset returns -1 and yields false.
        if (n <= 0)
            return n == 0;
    }
}

bool RawLogin(int fd, const std::string& target, const std::string& extraKeys) {
    // 0x83 asks for transit from stage 0 to stage 3. Just one response is read, so a login that
    // needs more rounds counts as failed. Extra keys must carry their own NULs.
    std::string login = Pdu(0x43, 0x80 | 0x03, LoginText(target) + extraKeys);
    if (::send(fd, login.data(), login.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(login.size()))
        return false;
    uint8_t bhs[48];
    return ReadHeader(fd, bhs) && (bhs[0] & 0x3f) == 0x23 && bhs[36] == 0 && bhs[37] == 0 &&
           (bhs[1] & 0x80) != 0;
}

} // namespace orvik::iscsi::test
