/*
 * Finds volume descriptors in a raw disc image and works out from two of them how sectors are laid
 * out in the file. CdSearchDescriptors slides over the file and passes each hit of
 * CdClassifyDescriptor to a visitor. CdFindSectorPlacement uses TakeTwoDescriptors as that visitor
 * and turns the two positions into an offset and a stride, from which the last two functions
 * compute file offsets and sector counts.
 */
#include "disccore/VolumeDescriptors.h"
#include "disccore/CdAddress.h"

#include <cstring>

namespace {

// The carried tail of a search block: a probe that starts in it is not whole.
constexpr std::uint32_t kCarriedBytes = kCdDescriptorProbeSize - 1;
constexpr std::uint64_t kSystemAreaSectors = 16;

struct KnownIdentifier {
    const char* text;
    std::size_t length; // bytes compared from position + 1
    bool isCd001;
};

// Tried in this order.
constexpr KnownIdentifier kKnownIdentifiers[] = {
    {"CD001", 5, true},  {"BEA01", 5, false}, {"BOOT2", 5, false},
    {"TEA01", 5, false}, {"NSR0", 4, false},
};

constexpr std::uint8_t kDescriptorVersion = 1;
constexpr std::uint8_t kTypeBootOrExtended = 0;
constexpr std::uint8_t kTypePrimary = 1;

// The first known descriptor must be an accepted one; the next known one, whatever its
// type, gives the stride.
struct TwoDescriptors {
    bool haveFirst;
    bool haveSecond;
    std::uint64_t first;
    std::uint64_t second;
};

// Returns true to go on searching. A refused descriptor in first place ends the search with
// haveSecond false, so no placement is found.
bool TakeTwoDescriptors(void* context, std::uint64_t position, CdDescriptorVerdict verdict) {
    auto* found = static_cast<TwoDescriptors*>(context);
    if (!found->haveFirst) {
        if (verdict != CdDescriptorVerdict::Accepted)
            return false;
        found->haveFirst = true;
        found->first = position;
        return true;
    }
    found->haveSecond = true;
    found->second = position;
    return false;
}

} // namespace

CdDescriptorVerdict CdClassifyDescriptor(const std::uint8_t* p) {
    if (p[6] != kDescriptorVersion)
        return CdDescriptorVerdict::None;
    for (const KnownIdentifier& id : kKnownIdentifiers) {
        if (std::memcmp(p + 1, id.text, id.length) != 0)
            continue;
        // A CD001 descriptor of type 0 is refused as the first one, but can still serve as the
        // second.
        if (p[0] == kTypePrimary || (p[0] == kTypeBootOrExtended && !id.isCd001))
            return CdDescriptorVerdict::Accepted;
        return CdDescriptorVerdict::Refused;
    }
    return CdDescriptorVerdict::None;
}

void CdSearchDescriptors(CdReadNext read, void* file, std::uint8_t* block, std::uint32_t blockSize,
                         std::uint64_t positionLimit, CdDescriptorVisitor visit, void* context) {
    if (blockSize < kCdDescriptorProbeSize || blockSize > kCdMaxDescriptorBlock)
        return;
    std::uint32_t carried = 0;
    std::uint64_t base = 0; // file offset of block[0]
    for (;;) {
        const std::uint32_t want = blockSize - carried;
        const std::uint32_t got = read(file, block + carried, want);
        const std::uint32_t available = carried + (got < want ? got : want);
        const bool full = got == want;
        std::uint32_t candidates = 0;
        if (full)
            candidates = blockSize - kCarriedBytes;
        else if (available >= kCdDescriptorProbeSize)
            candidates = available - kCarriedBytes;
        for (std::uint32_t i = 0; i < candidates; ++i) {
            CdDescriptorVerdict verdict = CdClassifyDescriptor(block + i);
            if (verdict != CdDescriptorVerdict::None && !visit(context, base + i, verdict))
                return;
        }
        if (!full)
            return;
        // Tested after a whole block, so hits beyond the limit in that block are still reported.
        // Zero means no limit.
        if (positionLimit != 0 && base + available >= positionLimit)
            return;
        // Keeps the tail whose probes were incomplete, so a descriptor split between two reads is
        // found, and found once.
        std::memmove(block, block + blockSize - kCarriedBytes, kCarriedBytes);
        base += blockSize - kCarriedBytes;
        carried = kCarriedBytes;
    }
}

bool CdFindSectorPlacement(CdReadNext read, void* file, std::uint8_t* block,
                           CdSectorPlacement* placement) {
    TwoDescriptors found = {false, false, 0, 0};
    CdSearchDescriptors(read, file, block, kCdPlacementBlock, kCdPlacementSearchLimit,
                        TakeTwoDescriptors, &found);
    if (!found.haveSecond)
        return false;
    // Hits arrive in rising order, so this cannot wrap. Positions 37656 and 40008 give a stride of
    // 2352.
    const std::uint64_t stride = found.second - found.first;
    if (stride < kCdMinStride || stride > kCdMaxStride)
        return false;
    placement->DataOffset = found.first;
    placement->Stride = static_cast<std::uint32_t>(stride);
    return true;
}

std::uint64_t CdPlacedFileOffset(const CdSectorPlacement& placement, std::uint64_t p) {
    const std::uint64_t sector = p / kCdUserDataSize;
    // DataOffset belongs to sector 16. For earlier sectors the unsigned difference wraps, and the
    // sum wraps back if DataOffset covers the strides before it.
    return (sector - kSystemAreaSectors) * placement.Stride + p % kCdUserDataSize +
           placement.DataOffset;
}

std::uint64_t CdPlacedSectorCount(const CdSectorPlacement& placement, std::uint64_t fileSize) {
    if (placement.Stride == 0 || fileSize < placement.DataOffset + kCdUserDataSize)
        return 0;
    // Counts from the first descriptor on; the last sector needs just its user data, not a full
    // stride.
    return (fileSize - placement.DataOffset - kCdUserDataSize) / placement.Stride + 1;
}
