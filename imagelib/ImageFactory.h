// The image-file factory: picks the OrvikFile class for a path.
#pragma once

#include "OrvikFile.h"

// Returns a new, unopened image object of the class the first matching rule
// names (the caller then calls Open(path, "rb") and deletes the object), or
// null for a null path or when no object could be allocated. forceGeneric
// asks for the generic reader whatever the extension says. The factory only
// inspects; it never keeps a file open.
// A path that begins with "?*\\" names a physical drive: it gets the drive image class that
// the device layer registers (OrvikRegisterDriveImages), or, without one, a layout image
// that refuses every path, so that a drive name never reaches the file readers.
[[nodiscard]] OrvikFile* NewImageFile(const char* path, bool forceGeneric);

// Sets the maker of drive images; null unsets it.
using OrvikFileMaker = OrvikFile* (*)();
void NewImageFileSetDriveMaker(OrvikFileMaker maker);
