// The descriptor images a conversion can start from by path.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>

#include "ImageFactory.h"
#include "OrvikImageFile.h"
#include "OrvikRAWFile.h"
#include "UifConvert.h"
#include "disccore/UifFormat.h"
#include "descriptors/MountRequest.h"

namespace {

// The descriptor kind of a path, told by the image class the factory picks for it: the
// CUE image itself (not the classes derived from it) and the three descriptor images.
// 0 for any other class.
std::int32_t DescriptorKindOf(const char* path) {
    std::unique_ptr<OrvikFile> image(NewImageFile(path, false));
    OrvikFile* p = image.get();
    if (p == nullptr)
        return 0;
    if (dynamic_cast<OrvikMDSImageFile*>(p) != nullptr)
        return kUifDescriptorMds;
    if (dynamic_cast<OrvikCCDImageFile*>(p) != nullptr)
        return kUifDescriptorCcd;
    if (dynamic_cast<OrvikNRGImageFile*>(p) != nullptr)
        return kUifDescriptorNrg;
    if (typeid(*p) == typeid(OrvikCUEFile))
        return kUifDescriptorCue;
    return 0;
}

bool FindLibraryDescriptor(const char* path, UifDescriptor* descriptor) {
    const std::int32_t kind = path != nullptr ? DescriptorKindOf(path) : 0;
    return kind != 0 && UifReadDescriptorFiles(kind, path, descriptor);
}

constexpr UifPathSources kLibrarySources = {VcdBuildMountRequest, VcdFreeMountRequest,
                                            FindLibraryDescriptor};

// The size of the file at path; false when it does not open.
bool FileSize(const char* path, std::uint64_t* size) {
    std::unique_ptr<OrvikRAWFile> file(NewRAWFile(path, "rb"));
    if (file == nullptr || file->Seek(0, kSeekEnd) != 0)
        return false;
    *size = file->Tell();
    return true;
}

// The first `size` bytes of the file at path; false when it holds fewer.
bool ReadWhole(const char* path, std::uint64_t size, char* out) {
    std::unique_ptr<OrvikRAWFile> file(NewRAWFile(path, "rb"));
    if (file == nullptr)
        return false;
    return file->Read(out, 1, static_cast<std::uint32_t>(size)) == size;
}

void PutWord(char* at, std::uint32_t value) {
    std::memcpy(at, &value, sizeof value);
}

// The path with the extension of its file name replaced by `extension`
// (appended when the name has none).
std::string WithExtension(const char* path, const char* extension) {
    std::string result(path);
    const std::size_t slash = result.rfind('/');
    const std::size_t dot = result.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        result.erase(dot);
    return result + extension;
}

bool ReadSingleFile(const char* path, UifDescriptor* descriptor) {
    std::uint64_t size = 0;
    if (!FileSize(path, &size) || size > kUifMaxDescriptorFile)
        return false;
    _bufferPtr<char> data;
    if (!data.Allocate(size) || !ReadWhole(path, size, data.Data()))
        return false;
    descriptor->Data = data;
    return true;
}

bool ReadCcdFiles(const char* path, UifDescriptor* descriptor) {
    std::uint64_t ccdSize = 0;
    if (!FileSize(path, &ccdSize))
        return false;
    const std::string sub = WithExtension(path, ".sub");
    std::uint64_t subSize = 0;
    if (!FileSize(sub.c_str(), &subSize))
        subSize = 0;
    if (ccdSize > kUifMaxCcdDescriptor || subSize > kUifMaxCcdDescriptor - ccdSize ||
        8 + ccdSize + subSize > kUifMaxCcdDescriptor)
        return false;
    _bufferPtr<char> data;
    if (!data.Allocate(8 + ccdSize + subSize))
        return false;
    PutWord(data.Data(), static_cast<std::uint32_t>(ccdSize));
    PutWord(data.Data() + 4, static_cast<std::uint32_t>(subSize));
    if (!ReadWhole(path, ccdSize, data.Data() + 8))
        return false;
    if (subSize != 0 && !ReadWhole(sub.c_str(), subSize, data.Data() + 8 + ccdSize))
        return false;
    descriptor->Data = data;
    return true;
}

} // namespace

const UifPathSources& UifLibraryPathSources() {
    return kLibrarySources;
}

bool UifReadDescriptorFiles(std::int32_t kind, const char* path, UifDescriptor* descriptor) {
    if (path == nullptr)
        return false;
    descriptor->Data.Release();
    bool found = false;
    switch (kind) {
    case kUifDescriptorCue:
    case kUifDescriptorMds:
        found = ReadSingleFile(path, descriptor);
        break;
    case kUifDescriptorCcd:
        found = ReadCcdFiles(path, descriptor);
        break;
    case kUifDescriptorNrg:
        found = true; // the NRG descriptor travels inside the image data
        break;
    default:
        return false;
    }
    if (found)
        descriptor->Kind = kind;
    return found;
}
