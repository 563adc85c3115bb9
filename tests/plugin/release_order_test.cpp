// The order in which every exit of a load and of a save releases what it holds: the stream
// first, then (for a save) the host's save preparation, then the worker's own buffers, the
// engine handle and the conversion blocks, each exit in its own order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/status.h"
#include "tests/support/load_request.h"
#include "tests/support/save_request.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using Log = std::vector<std::string>;

// A load's allocations, in the order it makes them: the CMYK row, the pixel row, separation
// buffers 1 to 4, then the two conversion blocks.
TEST(ReleaseOrder, EveryExitOfALoad) {
    const Log buffersInOrder = {"delete[] #3", "delete[] #4", "delete[] #5",
                                "delete[] #6", "delete[] #1", "delete[] #2"};
    const Log buffersMostRecentFirst = {"delete[] #6", "delete[] #5", "delete[] #4",
                                        "delete[] #3", "delete[] #2", "delete[] #1"};
    const Log blocks = {"delete #7", "delete #8"};
    auto join = [](std::initializer_list<Log> parts) {
        Log log;
        for (const Log& part : parts) log.insert(log.end(), part.begin(), part.end());
        return log;
    };
    const struct {
        const char* what;
        std::int32_t separations;
        std::int64_t failAllocationAt;
        std::int64_t failEngineCallAt;
        std::int32_t status;
        Log releases;
    } cases[] = {
        {"success, three separations", 3, 0, 0, RESULT_OK,
         join({{"Close"}, buffersInOrder, blocks})},
        {"success, four separations", 4, 0, 0, RESULT_OK,
         join({{"Close"}, buffersInOrder, {"ClrFree"}, blocks})},
        {"ClrConvert fails", 4, 0, 2, 0,
         join({{"Close", "ClrFree"}, blocks, buffersMostRecentFirst})},
        {"ClrInit fails", 4, 0, 1, 0, join({{"Close"}, blocks, buffersMostRecentFirst})},
        {"the second conversion block not taken", 3, 8, 0, RESULT_NO_MEMORY,
         join({{"Close", "delete #7"}, buffersMostRecentFirst})},
        {"the first conversion block not taken", 1, 7, 0, RESULT_NO_MEMORY,
         join({{"Close"}, buffersMostRecentFirst})},
        {"separation buffer 2 not taken",
         3,
         4,
         0,
         RESULT_NO_MEMORY,
         {"Close", "delete[] #3", "delete[] #2", "delete[] #1"}},
        {"the CMYK row not taken", 4, 1, 0, RESULT_NO_MEMORY, {"Close"}},
    };
    for (const auto& c : cases) {
        if (c.failAllocationAt != 0 && !SCT_OWN_ALLOCATION) continue;
        SctTest::LoadRequest load;
        load.failAllocationAt = c.failAllocationAt;
        load.engineFaults.failCallAt = c.failEngineCallAt;
        EXPECT_EQ(load.Run(SctTest::MakeFile(SctTest::Fields(c.separations, 2, 3))), c.status)
            << c.what;
        EXPECT_EQ(load.releases, c.releases) << c.what;
    }
}

// A save's allocations: the title's scratch buffer, then the first-, second- and third-byte
// buffers.
TEST(ReleaseOrder, EveryExitOfASave) {
    const struct {
        const char* what;
        std::int64_t failAllocationAt;
        std::int32_t status;
        Log releases;
    } cases[] = {
        {"success",
         0,
         RESULT_OK,
         {"delete[] #1", "Close", "SaveFileClean", "delete[] #2", "delete[] #3", "delete[] #4"}},
        {"the third-byte buffer not taken",
         4,
         RESULT_NO_MEMORY,
         {"delete[] #1", "Close", "SaveFileClean", "delete[] #3", "delete[] #2"}},
        {"the title's scratch not taken", 1, RESULT_NO_MEMORY, {"Close", "SaveFileClean"}},
    };
    for (const auto& c : cases) {
        if (c.failAllocationAt != 0 && !SCT_OWN_ALLOCATION) continue;
        SctTest::SaveRequest save;
        save.failAllocationAt = c.failAllocationAt;
        EXPECT_EQ(save.Run(), c.status) << c.what;
        EXPECT_EQ(save.releases, c.releases) << c.what;
    }
}

}  // namespace
