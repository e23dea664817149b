// Writes the seed files of fuzz_uif into a folder: small UIF images of every
// shape the engine makes (plain and protected with the password "fuzz", zero
// runs, stored and compressed blocks, a partial last sector, a layout and a
// descriptor), each behind the steering byte; the images with a layout once more with
// the bit that opens them as layout images.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "OrvikUIFFile.h"
#include "OrvikUIFImageFile.h"
#include "disccore/TvxControl.h"
#include "UifConvert.h"
#include "disccore/UifFormat.h"
#include "descriptors/LayoutRequest.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Passed to Provide as the request's ProviderContext. Write holds it as a by-value parameter, so
// it outlives the whole conversion.
struct Provided {
    Bytes image;
    bool layout;
};

// Answers the converter's questions from a Provided: the length, pieces of the image, then the
// optional layout and descriptor. Returning false means "not supplied", which is also the answer
// to any event not handled here.
bool Provide(void* context, std::int32_t event, void* data, std::uint32_t) {
    auto* p = static_cast<Provided*>(context);
    switch (event) {
    // The answer is a 64-bit count, so data must have room for eight bytes.
    case kUifEventLength: {
        const std::uint64_t length = p->image.size();
        std::memcpy(data, &length, 8);
        return true;
    }
    // Nothing is clamped here: the copy relies on Offset + Length staying within the length given
    // for kUifEventLength.
    case kUifEventRead: {
        auto* read = static_cast<UIF_PROVIDER_READ*>(data);
        std::memcpy(read->Buffer, p->image.data() + read->Offset, read->Length);
        return true;
    }
    case kUifEventLayout: {
        // One session of one mode 1 track of 2048-byte sectors over the whole image:
        // first track, last track, lead-out, the track.
        if (!p->layout)
            return false;
        // Rounds down, so a partial last sector is left out of the layout: 4100 bytes give 2
        // sectors and 4 bytes that no track covers.
        const std::uint32_t sectors = static_cast<std::uint32_t>(p->image.size() / 2048);
        TVX_TRACK_STRUCTURE entries[4] = {};
        const std::uint8_t points[4] = {0xA0, 0xA1, 0xA2, 1};
        for (int i = 0; i < 4; ++i) {
            entries[i].Session = 1;
            entries[i].AdrControl = 0x14;
            entries[i].Point = points[i];
            // Holds for the three pointer entries only; the track entry gets its real mode below.
            entries[i].Mode = 15;
        }
        // In the first two entries PMin is a track number rather than a minute; with a single
        // track, first and last are both 1.
        entries[0].PMin = entries[1].PMin = 1;
        // Disc times run 150 frames (two seconds) ahead of sector numbers. Two sectors give 152,
        // written below as 0 minutes, 152 / 75 = 2 seconds and 152 % 75 = 2 frames.
        const std::uint32_t leadOut = 150 + sectors;
        entries[2].PMin = static_cast<std::uint8_t>(leadOut / 4500);
        entries[2].PSec = static_cast<std::uint8_t>(leadOut / 75 % 60);
        entries[2].PFrame = static_cast<std::uint8_t>(leadOut % 75);
        TVX_TRACK_STRUCTURE& track = entries[3];
        // The track starts at 00:02:00, which is sector 0.
        track.PSec = 2;
        track.Mode = TVX_TRACK_MODE1;
        track.Length = sectors;
        track.SectorSize = track.SectorSizeNoSub = 2048;
        // Called once mode, length and sizes are set, and before the entries are copied out. If it
        // refuses the track, no layout is offered.
        if (!VcdDescribeTrackSectors(track))
            return false;
        // The first value is the size of header and entries together, the third the number of
        // entries and the fourth their offset. The 64 here must agree with the padded header and
        // with the copy of the entries below.
        const std::uint32_t head[5] = {64 + sizeof entries, 0, 4, 64, 0};
        Bytes layout(64, 0);
        std::memcpy(layout.data(), head, sizeof head);
        std::memcpy(data, layout.data(), layout.size());
        std::memcpy(static_cast<std::uint8_t*>(data) + 64, entries, sizeof entries);
        return true;
    }
    case kUifEventDescriptor: {
        auto* d = static_cast<UIF_PROVIDER_DESCRIPTOR*>(data);
        static const char kSheet[] = "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n";
        d->Kind = kUifDescriptorCue;
        std::memcpy(d->Buffer, kSheet, sizeof kSheet - 1);
        // Capacity carries back the length of the text; the - 1 leaves the closing NUL out, as in
        // the copy above.
        d->Capacity = sizeof kSheet - 1;
        return true;
    }
    default:
        return false;
    }
}

// Answers the password question with the text in the file's event context.
int GivePassword(OrvikFile* file, std::uint32_t event, std::uint32_t attempt, void*) {
    // Only the first question is answered, so a refused password is not offered again.
    if (event != PasswordRequest || attempt != 0)
        return 1;
    // EventContext must point to a NUL-terminated password; Write sets it together with this
    // handler.
    UifSetPassword(static_cast<OrvikUIFFile*>(file), static_cast<const char*>(file->EventContext));
    return 0;
}

// Builds the test contents by shape: 0 is repeated text, 1 the same text with runs of zeros, 2
// zeros only, 3 noise. The same arguments give the same bytes on every run.
Bytes Image(std::size_t length, int shape) {
    Bytes image(length, 0);
    std::uint32_t x = 7;
    for (std::size_t i = 0; i < length; ++i) {
        // A linear congruential generator that wraps at 32 bits. Its low bits repeat after short
        // periods, so the noise takes the top byte.
        x = x * 1103515245 + 12345;
        // Clears the second KiB of every three: bytes 1024 to 2047, then 4096 to 5119, and so on.
        const bool zeroRun = shape == 1 && (i / 1024) % 3 == 1;
        if (!zeroRun && shape != 2)
            image[i] = shape == 3 ? static_cast<std::uint8_t>(x >> 24) : "uif seed "[i % 9];
    }
    return image;
}

// Makes one seed: converts into a temporary .uif, checks that a layout image opens, then writes
// the control byte and the UIF bytes to the final name.
bool Write(const std::string& folder, const std::string& name, const char* password,
           std::uint32_t sectorSize, std::int32_t sectorsPerBlock, Provided provided) {
    const std::string path = folder + "/" + name;
    const std::string uif = path + ".uif";
    OrvikFile target;
    if (!target.Create(uif.c_str()))
        return false;
    ISO_COMPRESS_REQUEST request;
    // Must run before the fields are set, as it initialises the whole request.
    UifInitRequest(&request);
    request.SectorSize = sectorSize;
    request.SectorsPerBlock = sectorsPerBlock;
    if (password != nullptr) {
        request.Flags = kUifFlagEnciphered;
        std::strcpy(request.Password, password);
    }
    request.Provider = Provide;
    request.ProviderContext = &provided;
    UifConvertOptions options;
    options.Threads = 1;
    if (!UifConvert(nullptr, &target, &request, options))
        return false;
    // Closed before the file is opened again by name below, so that the readers find it complete.
    target.Close();
    if (provided.layout) {
        // The layout seeds must open as layout images, or they would not reach that code.
        OrvikUIFImageFile image;
        // Set before Open, because the password may be asked for while the file is being opened.
        image.EventHandler = password != nullptr ? GivePassword : nullptr;
        image.EventContext = const_cast<char*>(password);
        if (!image.Open(uif.c_str(), "rb") || image.LayoutImage == nullptr)
            return false;
    }
    std::ifstream in(uif, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(uif.c_str());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Bit 0 makes the fuzz target offer passwords. The other bits stay clear, which means one
    // thread and reads of 512 bytes.
    const char control = password != nullptr ? 1 : 0;
    out.put(control);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (provided.layout) {
        std::ofstream image(path + "-image", std::ios::binary | std::ios::trunc);
        // Bit 5 selects the layout image path, so the protected layout seed starts with 0x21.
        image.put(static_cast<char>(control | 0x20));
        image.write(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<std::streamsize>(bytes.size()));
        if (!image.good())
            return false;
    }
    return out.good();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_uif_seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    ::mkdir(folder.c_str(), 0755);
    // The chain stops at the first seed that fails. 5000 bytes in 512-byte sectors are nine whole
    // sectors and 392 bytes, which gives the partial last sector; 70000 bytes fit in a single
    // block of 2048 × 128.
    const bool ok = Write(folder, "text", nullptr, 512, 4, {Image(5000, 0), false}) &&
                    Write(folder, "text-fuzz", "fuzz", 512, 4, {Image(5000, 0), false}) &&
                    Write(folder, "zero-runs", nullptr, 512, 8, {Image(9000, 1), false}) &&
                    Write(folder, "zeros-fuzz", "fuzz", 256, 4, {Image(3000, 2), false}) &&
                    Write(folder, "noise", nullptr, 512, 2, {Image(3000, 3), false}) &&
                    Write(folder, "layout", nullptr, 512, 4, {Image(4100, 0), true}) &&
                    Write(folder, "layout-fuzz", "fuzz", 512, 4, {Image(4100, 1), true}) &&
                    Write(folder, "default-size", nullptr, 2048, 128, {Image(70000, 1), false});
    if (!ok)
        std::fprintf(stderr, "fuzz_uif_seeds: a seed could not be written\n");
    return ok ? 0 : 1;
}
