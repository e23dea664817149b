// Shared by the control-request and layout fuzz targets: the kernel layer started once
// per process, the driver loaded with a bus device behind "\\.\tvxbus", and a folder of
// image files that fuzzed names may point at.
#pragma once

#include "Control.h"
#include "Core.h"
#include "DriveTable.h"
#include "kernel/KernelHost.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_control {

// Host files a fuzzed name may open live here; names that reach anywhere else are not
// tried (the kernel layer opens any host path, devices and pipes included).
inline constexpr char kFileDir[] = "/tmp/tvxfuzz/";

// True when every '/' of the input starts kFileDir and no ".." appears.
bool PathsStayInside(const std::uint8_t* data, std::size_t size);

struct Driver {
    orvik::kernel::KernelHost host;
    orvik::kernel::DeviceHandle handle = 0;
    PTVX_BUS_EXTENSION bus = nullptr;
};

// Starts the kernel layer, loads the driver and writes the image files (once).
Driver& TheDriver();
// What Plug and Play would do after a smaller drive count: removed drives deleted.
void ReapRemovedDrives(Driver& d);

} // namespace fuzz_control
