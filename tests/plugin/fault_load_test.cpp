// Faults injected into the loader: every host operation, every colour engine call and every
// allocation of the plug-in failing in turn. Each run must end with the status its exit
// gives, the stream closed once, the engine handle freed once after the close, and every
// block freed.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "host/status.h"
#include "tests/support/allocation_faults.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/load_request.h"
#include "tests/support/sct_bytes.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using SctTest::LoadRequest;

constexpr SctTest::LoadKind kKinds[] = {
    {"grey", 1, 3, 4, 0},        {"RGB", 3, 2, 3, 0},        {"CMYK", 4, 3, 3, 0},
    {"grey padded", 1, 2, 3, 1}, {"RGB padded", 3, 2, 5, 1}, {"CMYK padded", 4, 2, 1, 1},
};

// Open gives no stream; a header read coming up short ends the load; a short read in the
// data area is not detected; Seek and Close pass through.
TEST(LoadFaults, EveryHostOperationFailingInTurn) {
    for (const SctTest::LoadKind& kind : kKinds) {
        const SctTest::Bytes file = kind.File();
        const std::vector<std::string> operations = LoadRequest::FaultFreeLog(file);
        std::size_t dataArea = 0;
        while (dataArea < operations.size() && operations[dataArea] != "Seek 2048 0") ++dataArea;
        ASSERT_LT(dataArea, operations.size()) << kind.name;

        const std::int64_t swept = SctTest::SweepFaults(kind.name, [&](std::int64_t k) {
            LoadRequest load;
            load.redirects.failAt = k;
            const std::int32_t status = load.Run(file);
            load.ExpectReleased();
            if (load.redirects.Operations() < k) {
                EXPECT_EQ(status, RESULT_OK);
                return false;
            }
            const std::string& failed = operations[static_cast<std::size_t>(k - 1)];
            std::int32_t expected = RESULT_OK;
            if (failed.rfind("Open", 0) == 0)
                expected = RESULT_OPEN_FAILED;
            else if (failed.rfind("Read", 0) == 0 && static_cast<std::size_t>(k) <= dataArea)
                expected = RESULT_READ_FAILED;
            EXPECT_EQ(status, expected) << failed;
            EXPECT_EQ(load.redirects.Opens(), expected == RESULT_OPEN_FAILED ? 0 : 1);
            EXPECT_EQ(load.rows.size(),
                      expected == RESULT_OK ? static_cast<std::size_t>(kind.lines) : 0u);
            return true;
        });
        EXPECT_EQ(swept, static_cast<std::int64_t>(operations.size())) << kind.name;
    }
}

// ClrInit is engine call 1 and ClrConvert of line r call r + 2. Any status but 1 is the
// load's; the lines before the failing one are delivered.
TEST(LoadFaults, EveryEngineCallFailingInTurn) {
    for (const SctTest::LoadKind& kind : kKinds) {
        if (kind.separations != 4) continue;
        const SctTest::Bytes file = kind.File();
        for (const std::int32_t failure : {0, -77, 2, std::numeric_limits<std::int32_t>::min()}) {
            const std::string what =
                std::string(kind.name) + ", failing with " + std::to_string(failure) + ", call";
            const std::int64_t swept = SctTest::SweepFaults(what, [&](std::int64_t k) {
                LoadRequest load;
                load.engineFaults.failCallAt = k;
                load.engineFaults.failStatus = failure;
                const std::int32_t status = load.Run(file);
                load.ExpectReleased();
                if (load.engine().calls < k) {
                    EXPECT_EQ(status, RESULT_OK);
                    EXPECT_EQ(load.engine().handles.size(), 1u);
                    return false;
                }
                EXPECT_EQ(status, failure);
                EXPECT_EQ(load.engine().handles.size(), k == 1 ? 0u : 1u);
                EXPECT_EQ(load.engine().Converted(), k == 1 ? 0 : k - 2);
                EXPECT_EQ(load.engine().calls, k);  // nothing more once a call has failed
                EXPECT_EQ(load.rows.size(), k == 1 ? 0u : static_cast<std::size_t>(k - 2));
                return true;
            });
            EXPECT_EQ(swept, kind.lines + 1) << what;
        }
    }
}

// Six line buffers and two conversion blocks, whatever the separation count and however many
// lines: the k-th failing ends the load with RESULT_NO_MEMORY before any line.
TEST(LoadFaults, EveryAllocationFailingInTurn) {
    if (!SCT_OWN_ALLOCATION) GTEST_SKIP() << "ThreadSanitizer owns the allocation functions";
    for (const SctTest::LoadKind& kind : kKinds) {
        const SctTest::Bytes file = kind.File();
        const std::int64_t swept = SctTest::SweepFaults(kind.name, [&](std::int64_t k) {
            LoadRequest load;
            load.failAllocationAt = k;
            const std::int32_t status = load.Run(file);
            load.ExpectReleased();
            EXPECT_EQ(load.redirects.Opens(), 1);
            if (load.heap.attempts < k) {
                EXPECT_EQ(status, RESULT_OK);
                EXPECT_EQ(load.rows.size(), static_cast<std::size_t>(kind.lines));
                return false;
            }
            EXPECT_EQ(status, RESULT_NO_MEMORY);
            EXPECT_EQ(load.heap.attempts, k);  // nothing is taken after a failed allocation
            EXPECT_TRUE(load.rows.empty());
            EXPECT_TRUE(load.engine().inits.empty());
            return true;
        });
        EXPECT_EQ(swept, 8) << kind.name;
    }
}

}  // namespace
