// Pool: tagged allocations with per-tag accounting and injectable failure.
//
// Every block has a header with its tag, size and a check word, and sits in a list of
// live blocks so that teardown can release what drivers left behind.
#include "Internal.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

using namespace orvik::kernel;
using namespace orvik::kernel::detail;

namespace {

constexpr uint64_t kBlockMagic = 0x4B4C4F4F50564B4FULL; // live block
constexpr uint64_t kFreedMagic = 0x4445455246564B4FULL; // freed block (double-free check)
constexpr SIZE_T kMaxBlock = SIZE_T(1) << 32;           // larger requests fail
constexpr UCHAR kFillByte = 0xCD;                       // unzeroed memory pattern

// Precedes the memory handed out and links it into the list of live blocks.
struct alignas(16) BlockHeader {
    uint64_t magic;
    ULONG tag;
    ULONG type;
    SIZE_T bytes;
    BlockHeader* prev;
    BlockHeader* next;
};
// Keeps the 16-byte alignment of the block for the memory that follows the header.
static_assert(sizeof(BlockHeader) % 16 == 0);

// Kept per tag and created on first use, by an allocation or by arming a failure.
struct TagState {
    PoolUsage usage;
    uint32_t failCountdown = 0; // 0: no failure armed
};

std::mutex g_poolLock;
std::map<ULONG, TagState> g_tags;
// List head linked to itself, so adding and removing blocks needs no null checks. The list is
// empty when next points back to the head.
BlockHeader g_live = {0, 0, 0, 0, &g_live, &g_live};

BlockHeader* HeaderOf(PVOID p) {
    return (BlockHeader*)p - 1;
}

// Answers true when this allocation must fail (armed failure for the tag reached).
bool ConsumeFailure(TagState& t) {
    if (t.failCountdown == 0)
        return false;
    if (--t.failCountdown == 0)
        return true;
    return false;
}

PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, bool zero) {
    // A request of exactly the limit is refused too. The bound also keeps the header addition
    // below from overflowing, and refused sizes do not use up an armed failure.
    if (bytes == 0 || bytes >= kMaxBlock)
        return nullptr;
    {
        std::lock_guard<std::mutex> g(g_poolLock);
        if (ConsumeFailure(g_tags[tag]))
            return nullptr;
    }
    // The low bit of the type marks paged memory, which may be requested only up to APC_LEVEL;
    // other types are accepted up to DISPATCH_LEVEL.
    if ((type & 1) && KeGetCurrentIrql() > APC_LEVEL)
        KeBugCheckEx(BAD_POOL_CALLER, 9, (ULONG_PTR)bytes, tag, KeGetCurrentIrql());
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        KeBugCheckEx(BAD_POOL_CALLER, 8, (ULONG_PTR)bytes, tag, KeGetCurrentIrql());
    auto* h = (BlockHeader*)malloc(sizeof(BlockHeader) + bytes);
    if (!h)
        return nullptr;
    memset(h + 1, zero ? 0 : kFillByte, bytes);
    h->magic = kBlockMagic;
    h->tag = tag;
    h->type = (ULONG)type;
    h->bytes = bytes;
    std::lock_guard<std::mutex> g(g_poolLock);
    TagState& t = g_tags[tag];
    // Counted only once memory was obtained, so usage reflects live blocks and not attempts.
    t.usage.blocks++;
    t.usage.bytes += bytes;
    h->next = &g_live;
    h->prev = g_live.prev;
    g_live.prev->next = h;
    g_live.prev = h;
    return h + 1;
}

void Free(PVOID p, ULONG expectedTag, bool checkTag) {
    // Freeing null is a bug check here, unlike with the C library's free.
    if (!p)
        KeBugCheckEx(BAD_POOL_CALLER, 0x46, 0, 0, 0);
    BlockHeader* h = HeaderOf(p);
    std::lock_guard<std::mutex> g(g_poolLock);
    if (h->magic != kBlockMagic)
        KeBugCheckEx(BAD_POOL_CALLER, h->magic == kFreedMagic ? 7 : 0x99, (ULONG_PTR)p, 0, 0);
    if (checkTag && h->tag != expectedTag)
        KeBugCheckEx(BAD_POOL_CALLER, 0xA, (ULONG_PTR)p, h->tag, expectedTag);
    // Usage is charged back to the tag stored in the block, so the totals stay right when the
    // caller gives no tag.
    TagState& t = g_tags[h->tag];
    t.usage.blocks--;
    t.usage.bytes -= h->bytes;
    h->prev->next = h->next;
    h->next->prev = h->prev;
    h->magic = kFreedMagic;
    free(h);
}

} // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    return Allocate(type, bytes, tag, false);
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) {
    // Untagged requests share one tag, so their usage and armed failures are shared as well.
    return Allocate(type, bytes, ORVIK_POOL_TAG("None"), false);
}

PVOID ExAllocatePoolZero(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    return Allocate(type, bytes, tag, true);
}

void ExFreePool(PVOID p) {
    Free(p, 0, false);
}

void ExFreePoolWithTag(PVOID p, ULONG tag) {
    Free(p, tag, true);
}

namespace orvik::kernel::detail {

PoolUsage PoolUsageOf(ULONG tag) {
    std::lock_guard<std::mutex> g(g_poolLock);
    // Uses find so that asking about an unknown tag does not create an entry.
    auto it = g_tags.find(tag);
    return it == g_tags.end() ? PoolUsage{} : it->second.usage;
}

// Replaces a countdown already armed for the tag; zero disarms it.
void PoolFailNth(ULONG tag, uint32_t n) {
    std::lock_guard<std::mutex> g(g_poolLock);
    g_tags[tag].failCountdown = n;
}

// Frees each remaining block without running object callbacks, so every pool pointer still held
// becomes invalid.
void PoolReleaseAll() {
    std::lock_guard<std::mutex> g(g_poolLock);
    while (g_live.next != &g_live) {
        BlockHeader* h = g_live.next;
        h->prev->next = h->next;
        h->next->prev = h->prev;
        h->magic = kFreedMagic;
        free(h);
    }
    // Forgets usage and armed failures alike, so the next run starts from zero.
    g_tags.clear();
}

} // namespace orvik::kernel::detail
