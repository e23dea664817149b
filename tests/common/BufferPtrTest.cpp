#include "BufferPtr.h"
#include "TestHeap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

using Buffer = _bufferPtr<unsigned char, TestHeap>;

class BufferPtrTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestHeap::failuresAfter = -1;
        TestHeap::liveBlocks = 0;
    }
    void TearDown() override { EXPECT_EQ(0, TestHeap::liveBlocks); }
};

TEST_F(BufferPtrTest, CopiesShareAndTheLastReleaseFrees) {
    {
        Buffer a;
        EXPECT_TRUE(a.IsEmpty());
        EXPECT_EQ(0, a.RefCount());
        ASSERT_TRUE(a.Allocate(kWorkBufferSize));
        EXPECT_EQ(kWorkBufferSize, a.Size());
        for (std::size_t i = 0; i < a.Size(); ++i)
            ASSERT_EQ(0, a[i]) << i;
        EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(a.Data()) % alignof(std::max_align_t));
        EXPECT_EQ(1, TestHeap::liveBlocks);
        {
            Buffer b = a;
            Buffer c;
            c = b;
            EXPECT_EQ(3, a.RefCount());
            EXPECT_EQ(a.Data(), c.Data());
            c[5] = 42;
            EXPECT_EQ(42, a[5]);
            c = c; // self-assignment keeps the count
            EXPECT_EQ(3, a.RefCount());
        }
        EXPECT_EQ(1, a.RefCount());
        EXPECT_EQ(1, TestHeap::liveBlocks);
        Buffer moved(std::move(a));
        EXPECT_TRUE(a.IsEmpty());
        EXPECT_EQ(1, moved.RefCount());
        moved.Release();
        EXPECT_TRUE(moved.IsEmpty());
        EXPECT_EQ(0, TestHeap::liveBlocks);
    }
    EXPECT_EQ(0, TestHeap::liveBlocks);
}

TEST_F(BufferPtrTest, ReallocatingDropsOnlyThisReference) {
    Buffer a;
    ASSERT_TRUE(a.Allocate(16));
    a[0] = 1;
    Buffer b = a;
    ASSERT_TRUE(b.Allocate(32));
    EXPECT_EQ(1, a.RefCount());
    EXPECT_EQ(1, b.RefCount());
    EXPECT_EQ(1, a[0]);
    EXPECT_EQ(0, b[0]);
    EXPECT_EQ(2, TestHeap::liveBlocks);
}

TEST_F(BufferPtrTest, FailedAllocationKeepsTheOldBuffer) {
    Buffer a;
    ASSERT_TRUE(a.Allocate(8));
    a[0] = 9;
    unsigned char* data = a.Data();
    TestHeap::failuresAfter = 0;
    EXPECT_FALSE(a.Allocate(64));
    TestHeap::failuresAfter = -1;
    EXPECT_FALSE(a.Allocate(SIZE_MAX));
    EXPECT_EQ(data, a.Data());
    EXPECT_EQ(8u, a.Size());
    EXPECT_EQ(9, a[0]);
}

TEST_F(BufferPtrTest, SizeIsInWholeItems) {
    _bufferPtr<std::uint32_t, TestHeap> words;
    ASSERT_TRUE(words.Allocate(10));
    EXPECT_EQ(8u, words.Size());
    EXPECT_EQ(2u, words.Length());
}

TEST_F(BufferPtrTest, CopiesReleasedFromManyThreads) {
    Buffer a;
    ASSERT_TRUE(a.Allocate(64));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([a] {
            for (int i = 0; i < 10000; ++i) {
                Buffer copy = a;
                (void)copy;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(1, a.RefCount());
}

} // namespace
