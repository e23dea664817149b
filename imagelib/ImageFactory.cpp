#include "ImageFactory.h"

#include <cstring>
#include <new>

#include "OrvikBINFile.h"
#include "OrvikCIFFile.h"
#include "OrvikCUEFile.h"
#include "OrvikISOFile.h"
#include "OrvikImageFile.h"
#include "OrvikUDIFFile.h"
#include "OrvikUIFFile.h"

namespace {

// What a rule may look at.
struct ImageFileQuery {
    const char* path;
    const char* extension; // text after the last '.' of the file name, "" for none
    bool forceGeneric;
};

// A rule matches when its extension (if any) equals the path's, compared
// without regard to case, and its test (if any) passes.
struct ImageFileRule {
    const char* extension;
    bool (*test)(const ImageFileQuery&);
    OrvikFile* (*make)(const ImageFileQuery&);
};

template <class T> OrvikFile* Make(const ImageFileQuery&) {
    return new (std::nothrow) T;
}

bool IsUdif(const ImageFileQuery& q) {
    return OrvikUdifTest(q.path);
}

bool IsHfs(const ImageFileQuery& q) {
    return OrvikHfsTest(q.path);
}

bool IsForcedGeneric(const ImageFileQuery& q) {
    return q.forceGeneric;
}

// A UIF image of the plain kind (one that also holds a disc layout is read by
// the layout-aware image class).
bool IsPlainUif(const ImageFileQuery& q) {
    std::int32_t type = 0;
    return UifCheckTrailer(q.path, &type) && type == kUifImagePlain;
}

// The rules in the order they are tried; the first match decides. Formats
// join this list with one line each.
constexpr ImageFileRule kImageFileRules[] = {
    {nullptr, IsForcedGeneric, Make<OrvikCIFFile>},
    {"uif", IsPlainUif, Make<OrvikUIFFile>},
    {"dmg", IsUdif, Make<OrvikUDIFFile>},
    // An HFS Plus volume, bare or in a partition, whatever its extension: the plain image.
    {nullptr, IsHfs, Make<OrvikFile>},
    {"iso", nullptr, Make<OrvikISOFile>},
    {"cif", nullptr, Make<OrvikCIFFile>},
    {"bin", nullptr, Make<OrvikBINFile>},
    {"cue", nullptr, Make<OrvikCUEFile>},
    {"ccd", nullptr, Make<OrvikCCDImageFile>},
    {"mds", nullptr, Make<OrvikMDSImageFile>},
    {"nrg", nullptr, Make<OrvikNRGImageFile>},
    {"dmg", nullptr, Make<OrvikFile>},
    // Everything else: the generic reader finds the layout from the content.
    {nullptr, nullptr, Make<OrvikCIFFile>},
};

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameExtension(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        if (LowerAscii(*a) != LowerAscii(*b))
            return false;
    }
    return *a == *b;
}

// The extension of the last path component: a dot in a folder name is not
// one.
const char* ExtensionOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr ? dot + 1 : "";
}

bool RuleMatches(const ImageFileRule& rule, const ImageFileQuery& query) {
    if (rule.extension != nullptr && !SameExtension(rule.extension, query.extension))
        return false;
    return rule.test == nullptr || rule.test(query);
}

} // namespace

OrvikFile* NewImageFile(const char* path, bool forceGeneric) {
    if (path == nullptr)
        return nullptr;
    const ImageFileQuery query{path, ExtensionOf(path), forceGeneric};
    for (const ImageFileRule& rule : kImageFileRules) {
        if (RuleMatches(rule, query))
            return rule.make(query);
    }
    return nullptr;
}
