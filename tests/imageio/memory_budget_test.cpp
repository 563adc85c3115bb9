// The memory budget a batch's readers share: what it refuses, what it holds, and that a
// waiting reservation is given room when another ends.
#include "imageio/memory_budget.h"

#include <gtest/gtest.h>

#include <thread>

namespace ImageIo = Tessarine::ImageIo;

namespace {

using ImageIo::MemoryBudget;

TEST(MemoryBudget, RefusesAtOnceWhatNoWaitWouldGive) {
    MemoryBudget budget(100);
    MemoryBudget::Reservation reservation;
    EXPECT_FALSE(budget.Reserve(101, reservation));
    EXPECT_EQ(reservation.bytes(), 0u);
    EXPECT_TRUE(budget.Reserve(100, reservation));
    EXPECT_EQ(reservation.bytes(), 100u);
}

TEST(MemoryBudget, HoldsItsBytesUntilTheReservationEnds) {
    MemoryBudget budget(100);
    MemoryBudget::Reservation other;
    {
        MemoryBudget::Reservation held;
        ASSERT_TRUE(budget.Reserve(60, held));
        EXPECT_FALSE(budget.TryReserve(41, other));
        EXPECT_TRUE(budget.TryReserve(40, other));
        other.Release();
        // A moved reservation is released once, by its new owner.
        MemoryBudget::Reservation moved = std::move(held);
        EXPECT_FALSE(budget.TryReserve(41, other));
    }
    EXPECT_TRUE(budget.TryReserve(100, other));
}

TEST(MemoryBudget, AWaitEndsWhenRoomIsGiven) {
    MemoryBudget budget(100);
    MemoryBudget::Reservation first;
    ASSERT_TRUE(budget.Reserve(70, first));
    bool reserved = false;
    std::thread waiter([&] {
        MemoryBudget::Reservation second;
        reserved = budget.Reserve(70, second);
    });
    first.Release();
    waiter.join();
    EXPECT_TRUE(reserved);
    MemoryBudget::Reservation whole;
    EXPECT_TRUE(budget.TryReserve(100, whole)) << "the waiter's bytes came back";
}

}  // namespace
