// The stream of a block container (see OrvikBlockStream.h).
#include "OrvikBlockStream.h"

#include <cstring>
#include <utility>

OrvikBlockStream::BlockRead OrvikBlockStream::ReadUncached(std::uint32_t, std::uint64_t,
                                                           std::uint8_t*, std::uint32_t) {
    return BlockRead::Produce;
}

void OrvikBlockStream::StartBlocks(std::uint64_t size, std::uint32_t unit) {
    StopBlocks();
    Size = size;
    unit_ = unit;
}

void OrvikBlockStream::StopBlocks() {
    position_ = 0;
    unit_ = 0;
    hint_ = 0;
    cachedIndex_ = -1;
    lastProduced_ = -1;
    cached_.Release();
}

bool OrvikBlockStream::CopyFromBlock(std::uint32_t index, const SortedBlockExtent& extent,
                                     std::uint64_t offset, std::uint8_t* out, std::uint32_t n) {
    switch (ReadUncached(index, offset, out, n)) {
    case BlockRead::Done:
        return true;
    case BlockRead::Failed:
        return false;
    case BlockRead::Produce:
        break;
    }
    if (index != cachedIndex_ || cached_.IsEmpty()) {
        const std::uint64_t bytes = extent.Count * unit_;
        if (bytes > kOrvikMaxBlockBytes)
            return false;
        // The buffer of the block before is handed on for reuse unless someone else
        // holds it too.
        _bufferPtr<char> content;
        if (cached_.RefCount() == 1)
            content = std::move(cached_);
        cached_.Release();
        cachedIndex_ = -1;
        if (!ProduceBlock(index, &content) || content.Size() < bytes)
            return false;
        cached_ = std::move(content);
        cachedIndex_ = index;
        lastProduced_ = index;
    }
    std::memcpy(out, cached_.Data() + offset, n);
    return true;
}

std::uint32_t OrvikBlockStream::Read(void* buffer, std::uint32_t length) {
    if (RawFile == nullptr || buffer == nullptr || unit_ == 0 || position_ >= Size)
        return 0;
    if (length > Size - position_)
        length = static_cast<std::uint32_t>(Size - position_);
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint32_t copied = 0;
    while (copied < length) {
        const std::int32_t index =
            FindSortedBlock(BlockCount(), hint_, position_ / unit_,
                            [this](std::uint32_t i) { return BlockExtent(i); });
        if (index < 0)
            break;
        hint_ = static_cast<std::uint32_t>(index);
        const SortedBlockExtent extent = BlockExtent(hint_);
        const std::uint64_t offset = position_ - extent.First * unit_;
        const std::uint64_t left = extent.Count * unit_ - offset;
        const std::uint32_t n =
            left < length - copied ? static_cast<std::uint32_t>(left) : length - copied;
        if (!CopyFromBlock(hint_, extent, offset, out + copied, n))
            break;
        copied += n;
        position_ += n;
    }
    return copied;
}

std::uint32_t OrvikBlockStream::Write(const void*, std::uint32_t) {
    return 0;
}

int OrvikBlockStream::Seek(std::int64_t offset, int origin) {
    if (RawFile == nullptr)
        return 1;
    // Origin 2 goes to the end whatever the offset.
    const std::int64_t by = origin == kSeekEnd ? 0 : offset;
    return RawClampedSeek(position_, Size, by, origin, &position_) ? 0 : 1;
}

std::uint64_t OrvikBlockStream::Tell() {
    return position_;
}
