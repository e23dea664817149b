// The in-process set-up the driver benchmarks share: the kernel layer started on a state
// folder, the tvxbus driver loaded, one drive extension holding an image's reader, and a
// timed pass of READ(10) commands over its sectors.
#pragma once

#include "core/Core.h"
#include "kernel/KernelHost.h"
#include "readers/ReaderKinds.h"
#include "scsi/Scsi.h"
#include "scsi/ScsiOutcome.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

// Seconds since from.
inline double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Reads sectors 0 .. sectors - 1 of drive with READ(10) commands as large as buffer (whole
// 2048-byte sectors); the seconds it took. *ok becomes false when a command fails or moves
// less than asked.
inline double ScsiReadPass(PTVX_DRIVE_EXTENSION drive, ULONG sectors,
                           std::vector<std::uint8_t>& buffer, bool* ok) {
    const auto perRead = static_cast<ULONG>(buffer.size() / 2048);
    auto start = std::chrono::steady_clock::now();
    SCSI_REQUEST_BLOCK srb;
    for (ULONG lba = 0; lba < sectors; lba += perRead) {
        std::memset(&srb, 0, sizeof(srb));
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.Cdb[0] = 0x28;
        StoreBe32(srb.Cdb + 2, lba);
        StoreBe16(srb.Cdb + 7, static_cast<USHORT>(perRead));
        srb.DataBuffer = buffer.data();
        srb.DataTransferLength = static_cast<ULONG>(buffer.size());
        if (ExecuteScsiRequest(drive, &srb) != STATUS_SUCCESS || srb.SrbStatus != 1 ||
            srb.DataTransferLength != buffer.size())
            *ok = false;
    }
    return Seconds(start);
}

} // namespace orvik::bench
