// The kinds table, the reader factory and the kind-level services behind ReaderKinds.h.
#include "readers/ReaderKinds.h"

#include "core/Core.h"
#include "readers/LayoutReader.h"
#include "readers/UifReader.h"

namespace {

struct ReaderKind {
    ULONG Kind;
    SIZE_T Size;
    TVX_READER_INIT* Init;
    // Claims a file mounted by name from its content (the file open for reading); null:
    // the kind is not chosen by content.
    BOOLEAN (*Claims)(PTVX_KFILE file);
    // The name a drive query reports; null: the path the reader was opened with.
    const char* (*ImageName)(PTVX_IMAGE_READER reader);
    // Takes the password of a protected image before Open; null: no password is used.
    TVX_READER_RESULT (*SetPassword)(PTVX_IMAGE_READER reader, const char* password);
    // The layout a saved mount keeps; null: the saved mount keeps the path.
    const TVX_DISC_LAYOUT* (*SavedLayout)(PTVX_IMAGE_READER reader);
};

// One line per kind. Files mounted by name are offered to the probes in this order.
constexpr ReaderKind kReaderKinds[] = {
    {TvxReaderFileBase, sizeof(TVX_IMAGE_READER), FileReaderInit, nullptr, nullptr, nullptr,
     nullptr},
    {TvxReaderFlatView, sizeof(TVX_FLAT_READER), FlatReaderInit, nullptr, nullptr, nullptr,
     nullptr},
    {TvxReaderLayout, sizeof(TVX_LAYOUT_READER), LayoutReaderInit, nullptr, LayoutReaderImageName,
     nullptr, LayoutReaderLayout},
    {TvxReaderDetecting, sizeof(TVX_FLAT_READER), DetectReaderInit, nullptr, nullptr, nullptr,
     nullptr},
    {TvxReaderUif, sizeof(TVX_UIF_READER), UifReaderInit, UifClaimsPlain, nullptr, SetUifPassword,
     nullptr},
    {TvxReaderUifLayout, sizeof(TVX_UIF_LAYOUT_READER), UifLayoutReaderInit, UifClaimsLayout,
     nullptr, SetUifPassword, nullptr},
};

// The kind of a file mounted by name that no probe claims.
constexpr ULONG kAnyFileKind = TvxReaderDetecting;

const ReaderKind* FindKind(ULONG kind) {
    for (const ReaderKind& k : kReaderKinds)
        if (k.Kind == kind)
            return &k;
    return nullptr;
}

bool AnyKindProbes() {
    for (const ReaderKind& k : kReaderKinds)
        if (k.Claims)
            return true;
    return false;
}

// The kind whose probe claims the file; kAnyFileKind when none does or the file does not
// open (the reader's Open then reports it).
ULONG KindForFile(const char* path) {
    if (!AnyKindProbes())
        return kAnyFileKind;
    PTVX_KFILE file = KOpen(path, "rb");
    if (!file)
        return kAnyFileKind;
    ULONG kind = kAnyFileKind;
    for (const ReaderKind& k : kReaderKinds) {
        if (k.Claims && k.Claims(file)) {
            kind = k.Kind;
            break;
        }
    }
    KClose(file);
    return kind;
}

} // namespace

PTVX_IMAGE_READER AllocateReader(ULONG kind) {
    const ReaderKind* k = FindKind(kind);
    if (!k)
        return nullptr;
    auto* reader = (PTVX_IMAGE_READER)ExAllocatePoolZero(NonPagedPool, k->Size, TVX_POOL_TAG);
    if (!reader)
        return nullptr;
    (void)k->Init(reader);
    return reader;
}

PTVX_IMAGE_READER CreateReaderForFile(const char* path) {
    if (!path)
        return nullptr;
    return AllocateReader(KindForFile(path));
}

PTVX_IMAGE_READER OpenLayoutImage(const TVX_DISC_LAYOUT* layout) {
    PTVX_IMAGE_READER reader = AllocateReader(TvxReaderLayout);
    if (!reader)
        return nullptr;
    if (reader->OpenLayout(reader, layout) != TvxReaderOk) {
        DestroyReader(reader);
        return nullptr;
    }
    return reader;
}

void DestroyReader(PTVX_IMAGE_READER reader) {
    if (!reader)
        return;
    reader->Destroy(reader);
    ExFreePoolWithTag(reader, TVX_POOL_TAG);
}

const char* ReaderImageName(PTVX_IMAGE_READER reader) {
    const ReaderKind* k = FindKind(reader->Kind);
    if (k && k->ImageName)
        return k->ImageName(reader);
    return reader->Name ? reader->Name : "";
}

TVX_READER_RESULT SetReaderPassword(PTVX_IMAGE_READER reader, const char* password) {
    const ReaderKind* k = FindKind(reader->Kind);
    if (!k || !k->SetPassword)
        return TvxReaderOk;
    return k->SetPassword(reader, password);
}

const TVX_DISC_LAYOUT* ReaderSavedLayout(PTVX_IMAGE_READER reader) {
    const ReaderKind* k = FindKind(reader->Kind);
    return k && k->SavedLayout ? k->SavedLayout(reader) : nullptr;
}
