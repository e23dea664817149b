// What the build of tvxbus.sys needs beyond the driver, the disc core and the platform's
// kernel: the status form of page locking, and zlib's fallback allocator.
#include "kernel/Kernel.h"

// The platform raises an exception where MmProbeAndLockPages cannot lock a range, and
// this compiler cannot catch one (it has no structured exception handling). A range that
// reaches past the user part of the address space is refused here, before the call; an
// unmapped page inside the user part still raises.
NTSTATUS MmProbeAndLockPagesEx(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION op) {
    if (mode == UserMode) {
        const ULONG_PTR start = (ULONG_PTR)MmGetMdlVirtualAddress(mdl);
        const ULONG_PTR end = start + MmGetMdlByteCount(mdl);
        if (end < start || end > (ULONG_PTR)MM_USER_PROBE_ADDRESS)
            return STATUS_ACCESS_VIOLATION;
    }
    MmProbeAndLockPages(mdl, mode, op);
    return STATUS_SUCCESS;
}

// zlib's own allocator, which inflateInit takes for a stream that brings none. Every
// stream of the driver brings its own (the pool, under the driver's tag), so this one
// hands out nothing: a stream without an allocator fails to start with Z_MEM_ERROR.
extern "C" void* zcalloc(void*, unsigned, unsigned) {
    return nullptr;
}
extern "C" void zcfree(void*, void*) {}
