// The kernel interface of the platform itself, for the build of tvxbus.sys: the driver
// includes "kernel/Kernel.h" and nothing else of the kernel, which resolves here in that
// build and to platform/kernel in every other (the disc core needs no kernel header).
// Everything comes from the toolchain's kernel headers; below them are the few routines of
// our kernel layer that those headers lack.
#pragma once

// The toolchain's intrinsics header and wdm.h both define these two routines; C++ takes
// no second definition, so the intrinsics header leaves its own out.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

#include <ntddk.h>

// Over it: the CD-ROM, SCSI, storage and mount point manager interfaces.
#include <mountmgr.h>
#include <ntddcdrm.h>
#include <ntddscsi.h>
#include <ntddstor.h>
#include <ntstrsafe.h>
#include <scsi.h>
#include <srb.h>

// The platform's wide characters are its 16-bit wchar_t.
#define ORVIK_WIDE(s) L##s

// A pool tag from its four characters in reading order: ORVIK_POOL_TAG("tvxb") == 'bxvt'.
#define ORVIK_POOL_TAG(s)                                                                          \
    ((ULONG)(UCHAR)(s)[0] | ((ULONG)(UCHAR)(s)[1] << 8) | ((ULONG)(UCHAR)(s)[2] << 16) |           \
     ((ULONG)(UCHAR)(s)[3] << 24))

// Routines that newer kernel headers of the platform define in the header itself and the
// toolchain's headers predate.
inline PVOID ExAllocatePoolZero(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    PVOID p = ExAllocatePoolWithTag(type, bytes, tag);
    if (p)
        RtlZeroMemory(p, bytes);
    return p;
}
inline LONG ReadNoFence(LONG const volatile* v) {
    return __atomic_load_n(v, __ATOMIC_RELAXED);
}
inline void WriteNoFence(LONG volatile* v, LONG value) {
    __atomic_store_n(v, value, __ATOMIC_RELAXED);
}
inline UCHAR ReadUCharNoFence(UCHAR const volatile* v) {
    return __atomic_load_n(v, __ATOMIC_RELAXED);
}
inline void WriteUCharNoFence(UCHAR volatile* v, UCHAR value) {
    __atomic_store_n(v, value, __ATOMIC_RELAXED);
}
inline LONG ReadAcquire(LONG const volatile* v) {
    return __atomic_load_n(v, __ATOMIC_ACQUIRE);
}
inline void KeMemoryBarrier() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Locks the pages of a caller's buffer and answers a status where MmProbeAndLockPages
// raises an exception (KernelBuild.cpp).
[[nodiscard]] NTSTATUS MmProbeAndLockPagesEx(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION op);
