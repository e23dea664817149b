// OrvikRAWImage: a disc layout (OrvikLayout.h) and the data file it describes, presented as
// a raw file of 2352-byte sectors from the first track's start to the lead-out. Every
// sector reads complete (sync, header, subheader, user data, error codes) whatever parts
// the data file stores: the missing ones are built from the track's templates, the
// sector's address and the CD sector codes. ReadSectors delivers chosen parts of chosen
// sectors with the field selection of the READ CD command, through the sector assembly
// the driver uses too (disccore/CdSectorAssembly.h).
//
// Sector s of the raw image is the sector s frames after the first track's start. Reads go
// through a cache of the last blocks built (OrvikCacheArray); a block is at least 16
// sectors. Stream behaviour beyond the OrvikRAWFile contract:
// - Seek clamps its target into 0..size (origin 1 from the position, 2 from the size) and
//   returns 0; an unknown origin returns 1 and moves nothing.
// - Read never fails inside the image: a sector that cannot be built (outside every track,
//   unreadable in the data file) reads as zeros. It returns 0 at and past the end.
// - Write writes nothing; Printf and VPrintf return 0; Open returns false (the image is
//   set up with Attach).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Array.h"
#include "BufferPtr.h"
#include "OrvikLayout.h"
#include "OrvikRAWFile.h"
#include "disccore/CdSectorAssembly.h"

// One block of built sectors: FirstSector..LastSector, (last - first + 1) x 2352 bytes.
typedef struct _ORVIK_CACHE_BLOCK {
    std::uint32_t FirstSector;
    std::uint32_t LastSector;
    std::uint8_t* Sectors; // owned by the cache
} ORVIK_CACHE_BLOCK;

// The last blocks of built sectors, oldest first.
class OrvikCacheArray {
public:
    static constexpr std::size_t kGrowStep = 170;

    // maxBlocks: most blocks kept; sectorBudget: most sectors kept, 0 for no budget.
    OrvikCacheArray(std::uint32_t maxBlocks, std::uint32_t sectorBudget);
    ~OrvikCacheArray();
    OrvikCacheArray(const OrvikCacheArray&) = delete;
    OrvikCacheArray& operator=(const OrvikCacheArray&) = delete;

    // The newest block holding first..last entirely, or null.
    [[nodiscard]] const ORVIK_CACHE_BLOCK* Find(std::uint32_t first, std::uint32_t last) const;
    // Keeps a block of sectors allocated with new[]: with a budget, a block larger than the
    // budget is refused and the oldest blocks go until it fits; the oldest also goes while
    // the cache holds its most blocks. False when the block was not kept: the caller still
    // owns it.
    [[nodiscard]] bool Add(std::uint32_t first, std::uint32_t last, std::uint8_t* sectors);
    // Frees every block.
    void Clear();

    [[nodiscard]] std::size_t Count() const { return Items.Count(); }
    [[nodiscard]] std::uint64_t CachedSectors() const { return CachedTotal; }

    _Array<ORVIK_CACHE_BLOCK> Items{kGrowStep};
    std::uint32_t MaxBlocks;
    std::uint32_t SectorBudget;
    std::uint64_t CachedTotal = 0;

private:
    void DropOldest();
};

// Sectors a cache block holds at least, and blocks kept.
inline constexpr std::uint32_t kOrvikBuildSectors = 16;
inline constexpr std::uint32_t kOrvikRawImageBlocks = 8;

class OrvikRAWImage : public OrvikReadOnlyRAWFile {
public:
    OrvikRAWImage();
    ~OrvikRAWImage() override;

    // Refused: the image is set up with Attach.
    [[nodiscard]] bool Open(const char* path, const char* mode) override;
    // Frees the data file and the layout.
    void Close() override;
    [[nodiscard]] int Seek(std::int64_t offset, int origin) override;
    [[nodiscard]] std::uint32_t Read(void* buffer, std::uint32_t itemSize,
                                     std::uint32_t itemCount) override;
    std::uint64_t Tell() override;
    bool IsOpen() override;

    // Takes a copy of the layout (OrvikLayout.h) of `available` bytes at most, and its data
    // file: the named one opened for reading, or the open one it hands over, which the
    // image then owns (also when Attach fails). False, with the image empty, for a layout
    // whose sessions or track numbers go down, without a session, a track or a lead-out
    // after the first track, or whose data file does not open.
    [[nodiscard]] virtual bool Attach(const void* layout, std::size_t available);
    // Up to `count` sectors from `first` (counted from the first track's start) into
    // buffer, each with the fields of `fields` (TVX_CD_...) if it is of `expectedType`
    // (TVX_SECTOR_...). *done counts the complete sectors delivered; a sector that does not
    // fit in the rest of the buffer ends the call (true). False on a sector outside every
    // track, a type mismatch, a read error, stored data the fields need that the file does
    // not hold, or no memory.
    [[nodiscard]] virtual bool ReadSectors(std::uint32_t first, std::uint32_t count, void* buffer,
                                           std::uint32_t bufferSize, std::uint32_t expectedType,
                                           std::uint32_t fields, std::uint32_t* done);

    // The held layout (with the entries' starts filled) and its length; null while empty.
    [[nodiscard]] const std::uint8_t* Layout() const { return layout_.Data(); }
    [[nodiscard]] std::uint32_t LayoutLength() const { return layoutLength_; }

    std::uint64_t Position = 0;
    std::uint64_t Size = 0; // (lead-out - first start) x 2352
    std::uint32_t LeadOut = 0;
    std::uint32_t FirstStart = 0;
    std::uint32_t LastTrack = 0;
    std::uint32_t LastSession = 0;
    OrvikRAWFile* DataFile = nullptr; // owned
    OrvikCacheArray Cache{kOrvikRawImageBlocks, 0};

private:
    [[nodiscard]] const ORVIK_TRACK_STRUCTURE* Entry(std::uint32_t index) const;
    // The entry of the track holding sector s, or whose pregap holds it.
    [[nodiscard]] bool FindSector(std::uint32_t s, std::uint32_t* index, bool* pregap);
    [[nodiscard]] bool BuildBlock(std::uint32_t lo, std::uint32_t hi, std::uint8_t* into);
    // The sector source of ReadSectors: the layout's runs, the data file, the scratch.
    static CdReadStatus LocateRun(void* context, std::uint64_t sector, CdSectorRun* run);
    static std::uint32_t ReadData(void* context, const CdSectorRun& run, std::uint64_t position,
                                  void* into, std::uint32_t length);
    static std::uint8_t* Scratch(void* context, std::uint32_t* size);

    _bufferPtr<std::uint8_t> layout_;
    std::uint32_t layoutLength_ = 0;
    std::uint32_t lastTrackIndex_ = 0;
    // Where sectors are assembled and stored ones read ahead; allocated on first use.
    _bufferPtr<std::uint8_t> scratch_;
};
