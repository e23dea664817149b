// The mount descriptor: how an image path becomes a _TVX_MOUNT_REQUEST.
//
// "cue", "ccd", "mds" and "nrg" files (extension after the path's last '.', any case) are
// read into a disc layout by their layout reader; every other file is test-opened with the
// image-file factory and sent by name. The driver id of a built request is 0; the caller
// fills it, sends the request and frees it with VcdFreeMountRequest. The layout readers
// live beside this file, one line each in the table of MountRequest.cpp, inside the image
// library, so that whatever in the library reads these formats uses the same readers.
#pragma once

#include "disccore/TvxControl.h"

#include <cstddef>

// Longest name (path or password) a request carries, in bytes without the NUL.
inline constexpr std::size_t kVcdMaxNameLength = 4095;

// A layout reader: takes the descriptor path, answers a layout-form request or none.
using VcdLayoutReader = TVX_MOUNT_REQUEST* (*)(const char* path);

// The request for an image path, or none when it cannot be described (no reader for its
// kind, a reader that failed, a file the factory cannot open, a name too long).
[[nodiscard]] TVX_MOUNT_REQUEST* VcdBuildMountRequest(const char* path);
// A name-form request: the path, and when password is not null the password after it
// (the empty text included). None for a name too long or when memory runs out.
[[nodiscard]] TVX_MOUNT_REQUEST* VcdBuildNameRequest(const char* path, const char* password);
// Allocates a zeroed request of the given total length with Length set, or none.
[[nodiscard]] TVX_MOUNT_REQUEST* VcdAllocMountRequest(std::size_t length);
// Accepts none.
void VcdFreeMountRequest(TVX_MOUNT_REQUEST* request);

// The reader that VcdBuildMountRequest would use for a path's extension; null for a path
// that goes by name, and for a descriptor kind without a reader (then *descriptor is set,
// and the path cannot be mounted).
[[nodiscard]] VcdLayoutReader VcdLayoutReaderFor(const char* path, bool* descriptor);
