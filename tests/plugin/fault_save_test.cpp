// Faults injected into the saver: every host operation, the save preparation and every
// allocation of the plug-in failing in turn. Each run must end with the status its exit
// gives, the stream closed once, SaveFileClean called once after the close, and every block
// freed.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "host/status.h"
#include "tests/support/allocation_faults.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/save_request.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using SctTest::SaveRequest;

struct Kind {
    const char* name;
    std::int32_t width, height, viewPerspective;
};
constexpr Kind kKinds[] = {
    {"5 x 3 bottom up", 5, 3, 0}, {"zero width", 0, 2, 1},  {"3 x 2", 3, 2, 1},
    {"1 x 1", 1, 1, 1},           {"zero height", 4, 0, 1},
};
// Every bitmap gets the same header writes; the first two also cover the line writes' cases:
// lines of bytes and lines of none. The sweep stays quick in a sanitizer build.
constexpr std::span<const Kind> kSweptKinds(kKinds, 2);

SaveRequest SaveOf(const Kind& kind) {
    return SaveRequest(kind.width, kind.height, 24, kind.viewPerspective);
}

std::size_t CompleteSize(const Kind& kind) {
    return 2048 + 3 * static_cast<std::size_t>(kind.width) * static_cast<std::size_t>(kind.height);
}

// Open gives no stream; any write that stores less than it was given ends the save, a line
// of zero bytes cannot come up short; Seek and Close pass through.
TEST(SaveFaults, EveryHostOperationFailingInTurn) {
    for (const Kind& kind : kSweptKinds) {
        SaveRequest reference = SaveOf(kind);
        ASSERT_EQ(reference.Run(), RESULT_OK) << kind.name;
        ASSERT_EQ(reference.File().size(), CompleteSize(kind)) << kind.name;
        const std::vector<std::string> operations = reference.redirects.OperationLog();
        ASSERT_EQ(static_cast<std::int64_t>(operations.size()), reference.redirects.Operations());

        int shortWrites = 0;
        const std::int64_t swept = SctTest::SweepFaults(kind.name, [&](std::int64_t k) {
            SaveRequest save = SaveOf(kind);
            save.redirects.failAt = k;
            const std::int32_t status = save.Run();
            save.ExpectReleased();
            if (save.redirects.Operations() < k) {
                EXPECT_EQ(status, RESULT_OK);
                return false;
            }
            const std::string& failed = operations[static_cast<std::size_t>(k - 1)];
            if (failed.rfind("Open", 0) == 0) {
                EXPECT_EQ(status, RESULT_CREATE_FAILED);
                EXPECT_EQ(save.redirects.Opens(), 0);
                EXPECT_FALSE(save.memory.HasFile(save.name));
            } else if (failed.rfind("Write", 0) == 0 && failed != "Write 0") {
                ++shortWrites;
                EXPECT_EQ(status, RESULT_WRITE_FAILED) << failed;
                EXPECT_EQ(save.redirects.Operations(), k + 1);  // nothing but the close after it
                EXPECT_EQ(save.redirects.Log().back(), "Close");
                EXPECT_LT(save.File().size(), CompleteSize(kind));
            } else {
                EXPECT_EQ(status, RESULT_OK) << failed;
                EXPECT_EQ(save.File().size(), CompleteSize(kind));
            }
            return true;
        });
        EXPECT_EQ(swept, static_cast<std::int64_t>(operations.size())) << kind.name;
        // The title, the header's 1970 one-byte writes, and every line that has bytes.
        EXPECT_EQ(shortWrites, 1 + 1970 + (kind.width != 0 ? kind.height : 0)) << kind.name;
    }
}

// A status below 1 is passed on unchanged before anything is opened; 1 or more is success.
TEST(SaveFaults, SaveFileInitFailing) {
    const std::int32_t statuses[] = {0, -1, -100, std::numeric_limits<std::int32_t>::min(), 2};
    for (const Kind& kind : kKinds) {
        for (const std::int32_t initStatus : statuses) {
            SCOPED_TRACE(std::string(kind.name) + ", SaveFileInit gives " +
                         std::to_string(initStatus));
            SaveRequest save = SaveOf(kind);
            save.preparation.forceStatus = true;
            save.preparation.status = initStatus;
            const std::int32_t status = save.Run();
            save.ExpectReleased();
            if (initStatus >= 1) {
                EXPECT_EQ(status, RESULT_OK);
                EXPECT_EQ(save.File().size(), CompleteSize(kind));
            } else {
                EXPECT_EQ(status, initStatus);
                EXPECT_EQ(save.redirects.Operations(), 0);
                EXPECT_FALSE(save.memory.HasFile(save.name));
            }
        }
    }
}

// The title scratch, then the three separation buffers: a failure ends the save with
// RESULT_NO_MEMORY, leaving the file empty or with its header alone.
TEST(SaveFaults, EveryAllocationFailingInTurn) {
    if (!SCT_OWN_ALLOCATION) GTEST_SKIP() << "ThreadSanitizer owns the allocation functions";
    for (const Kind& kind : kKinds) {
        const std::int64_t swept = SctTest::SweepFaults(kind.name, [&](std::int64_t k) {
            SaveRequest save = SaveOf(kind);
            save.failAllocationAt = k;
            const std::int32_t status = save.Run();
            save.ExpectReleased();
            EXPECT_EQ(save.redirects.Opens(), 1);
            if (save.heap.attempts < k) {
                EXPECT_EQ(status, RESULT_OK);
                EXPECT_EQ(save.File().size(), CompleteSize(kind));
                return false;
            }
            EXPECT_EQ(status, RESULT_NO_MEMORY);
            EXPECT_EQ(save.heap.attempts, k);  // nothing is taken after a failed allocation
            EXPECT_EQ(save.File().size(), k == 1 ? 0u : 2048u);
            return true;
        });
        EXPECT_EQ(swept, 4) << kind.name;
    }
}

}  // namespace
