// Registry keys by absolute path: the small helpers the device map, the saved mounts and
// Plug and Play share.
#pragma once

#include "core/Core.h"

// Longest registry path these parts build, in characters with the terminator.
inline constexpr ULONG TVX_KEY_PATH_CHARS = 200;

// A registry path being built.
typedef struct _TVX_KEY_PATH {
    WCHAR Text[TVX_KEY_PATH_CHARS];
} TVX_KEY_PATH;

// Opens the key at an absolute path; never creates it.
[[nodiscard]] NTSTATUS TvxOpenKey(PCWSTR path, ACCESS_MASK access, PHANDLE key);
// Creates the last component of an absolute path (its parent must exist) or opens it.
[[nodiscard]] NTSTATUS TvxCreateKey(PCWSTR path, ULONG options, PHANDLE key);
// Deletes the key at an absolute path; a missing key is not an error.
NTSTATUS TvxDeleteKey(PCWSTR path);
