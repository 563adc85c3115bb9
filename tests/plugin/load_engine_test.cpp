// Four-separation loads against the test engine: what the engine is given, its failures, one
// ClrFree per handle, and every exit of a load closing the stream first.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "host/status.h"
#include "platform/kernel/bitmap.h"
#include "tests/support/allocation_faults.h"
#include "tests/support/load_request.h"
#include "tests/support/sct_bytes.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;
using SctTest::Bytes;
using SctTest::Fields;
using SctTest::LoadRequest;

// Pixel i of separation s is 10 (s + 1) + i: the first pixel 10, 20, 30, 40.
std::uint8_t Tens(std::int32_t, std::int32_t s, std::int32_t i) {
    // The line number is ignored, so the lines of such a file are all alike; the second pixel is
    // 11, 21, 31, 41.
    return static_cast<std::uint8_t>(10 * (s + 1) + i);
}

TEST(LoadEngine, IsStartedOnceWithTheRecordAndItsTwoBlocks) {
    LoadRequest load;
    ASSERT_EQ(load.Run(SctTest::MakeFile(Fields(4, 2, 2))), RESULT_OK);
    ASSERT_EQ(load.engine().inits.size(), 1u);
    const SctTest::EngineInit& init = load.engine().inits[0];
    EXPECT_EQ(init.mode, 2);
    EXPECT_EQ(init.reserved, 0);
    EXPECT_EQ(init.fields, (SctTest::RecordFields{1600, 2, 2, 8, 50, 12, 250, 1}));
    EXPECT_TRUE(load.engine().recordIntactAtFree);
    ASSERT_EQ(load.engine().handles.size(), 1u);
    EXPECT_EQ(load.engine().freed, load.engine().handles);
    EXPECT_EQ(load.bitmap->BitsPerPixel, 32);
}

// Samples 10, 20, 30, 40 reach the engine as 225, 235, 245, 215; a pad position becomes one
// more pixel, made from the pad bytes (0xEE, inverted 0x11) like samples.
TEST(LoadEngine, IsGivenEveryLineInvertedInItsInkOrder) {
    const struct {
        std::int32_t pad;
        Bytes source;
    } cases[] = {
        {0, {225, 235, 245, 215, 224, 234, 244, 214}},
        {1, {225, 235, 245, 215, 224, 234, 244, 214, 0x11, 0x11, 0x11, 0x11}},
    };
    for (const auto& c : cases) {
        LoadRequest load;
        // The engine then passes its input on unchanged, so the row that reaches the callback can
        // be held against the same bytes as the engine's source.
        load.engineFaults.copyPixels = true;
        const std::int32_t lines = 3, pixels = 2;
        load.keepBytes = c.source.size();
        ASSERT_EQ(load.Run(SctTest::MakeFile(Fields(4, lines, pixels), c.pad, Tens)), RESULT_OK);
        const auto& converts = load.engine().converts;
        ASSERT_EQ(converts.size(), static_cast<std::size_t>(lines)) << c.pad;
        for (std::int32_t r = 0; r < lines; ++r) {
            const SctTest::EngineConvert& call = converts[r];
            EXPECT_EQ(call.source, c.source) << "pad " << c.pad << ", row " << r;
            EXPECT_EQ(call.pixels, pixels + c.pad);
            EXPECT_EQ(call.handle, load.engine().handles.at(0));
            EXPECT_EQ((std::array{call.rows, call.reserved1, call.reserved2}),
                      (std::array{1, 0, 0}));
            // What the engine wrote is the row, in the buffer handed to the callback.
            EXPECT_EQ(call.destination, load.rows[r].buffer);
            EXPECT_EQ(load.rows[r].bytes, c.source);
        }
    }
}

// Only 1 counts as a started engine. The load treats 0, 2 and the smallest integer alike as
// failures and returns the engine's status as it came.
TEST(LoadEngine, AFailedStartEndsTheLoadBeforeAnyLine) {
    for (const std::int32_t status : {0, -3, 2, std::numeric_limits<std::int32_t>::min()}) {
        LoadRequest load;
        // Engine calls are counted from 1 with ClrInit first, so ClrConvert of line n is call n +
        // 2.
        load.engineFaults.failCallAt = 1;
        load.engineFaults.failStatus = status;
        EXPECT_EQ(load.Run(SctTest::MakeFile(Fields(4, 2, 3))), status);
        EXPECT_TRUE(load.rows.empty()) << status;
        EXPECT_TRUE(load.engine().converts.empty()) << status;
        // A ClrInit that failed leaves no handle to give back, so ClrFree must not be called.
        EXPECT_TRUE(load.engine().freed.empty()) << status;
        // The bitmap was set up first, and the data area never measured.
        EXPECT_TRUE(load.bitmap->Flags.Allocated);
        EXPECT_EQ(load.bitmap->BitsPerPixel, 32);
        EXPECT_EQ(load.bitmap->ViewPerspective, 1);
        EXPECT_EQ(load.bitmap->Order, 1);
        // The last read is an 11-byte header field with Close directly after it, so no stream
        // operation for the data area came between.
        const std::vector<std::string>& log = load.redirects.Log();
        EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
                  (std::vector<std::string>{"Read 11", "Close"}));
    }
}

TEST(LoadEngine, AFailedConversionEndsTheLoadWithItsStatus) {
    for (const std::int32_t status : {0, -42, 7}) {
        LoadRequest load;
        load.engineFaults.failCallAt = 7;  // ClrConvert of line 5
        load.engineFaults.failStatus = status;
        EXPECT_EQ(load.Run(SctTest::MakeFile(Fields(4, 8, 3))), status);
        std::vector<std::int32_t> indices;
        for (const SctTest::LoadedRow& row : load.rows) indices.push_back(row.index);
        EXPECT_EQ(indices, (std::vector<std::int32_t>{0, 1, 2, 3, 4})) << status;
        EXPECT_EQ(load.engine().converts.size(), 6u) << status;
        load.ExpectReleased();
        // Lines 6 and 7 were never read: four runs of 3 bytes for each of lines 0 to 5.
        const std::vector<std::string>& log = load.redirects.Log();
        EXPECT_EQ(std::count(log.begin(), log.end(), "Read 3"), 24) << status;
    }
}

// However a four-separation load ends after ClrInit returned 1, ClrFree follows once, after
// Close, with the record and its blocks still in place.
TEST(LoadEngine, IsEndedOnceAfterTheStreamIsClosed) {
    // Stream operations are counted from 1, Open being the first. With 3 lines of four
    // separations, 12 is a read in the data area and 23 is the Close, so both numbers must move if
    // the line count or the header reads change. A raiseAtRow of -1 and a throwAt of 0 raise
    // nothing.
    const struct {
        const char* what;
        std::int32_t lines;
        std::int32_t raiseAtRow;
        std::int64_t throwAt;  // recording stream operation that raises
        bool raises;
    } cases[] = {
        {"success", 3, -1, 0, false},           {"no lines", 0, -1, 0, false},
        {"the callback raises", 3, 1, 0, true}, {"a data read raises", 3, -1, 12, true},
        {"Close raises", 3, -1, 23, true},
    };
    for (const auto& c : cases) {
        LoadRequest load;
        // In each case the load meets a bitmap that is already set up, 2 by 3 at 32 bits, even
        // when the file has no lines.
        ASSERT_EQ(
            KernelMethods::T_InitBitmap(load.bitmap.get(), load.bitmap->uStructSize, 2, 3, 32),
            RESULT_OK);
        load.raiseAtRow = c.raiseAtRow;
        load.redirects.throwAt = c.throwAt;
        const Bytes file = SctTest::MakeFile(Fields(4, c.lines, 2));
        bool raised = false;
        // The stream raises HostError and the row callback RowError. Both are caught so that the
        // release checks below still run, and whether an error was due is compared afterwards.
        try {
            EXPECT_EQ(load.Run(file), RESULT_OK) << c.what;
        } catch (const SctTest::HostError&) {
            raised = true;
        } catch (const SctTest::RowError&) {
            raised = true;
        }
        EXPECT_EQ(raised, c.raises) << c.what;
        // The engine is started before any line is read, so even a file with no lines takes a
        // handle and owes a ClrFree.
        EXPECT_EQ(load.engine().handles.size(), 1u) << c.what;
        load.ExpectReleased();
        EXPECT_EQ(load.redirects.Closes(), 1) << c.what;
    }
    // Grey and three-separation loads never start it.
    for (const std::int32_t separations : {1, 3}) {
        LoadRequest load;
        EXPECT_EQ(load.Run(SctTest::MakeFile(Fields(separations, 2, 2))), RESULT_OK);
        EXPECT_TRUE(load.engine().inits.empty());
        EXPECT_TRUE(load.engine().freed.empty());
    }
}

// Every way a load can end, each with its status; the stream is closed exactly once and
// before ClrFree.
TEST(LoadEngine, EveryExitClosesTheStreamOnceAndFirst) {
    // The status for a height of -1 is asked of T_InitBitmap, not written down, so the "bitmap not
    // set up" case follows whatever it returns. Were that RESULT_OK, the case couldn't tell a
    // failure from a success, hence the ASSERT_NE.
    BitmapHandle scratch;
    const std::int32_t initBitmapStatus =
        KernelMethods::T_InitBitmap(&scratch, scratch.uStructSize, 2, -1, 32);
    Platform::FreeBitmap(scratch);
    ASSERT_NE(initBitmapStatus, RESULT_OK);

    // The defaults describe a load with nothing wrong, so a case names only its own fault and what
    // it expects.
    struct Exit {
        const char* what;
        std::int32_t status;
        std::int64_t offset = -1;  // bytes changed in the file
        // A std::string carries its length, so the single zero byte of the "count 0" case isn't
        // taken for a terminator.
        std::string bytes = {};
        std::size_t keep = 0;     // bytes of the file kept, 0 for all
        std::int64_t failAt = 0;  // recording stream operation that fails
        int failAllocation = 0;
        std::int64_t failEngineCall = 0;
        std::int32_t engineStatus = 0;
        int opens = 1;
        std::size_t frees = 0;
    };
    using std::string_literals::operator""s;
    // Faults in the header end in an error, but a data area that is short or read short still ends
    // in RESULT_OK. The number fields take 11 characters, and 02147483648 is one more than a
    // signed 32-bit integer holds. ClrConvert fails at engine call 3, the second line, with status
    // 0 passed on. Only cases that got past ClrInit expect a free.
    const Exit exits[] = {
        {.what = "no stream", .status = RESULT_OPEN_FAILED, .failAt = 1, .opens = 0},
        {.what = "count cut short", .status = RESULT_READ_FAILED, .failAt = 3},
        {.what = "count 0", .status = RESULT_READ_FAILED, .offset = 1025, .bytes = "\0"s},
        {.what = "mask cut short", .status = RESULT_READ_FAILED, .failAt = 4},
        {.what = "mask 1/7", .status = RESULT_READ_FAILED, .offset = 1026, .bytes = "\1\7"},
        {.what = "count 5", .status = RESULT_BAD_FORMAT, .offset = 1025, .bytes = "\5"},
        {.what = "line count cut short", .status = RESULT_READ_FAILED, .failAt = 6},
        {.what = "pixel count cut short", .status = RESULT_READ_FAILED, .failAt = 8},
        {.what = "pixel count -1",
         .status = RESULT_BAD_FORMAT,
         .offset = 1069,
         .bytes = "-0000000001"},
        {.what = "line count 2^31",
         .status = RESULT_BAD_FORMAT,
         .offset = 1057,
         .bytes = "02147483648"},
        {.what = "bitmap not set up",
         .status = initBitmapStatus,
         .offset = 1057,
         .bytes = "-0000000001"},
        {.what = "a line buffer not taken", .status = RESULT_NO_MEMORY, .failAllocation = 2},
        {.what = "a conversion block not taken", .status = RESULT_NO_MEMORY, .failAllocation = 8},
        {.what = "ClrInit fails", .status = -3, .failEngineCall = 1, .engineStatus = -3},
        {.what = "ClrConvert fails", .status = 0, .failEngineCall = 3, .frees = 1},
        {.what = "a short data area", .status = RESULT_OK, .keep = 2060, .frees = 1},
        {.what = "a short read in the data area", .status = RESULT_OK, .failAt = 12, .frees = 1},
        {.what = "success", .status = RESULT_OK, .frees = 1},
    };
    for (const Exit& e : exits) {
        if (e.failAllocation != 0 && !SCT_OWN_ALLOCATION) continue;
        // Built anew for each case, because the fault is written into the bytes or cuts them
        // short.
        Bytes file = SctTest::MakeFile(Fields(4, 3, 2));
        if (e.offset >= 0) SctTest::Put(file, e.offset, e.bytes);
        if (e.keep != 0) file.resize(e.keep);
        LoadRequest load;
        load.redirects.failAt = e.failAt;
        load.failAllocationAt = e.failAllocation;
        load.engineFaults.failCallAt = e.failEngineCall;
        load.engineFaults.failStatus = e.engineStatus;
        EXPECT_EQ(load.Run(file), e.status) << e.what;
        EXPECT_EQ(load.redirects.Opens(), e.opens) << e.what;
        // A stream that didn't open has nothing to close; otherwise Close must be the last
        // operation, whatever ended the load.
        if (e.opens == 1) {
            EXPECT_EQ(load.redirects.Log().back(), "Close") << e.what;
        }
        EXPECT_EQ(load.engine().freed.size(), e.frees) << e.what;
        load.ExpectReleased();
    }
}

}  // namespace
