// UIF images with a stored disc layout (see OrvikUIFImageFile.h).
#include "OrvikUIFImageFile.h"

#include <memory>
#include <new>

#include "OrvikLayout.h"
#include "OrvikUIFFile.h"
#include "OrvikUIFIO.h"

bool OrvikUIFImageFile::Open(const char* path, const char* mode) {
    Close();
    Cancelled = 0;
    std::unique_ptr<OrvikUIFFile> uif(new (std::nothrow) OrvikUIFFile);
    if (uif == nullptr)
        return false;
    uif->EventHandler = EventHandler;
    uif->EventContext = EventContext;
    if (!uif->Open(path, mode))
        return false;
    return OpenUif(std::move(uif));
}

bool OrvikUIFImageFile::OpenUif(std::unique_ptr<OrvikUIFFile> uif) {
    Close();
    Cancelled = 0;
    if (uif == nullptr)
        return false;
    _bufferPtr<char> stored;
    if (!UifFindRecord(uif.get(), "blms", &stored))
        return false;
    std::unique_ptr<OrvikUIFIO> adapter(new (std::nothrow) OrvikUIFIO);
    if (adapter == nullptr || !adapter->Attach(uif.get()))
        return false;
    uif.release(); // the adapter holds it now
    _bufferPtr<std::uint8_t> layout;
    if (!OrvikWidenMountLayout(stored.Data(), stored.Size(), adapter.get(), &layout))
        return false;
    // The layout image takes the adapter, whether it accepts the layout or not.
    adapter.release();
    return SetLayout(layout.Data());
}
