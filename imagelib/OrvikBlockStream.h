// OrvikBlockStream: the read-only stream of a container that stores its content in blocks
// (UIF images, the partitions of DMG images, and the decoders to come). A container only
// says which blocks it has and produces one block's content when asked; the position, the
// block lookup, the cache of the last block produced and reads across blocks live here.
//
// Stream contract of every container built on it (beyond the OrvikFile contract):
// - The stream is Size bytes. Blocks cover it in units of `unit` bytes (the container's
//   sector): block i covers the units First .. First + Count - 1 of BlockExtent(i). The
//   blocks are sorted by First and do not overlap; a stretch no block covers is a hole.
// - Read(buffer, n) copies from the position on, block after block, and moves the
//   position by what it copied. It returns fewer bytes than asked only at the end of the
//   stream, at a hole, or at a block the container cannot read or expand; the bytes before
//   that point are delivered. At or past the end, on a closed stream (no RawFile) or
//   without a buffer it returns 0.
// - Seek(offset, origin): origin 0 from the start, 1 from the position; the target is
//   clamped into 0..Size (before the start gives 0, past the end or an overflow gives
//   Size); origin 2 goes to the end whatever the offset. It returns 0; an unknown origin,
//   or a closed stream, returns 1 and moves nothing.
// - Tell returns the position. Write writes nothing and returns 0.
// - The last block produced is kept: reads that move through a block produce it once. A
//   block larger than kOrvikMaxBlockBytes is never produced (a Read stops before it); the
//   containers' tables refuse such blocks when they are opened.
#pragma once

#include <cstdint>

#include "BufferPtr.h"
#include "OrvikFile.h"
#include "disccore/BlockSearch.h"

// The largest block a container produces whole: 64 Ki sectors of 512 bytes.
inline constexpr std::uint64_t kOrvikMaxBlockBytes = 32u << 20;

class OrvikBlockStream : public OrvikFile {
public:
    [[nodiscard]] std::uint32_t Read(void* buffer, std::uint32_t length) final;
    [[nodiscard]] std::uint32_t Write(const void* buffer, std::uint32_t length) override;
    [[nodiscard]] int Seek(std::int64_t offset, int origin) final;
    std::uint64_t Tell() final;

protected:
    // How the bytes of a block reach a Read.
    enum class BlockRead {
        Produce, // through ProduceBlock and the cache
        Done,    // ReadUncached wrote them
        Failed,  // they cannot be read: the Read stops
    };

    // The container's blocks while it is open.
    [[nodiscard]] virtual std::uint32_t BlockCount() const = 0;
    [[nodiscard]] virtual SortedBlockExtent BlockExtent(std::uint32_t index) const = 0;
    // n bytes of block `index` from byte `offset` of it on, straight into out, for blocks
    // not worth keeping (stored or zero stretches); Produce for the others (the default).
    [[nodiscard]] virtual BlockRead ReadUncached(std::uint32_t index, std::uint64_t offset,
                                                 std::uint8_t* out, std::uint32_t n);
    // The whole content of block `index` (at least Count x unit bytes) into *content,
    // which comes holding the buffer of the block produced before, to reuse when it is
    // large enough. False when the block cannot be read or expanded.
    [[nodiscard]] virtual bool ProduceBlock(std::uint32_t index, _bufferPtr<char>* content) = 0;

    // The open of a container ends with this: the stream's length and its unit; the
    // position at 0, nothing cached.
    void StartBlocks(std::uint64_t size, std::uint32_t unit);
    // Forgets the position and the cached block (the container's Close and failed Open).
    void StopBlocks();
    // The block produced last since StartBlocks, or -1.
    [[nodiscard]] std::int64_t LastProducedBlock() const { return lastProduced_; }

private:
    [[nodiscard]] bool CopyFromBlock(std::uint32_t index, const SortedBlockExtent& extent,
                                     std::uint64_t offset, std::uint8_t* out, std::uint32_t n);

    std::uint64_t position_ = 0;
    std::uint32_t unit_ = 0;
    std::uint32_t hint_ = 0; // the block read last: the lookup tries it first
    std::int64_t cachedIndex_ = -1;
    std::int64_t lastProduced_ = -1;
    _bufferPtr<char> cached_;
};
