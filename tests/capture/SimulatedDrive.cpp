#include "SimulatedDrive.h"

#include "disccore/CdSector.h"
#include "passthrough/PassThrough.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <scsi/sg.h>
#include <unistd.h>

namespace capture_test {

namespace {

std::map<std::string, SimulatedDrive*>& Registry() {
    static std::map<std::string, SimulatedDrive*> drives;
    return drives;
}

std::uint32_t Be16(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}
std::uint32_t Be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void PutBe16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
void PutBe32(Bytes& b, std::size_t at, std::uint32_t v) {
    PutBe16(b, at, v >> 16);
    PutBe16(b, at + 2, v);
}

std::string Padded(const std::string& text, std::size_t size) {
    std::string s = text.substr(0, size);
    s.resize(size, ' ');
    return s;
}

// A reply of the model: data and the status it ends with.
struct Reply {
    Bytes data;
    std::uint8_t status = 0;
    Bytes sense;
};

Reply Check(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    Reply r;
    r.status = 2;
    r.sense = Sense(key, asc, ascq);
    return r;
}

std::string PathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Feature descriptors of the model: code, current, additional data.
struct Feature {
    std::uint16_t code;
    bool current;
    Bytes data;
};

Bytes Configuration(const SimulatedDrive& d, std::uint8_t type, std::uint16_t startingFeature) {
    Bytes profiles;
    for (std::uint16_t p : {std::uint16_t(0x0008), std::uint16_t(0x0010), std::uint16_t(0x001A)}) {
        profiles.push_back(static_cast<std::uint8_t>(p >> 8));
        profiles.push_back(static_cast<std::uint8_t>(p));
        profiles.push_back(p == d.profile ? 1 : 0);
        profiles.push_back(0);
    }
    std::vector<Feature> features = {{0x0000, true, profiles},
                                     {0x0001, true, {0, 0, 0, 1, 0, 0, 0, 0}},
                                     {0x0010, true, {0, 0, 8, 0, 0, 1, 0, 0}}};
    if (d.rawReading) {
        features.push_back({0x001D, true, {}});
        features.push_back({0x001E, true, {0, 0, 0, 0}});
    }
    features.push_back({0x0020, d.randomWritable, {0, 0, 0, 0, 0, 0, 0, 0}});
    Bytes r(8, 0);
    r[7] = static_cast<std::uint8_t>(d.profile);
    r[6] = static_cast<std::uint8_t>(d.profile >> 8);
    for (const Feature& f : features) {
        if (f.code < startingFeature || (type == 1 && !f.current) ||
            (type == 2 && f.code != startingFeature))
            continue;
        r.push_back(static_cast<std::uint8_t>(f.code >> 8));
        r.push_back(static_cast<std::uint8_t>(f.code));
        r.push_back(f.current ? 1 : 0);
        r.push_back(static_cast<std::uint8_t>(f.data.size()));
        r.insert(r.end(), f.data.begin(), f.data.end());
    }
    PutBe32(r, 0, static_cast<std::uint32_t>(r.size() - 4));
    return r;
}

Bytes Toc(const SimulatedDrive& d, bool msf, std::uint8_t start) {
    Bytes r(4, 0);
    r[2] = d.tracks.empty() ? 0 : d.tracks.front().number;
    r[3] = d.tracks.empty() ? 0 : d.tracks.back().number;
    auto add = [&](std::uint8_t control, std::uint8_t number, std::uint32_t lba) {
        Bytes e(8, 0);
        e[1] = static_cast<std::uint8_t>(0x10 | control);
        e[2] = number;
        if (msf) {
            const std::uint32_t f = lba + 150;
            e[5] = static_cast<std::uint8_t>(f / 4500);
            e[6] = static_cast<std::uint8_t>(f / 75 % 60);
            e[7] = static_cast<std::uint8_t>(f % 75);
        } else {
            PutBe32(e, 4, lba);
        }
        r.insert(r.end(), e.begin(), e.end());
    };
    for (const SimTrack& t : d.tracks)
        if (t.number >= start)
            add(t.control, t.number, t.start);
    add(d.tracks.empty() ? 0 : d.tracks.back().control, 0xAA, d.blocks);
    PutBe16(r, 0, static_cast<std::uint32_t>(r.size() - 2));
    return r;
}

// The full table of contents of the model's one session: the first and last track, the
// lead-out at the capacity, then the tracks.
Bytes FullToc(const SimulatedDrive& d) {
    if (!d.fullToc.empty())
        return d.fullToc;
    Bytes r = {0, 2, 1, 1};
    if (!d.tracks.empty()) {
        const SimTrack& first = d.tracks.front();
        const SimTrack& last = d.tracks.back();
        AddFullTocDescriptor(r, 1, 0x10 | first.control, 0xA0, first.number * 4500u);
        AddFullTocDescriptor(r, 1, 0x10 | last.control, 0xA1, last.number * 4500u);
        AddFullTocDescriptor(r, 1, 0x10 | last.control, 0xA2, d.blocks + 150);
    }
    for (const SimTrack& t : d.tracks)
        AddFullTocDescriptor(r, 1, 0x10 | t.control, t.number, t.start + 150);
    return r;
}

Bytes DiscInformation(const SimulatedDrive& d) {
    Bytes r(34, 0);
    r[1] = 32;
    r[2] = 0x0E; // a complete disc with a complete last session
    r[3] = 1;
    r[4] = 1;
    r[5] = d.tracks.empty() ? 0 : d.tracks.front().number;
    r[6] = d.tracks.empty() ? 0 : d.tracks.back().number;
    return r;
}

// A track's information: its start, its size up to the next track or the capacity, and
// data mode 1 for a data track.
Reply TrackInformation(const SimulatedDrive& d, const std::uint8_t* cdb) {
    const std::uint32_t number = Be32(cdb + 2);
    for (std::size_t i = 0; i < d.tracks.size() && (cdb[1] & 0x03) == 1; ++i) {
        const SimTrack& t = d.tracks[i];
        if (t.number != number)
            continue;
        const std::uint32_t end = i + 1 < d.tracks.size() ? d.tracks[i + 1].start : d.blocks;
        Reply r;
        r.data.assign(36, 0);
        r.data[1] = 34;
        r.data[2] = t.number;
        r.data[3] = 1;
        r.data[5] = t.control;
        r.data[6] = (t.control & 4) != 0 ? 1 : 0x0F;
        PutBe32(r.data, 8, t.start);
        PutBe32(r.data, 24, end > t.start ? end - t.start : 0);
        return r;
    }
    return Check(5, 0x24, 0);
}

// Reads of count blocks from lba, each block from `sector`; a bad block ends the reply
// with a medium error after the blocks before it.
template <typename SectorOf>
Reply Blocks(const SimulatedDrive& d, std::uint32_t lba, std::uint32_t count, bool raw,
             SectorOf sector) {
    Reply r;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t at = lba + i;
        if (at >= d.blocks || d.badSectors.count(at) || (raw && d.badRawSectors.count(at))) {
            Reply failed = Check(3, 0x11, 0);
            failed.data = std::move(r.data);
            return failed;
        }
        Bytes s = sector(at);
        r.data.insert(r.data.end(), s.begin(), s.end());
    }
    return r;
}

Reply Model(SimulatedDrive& d, const std::uint8_t* cdb, sg_io_hdr_t* h) {
    Reply r;
    switch (cdb[0]) {
    case 0x00:
        return r;
    case 0x12: {
        r.data.assign(36, 0);
        r.data[0] = 0x05;
        r.data[1] = 0x80;
        r.data[4] = 31;
        const std::string id = Padded(d.vendor, 8) + Padded(d.product, 16) + "1.00";
        std::memcpy(r.data.data() + 8, id.data(), id.size());
        return r;
    }
    case 0x25:
        r.data.assign(8, 0);
        PutBe32(r.data, 0, d.blocks - 1);
        PutBe32(r.data, 4, 2048);
        return r;
    case 0x43: {
        if ((cdb[2] & 0x0F) == 2)
            r.data = FullToc(d);
        else if ((cdb[2] & 0x0F) == 0)
            r.data = Toc(d, cdb[1] & 0x02, cdb[6]);
        else
            return Check(5, 0x24, 0);
        if (r.data.size() > Be16(cdb + 7))
            r.data.resize(Be16(cdb + 7));
        return r;
    }
    case 0x46:
        r.data = Configuration(d, cdb[1] & 0x03, static_cast<std::uint16_t>(Be16(cdb + 2)));
        if (r.data.size() > Be16(cdb + 7))
            r.data.resize(Be16(cdb + 7));
        return r;
    case 0x51:
        r.data = DiscInformation(d);
        return r;
    case 0x52:
        return TrackInformation(d, cdb);
    case 0x28:
        return Blocks(d, Be32(cdb + 2), Be16(cdb + 7), false, SimulatedDrive::UserData);
    case 0xBE:
        if (!d.rawReading)
            return Check(5, 0x64, 0);
        return Blocks(d, Be32(cdb + 2), (std::uint32_t(cdb[6]) << 16) | Be16(cdb + 7), true,
                      SimulatedDrive::RawSector);
    case 0x44:
        r.data.assign(8, 0);
        r.data[0] = d.headerMode;
        PutBe32(r.data, 4, Be32(cdb + 2));
        return r;
    case 0xAC:
        r.data.assign(24, 0);
        PutBe32(r.data, 0, 20);
        PutBe32(r.data, 12, d.speedEnd);
        PutBe32(r.data, 16, d.readSpeed);
        PutBe32(r.data, 20, d.writeSpeed);
        return r;
    case 0xB6:
        return r;
    case 0x2A: {
        if (d.longWriteBusy > 0) {
            --d.longWriteBusy;
            return Check(2, 0x04, 0x08);
        }
        const std::uint32_t lba = Be32(cdb + 2);
        const std::uint32_t count = Be16(cdb + 7);
        if (h->dxfer_len != count * 2048u)
            return Check(5, 0x24, 0);
        const auto* in = static_cast<const std::uint8_t*>(h->dxferp);
        for (std::uint32_t i = 0; i < count; ++i)
            d.written[lba + i] = Bytes(in + i * 2048, in + (i + 1) * 2048);
        return r;
    }
    default:
        return Check(5, 0x20, 0);
    }
}

} // namespace

struct SimDispatch {
    static int Ioctl(int fd, unsigned long request, void* argument) {
        if (request != SG_IO) {
            errno = ENOTTY;
            return -1;
        }
        auto it = Registry().find(PathOf(fd));
        if (it == Registry().end()) {
            errno = ENOTTY;
            return -1;
        }
        return it->second->Answer(fd, argument);
    }
};

void AddFullTocDescriptor(Bytes& toc, std::uint8_t session, std::uint8_t adrControl,
                          std::uint8_t point, std::uint32_t frames) {
    toc.insert(toc.end(), {session, adrControl, 0, point, 0, 0, 0, 0,
                           static_cast<std::uint8_t>(frames / 4500),
                           static_cast<std::uint8_t>(frames / 75 % 60),
                           static_cast<std::uint8_t>(frames % 75)});
    PutBe16(toc, 0, static_cast<std::uint32_t>(toc.size() - 2));
}

Bytes TwoSessionFullToc(std::uint32_t blocks) {
    Bytes toc = {0, 2, 1, 2};
    AddFullTocDescriptor(toc, 1, 0x14, 0xA0, 1 * 4500);
    AddFullTocDescriptor(toc, 1, 0x10, 0xA1, 2 * 4500);
    AddFullTocDescriptor(toc, 1, 0x10, 0xA2, 450 + 150);
    AddFullTocDescriptor(toc, 1, 0x14, 1, 0 + 150);
    AddFullTocDescriptor(toc, 1, 0x10, 2, 300 + 150);
    AddFullTocDescriptor(toc, 1, 0x54, 0xB0, 600 + 150);
    AddFullTocDescriptor(toc, 2, 0x14, 0xA0, 3 * 4500);
    AddFullTocDescriptor(toc, 2, 0x14, 0xA1, 3 * 4500);
    AddFullTocDescriptor(toc, 2, 0x14, 0xA2, blocks + 150);
    AddFullTocDescriptor(toc, 2, 0x14, 3, 600 + 150);
    return toc;
}

Bytes Sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    Bytes s(18, 0);
    s[0] = 0x70;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return s;
}

SimulatedDrive::SimulatedDrive(const std::string& folder, const std::string& name)
    : path_(folder + "/" + name) {
    std::ofstream(path_, std::ios::binary).put('\0');
    path_ = std::filesystem::canonical(path_).string();
    Registry()[path_] = this;
}

SimulatedDrive::~SimulatedDrive() {
    Registry().erase(path_);
}

Bytes SimulatedDrive::UserData(std::uint32_t lba) {
    Bytes b(2048);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(lba * 31 + i * 7 + (lba >> 8) + (i >> 8));
    std::memcpy(b.data(), &lba, sizeof(lba));
    return b;
}

Bytes SimulatedDrive::RawSector(std::uint32_t lba) {
    Bytes s(2352, 0);
    Bytes user = UserData(lba);
    std::memcpy(s.data() + 16, user.data(), user.size());
    CdFinishMode1Sector(s.data(), lba);
    return s;
}

std::size_t SimulatedDrive::Count(std::uint8_t opcode) const {
    return static_cast<std::size_t>(std::count_if(
        cdbs.begin(), cdbs.end(), [&](const Bytes& cdb) { return cdb[0] == opcode; }));
}

int SimulatedDrive::Answer(int fd, void* header) {
    auto* h = static_cast<sg_io_hdr_t*>(header);
    const std::uint8_t* cdb = h->cmdp;
    cdbs.emplace_back(cdb, cdb + h->cmd_len);
    directions.push_back(static_cast<unsigned>(h->dxfer_direction));
    timeouts.push_back(h->timeout);
    descriptors.push_back(fd);
    const std::uint8_t op = cdb[0];
    auto* data = static_cast<std::uint8_t*>(h->dxferp);
    if (h->dxfer_direction == SG_DXFER_TO_DEV)
        dataOut[op].assign(data, data + h->dxfer_len);

    Scripted answer;
    bool scripted = false;
    if (auto s = scripts.find(op); s != scripts.end() && !s->second.empty()) {
        answer = s->second.front();
        s->second.pop_front();
        scripted = true;
    } else if (auto a = always.find(op); a != always.end()) {
        answer = a->second;
        scripted = true;
    }
    if (!scripted) {
        Reply r;
        const bool needsMedium = op != 0x12 && op != 0x46 && op != 0xAC && op != 0xB6;
        if (refused.count(op))
            r = Check(5, 0x20, 0);
        else if (!medium && needsMedium)
            r = Check(2, 0x3A, 0);
        else
            r = Model(*this, cdb, h);
        answer.data = std::move(r.data);
        answer.status = r.status;
        answer.sense = std::move(r.sense);
    }
    if (answer.ioctlFails) {
        errno = ENODEV;
        return -1;
    }
    std::size_t copied = 0;
    if (h->dxfer_direction == SG_DXFER_FROM_DEV) {
        copied = std::min<std::size_t>(answer.data.size(), h->dxfer_len);
        if (copied > 0)
            std::memcpy(data, answer.data.data(), copied);
    } else if (h->dxfer_direction == SG_DXFER_TO_DEV) {
        copied = h->dxfer_len;
    }
    h->status = answer.status;
    h->masked_status = answer.status >> 1;
    h->host_status = answer.host;
    h->driver_status = answer.driver;
    const std::size_t senseCopied = std::min<std::size_t>(answer.sense.size(), h->mx_sb_len);
    if (senseCopied > 0)
        std::memcpy(h->sbp, answer.sense.data(), senseCopied);
    h->sb_len_wr = static_cast<unsigned char>(senseCopied);
    if (senseCopied > 0)
        h->driver_status |= 0x08;
    h->resid = answer.resid >= 0 ? answer.resid : static_cast<int>(h->dxfer_len - copied);
    return 0;
}

SimulatedBus::SimulatedBus(const std::string& folder) {
    orvik::passthrough::SetIoctlForTests(SimDispatch::Ioctl);
    orvik::passthrough::SetDeviceFoldersForTests(folder.c_str(), (folder + "/no-sg").c_str());
}

SimulatedBus::~SimulatedBus() {
    orvik::passthrough::SetIoctlForTests(nullptr);
    orvik::passthrough::SetDeviceFoldersForTests(nullptr, nullptr);
}

} // namespace capture_test
