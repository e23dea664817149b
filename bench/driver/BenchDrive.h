// The in-process set-up the driver benchmarks share: the kernel layer started on a state
// folder, the tvxbus driver loaded, and one drive extension holding an image's reader.
#pragma once

#include "core/Core.h"
#include "kernel/KernelHost.h"
#include "readers/ReaderKinds.h"
#include "scsi/Scsi.h"

#include <cstdio>
#include <optional>
#include <string>

namespace orvik::bench {

// Starts host on stateDir and loads the driver into driver (TvxUnload it before stopping
// host); false after saying why on stderr.
inline bool StartBenchDriver(orvik::kernel::KernelHost& host, const std::string& stateDir,
                             DRIVER_OBJECT* driver) {
    orvik::kernel::KernelConfig config;
    config.stateDir = stateDir;
    std::string error;
    if (host.Start(config, &error) != STATUS_SUCCESS) {
        std::fprintf(stderr, "kernel layer: %s\n", error.c_str());
        return false;
    }
    *driver = {};
    UNICODE_STRING path;
    RtlInitUnicodeString(&path,
                         u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tvxbus");
    if (TvxLoadDriver(driver, &path, nullptr) != STATUS_SUCCESS) {
        std::fprintf(stderr, "the driver did not load\n");
        return false;
    }
    return true;
}

// Puts an opened reader of image into drive (initialised as drive 1), of the given kind
// when one is given. The reader, or nullptr after saying why on stderr.
inline PTVX_IMAGE_READER MountBenchImage(TVX_DRIVE_EXTENSION* drive, const std::string& image,
                                         std::optional<TVX_READER_KIND> kind = std::nullopt) {
    TvxInitDriveExtension(drive, nullptr, nullptr, 1, 0);
    PTVX_IMAGE_READER reader = CreateReaderForFile(image.c_str());
    if (!reader || (kind && reader->Kind != *kind) ||
        reader->Open(reader, image.c_str()) != TvxReaderOk) {
        std::fprintf(stderr, "cannot open %s as an image of the expected kind\n", image.c_str());
        return nullptr;
    }
    drive->Reader = reader;
    UpdateMediaState(drive);
    return reader;
}

} // namespace orvik::bench
