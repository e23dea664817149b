// orvikctl fuse: a read-only filesystem that shows each drive holding a medium as plain
// files, so that programs which read ISO images read every image the drives can mount.
//
// The folder holds "drives.json" (what "orvikctl drives --json" prints) and, per drive
// with a medium, "E.iso" (its 2048-byte sectors) and, for a CD, "E.bin" (its raw 2352-byte
// sectors), named by letter or by drive id.
//
// Every medium the view sees gets inode numbers of its own, never used again; a medium
// that goes away (unmounted, replaced, its drive removed, its letter changed) is marked
// gone, so reads of its files fail with EIO, and its inodes' cached pages are dropped. The
// kernel's page cache keeps what was read; entry and attribute timeouts are 0, so every
// name is looked up again and a new medium is seen at once. A read reaches the drive
// first and then checks that the drive still holds the same medium, so bytes of another
// disc never come back.
#define FUSE_USE_VERSION 312

#include "Cli.h"
#include "DriveReader.h"
#include "FuseView.h"
#include "disccore/CdAddress.h"

#include <fuse3/fuse_lowlevel.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvik::cli {

const char kFuseUsage[] =
    "Usage: orvikctl fuse MOUNTPOINT [--foreground]\n"
    "\n"
    "Shows the drives as plain files in the folder MOUNTPOINT, read-only, for programs\n"
    "that read ISO images (7z, isoinfo, xorriso -indev, bsdtar, file, loop devices):\n"
    "  E.iso        the 2048-byte sectors of the disc in drive E:, whatever kind of\n"
    "               image it was mounted from\n"
    "  E.bin        the raw 2352-byte sectors of a CD (sync, header, EDC/ECC)\n"
    "  drives.json  what 'orvikctl drives --json' prints\n"
    "A drive without a letter shows as ID.iso. Files appear and disappear as images are\n"
    "mounted and unmounted; reading a file whose disc went away fails with an I/O error.\n"
    "Without --foreground the view runs in the background once it is mounted; it ends\n"
    "with 'fusermount3 -u MOUNTPOINT'. In the foreground Ctrl-C ends it as well. Needs\n"
    "/dev/fuse and the fusermount3 program (package fuse3).\n"
    "\n"
    "Example: orvikctl fuse ~/orvik && 7z l ~/orvik/E.iso\n";

namespace {

constexpr fuse_ino_t kRootInode = FUSE_ROOT_ID;
constexpr fuse_ino_t kJsonInode = 2;
constexpr fuse_ino_t kFirstMediumInode = 3;
constexpr const char kJsonName[] = "drives.json";
// How often the view looks at the drives when nobody asks.
constexpr auto kWatchPeriod = std::chrono::seconds(1);
// Sector 16 holds the first volume descriptor, whose creation time tells apart two images
// of the same name and size.
constexpr std::uint32_t kFingerprintSector = 16;
constexpr unsigned kMaxThreads = 8;

std::string ErrorText(int error) {
    return std::strerror(error);
}

// One medium as the view saw it: the drive, the image and the inodes of its files.
struct Medium {
    std::uint32_t driveId = 0;
    char letter = 0;
    std::string image;
    std::string fingerprint; // sector count and volume descriptor
    std::uint32_t sectors = 0;
    bool cd = false;
    std::time_t seen = 0;
    std::unique_ptr<DriveReader> reader;
    std::atomic<bool> gone{false};
    fuse_ino_t isoInode = 0;
    fuse_ino_t binInode = 0; // 0 when the disc is not a CD

    // Queries that confirm the drive still holds the medium, one at a time (View::Confirm).
    std::mutex checkMutex;
    std::condition_variable checkDone;
    std::uint64_t checksStarted = 0;
    std::uint64_t checksFinished = 0;
    bool checking = false;
};

struct Node {
    std::shared_ptr<Medium> medium;
    bool raw = false;
    std::uint64_t lookups = 0; // the kernel's references, released by forget
};

struct DirEntry {
    std::string name;
    fuse_ino_t inode;
    mode_t mode;
};

class View {
public:
    // Reads the drives and brings the files up to date.
    void Refresh();
    // Drops the cached pages of media that went away; runs on the watcher thread only,
    // never inside a request, which the kernel may hold locks for.
    void SendInvalidations(fuse_session* session);
    // Looks at the drives every period, and at once when a request saw a medium go.
    void Watch(fuse_session* session);
    void StopWatching();

    void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    void Forget(fuse_ino_t inode, std::uint64_t count);
    void GetAttr(fuse_req_t req, fuse_ino_t inode);
    void Open(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi);
    void Read(fuse_req_t req, fuse_ino_t inode, std::size_t size, off_t offset, fuse_file_info* fi);
    void OpenDir(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi);

private:
    [[nodiscard]] bool ReadDrives(std::vector<DriveState>* drives);
    [[nodiscard]] bool ResolveTarget(const DriveState& drive, const std::vector<DriveState>& drives,
                                     std::uint8_t* target);
    std::shared_ptr<Medium> Detect(const DriveState& drive, const std::vector<DriveState>& drives);
    [[nodiscard]] bool StillHolds(const Medium& medium);
    [[nodiscard]] bool Confirm(Medium& medium);
    void Retire(const std::shared_ptr<Medium>& medium); // mutex_ held
    void Wake();
    struct stat AttrOf(fuse_ino_t inode); // mutex_ held
    std::shared_ptr<Medium> MediumOf(fuse_ino_t inode, bool* raw);

    std::mutex controlMutex_; // the control client's calls

    std::mutex refreshMutex_;                       // one refresh at a time, and the two below
    std::map<std::uint32_t, std::uint8_t> targets_; // drive id → SCSI target, for life
    std::set<std::uint32_t> unresolved_;            // drives already reported

    std::mutex mutex_;                                       // everything below
    std::map<std::uint32_t, std::shared_ptr<Medium>> media_; // by drive id
    std::map<fuse_ino_t, Node> nodes_;
    std::vector<fuse_ino_t> invalidations_;
    std::string json_ = "[]\n";
    fuse_ino_t nextInode_ = kFirstMediumInode;
    std::time_t started_ = std::time(nullptr);

    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    bool woken_ = false;
    bool stopping_ = false;
};

View& ViewOf(fuse_req_t req) {
    return *static_cast<View*>(fuse_req_userdata(req));
}

// ---------------------------------------------------------------------------
// The drives

bool View::ReadDrives(std::vector<DriveState>* drives) {
    std::lock_guard<std::mutex> hold(controlMutex_);
    if (!VcdIsControlOpen() && !VcdOpenControl())
        return false;
    *drives = ReadDriveStates();
    if (!drives->empty())
        return true;
    // No drives, or a handle left from a service that has been restarted since.
    VcdCloseControl();
    if (!VcdOpenControl())
        return false;
    *drives = ReadDriveStates();
    return true;
}

bool View::StillHolds(const Medium& medium) {
    std::lock_guard<std::mutex> hold(controlMutex_);
    DriveInfo info;
    if (!QueryDrive(medium.driveId, &info))
        return false;
    const char* image = info.Image();
    return image != nullptr && medium.image == image &&
           static_cast<char>(info.Head()->DriveLetter) == medium.letter;
}

// Whether the drive held the medium until now: true only from a query that started after
// the call. Reads that finish together share one query: a caller waits for the query
// running now to end and for the next one, which it starts unless another caller did.
bool View::Confirm(Medium& medium) {
    std::unique_lock<std::mutex> hold(medium.checkMutex);
    const std::uint64_t needed = medium.checksStarted + 1;
    while (medium.checksFinished < needed) {
        if (medium.checking) {
            medium.checkDone.wait(hold);
            continue;
        }
        medium.checking = true;
        medium.checksStarted++;
        hold.unlock();
        const bool holds = StillHolds(medium);
        if (!holds)
            medium.gone = true; // for good: a later query cannot make these bytes right
        hold.lock();
        medium.checking = false;
        medium.checksFinished = medium.checksStarted;
        medium.checkDone.notify_all();
    }
    return !medium.gone;
}

// A drive's SCSI target: the address of its CD-ROM device when it has a letter; without
// one, the only occupied target that no other drive holds, when exactly one drive is left
// without a known target. A drive keeps its target for life and ids are never reused, so
// what is found is kept.
bool View::ResolveTarget(const DriveState& drive, const std::vector<DriveState>& drives,
                         std::uint8_t* target) {
    if (auto it = targets_.find(drive.id); it != targets_.end()) {
        *target = it->second;
        return true;
    }
    std::vector<std::uint32_t> unknown;
    std::set<std::uint8_t> known;
    for (const DriveState& d : drives) {
        std::uint8_t t = 0;
        if (targets_.count(d.id) == 0 && d.letter != 0 && TargetOfLetter(d.letter, &t))
            targets_[d.id] = t;
        if (auto it = targets_.find(d.id); it != targets_.end())
            known.insert(it->second);
        else
            unknown.push_back(d.id);
    }
    if (auto it = targets_.find(drive.id); it != targets_.end()) {
        *target = it->second;
        return true;
    }
    std::vector<std::uint8_t> occupied;
    std::vector<std::uint8_t> free;
    if (OccupiedTargets(&occupied)) {
        for (std::uint8_t t : occupied)
            if (known.count(t) == 0)
                free.push_back(t);
    }
    if (unknown.size() == 1 && free.size() == 1) {
        targets_[drive.id] = free[0];
        *target = free[0];
        return true;
    }
    if (unresolved_.insert(drive.id).second)
        std::fprintf(stderr,
                     "orvikctl: drive %u has no letter and another drive without a letter "
                     "cannot be told apart from it; give one of them a letter to see it here\n",
                     drive.id);
    return false;
}

std::string Fingerprint(DriveReader& reader, std::uint32_t sectors) {
    std::string print(reinterpret_cast<const char*>(&sectors), sizeof(sectors));
    std::uint8_t sector[kCdUserDataSize];
    if (sectors > kFingerprintSector && reader.ReadUserSectors(kFingerprintSector, 1, sector))
        print.append(reinterpret_cast<const char*>(sector), sizeof(sector));
    return print;
}

std::shared_ptr<Medium> View::Detect(const DriveState& drive,
                                     const std::vector<DriveState>& drives) {
    std::uint8_t target = 0;
    if (!ResolveTarget(drive, drives, &target))
        return nullptr;
    auto medium = std::make_shared<Medium>();
    medium->driveId = drive.id;
    medium->letter = drive.letter;
    medium->image = drive.image;
    medium->seen = std::time(nullptr);
    medium->reader = DriveReader::Open(target, drive.letter);
    if (!medium->reader || !medium->reader->ReadCapacity(&medium->sectors))
        return nullptr;
    // A drive that does not tell its profile still shows the 2048-byte sectors.
    if (!medium->reader->CurrentProfileIsCd(&medium->cd))
        medium->cd = false;
    medium->fingerprint = Fingerprint(*medium->reader, medium->sectors);
    // What was read belongs to the image the drive was asked about only if it still holds it.
    return StillHolds(*medium) ? medium : nullptr;
}

void View::Retire(const std::shared_ptr<Medium>& medium) {
    medium->gone = true;
    for (fuse_ino_t inode : {medium->isoInode, medium->binInode}) {
        if (inode == 0)
            continue;
        invalidations_.push_back(inode);
        if (auto it = nodes_.find(inode); it != nodes_.end() && it->second.lookups == 0)
            nodes_.erase(it);
    }
}

void View::Refresh() {
    std::lock_guard<std::mutex> refreshing(refreshMutex_);
    std::vector<DriveState> drives;
    const bool reachable = ReadDrives(&drives);
    std::map<std::uint32_t, std::shared_ptr<Medium>> before;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        before = media_;
    }
    std::map<std::uint32_t, std::shared_ptr<Medium>> after;
    for (const DriveState& d : drives) {
        if (!d.hasImage)
            continue;
        auto it = before.find(d.id);
        if (it != before.end() && !it->second->gone && it->second->letter == d.letter &&
            it->second->image == d.image) {
            std::uint32_t sectors = 0;
            if (it->second->reader->ReadCapacity(&sectors) &&
                Fingerprint(*it->second->reader, sectors) == it->second->fingerprint) {
                after[d.id] = it->second;
                continue;
            }
        }
        if (std::shared_ptr<Medium> medium = Detect(d, drives))
            after[d.id] = medium;
    }
    bool retired = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const auto& [id, medium] : media_) {
            auto it = after.find(id);
            if (it == after.end() || it->second != medium) {
                Retire(medium);
                retired = true;
            }
        }
        for (auto& [id, medium] : after) {
            if (medium->isoInode != 0)
                continue;
            medium->isoInode = nextInode_++;
            nodes_[medium->isoInode] = Node{medium, false, 0};
            if (medium->cd) {
                medium->binInode = nextInode_++;
                nodes_[medium->binInode] = Node{medium, true, 0};
            }
        }
        media_ = std::move(after);
        json_ = reachable ? DrivesJson(drives) : "[]\n";
    }
    if (retired)
        Wake();
}

// ---------------------------------------------------------------------------
// The watcher

void View::Wake() {
    std::lock_guard<std::mutex> hold(watchMutex_);
    woken_ = true;
    watchWake_.notify_one();
}

void View::SendInvalidations(fuse_session* session) {
    std::vector<fuse_ino_t> inodes;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        inodes.swap(invalidations_);
    }
    // An inode the kernel no longer knows answers ENOENT, which is fine.
    for (fuse_ino_t inode : inodes)
        (void)fuse_lowlevel_notify_inval_inode(session, inode, 0, 0);
}

void View::Watch(fuse_session* session) {
    std::unique_lock<std::mutex> hold(watchMutex_);
    while (!stopping_) {
        watchWake_.wait_for(hold, kWatchPeriod, [this] { return stopping_ || woken_; });
        if (stopping_)
            break;
        woken_ = false;
        hold.unlock();
        Refresh();
        SendInvalidations(session);
        hold.lock();
    }
}

void View::StopWatching() {
    std::lock_guard<std::mutex> hold(watchMutex_);
    stopping_ = true;
    watchWake_.notify_one();
}

// ---------------------------------------------------------------------------
// Requests

struct stat View::AttrOf(fuse_ino_t inode) {
    struct stat st = {};
    st.st_ino = inode;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    st.st_atime = st.st_mtime = st.st_ctime = started_;
    if (inode == kRootInode) {
        st.st_mode = S_IFDIR | 0555;
        st.st_nlink = 2;
        return st;
    }
    st.st_mode = S_IFREG | 0444;
    st.st_nlink = 1;
    if (inode == kJsonInode) {
        st.st_size = static_cast<off_t>(json_.size());
        return st;
    }
    const Node& node = nodes_.at(inode);
    const std::uint32_t sectorSize = node.raw ? kCdRawSectorSize : kCdUserDataSize;
    st.st_size = static_cast<off_t>(std::uint64_t{node.medium->sectors} * sectorSize);
    st.st_blksize = sectorSize;
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_atime = st.st_mtime = st.st_ctime = node.medium->seen;
    return st;
}

void View::Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != kRootInode) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    Refresh();
    fuse_entry_param entry = {};
    std::lock_guard<std::mutex> hold(mutex_);
    if (std::strcmp(name, kJsonName) == 0) {
        entry.ino = kJsonInode;
    } else {
        for (const auto& [id, medium] : media_) {
            if (ViewFileName(id, medium->letter, false) == name)
                entry.ino = medium->isoInode;
            else if (medium->binInode != 0 && ViewFileName(id, medium->letter, true) == name)
                entry.ino = medium->binInode;
        }
        if (entry.ino == 0) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        nodes_.at(entry.ino).lookups++;
    }
    entry.attr = AttrOf(entry.ino);
    if (fuse_reply_entry(req, &entry) != 0 && entry.ino != kJsonInode)
        nodes_.at(entry.ino).lookups--; // the kernel did not take the reference
}

void View::Forget(fuse_ino_t inode, std::uint64_t count) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = nodes_.find(inode);
    if (it == nodes_.end())
        return;
    Node& node = it->second;
    node.lookups = count < node.lookups ? node.lookups - count : 0;
    if (node.lookups == 0 && node.medium->gone)
        nodes_.erase(it);
}

void View::GetAttr(fuse_req_t req, fuse_ino_t inode) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (inode != kRootInode && inode != kJsonInode && nodes_.count(inode) == 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const struct stat st = AttrOf(inode);
    fuse_reply_attr(req, &st, 0);
}

std::shared_ptr<Medium> View::MediumOf(fuse_ino_t inode, bool* raw) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = nodes_.find(inode);
    if (it == nodes_.end())
        return nullptr;
    *raw = it->second.raw;
    return it->second.medium;
}

void View::Open(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    if (inode == kJsonInode) {
        // Each open reads the drives once; the file's size is what that read gave.
        Refresh();
        std::lock_guard<std::mutex> hold(mutex_);
        fi->fh = reinterpret_cast<std::uint64_t>(new std::string(json_));
        fi->direct_io = 1;
        if (fuse_reply_open(req, fi) != 0)
            delete reinterpret_cast<std::string*>(fi->fh);
        return;
    }
    bool raw = false;
    std::shared_ptr<Medium> medium = MediumOf(inode, &raw);
    if (!medium || medium->gone) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // The inode belongs to this one medium, so its cached pages stay right across opens.
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

void View::Read(fuse_req_t req, fuse_ino_t inode, std::size_t size, off_t offset,
                fuse_file_info* fi) {
    if (offset < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    if (inode == kJsonInode) {
        const std::string& text = *reinterpret_cast<const std::string*>(fi->fh);
        const std::size_t at = static_cast<std::size_t>(offset) < text.size()
                                   ? static_cast<std::size_t>(offset)
                                   : text.size();
        fuse_reply_buf(req, text.data() + at, std::min(size, text.size() - at));
        return;
    }
    bool raw = false;
    std::shared_ptr<Medium> medium = MediumOf(inode, &raw);
    if (!medium || medium->gone) {
        fuse_reply_err(req, EIO);
        return;
    }
    const std::uint32_t sectorSize = raw ? kCdRawSectorSize : kCdUserDataSize;
    const SectorSpan span =
        SpanOf(static_cast<std::uint64_t>(offset), size, medium->sectors, sectorSize);
    if (span.length == 0) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[std::size_t{span.count} * sectorSize]);
    const bool read = raw ? medium->reader->ReadRawSectors(span.first, span.count, data.get())
                          : medium->reader->ReadUserSectors(span.first, span.count, data.get());
    // The bytes count only if the drive held this medium the whole time; a failed read is
    // checked too, so that a medium that went away is retired at once.
    const bool confirmed = Confirm(*medium);
    if (!confirmed)
        Wake();
    if (!read || !confirmed) {
        fuse_reply_err(req, EIO);
        return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(data.get()) + span.skip, span.length);
}

void View::OpenDir(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) {
    if (inode != kRootInode) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    Refresh();
    auto* entries = new std::vector<DirEntry>{
        {".", kRootInode, S_IFDIR}, {"..", kRootInode, S_IFDIR}, {kJsonName, kJsonInode, S_IFREG}};
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const auto& [id, medium] : media_) {
            entries->push_back(
                {ViewFileName(id, medium->letter, false), medium->isoInode, S_IFREG});
            if (medium->binInode != 0)
                entries->push_back(
                    {ViewFileName(id, medium->letter, true), medium->binInode, S_IFREG});
        }
    }
    fi->fh = reinterpret_cast<std::uint64_t>(entries);
    if (fuse_reply_open(req, fi) != 0)
        delete entries;
}

// ---------------------------------------------------------------------------
// The low-level operations

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    ViewOf(req).Lookup(req, parent, name);
}

void OpForget(fuse_req_t req, fuse_ino_t inode, std::uint64_t count) {
    ViewOf(req).Forget(inode, count);
    fuse_reply_none(req);
}

void OpForgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
    for (std::size_t i = 0; i < count; i++)
        ViewOf(req).Forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void OpGetAttr(fuse_req_t req, fuse_ino_t inode, fuse_file_info*) {
    ViewOf(req).GetAttr(req, inode);
}

void OpOpen(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) {
    ViewOf(req).Open(req, inode, fi);
}

void OpRead(fuse_req_t req, fuse_ino_t inode, std::size_t size, off_t offset, fuse_file_info* fi) {
    ViewOf(req).Read(req, inode, size, offset, fi);
}

void OpRelease(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) {
    if (inode == kJsonInode)
        delete reinterpret_cast<std::string*>(fi->fh);
    fuse_reply_err(req, 0);
}

void OpOpenDir(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) {
    ViewOf(req).OpenDir(req, inode, fi);
}

void OpReadDir(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
    const auto& entries = *reinterpret_cast<const std::vector<DirEntry>*>(fi->fh);
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (std::size_t i = static_cast<std::size_t>(offset); i < entries.size(); i++) {
        struct stat st = {};
        st.st_ino = entries[i].inode;
        st.st_mode = entries[i].mode;
        const std::size_t need =
            fuse_add_direntry(req, buffer.data() + used, size - used, entries[i].name.c_str(), &st,
                              static_cast<off_t>(i + 1));
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void OpReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<std::vector<DirEntry>*>(fi->fh);
    fuse_reply_err(req, 0);
}

fuse_lowlevel_ops Operations() {
    fuse_lowlevel_ops ops = {};
    ops.lookup = OpLookup;
    ops.forget = OpForget;
    ops.forget_multi = OpForgetMulti;
    ops.getattr = OpGetAttr;
    ops.open = OpOpen;
    ops.read = OpRead;
    ops.release = OpRelease;
    ops.opendir = OpOpenDir;
    ops.readdir = OpReadDir;
    ops.releasedir = OpReleaseDir;
    return ops;
}

// The session's arguments: a read-only mount named after the system.
struct SessionArgs {
    SessionArgs() {
        for (const char* a : {"orvikctl", "-o", "ro,fsname=orvikdisc,subtype=orvikdisc"})
            (void)fuse_opt_add_arg(&args, a);
    }
    ~SessionArgs() { fuse_opt_free_args(&args); }
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
};

// Whether a view of this program is mounted at the absolute path already.
bool ViewMountedAt(const std::string& path) {
    FILE* mounts = std::fopen("/proc/self/mounts", "r");
    if (mounts == nullptr)
        return false;
    char line[4096];
    bool found = false;
    const std::string needle = " " + path + " fuse.orvikdisc ";
    while (!found && std::fgets(line, sizeof(line), mounts) != nullptr)
        found = std::strstr(line, needle.c_str()) != nullptr;
    std::fclose(mounts);
    return found;
}

// Serves requests until the view is unmounted or a signal ends it. Negative for a failure
// (a signal's number and 0 are the normal ends).
int Serve(fuse_session* session, View& view) {
    std::thread watcher([&view, session] { view.Watch(session); });
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, kMaxThreads);
    const int served = fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    view.StopWatching();
    watcher.join();
    return served;
}

} // namespace

std::string ViewFileName(std::uint32_t id, char letter, bool raw) {
    return (letter != 0 ? std::string(1, letter) : std::to_string(id)) + (raw ? ".bin" : ".iso");
}

SectorSpan SpanOf(std::uint64_t offset, std::size_t size, std::uint32_t sectors,
                  std::uint32_t sectorSize) {
    SectorSpan span;
    const std::uint64_t end = std::uint64_t{sectors} * sectorSize;
    if (offset >= end || size == 0 || sectorSize == 0)
        return span;
    const std::uint64_t last = size < end - offset ? offset + size : end; // exclusive
    span.first = static_cast<std::uint32_t>(offset / sectorSize);
    span.count = static_cast<std::uint32_t>((last - 1) / sectorSize - span.first + 1);
    span.skip = static_cast<std::size_t>(offset - std::uint64_t{span.first} * sectorSize);
    span.length = static_cast<std::size_t>(last - offset);
    return span;
}

int RunFuse(const Args& args) {
    const std::vector<const char*>& words = args.words;
    if (words.size() != 1)
        return Usage("fuse", "wants one mount point, an empty folder");
    // The view leaves the working folder, so it keeps the absolute path to unmount by.
    char* resolved = ::realpath(words[0], nullptr);
    if (resolved == nullptr)
        return Fail(kExitFailure, std::string("cannot use '") + words[0] +
                                      "' as mount point: " + ErrorText(errno));
    const std::string path = resolved;
    std::free(resolved);
    const char* mountpoint = path.c_str();
    struct stat st;
    if (::stat(mountpoint, &st) != 0)
        return Fail(kExitFailure, std::string("cannot use '") + words[0] +
                                      "' as mount point: " + ErrorText(errno));
    if (!S_ISDIR(st.st_mode))
        return Fail(kExitFailure, std::string("'") + words[0] + "' is not a folder");
    if (ViewMountedAt(path))
        return Fail(kExitFailure, std::string("the drives are shown in '") + words[0] +
                                      "' already (end that view with 'fusermount3 -u " + words[0] +
                                      "')");
    if (int code = OpenControl(); code != kExitOk)
        return code;

    View view;
    view.Refresh();
    SessionArgs sessionArgs;
    const fuse_lowlevel_ops ops = Operations();
    fuse_session* session = fuse_session_new(&sessionArgs.args, &ops, sizeof(ops), &view);
    if (session == nullptr)
        return Fail(kExitFailure, "cannot set up the filesystem session");
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_session_destroy(session);
        return Fail(kExitFailure, "cannot install the signal handlers");
    }
    if (fuse_session_mount(session, mountpoint) != 0) {
        fuse_remove_signal_handlers(session);
        fuse_session_destroy(session);
        return Fail(kExitFailure,
                    std::string("the system refused to mount the view at '") + mountpoint +
                        "' (is /dev/fuse there and usable, fusermount3 installed and the folder "
                        "not in use?)");
    }
    if (args.foreground)
        std::fprintf(stderr,
                     "orvikctl: the drives are shown in %s; Ctrl-C or 'fusermount3 -u %s' "
                     "ends the view\n",
                     mountpoint, mountpoint);
    std::fflush(stdout);
    std::fflush(stderr);
    int code = kExitOk;
    if (fuse_daemonize(args.foreground ? 1 : 0) != 0) {
        code = Fail(kExitFailure, "cannot go to the background");
    } else if (Serve(session, view) < 0) {
        code = Fail(kExitFailure, "the view ended with an error");
    }
    fuse_remove_signal_handlers(session);
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return code;
}

} // namespace orvik::cli
