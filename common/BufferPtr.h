// _bufferPtr<T>: a heap buffer shared by reference count.
//
// One heap block holds the count cell followed by the data; the object keeps
// the count cell, the data pointer and the byte size. Copies share the block;
// the last release frees it. The count is updated atomically, so copies may
// be released from different threads (the data itself is not guarded).
#pragma once

#include "Heap.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

template <typename T, typename Heap = OrvikHeap> class _bufferPtr {
    static_assert(std::is_trivially_copyable_v<T>, "_bufferPtr holds plain data");

public:
    // Largest buffer accepted, in bytes.
    static constexpr std::size_t kMaxBytes = SIZE_MAX / 4;

    _bufferPtr() = default;
    ~_bufferPtr() { Release(); }

    _bufferPtr(const _bufferPtr& other)
        : count_(other.count_), data_(other.data_), size_(other.size_) {
        AddRef();
    }
    _bufferPtr& operator=(const _bufferPtr& other) {
        if (count_ != other.count_) {
            Release();
            count_ = other.count_;
            data_ = other.data_;
            size_ = other.size_;
            AddRef();
        }
        return *this;
    }
    _bufferPtr(_bufferPtr&& other) noexcept
        : count_(other.count_), data_(other.data_), size_(other.size_) {
        other.Forget();
    }
    _bufferPtr& operator=(_bufferPtr&& other) noexcept {
        if (this != &other) {
            Release();
            count_ = other.count_;
            data_ = other.data_;
            size_ = other.size_;
            other.Forget();
        }
        return *this;
    }

    // Replaces this reference by a new zeroed buffer of `bytes` bytes (rounded
    // down to whole items). On failure this object keeps what it held.
    [[nodiscard]] bool Allocate(std::size_t bytes) {
        if (bytes > kMaxBytes)
            return false;
        void* block = Heap::Resize(nullptr, kDataOffset + bytes);
        if (block == nullptr)
            return false;
        std::memset(block, 0, kDataOffset + bytes);
        Release();
        count_ = static_cast<long*>(block);
        *count_ = 1;
        data_ = reinterpret_cast<T*>(static_cast<unsigned char*>(block) + kDataOffset);
        size_ = bytes - bytes % sizeof(T);
        return true;
    }

    // Drops this reference; the last one frees the buffer.
    void Release() {
        if (count_ != nullptr && __atomic_sub_fetch(count_, 1, __ATOMIC_ACQ_REL) == 0)
            Heap::Free(count_);
        Forget();
    }

    T* Data() const { return data_; }
    std::size_t Size() const { return size_; }               // bytes
    std::size_t Length() const { return size_ / sizeof(T); } // items
    bool IsEmpty() const { return data_ == nullptr; }
    // Number of holders of the buffer (0 when there is none).
    long RefCount() const { return count_ ? __atomic_load_n(count_, __ATOMIC_ACQUIRE) : 0; }
    // No bounds check, like a plain array: callers index below Length().
    T& operator[](std::size_t i) const { return data_[i]; }

private:
    // The data starts at the strictest fundamental alignment after the count.
    static constexpr std::size_t kDataOffset = alignof(std::max_align_t) > sizeof(long)
                                                   ? alignof(std::max_align_t)
                                                   : sizeof(long);

    void AddRef() {
        if (count_ != nullptr)
            __atomic_add_fetch(count_, 1, __ATOMIC_RELAXED);
    }
    void Forget() {
        count_ = nullptr;
        data_ = nullptr;
        size_ = 0;
    }

    long* count_ = nullptr;
    T* data_ = nullptr;
    std::size_t size_ = 0;
};
