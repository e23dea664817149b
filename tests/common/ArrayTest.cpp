#include "Array.h"
#include "TestHeap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

struct Record {
    int id;
    char name[12];
    double value;
};

using RecordArray = _Array<Record, TestHeap>;

class ArrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestHeap::failuresAfter = -1;
        TestHeap::liveBlocks = 0;
    }
    void TearDown() override { EXPECT_EQ(0, TestHeap::liveBlocks); }
};

Record Make(int id) {
    Record r{};
    r.id = id;
    r.value = id * 1.5;
    std::snprintf(r.name, sizeof r.name, "rec%d", id);
    return r;
}

bool IsZero(const Record& r) {
    static const Record zero{};
    return std::memcmp(&r, &zero, sizeof r) == 0;
}

TEST_F(ArrayTest, GrowsByStepAndZeroesNewItems) {
    RecordArray a(4);
    EXPECT_EQ(0u, a.Capacity());
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(a.Add(Make(i)));
        EXPECT_EQ((i / 4 + 1) * 4u, a.Capacity());
    }
    EXPECT_EQ(9u, a.Count());
    for (std::size_t i = a.Count(); i < a.Capacity(); ++i)
        EXPECT_TRUE(IsZero(a.Items()[i])) << i;
    for (int i = 0; i < 9; ++i) {
        const Record expected = Make(i);
        EXPECT_EQ(0, std::memcmp(&a[i], &expected, sizeof(Record)));
    }

    // SetCount past the capacity grows in whole steps, new items zeroed;
    // shrinking and growing again gives zeroed items, not old ones.
    ASSERT_TRUE(a.SetCount(14));
    EXPECT_EQ(16u, a.Capacity());
    for (std::size_t i = 9; i < 14; ++i)
        EXPECT_TRUE(IsZero(a[i]));
    ASSERT_TRUE(a.SetCount(2));
    ASSERT_TRUE(a.SetCount(5));
    EXPECT_TRUE(IsZero(a[2]) && IsZero(a[3]) && IsZero(a[4]));
    EXPECT_EQ(1, a[1].id);
}

TEST_F(ArrayTest, InsertMovesLaterItemsUp) {
    RecordArray a(2);
    ASSERT_TRUE(a.Add(Make(1)));
    ASSERT_TRUE(a.Add(Make(3)));
    ASSERT_TRUE(a.Insert(1, Make(2))); // grows while inserting
    ASSERT_TRUE(a.Insert(0, Make(0)));
    ASSERT_TRUE(a.Insert(4, Make(4))); // at the end
    ASSERT_EQ(5u, a.Count());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(i, a[i].id);
    ASSERT_TRUE(a.Delete(0));
    ASSERT_TRUE(a.Delete(3));
    ASSERT_EQ(3u, a.Count());
    EXPECT_EQ(1, a[0].id);
    EXPECT_EQ(3, a[2].id);
    EXPECT_TRUE(IsZero(a.Items()[3]));
}

TEST_F(ArrayTest, InsertingAnItemOfTheArrayItselfWhileGrowing) {
    RecordArray a(1);
    ASSERT_TRUE(a.Add(Make(7)));
    ASSERT_EQ(a.Count(), a.Capacity());
    ASSERT_TRUE(a.Add(a[0])); // the source moves when the array grows
    EXPECT_EQ(7, a[1].id);
}

TEST_F(ArrayTest, BadPositionsAndFailedGrowthChangeNothing) {
    RecordArray a(2);
    ASSERT_TRUE(a.Add(Make(1)));
    ASSERT_TRUE(a.Add(Make(2)));
    const Record* items = a.Items();

    EXPECT_FALSE(a.Insert(3, Make(9)));
    EXPECT_FALSE(a.Insert(SIZE_MAX, Make(9)));
    EXPECT_FALSE(a.Delete(2));
    EXPECT_FALSE(a.SetCount(SIZE_MAX));
    EXPECT_FALSE(a.SetCount(RecordArray::kMaxCount + 1));

    EXPECT_FALSE(a.SetCount(TestHeap::kLargestBlock / sizeof(Record) + 1));

    TestHeap::failuresAfter = 0;
    EXPECT_FALSE(a.Add(Make(3)));
    EXPECT_FALSE(a.Insert(0, Make(3)));
    EXPECT_FALSE(a.SetCount(10));
    TestHeap::failuresAfter = -1;

    EXPECT_EQ(2u, a.Count());
    EXPECT_EQ(2u, a.Capacity());
    EXPECT_EQ(items, a.Items());
    EXPECT_EQ(1, a[0].id);
    EXPECT_EQ(2, a[1].id);
    ASSERT_TRUE(a.Add(Make(3))); // usable again
    EXPECT_EQ(3, a[2].id);
}

TEST_F(ArrayTest, HugeGrowStepFailsCleanly) {
    RecordArray a(SIZE_MAX);
    EXPECT_EQ(RecordArray::kMaxCount, a.GrowStep());
    EXPECT_FALSE(a.Add(Make(1)));
    EXPECT_EQ(0u, a.Count());
    EXPECT_EQ(0u, a.Capacity());
    EXPECT_EQ(nullptr, a.Items());
}

TEST_F(ArrayTest, MoveAndClear) {
    RecordArray a;
    EXPECT_EQ(RecordArray::kDefaultGrowStep, a.GrowStep());
    RecordArray zeroStep(0);
    EXPECT_EQ(1u, zeroStep.GrowStep());
    ASSERT_TRUE(a.Add(Make(5)));
    RecordArray b(std::move(a));
    EXPECT_EQ(0u, a.Count());
    EXPECT_EQ(nullptr, a.Items());
    ASSERT_EQ(1u, b.Count());
    EXPECT_EQ(5, b[0].id);
    a = std::move(b);
    EXPECT_EQ(5, a[0].id);
    a.Clear();
    EXPECT_EQ(0u, a.Count());
    EXPECT_EQ(0u, a.Capacity());
    EXPECT_EQ(0, TestHeap::liveBlocks);
}

} // namespace
