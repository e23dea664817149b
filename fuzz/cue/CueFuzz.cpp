// libFuzzer target of the CUE sheet readers: the input is a sheet. It is parsed from
// memory in both dialects, then, when a dialect takes it, written to a file and opened by
// both readers as a user's sheet would be: the library's CUE image (open, session choice, a read of
// the stream, seeks) and the mount-time layout reader (the whole request checked against its own
// lengths).
//
// Data files live in one folder per user that every run reuses, /tmp/orvik-cuefuzz-<uid>,
// written at start: "d.bin" (200 raw sectors with an ISO 9660 set and a UDF run at sector
// 16, a second ISO set at sector 116), "s.bin" (shorter than a sector), "e.bin" (empty)
// and the folder "sub". Inputs holding '/' or '\' are passed over, so that a sheet names
// nothing outside that folder.
#include "CueSheet.h"
#include "OrvikCUEFile.h"
#include "descriptors/CueReader.h"
#include "descriptors/MountRequest.h"
#include "disccore/CdAddress.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t kDataSectors = 200;
// Stream bytes read from an opened image in one piece.
constexpr std::uint32_t kReadLimit = 8 * 2048;

void PutDescriptor(std::vector<std::uint8_t>& disc, std::uint32_t sector, std::uint8_t type,
                   const char* id) {
    std::uint8_t* d = disc.data() + std::size_t{sector} * kCdRawSectorSize + 16;
    d[0] = type;
    std::memcpy(d + 1, id, 5);
    d[6] = 1;
    std::memcpy(d + 813, "2024010203040506", 16);
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (!bytes.empty())
            (void)std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// The folder with the data files, made once per process.
const std::string& Folder() {
    static const std::string folder = [] {
        const std::string dir = "/tmp/orvik-cuefuzz-" + std::to_string(::getuid());
        ::mkdir(dir.c_str(), 0700);
        ::mkdir((dir + "/sub").c_str(), 0700);
        std::vector<std::uint8_t> disc(std::size_t{kDataSectors} * kCdRawSectorSize);
        for (std::size_t i = 0; i < disc.size(); ++i)
            disc[i] = static_cast<std::uint8_t>(i * 7 + i / kCdRawSectorSize);
        PutDescriptor(disc, 16, 1, "CD001");
        PutDescriptor(disc, 17, 255, "CD001");
        PutDescriptor(disc, 18, 0, "NSR02");
        PutDescriptor(disc, 19, 0, "BOOT2");
        PutDescriptor(disc, 20, 0, "TEA01");
        PutDescriptor(disc, 116, 1, "CD001");
        PutDescriptor(disc, 117, 2, "CD001");
        PutDescriptor(disc, 118, 255, "CD001");
        WriteFile(dir + "/d.bin", disc);
        WriteFile(dir + "/s.bin", std::vector<std::uint8_t>(1000, 0x5A));
        WriteFile(dir + "/e.bin", {});
        return dir;
    }();
    return folder;
}

// Picks the session from the sheet's last byte: 0 declines, anything else is the choice.
int ChooseSession(OrvikFile* file, std::uint32_t, std::uint32_t, void* data) {
    const auto choice = *static_cast<const std::uint8_t*>(file->EventContext);
    if (choice == 0)
        return 1;
    *static_cast<std::int32_t*>(data) = choice % 4;
    return 0;
}

void ExerciseImage(const std::string& sheet, std::uint8_t choice) {
    OrvikCUEFile cue;
    cue.EventHandler = ChooseSession;
    cue.EventContext = &choice;
    if (!cue.Open(sheet.c_str(), "rb"))
        return;
    static std::uint8_t buffer[kReadLimit];
    (void)cue.Read(buffer, sizeof(buffer));
    if (cue.Seek(-3000, kSeekEnd) == 0)
        (void)cue.Read(buffer, 5000);
    for (std::uint32_t sector : {0u, 16u, 17u, 150u, cue.SectorCount})
        (void)cue.FindTrack(sector, nullptr);
    (void)cue.BuildSessionView(2);
    (void)cue.Seek(16 * 2048, kSeekStart);
    (void)cue.Read(buffer, 4 * 2048);
}

void ExerciseMount(const std::string& sheet) {
    TVX_MOUNT_REQUEST* request = VcdReadCue(sheet.c_str());
    if (request == nullptr)
        return;
    // The request holds what its layout says it does.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(request);
    TVX_DISC_LAYOUT head;
    std::memcpy(&head, bytes + TVX_MOUNT_DATA_OFFSET, sizeof(head));
    const std::uint64_t tableEnd =
        std::uint64_t{head.TrackOffset} + std::uint64_t{head.TrackCount} * 68;
    if (head.Length + 12 != request->Length || tableEnd != head.Length || head.TrackCount < 4)
        std::abort();
    VcdFreeMountRequest(request);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& folder = Folder();
    const char* text = reinterpret_cast<const char*>(data);
    CueSheet parsed;
    const bool image = CueParseText(text, size, "/cue/disc.cue", CueDialect::Image, parsed);
    const bool mount = CueParseText(text, size, "/cue/disc.cue", CueDialect::Mount, parsed);
    // A sheet that neither dialect takes fails the readers at the same parse: the files
    // are for the sheets that get further.
    if ((!image && !mount) || std::memchr(data, '/', size) != nullptr ||
        std::memchr(data, '\\', size) != nullptr)
        return 0;
    // One sheet per process, so that runs side by side do not share it; removed after use.
    static const std::string sheet = folder + "/disc-" + std::to_string(::getpid()) + ".cue";
    WriteFile(sheet, std::vector<std::uint8_t>(data, data + size));
    ExerciseImage(sheet, size == 0 ? 1 : data[size - 1]);
    ExerciseMount(sheet);
    ::unlink(sheet.c_str());
    return 0;
}
