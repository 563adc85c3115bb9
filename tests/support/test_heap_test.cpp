// The test programs' heap itself: guard bytes that turn an overrun into a failure of the test
// that frees the block, and the record of nothrow allocations, their failures and their frees.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "tests/support/allocation_faults.h"
#include "tests/support/release_log.h"

#if defined(__SANITIZE_ADDRESS__)
#define SCT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCT_TEST_ASAN 1
#endif
#endif
#ifndef SCT_TEST_ASAN
#define SCT_TEST_ASAN 0
#endif

namespace {

// Keeps the compiler from seeing through the allocation and the stray write.
std::uint8_t* volatile gBlock = nullptr;

// A new-expression whose block goes nowhere else may be left out together with its delete,
// at whatever optimisation level sees both; a block that passes through here cannot be.
template <class T>
T* Kept(T* block) {
    static T* volatile sink;
    sink = block;
    return sink;
}

void OverrunAndFree(std::size_t size, std::size_t past) {
    gBlock = new (std::nothrow) std::uint8_t[size];
    gBlock[size + past] = 0;
    delete[] gBlock;
}

// The sanitizer build reports such a write where it happens, and stops.
TEST(TestHeap, AWritePastABlockFailsTheTestThatFreesIt) {
    if (!SCT_OWN_ALLOCATION || SCT_TEST_ASAN)
        GTEST_SKIP() << "the sanitizer watches the guard bytes itself";
    EXPECT_NONFATAL_FAILURE(OverrunAndFree(5, 0), "heap block of 5 bytes: written past its end");
    EXPECT_NONFATAL_FAILURE(OverrunAndFree(12, SctTest::kHeapGuardBytes - 1),
                            "heap block of 12 bytes: written past its end");
}

TEST(TestHeap, ABlockFreedTheOtherWayFailsTheTest) {
    if (!SCT_OWN_ALLOCATION || SCT_TEST_ASAN)
        GTEST_SKIP() << "the sanitizer reports the mismatch itself";
    EXPECT_NONFATAL_FAILURE(
        {
            gBlock = new (std::nothrow) std::uint8_t[3];
            ::operator delete(gBlock);
        },
        "taken by new[], freed by delete");
}

TEST(TestHeap, RecordsNothrowBlocksAndTheOrderOfTheirFrees) {
    if (!SCT_OWN_ALLOCATION) GTEST_SKIP() << "ThreadSanitizer owns the allocation functions";
    SctTest::gReleases = {true, {}};
    SctTest::ArmHeap();
    auto* first = Kept(new (std::nothrow) std::uint8_t[7]);
    auto* second = Kept(new (std::nothrow) std::int64_t(5));
    auto* third = Kept(new (std::nothrow) std::uint8_t[1]);
    std::vector<int> notRecorded(100);  // not a nothrow allocation
    delete second;
    delete[] third;
    {
        const SctTest::PausedHeap paused;
        delete[] Kept(new (std::nothrow) std::uint8_t[2]);  // neither counted nor recorded
    }
    delete[] first;
    const SctTest::HeapRecord record = SctTest::DisarmHeap();
    const std::vector<std::string> releases = std::move(SctTest::gReleases.entries);
    SctTest::gReleases = {};

    EXPECT_EQ(record.attempts, 3);
    ASSERT_EQ(record.blocks.size(), 3u);
    EXPECT_EQ(record.blocks[0].size, 7u);
    EXPECT_TRUE(record.blocks[0].array);
    EXPECT_EQ(record.blocks[0].address, static_cast<const void*>(first));
    EXPECT_EQ(record.blocks[1].size, sizeof(std::int64_t));
    EXPECT_FALSE(record.blocks[1].array);
    EXPECT_EQ(record.frees, (std::vector<std::int64_t>{2, 3, 1}));
    EXPECT_EQ(record.FreedSizes(), (std::vector<std::size_t>{sizeof(std::int64_t), 1, 7}));
    EXPECT_EQ(record.Live(), 0u);
    EXPECT_EQ(releases, (std::vector<std::string>{"delete #2", "delete[] #3", "delete[] #1"}));
}

TEST(TestHeap, TheArmedFailureGivesNullAndTheRestGoOn) {
    if (!SCT_OWN_ALLOCATION) GTEST_SKIP() << "ThreadSanitizer owns the allocation functions";
    SctTest::ArmHeap(2);
    auto* first = Kept(new (std::nothrow) std::uint8_t[4]);
    auto* second = Kept(new (std::nothrow) std::uint8_t[4]);
    auto* third = Kept(new (std::nothrow) std::uint8_t[4]);
    const bool heldFirst = first != nullptr, heldThird = third != nullptr;
    delete[] first;
    delete[] third;
    const SctTest::HeapRecord record = SctTest::DisarmHeap();
    EXPECT_TRUE(heldFirst);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(heldThird);
    EXPECT_EQ(record.attempts, 3);
    EXPECT_EQ(record.blocks.size(), 2u);
    EXPECT_EQ(record.frees, (std::vector<std::int64_t>{1, 3}));
    // Disarmed, nothing fails and nothing is recorded.
    auto* later = Kept(new (std::nothrow) std::uint8_t[4]);
    EXPECT_NE(later, nullptr);
    delete[] later;
    EXPECT_FALSE(SctTest::HeapArmed());
}

}  // namespace
