// _Array<T>: growable array of plain records.
//
// Grows by its grow step when full; the new items are zeroed. Insert moves
// the later items up by one. Items are copied bytewise, so T must be trivially
// copyable. Failures (no memory, a size that cannot be represented, a
// position past the end) are reported by a false result and leave the array
// exactly as it was.
#pragma once

#include "Heap.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

template <typename T, typename Heap = OrvikHeap> class _Array {
    static_assert(std::is_trivially_copyable_v<T>, "_Array items are copied bytewise");

public:
    static constexpr std::size_t kDefaultGrowStep = 16;
    // Largest number of items: keeps every byte count far from overflow.
    static constexpr std::size_t kMaxCount = (SIZE_MAX / 4) / sizeof(T);

    // A grow step of 0 is taken as 1; one above kMaxCount as kMaxCount.
    explicit _Array(std::size_t growStep = kDefaultGrowStep)
        : growStep_(growStep == 0 ? 1 : (growStep > kMaxCount ? kMaxCount : growStep)) {}
    ~_Array() { Heap::Free(items_); }

    _Array(const _Array&) = delete;
    _Array& operator=(const _Array&) = delete;
    _Array(_Array&& other) noexcept { Take(other); }
    _Array& operator=(_Array&& other) noexcept {
        if (this != &other) {
            Heap::Free(items_);
            Take(other);
        }
        return *this;
    }

    std::size_t Count() const { return count_; }
    std::size_t Capacity() const { return capacity_; }
    std::size_t GrowStep() const { return growStep_; }
    T* Items() { return items_; }
    const T* Items() const { return items_; }
    // No bounds check, like a plain array: callers index below Count().
    T& operator[](std::size_t i) { return items_[i]; }
    const T& operator[](std::size_t i) const { return items_[i]; }

    // Appends a copy of item.
    [[nodiscard]] bool Add(const T& item) { return Insert(count_, item); }

    // Inserts a copy of item at pos (0..Count()), moving later items up.
    [[nodiscard]] bool Insert(std::size_t pos, const T& item) {
        if (pos > count_)
            return false;
        // item may live inside this array, which growing may move.
        alignas(T) unsigned char copy[sizeof(T)];
        std::memcpy(copy, &item, sizeof(T));
        if (count_ == capacity_ && !Grow(count_ + 1))
            return false;
        std::memmove(static_cast<void*>(items_ + pos + 1), items_ + pos,
                     (count_ - pos) * sizeof(T));
        std::memcpy(static_cast<void*>(items_ + pos), copy, sizeof(T));
        ++count_;
        return true;
    }

    // Removes the item at pos, moving later items down.
    [[nodiscard]] bool Delete(std::size_t pos) {
        if (pos >= count_)
            return false;
        std::memmove(static_cast<void*>(items_ + pos), items_ + pos + 1,
                     (count_ - pos - 1) * sizeof(T));
        --count_;
        std::memset(static_cast<void*>(items_ + count_), 0, sizeof(T));
        return true;
    }

    // Sets the count; items added by growing are zeroed, items cut off are
    // zeroed too so that a later growth hands out zeroed items again.
    [[nodiscard]] bool SetCount(std::size_t count) {
        if (count > capacity_ && !Grow(count))
            return false;
        if (count < count_)
            std::memset(static_cast<void*>(items_ + count), 0, (count_ - count) * sizeof(T));
        count_ = count;
        return true;
    }

    // Drops every item and frees the storage.
    void Clear() {
        Heap::Free(items_);
        items_ = nullptr;
        capacity_ = 0;
        count_ = 0;
    }

private:
    // Grows the capacity by whole grow steps to hold at least `needed` items.
    [[nodiscard]] bool Grow(std::size_t needed) {
        if (needed > kMaxCount)
            return false;
        const std::size_t steps = (needed - capacity_ + growStep_ - 1) / growStep_;
        std::size_t capacity = capacity_ + steps * growStep_;
        if (capacity > kMaxCount || capacity < needed)
            capacity = needed;
        void* grown = Heap::Resize(items_, capacity * sizeof(T));
        if (grown == nullptr)
            return false;
        items_ = static_cast<T*>(grown);
        std::memset(static_cast<void*>(items_ + capacity_), 0, (capacity - capacity_) * sizeof(T));
        capacity_ = capacity;
        return true;
    }

    void Take(_Array& other) {
        growStep_ = other.growStep_;
        items_ = other.items_;
        capacity_ = other.capacity_;
        count_ = other.count_;
        other.items_ = nullptr;
        other.capacity_ = 0;
        other.count_ = 0;
    }

    std::size_t growStep_ = kDefaultGrowStep;
    T* items_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t count_ = 0;
};
