// Four-separation loads against a fake colour engine defined here (it takes the place of the
// stand-in's ClrInit, ClrConvert and ClrFree for this program): what the engine is given, its
// failures, one ClrFree per handle, and every exit of a load closing the stream first.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "host/color_conversion.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/memory_stream.h"
#include "tests/support/allocation_faults.h"
#include "tests/support/recording_redirects.h"
#include "tests/support/sct_bytes.h"

namespace {

using SctTest::Bytes;
using Tessarine::ColorConversion::ClrFirstBlock;
using Tessarine::ColorConversion::ClrHandle;
using Tessarine::ColorConversion::ClrParameters;
using Tessarine::ColorConversion::ClrSecondBlock;

// What the fake engine is told to do, and what it saw.
struct FakeEngine {
    std::int32_t initStatus = 1;
    std::int32_t failingCall = -1;                        // the ClrConvert call, from 0, that fails
    std::int32_t convertStatus = 0;                       // its status
    const SctTest::RecordingRedirects* stream = nullptr;  // the load's, to see Close vs ClrFree

    struct Convert {
        ClrHandle handle;
        Bytes source;
        const std::uint8_t* destination;
        std::int32_t pixels, rows, reserved1, reserved2;
    };
    int inits = 0;
    std::int32_t initMode = -1, initReserved = -1;
    const ClrParameters* record = nullptr;
    std::array<std::int32_t, 8> recordAtInit{};
    std::vector<Convert> converts;
    std::vector<ClrHandle> freed;
    std::vector<int> closesAtFree;
    bool recordIntactAtFree = true;
};
FakeEngine fake;
int handleToken;

// The record's fields and the leading fields of its blocks, as the engine reads them.
std::array<std::int32_t, 8> Snapshot(const ClrParameters& record) {
    const auto* first =
        static_cast<const ClrFirstBlock*>(record.GetAddress(ClrParameters::kOffsetFirstBlock));
    const auto* second =
        static_cast<const ClrSecondBlock*>(record.GetAddress(ClrParameters::kOffsetSecondBlock));
    return {record.GetInt32(ClrParameters::kOffsetSize),
            record.GetInt32(ClrParameters::kOffsetVersion),
            record.GetInt32(ClrParameters::kOffsetSourceSpace),
            record.GetInt32(ClrParameters::kOffsetSourceBits),
            first->nValue,
            second->nStructSize,
            second->nFormat,
            second->nValue};
}

using SctTest::gAllocations;

}  // namespace

namespace Tessarine::ColorConversion {

std::int32_t ClrInit(ClrHandle* phClr, std::int32_t nMode, std::int32_t nReserved,
                     ClrParameters* pParameters) {
    ++fake.inits;
    fake.initMode = nMode;
    fake.initReserved = nReserved;
    fake.record = pParameters;
    fake.recordAtInit = Snapshot(*pParameters);
    if (fake.initStatus != 1) return fake.initStatus;
    *phClr = &handleToken;
    return 1;
}

// Copies the CMYK row as the converted row, so the delivered row shows what the engine got.
std::int32_t ClrConvert(ClrHandle hClr, const std::uint8_t* pSource, std::uint8_t* pDestination,
                        std::int32_t nPixels, std::int32_t nRows, std::int32_t nReserved1,
                        std::int32_t nReserved2) {
    const auto bytes = static_cast<std::size_t>(nPixels) * 4;
    fake.converts.push_back({hClr, Bytes(pSource, pSource + bytes), pDestination, nPixels, nRows,
                             nReserved1, nReserved2});
    if (static_cast<std::int32_t>(fake.converts.size()) - 1 == fake.failingCall)
        return fake.convertStatus;
    std::memcpy(pDestination, pSource, bytes);
    return 1;
}

std::int32_t ClrFree(ClrHandle hClr) {
    fake.freed.push_back(hClr);
    fake.closesAtFree.push_back(fake.stream != nullptr ? fake.stream->Closes() : -1);
    if (fake.record == nullptr || Snapshot(*fake.record) != fake.recordAtInit)
        fake.recordIntactAtFree = false;
    return 1;
}

}  // namespace Tessarine::ColorConversion

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;

constexpr char16_t kName[] = u"cmyk.sct";

SctTest::HeaderFields Fields(std::int32_t separations, std::int32_t lines, std::int32_t pixels) {
    SctTest::HeaderFields fields;
    fields.separations = static_cast<std::uint8_t>(separations);
    fields.lines = lines;
    fields.pixels = pixels;
    return fields;
}

// One load through fltLoad; constructing it resets the fake engine.
class EngineLoad {
public:
    EngineLoad() { fake = FakeEngine{}; }

    Platform::MemoryRedirects memory;
    SctTest::RecordingRedirects redirects{memory};
    Platform::ScopedBitmap bitmap;
    FILEINFO info;

    std::size_t keepBytes = 0;
    std::int32_t throwAtRow = -1;
    int failAllocation = 0;

    std::vector<std::int32_t> indices;
    std::vector<Bytes> rows;
    std::vector<const std::uint8_t*> buffers;
    int allocations = 0;  // nothrow allocations the load made

    std::int32_t Run(const Bytes& file) {
        memory.SetFile(kName, file);
        fake.stream = &redirects;
        LOADDISPATCH request;
        request.pszFile = kName;
        request.pRedirects = &redirects;
        request.pBitmap = bitmap.get();
        request.pFileInfo = &info;
        request.pfnCallback = &EngineLoad::Callback;
        request.pUserData = this;
        struct Armed {
            EngineLoad& load;
            ~Armed() {
                load.allocations = gAllocations.count;
                gAllocations = {};
            }
        } armed{*this};
        gAllocations = {true, false, failAllocation, 0};
        return Codec().fltLoad(&request);
    }

    // All ClrFree calls came after the stream was closed.
    static bool FreedAfterClose() {
        for (const int closes : fake.closesAtFree)
            if (closes != 1) return false;
        return true;
    }

private:
    static std::int32_t Callback(FILEINFO*, BitmapHandle*, std::uint8_t* pBuffer, std::uint32_t,
                                 std::int32_t nRow, std::int32_t, void* pUserData) {
        auto& load = *static_cast<EngineLoad*>(pUserData);
        load.indices.push_back(nRow);
        load.rows.emplace_back(pBuffer, pBuffer + load.keepBytes);
        load.buffers.push_back(pBuffer);
        if (nRow == load.throwAtRow) throw SctTest::HostError("callback raised");
        return RESULT_OK;
    }
};

// Pixel i of separation s is 10 (s + 1) + i: the first pixel 10, 20, 30, 40.
std::uint8_t Tens(std::int32_t, std::int32_t s, std::int32_t i) {
    return static_cast<std::uint8_t>(10 * (s + 1) + i);
}

TEST(LoadEngine, IsStartedOnceWithTheRecordAndItsTwoBlocks) {
    EngineLoad load;
    ASSERT_EQ(load.Run(SctTest::MakeFile(Fields(4, 2, 2))), RESULT_OK);
    EXPECT_EQ(fake.inits, 1);
    EXPECT_EQ(fake.initMode, 2);
    EXPECT_EQ(fake.initReserved, 0);
    EXPECT_EQ(fake.recordAtInit, (std::array<std::int32_t, 8>{1600, 2, 2, 8, 50, 12, 250, 1}));
    EXPECT_TRUE(fake.recordIntactAtFree);
    EXPECT_EQ(fake.freed, std::vector<ClrHandle>{&handleToken});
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
        EngineLoad load;
        const std::int32_t lines = 3, pixels = 2;
        load.keepBytes = c.source.size();
        ASSERT_EQ(load.Run(SctTest::MakeFile(Fields(4, lines, pixels), c.pad, Tens)), RESULT_OK);
        ASSERT_EQ(fake.converts.size(), static_cast<std::size_t>(lines)) << c.pad;
        for (std::int32_t r = 0; r < lines; ++r) {
            const FakeEngine::Convert& call = fake.converts[r];
            EXPECT_EQ(call.source, c.source) << "pad " << c.pad << ", row " << r;
            EXPECT_EQ(call.pixels, pixels + c.pad);
            EXPECT_EQ(call.handle, &handleToken);
            EXPECT_EQ((std::array{call.rows, call.reserved1, call.reserved2}),
                      (std::array{1, 0, 0}));
            // What the engine wrote is the row, in the buffer handed to the callback.
            EXPECT_EQ(call.destination, load.buffers[r]);
            EXPECT_EQ(load.rows[r], c.source);
        }
    }
}

TEST(LoadEngine, AFailedStartEndsTheLoadBeforeAnyLine) {
    for (const std::int32_t status : {0, -3, 2, std::numeric_limits<std::int32_t>::min()}) {
        EngineLoad load;
        fake.initStatus = status;
        EXPECT_EQ(load.Run(SctTest::MakeFile(Fields(4, 2, 3))), status);
        EXPECT_TRUE(load.rows.empty()) << status;
        EXPECT_TRUE(fake.converts.empty()) << status;
        EXPECT_TRUE(fake.freed.empty()) << status;
        // The bitmap was set up first, and the data area never measured.
        EXPECT_TRUE(load.bitmap->Flags.Allocated);
        EXPECT_EQ(load.bitmap->BitsPerPixel, 32);
        EXPECT_EQ(load.bitmap->ViewPerspective, 1);
        EXPECT_EQ(load.bitmap->Order, 1);
        const std::vector<std::string>& log = load.redirects.Log();
        EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
                  (std::vector<std::string>{"Read 11", "Close"}));
    }
}

TEST(LoadEngine, AFailedConversionEndsTheLoadWithItsStatus) {
    for (const std::int32_t status : {0, -42, 7}) {
        EngineLoad load;
        fake.failingCall = 5;
        fake.convertStatus = status;
        EXPECT_EQ(load.Run(SctTest::MakeFile(Fields(4, 8, 3))), status);
        EXPECT_EQ(load.indices, (std::vector<std::int32_t>{0, 1, 2, 3, 4})) << status;
        EXPECT_EQ(fake.converts.size(), 6u) << status;
        EXPECT_EQ(fake.freed, std::vector<ClrHandle>{&handleToken}) << status;
        EXPECT_TRUE(EngineLoad::FreedAfterClose()) << status;
        EXPECT_TRUE(fake.recordIntactAtFree) << status;
        // Lines 6 and 7 were never read: four runs of 3 bytes for each of lines 0 to 5.
        const std::vector<std::string>& log = load.redirects.Log();
        EXPECT_EQ(std::count(log.begin(), log.end(), "Read 3"), 24) << status;
    }
}

// However a four-separation load ends after ClrInit returned 1, ClrFree follows once, after
// Close, with the record and its blocks still in place.
TEST(LoadEngine, IsEndedOnceAfterTheStreamIsClosed) {
    const struct {
        const char* what;
        std::int32_t lines;
        std::int32_t throwAtRow;
        std::int64_t throwAt;  // recording stream operation that raises
        bool raises;
    } cases[] = {
        {"success", 3, -1, 0, false},           {"no lines", 0, -1, 0, false},
        {"the callback raises", 3, 1, 0, true}, {"a data read raises", 3, -1, 12, true},
        {"Close raises", 3, -1, 23, true},
    };
    for (const auto& c : cases) {
        EngineLoad load;
        ASSERT_EQ(
            KernelMethods::T_InitBitmap(load.bitmap.get(), load.bitmap->uStructSize, 2, 3, 32),
            RESULT_OK);
        load.throwAtRow = c.throwAtRow;
        load.redirects.throwAt = c.throwAt;
        const Bytes file = SctTest::MakeFile(Fields(4, c.lines, 2));
        if (c.raises) {
            EXPECT_THROW(load.Run(file), SctTest::HostError) << c.what;
        } else {
            EXPECT_EQ(load.Run(file), RESULT_OK) << c.what;
        }
        EXPECT_EQ(fake.inits, 1) << c.what;
        EXPECT_EQ(fake.freed, std::vector<ClrHandle>{&handleToken}) << c.what;
        EXPECT_TRUE(EngineLoad::FreedAfterClose()) << c.what;
        EXPECT_TRUE(fake.recordIntactAtFree) << c.what;
        EXPECT_EQ(load.redirects.Closes(), 1) << c.what;
    }
    // Grey and three-separation loads never start it.
    for (const std::int32_t separations : {1, 3}) {
        EngineLoad load;
        EXPECT_EQ(load.Run(SctTest::MakeFile(Fields(separations, 2, 2))), RESULT_OK);
        EXPECT_EQ(fake.inits, 0);
        EXPECT_TRUE(fake.freed.empty());
    }
}

// Six line buffers and two conversion blocks, for every file; any of them failing ends the
// load with RESULT_NO_MEMORY before the engine is started.
TEST(LoadEngine, EveryAllocationFailureIsNoMemory) {
    if (!SCT_OWN_ALLOCATION) GTEST_SKIP() << "ThreadSanitizer owns the allocation functions";
    for (const std::int32_t separations : {1, 3, 4}) {
        const Bytes file = SctTest::MakeFile(Fields(separations, 2, 3));
        {
            EngineLoad load;
            ASSERT_EQ(load.Run(file), RESULT_OK);
            ASSERT_EQ(load.allocations, 8) << separations;
        }
        for (int k = 1; k <= 8; ++k) {
            EngineLoad load;
            load.failAllocation = k;
            EXPECT_EQ(load.Run(file), RESULT_NO_MEMORY) << separations << ", allocation " << k;
            EXPECT_TRUE(load.rows.empty());
            EXPECT_EQ(fake.inits, 0);
            EXPECT_EQ(load.redirects.Closes(), 1);
        }
    }
}

// Every way a load can end, each with its status; the stream is closed exactly once and
// before ClrFree.
TEST(LoadEngine, EveryExitClosesTheStreamOnceAndFirst) {
    BitmapHandle scratch;
    const std::int32_t initBitmapStatus =
        KernelMethods::T_InitBitmap(&scratch, scratch.uStructSize, 2, -1, 32);
    Platform::FreeBitmap(scratch);
    ASSERT_NE(initBitmapStatus, RESULT_OK);

    struct Exit {
        const char* what;
        std::int32_t status;
        std::int64_t offset = -1;  // bytes changed in the file
        std::string bytes = {};
        std::size_t keep = 0;     // bytes of the file kept, 0 for all
        std::int64_t failAt = 0;  // recording stream operation that fails
        int failAllocation = 0;
        std::int32_t initStatus = 1;
        std::int32_t failingCall = -1;
        int opens = 1;
        int frees = 0;
    };
    using std::string_literals::operator""s;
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
        {.what = "ClrInit fails", .status = -3, .initStatus = -3},
        {.what = "ClrConvert fails", .status = 0, .failingCall = 1, .frees = 1},
        {.what = "a short data area", .status = RESULT_OK, .keep = 2060, .frees = 1},
        {.what = "a short read in the data area", .status = RESULT_OK, .failAt = 12, .frees = 1},
        {.what = "success", .status = RESULT_OK, .frees = 1},
    };
    for (const Exit& e : exits) {
        if (e.failAllocation != 0 && !SCT_OWN_ALLOCATION) continue;
        Bytes file = SctTest::MakeFile(Fields(4, 3, 2));
        if (e.offset >= 0) SctTest::Put(file, e.offset, e.bytes);
        if (e.keep != 0) file.resize(e.keep);
        EngineLoad load;
        load.redirects.failAt = e.failAt;
        load.failAllocation = e.failAllocation;
        fake.initStatus = e.initStatus;
        fake.failingCall = e.failingCall;
        EXPECT_EQ(load.Run(file), e.status) << e.what;
        EXPECT_EQ(load.redirects.Opens(), e.opens) << e.what;
        EXPECT_EQ(load.redirects.Closes(), e.opens) << e.what;
        EXPECT_EQ(load.memory.OpenStreams(), 0) << e.what;
        if (e.opens == 1) {
            EXPECT_EQ(load.redirects.Log().back(), "Close") << e.what;
        }
        EXPECT_EQ(static_cast<int>(fake.freed.size()), e.frees) << e.what;
        EXPECT_TRUE(EngineLoad::FreedAfterClose()) << e.what;
    }
}

}  // namespace
