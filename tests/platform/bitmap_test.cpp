// The stand-in kernel's bitmaps: T_InitBitmap's refusals and limits, row padding, rows in and
// out, and the save preparation's row buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "host/status.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
using Tessarine::Platform::BitmapLimits;
using Tessarine::Platform::ScopedBitmap;

// T_InitBitmap is told the size of the structure by its caller. Zero, one byte less and one byte
// more are all refused below, so a call meant to succeed passes exactly this value.
constexpr std::uint32_t kSize = sizeof(BitmapHandle);

// Sets limits for one test and puts the defaults back.
class LimitsGuard {
public:
    // The limits are not an argument of T_InitBitmap but a setting that outlasts the call, so a
    // guard has to be alive before the bitmap under test is initialised.
    explicit LimitsGuard(BitmapLimits limits) { Tessarine::Platform::SetBitmapLimits(limits); }
    // Sets default-constructed limits, not those in force before the guard, so guards are not to
    // be nested: the end of the inner one would also drop the outer one's limits. As a destructor
    // it runs even when an ASSERT leaves the test early.
    ~LimitsGuard() { Tessarine::Platform::SetBitmapLimits(BitmapLimits{}); }
};

// Suits only a handle that was empty before the refused call. ViewPerspective is included because
// a successful initialisation turns its 0 into 1, so a refusal that came too late would show
// there.
void ExpectUntouched(const BitmapHandle& bitmap) {
    EXPECT_FALSE(bitmap.Flags.Allocated);
    EXPECT_EQ(bitmap.pBits, nullptr);
    EXPECT_EQ(bitmap.uBitsSize, 0u);
    EXPECT_EQ(bitmap.Width, 0);
    EXPECT_EQ(bitmap.Height, 0);
    EXPECT_EQ(bitmap.BitsPerPixel, 0);
    EXPECT_EQ(bitmap.BytesPerLine, 0u);
    EXPECT_EQ(bitmap.ViewPerspective, 0);
}

// Reads the limits without a guard, so it also depends on earlier tests in the same process having
// put the defaults back.
TEST(Bitmap, DefaultLimitsAreAMillionASideAndSixteenGiB) {
    const BitmapLimits limits = Tessarine::Platform::GetBitmapLimits();
    EXPECT_EQ(limits.maxSide, 1'000'000);
    // The braces make the operand 64 bits wide; in 32 bits, 16 shifted by 30 would not fit.
    EXPECT_EQ(limits.maxBytes, std::uint64_t{16} << 30);
}

TEST(Bitmap, RefusesBadArgumentsAndOversizedBitmapsWithoutTakingMemory) {
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    // Empty braces for the limits mean the defaults. The case of a million by a million at 32 bits
    // has both sides just allowed, but its rows of 4,000,000 bytes add up to 4 x 10^12 bytes, far
    // over 16 GiB. In the last case a row is 2^30 bytes and there are 2^20 rows, so 2^50 bytes
    // pass the raised limits and only the allocation can refuse them.
    const struct {
        std::uint32_t structSize;
        std::int32_t width, height, bits;
        BitmapLimits limits;
        std::int32_t status;
    } cases[] = {
        {kSize - 1, 1, 1, 24, {}, RESULT_INVALID_PARAMETER},
        {kSize + 1, 1, 1, 24, {}, RESULT_INVALID_PARAMETER},
        {0, 1, 1, 24, {}, RESULT_INVALID_PARAMETER},
        {kSize, -1, 1, 24, {}, RESULT_INVALID_PARAMETER},
        {kSize, 1, -1, 24, {}, RESULT_INVALID_PARAMETER},
        {kSize, std::numeric_limits<std::int32_t>::min(), 1, 8, {}, RESULT_INVALID_PARAMETER},
        {kSize, 1, 1, 0, {}, RESULT_INVALID_PARAMETER},
        {kSize, 1, 1, 4, {}, RESULT_INVALID_PARAMETER},
        {kSize, 1, 1, 16, {}, RESULT_INVALID_PARAMETER},
        {kSize, 1, 1, 48, {}, RESULT_INVALID_PARAMETER},
        {kSize, 1, 1, -24, {}, RESULT_INVALID_PARAMETER},
        // Sides and storage over the limits.
        {kSize, 1'000'001, 1, 8, {}, RESULT_NO_MEMORY},
        {kSize, 1, 1'000'001, 8, {}, RESULT_NO_MEMORY},
        {kSize, 1'000'000, 1'000'000, 32, {}, RESULT_NO_MEMORY},
        {kSize, 10, 4, 24, {1'000'000, 127}, RESULT_NO_MEMORY},  // 4 rows of 32 bytes
        {kSize, 11, 1, 8, {10, ~0ull}, RESULT_NO_MEMORY},
        // A row too long for BytesPerLine, checked rather than wrapped.
        {kSize, kMax, 1, 32, {kMax, ~0ull}, RESULT_NO_MEMORY},
        // Within the limits but beyond any address space: the allocation fails.
        {kSize, kMax / 2, kMax, 32, {kMax, ~0ull}, RESULT_NO_MEMORY},
        {kSize, 1 << 28, 1 << 20, 32, {kMax, ~0ull}, RESULT_NO_MEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.bits);
        LimitsGuard guard(c.limits);
        // A fresh handle for each case, so that whatever ExpectUntouched finds was written by this
        // one call.
        ScopedBitmap bitmap;
        EXPECT_EQ(
            KernelMethods::T_InitBitmap(bitmap.get(), c.structSize, c.width, c.height, c.bits),
            c.status);
        ExpectUntouched(*bitmap);
    }
    // Stands outside the table because the loop always passes a real handle and then inspects it.
    EXPECT_EQ(KernelMethods::T_InitBitmap(nullptr, kSize, 1, 1, 24), RESULT_INVALID_PARAMETER);
}

TEST(Bitmap, AcceptsABitmapExactlyAtTheLimits) {
    // Both limits are inclusive. The width of 10 equals the largest side, and 10 bytes padded to
    // 12, times 4 rows, give exactly the 48 bytes allowed.
    LimitsGuard guard({10, 48});
    ScopedBitmap bitmap;
    EXPECT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), kSize, 10, 4, 8), RESULT_OK);
    EXPECT_EQ(bitmap->uBitsSize, 48u);  // rows of 12 bytes
}

TEST(Bitmap, PadsRowsToFourBytesAndZeroesTheStorage) {
    // The row length is the bits of a row rounded up to whole groups of 32. One pixel more can
    // therefore add 4 bytes: 32 pixels of 1 bit take 4 bytes, 33 take 8. For 641 pixels of 24
    // bits, 1923 bytes become 1924.
    const struct {
        std::int32_t width, bits;
        std::uint32_t bytesPerLine;
    } cases[] = {
        {0, 24, 0}, {1, 1, 4},   {32, 1, 4},  {33, 1, 8}, {1, 8, 4},   {4, 8, 4},   {5, 8, 8},
        {1, 24, 4}, {4, 24, 12}, {5, 24, 16}, {1, 32, 4}, {3, 32, 12}, {7, 24, 24}, {641, 24, 1924},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.bits);
        EXPECT_EQ(Tessarine::Platform::BytesPerLineFor(c.width, c.bits), c.bytesPerLine);
        ScopedBitmap bitmap;
        ASSERT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), kSize, c.width, 3, c.bits), RESULT_OK);
        EXPECT_TRUE(bitmap->Flags.Allocated);
        EXPECT_EQ(bitmap->Width, c.width);
        EXPECT_EQ(bitmap->Height, 3);
        EXPECT_EQ(bitmap->BitsPerPixel, c.bits);
        EXPECT_EQ(bitmap->BytesPerLine, c.bytesPerLine);
        EXPECT_EQ(bitmap->uBitsSize, 3u * c.bytesPerLine);
        // Holds for the width of 0 too, where uBitsSize is 0: an empty bitmap still has a non-null
        // pointer, unlike one initialised with NoStorage.
        ASSERT_NE(bitmap->pBits, nullptr);
        // Covers uBitsSize bytes and not only the pixels, so the padding at the end of each row
        // must be zero as well.
        EXPECT_TRUE(std::all_of(bitmap->pBits, bitmap->pBits + bitmap->uBitsSize,
                                [](std::uint8_t byte) { return byte == 0; }));
    }
}

TEST(Bitmap, BytesPerLineForNeverWrapsAndRefusesRowsOverFourGiB) {
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    // Zero stands for a refusal as well as for an empty row. The padding decides the edge at 24
    // bits: 1,431,655,764 pixels take 4,294,967,292 bytes, already a multiple of 4, while one
    // pixel more takes 4,294,967,295, which rounds up to 4 GiB and no longer fits 32 bits. Two
    // negative arguments have a positive product, so the signs must be checked before multiplying.
    const struct {
        std::int32_t width, bits;
        std::uint32_t bytesPerLine;
    } cases[] = {
        {kMax, 1, 268'435'456},
        {kMax, 8, 2'147'483'648u},
        {kMax, 24, 0},  // 6 GiB
        {kMax, 32, 0},  // 8 GiB, whose low 32 bits would be 4 GiB - 4
        {kMax, kMax, 0},
        {1, kMax, 268'435'456},
        {1'073'741'823, 32, 4'294'967'292u},  // the longest row there is
        {1'073'741'824, 32, 0},               // 4 GiB exactly
        {1'431'655'764, 24, 4'294'967'292u},
        {1'431'655'765, 24, 0},
        {-1, 24, 0},
        {kMin, 32, 0},
        {1, -24, 0},
        {1, kMin, 0},
        {kMin, kMin, 0},  // a product that would be positive
        {1, 0, 0},
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.bits);
        EXPECT_EQ(Tessarine::Platform::BytesPerLineFor(c.width, c.bits), c.bytesPerLine);
    }
}

TEST(Bitmap, SetsViewPerspectiveOnlyWhenUnset) {
    // Zero counts as unset and becomes 1; the other values, the negative one included, must
    // survive.
    for (const std::int32_t before : {0, 1, 2, -1}) {
        ScopedBitmap bitmap;
        bitmap->ViewPerspective = before;
        // A mark in a field that initialisation has no business with; it shows that the handle is
        // not wiped as a whole.
        bitmap->Order = 7;
        ASSERT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), kSize, 2, 2, 24), RESULT_OK);
        EXPECT_EQ(bitmap->ViewPerspective, before == 0 ? 1 : before);
        EXPECT_EQ(bitmap->Order, 7);
    }
}

TEST(Bitmap, ReinitialisingReplacesTheStorage) {
    ScopedBitmap bitmap;
    ASSERT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), kSize, 100, 100, 32), RESULT_OK);
    // Dirties the first byte, so the check for zero below would notice old contents carried over,
    // even if the allocator gave the same address again.
    bitmap->pBits[0] = 9;
    ASSERT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), kSize, 3, 2, 8), RESULT_OK);
    EXPECT_EQ(bitmap->BytesPerLine, 4u);
    // Three bytes padded to 4, times 2 rows; the 40,000 bytes of the first initialisation no
    // longer count.
    EXPECT_EQ(bitmap->uBitsSize, 8u);
    EXPECT_EQ(bitmap->pBits[0], 0);
}

TEST(Bitmap, ARefusalLeavesAnAllocatedBitmapAsItWas) {
    ScopedBitmap bitmap;
    ASSERT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), kSize, 4, 2, 24), RESULT_OK);
    // Kept to compare addresses afterwards: a refusal must neither free nor replace the old
    // storage, so the arguments and limits have to be checked before anything is released.
    std::uint8_t* const bits = bitmap->pBits;
    EXPECT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), kSize, -4, 2, 24),
              RESULT_INVALID_PARAMETER);
    // The width is valid in itself but twice the default limit, so this refusal comes from a later
    // check than the negative width above.
    EXPECT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), kSize, 2'000'000, 2, 24), RESULT_NO_MEMORY);
    EXPECT_TRUE(bitmap->Flags.Allocated);
    EXPECT_EQ(bitmap->pBits, bits);
    EXPECT_EQ(bitmap->Width, 4);
    EXPECT_EQ(bitmap->BytesPerLine, 12u);
}

TEST(Bitmap, NoStorageSetsTheSizeWithoutPixels) {
    ScopedBitmap bitmap;
    // The flag is an input and has to be set before the call, which reads it to decide whether to
    // allocate.
    bitmap->Flags.NoStorage = true;
    ASSERT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), kSize, 5, 1'000'000, 24), RESULT_OK);
    // Allocated is true although there is no pixel memory, so it must not be taken to mean that
    // pBits can be used.
    EXPECT_TRUE(bitmap->Flags.Allocated);
    EXPECT_EQ(bitmap->BytesPerLine, 16u);
    EXPECT_EQ(bitmap->pBits, nullptr);
    EXPECT_EQ(bitmap->uBitsSize, 0u);
    // The limits hold all the same: a claimed size is refused before anything is produced.
    EXPECT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), kSize, 1'000'000, 1'000'000, 32),
              RESULT_NO_MEMORY);
}

TEST(Bitmap, GrayPaletteOnlyForEightBits) {
    ScopedBitmap grey;
    ASSERT_EQ(KernelMethods::T_InitBitmap(grey.get(), kSize, 1, 1, 8), RESULT_OK);
    EXPECT_EQ(KernelMethods::T_CreateBitmapGrayPalette(grey.get()), RESULT_OK);
    EXPECT_EQ(grey->nPaletteEntries, 256);
    // Entry i repeats i in the three low bytes and leaves the top byte 0; entry 128, for instance,
    // is 0x808080.
    for (std::uint32_t i = 0; i < 256; ++i) EXPECT_EQ(grey->Palette[i], i * 0x010101u);

    ScopedBitmap colour;
    ASSERT_EQ(KernelMethods::T_InitBitmap(colour.get(), kSize, 1, 1, 24), RESULT_OK);
    EXPECT_EQ(KernelMethods::T_CreateBitmapGrayPalette(colour.get()), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(colour->nPaletteEntries, 0);
    EXPECT_EQ(KernelMethods::T_CreateBitmapGrayPalette(nullptr), RESULT_INVALID_PARAMETER);
}

// A 24-bit bitmap of 3 x 3 pixels (rows of 12 bytes) whose byte j of row r is 16 r + j.
void FillNumbered(ScopedBitmap& bitmap) {
    // A failing ASSERT returns from this helper only, and the calling test goes on. The three
    // pixels fill 9 bytes of each row; the other 3 are padding, and they are numbered too.
    ASSERT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), kSize, 3, 3, 24), RESULT_OK);
    // Twelve columns stay below the step of 16, so no two bytes of the bitmap are alike; the
    // largest is 16 x 2 + 11 = 43.
    for (std::int32_t r = 0; r < 3; ++r)
        for (std::uint32_t j = 0; j < 12; ++j)
            Tessarine::Platform::BitmapRow(*bitmap, r)[j] = static_cast<std::uint8_t>(16 * r + j);
}

TEST(Bitmap, GetBitmapRowCopiesAtMostOneRow) {
    ScopedBitmap bitmap;
    FillNumbered(bitmap);
    // The number copied is the smaller of the bytes asked for and BytesPerLine, so padding is
    // handed out as well. Asking for 0 bytes is a success that writes nothing.
    const struct {
        std::int32_t row;
        std::uint32_t bytes;
        std::int32_t status;
        std::uint32_t copied;
    } cases[] = {
        {0, 12, RESULT_OK, 12},
        {2, 12, RESULT_OK, 12},
        {1, 5, RESULT_OK, 5},
        {1, 100, RESULT_OK, 12},  // never past the row
        {1, 0, RESULT_OK, 0},
        {-1, 12, RESULT_INVALID_PARAMETER, 0},
        {3, 12, RESULT_INVALID_PARAMETER, 0},
        {std::numeric_limits<std::int32_t>::min(), 12, RESULT_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << ", " << c.bytes << " bytes");
        // The filler 0xAA is 170, above every numbered byte, so a write past the expected length
        // cannot go unnoticed.
        std::vector<std::uint8_t> buffer(100, 0xAA);
        EXPECT_EQ(KernelMethods::T_GetBitmapRow(bitmap.get(), buffer.data(), c.row, c.bytes),
                  c.status);
        // For row 1 and 5 bytes, the buffer must begin with 16 to 20 and hold the filler from
        // index 5 on.
        for (std::uint32_t j = 0; j < buffer.size(); ++j)
            EXPECT_EQ(buffer[j], j < c.copied ? 16 * c.row + j : 0xAA) << j;
    }
    EXPECT_EQ(KernelMethods::T_GetBitmapRow(bitmap.get(), nullptr, 0, 12),
              RESULT_INVALID_PARAMETER);
    std::uint8_t buffer[12] = {};
    EXPECT_EQ(KernelMethods::T_GetBitmapRow(nullptr, buffer, 0, 12), RESULT_INVALID_PARAMETER);
}

TEST(Bitmap, GetBitmapRowWithoutStorageAsksTheRowSource) {
    ScopedBitmap bitmap;
    bitmap->Flags.NoStorage = true;
    ASSERT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), kSize, 2, 4, 24), RESULT_OK);
    std::uint8_t buffer[8] = {};
    // Without pixels and without a row source there is nothing to copy from, so even a valid row
    // is refused.
    EXPECT_EQ(KernelMethods::T_GetBitmapRow(bitmap.get(), buffer, 0, 8), RESULT_INVALID_PARAMETER);

    // A lambda without captures converts to a plain function pointer, so the count it was asked
    // for has to travel back through the context pointer.
    bitmap->pfnRowSource = [](void* context, std::int32_t row, std::uint8_t* out,
                              std::uint32_t bytes) {
        *static_cast<std::uint32_t*>(context) = bytes;
        // Fills as many bytes as it is asked for, without a check of its own: the caller must have
        // cut the count to what fits the 8-byte buffer.
        std::memset(out, row, bytes);
        return RESULT_OK;
    };
    std::uint32_t asked = 0;
    bitmap->pRowSourceContext = &asked;
    // Two pixels of 24 bits take 6 bytes, padded to 8, and the 100 asked for must come down to 8
    // before the source is called.
    EXPECT_EQ(KernelMethods::T_GetBitmapRow(bitmap.get(), buffer, 3, 100), RESULT_OK);
    EXPECT_EQ(asked, 8u);
    EXPECT_EQ(buffer[7], 3);
    // The bitmap has rows 0 to 3; the row is checked against the height even when a source would
    // answer for it.
    EXPECT_EQ(KernelMethods::T_GetBitmapRow(bitmap.get(), buffer, 4, 8), RESULT_INVALID_PARAMETER);
}

TEST(Callbacks, StoreRowCallbackStoresOnlyRowsInsideTheBitmap) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    // The callback gets a run of buffer rows that starts at bitmap row c.row and clips it to the
    // bitmap. With row -1 and 2 lines, buffer row 0 falls above the bitmap and buffer row 1 lands
    // in bitmap row 0. The case of kMax twice has a sum that does not fit 32 bits, so it checks
    // the clipping arithmetic too.
    const struct {
        std::int32_t row, lines;
        std::int32_t status;
        std::int32_t first, end;  // bitmap rows that receive buffer rows
    } cases[] = {
        {0, 1, RESULT_OK, 0, 1},
        {2, 1, RESULT_OK, 2, 3},
        {0, 3, RESULT_OK, 0, 3},
        {-1, 2, RESULT_OK, 0, 1},
        {1, 5, RESULT_OK, 1, 3},
        {3, 1, RESULT_INVALID_PARAMETER, 0, 0},
        {-1, 1, RESULT_INVALID_PARAMETER, 0, 0},
        {0, 0, RESULT_INVALID_PARAMETER, 0, 0},
        {0, -1, RESULT_INVALID_PARAMETER, 0, 0},
        {kMax, kMax, RESULT_INVALID_PARAMETER, 0, 0},
        {kMin, 1, RESULT_INVALID_PARAMETER, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << ", " << c.lines << " lines");
        ScopedBitmap bitmap;
        ASSERT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), kSize, 3, 3, 24), RESULT_OK);
        // Buffer row k holds bytes 100 + k; only the rows that are stored are ever read.
        const std::int64_t bufferRows = c.end > c.first ? c.end - std::int64_t{c.row} : 1;
        // Holds no more rows than may be read. For row 1 and 5 lines that is 3 - 1 = 2 rows,
        // although the callback is told 5, so reading before clipping would run past the buffer.
        // Refused cases get a single row.
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bufferRows) * 12);
        for (std::size_t j = 0; j < buffer.size(); ++j)
            buffer[j] = static_cast<std::uint8_t>(100 + j / 12);
        EXPECT_EQ(Tessarine::Platform::StoreRowCallback(nullptr, bitmap.get(), buffer.data(), 3,
                                                        c.row, c.lines, nullptr),
                  c.status);
        for (std::int32_t r = 0; r < 3; ++r) {
            // Rows outside the stored range must still be zero from initialisation. For row -1,
            // bitmap row 0 expects 100 + 0 + 1 = 101, the second row of the buffer.
            const std::uint8_t want =
                r >= c.first && r < c.end ? static_cast<std::uint8_t>(100 + r - c.row) : 0;
            const std::uint8_t* row = Tessarine::Platform::BitmapRow(*bitmap, r);
            for (std::uint32_t j = 0; j < 12; ++j) EXPECT_EQ(row[j], want) << r << ":" << j;
        }
    }
}

TEST(Callbacks, StoreRowCallbackNeedsStorageAndABuffer) {
    // A row of 4 pixels at 24 bits is 12 bytes, so the buffer is large enough; each refusal below
    // comes from the one thing that is wrong with its call.
    std::uint8_t buffer[16] = {};
    ScopedBitmap bare;
    bare->Flags.NoStorage = true;
    ASSERT_EQ(KernelMethods::T_InitBitmap(bare.get(), kSize, 4, 4, 24), RESULT_OK);
    EXPECT_EQ(Tessarine::Platform::StoreRowCallback(nullptr, bare.get(), buffer, 3, 0, 1, nullptr),
              RESULT_INVALID_PARAMETER);
    ScopedBitmap bitmap;
    ASSERT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), kSize, 4, 4, 24), RESULT_OK);
    EXPECT_EQ(
        Tessarine::Platform::StoreRowCallback(nullptr, bitmap.get(), nullptr, 3, 0, 1, nullptr),
        RESULT_INVALID_PARAMETER);
    EXPECT_EQ(Tessarine::Platform::StoreRowCallback(nullptr, nullptr, buffer, 3, 0, 1, nullptr),
              RESULT_INVALID_PARAMETER);
}

TEST(Callbacks, SavePreparationHandsOutAZeroedRowAndTakesItBack) {
    // Width 0 gives rows of 0 bytes, width 5 padded rows of 16, and 640 rows of 1920 without
    // padding.
    for (const std::int32_t width : {0, 1, 5, 640}) {
        SCOPED_TRACE(width);
        ScopedBitmap bitmap;
        ASSERT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), kSize, width, 2, 24), RESULT_OK);
        // This handle, the flags value and the cast pointer are only marks to compare afterwards;
        // the test never reads through the cast pointer.
        BitmapHandle other;
        BitmapHandle* substitute = &other;
        std::uint32_t flags = 0x1234;
        std::uint8_t* row = nullptr;
        auto* saveFile = reinterpret_cast<SAVEFILESTRUCT*>(&other);
        ASSERT_EQ(Tessarine::Platform::SaveFileInit(bitmap.get(), substitute, 24, flags, row, 1,
                                                    nullptr, nullptr, saveFile),
                  RESULT_OK);
        ASSERT_NE(row, nullptr);
        // A bitmap of width 0 still gets a row of at least one byte, so a non-null pointer can be
        // told from a failure.
        const std::size_t bytes = std::max<std::size_t>(bitmap->BytesPerLine, 1);
        for (std::size_t j = 0; j < bytes; ++j) EXPECT_EQ(row[j], 0) << j;
        std::memset(row, 0xFF, bytes);  // the whole row is ours to use
        EXPECT_EQ(substitute, &other);
        EXPECT_EQ(flags, 0x1234u);
        EXPECT_EQ(saveFile, reinterpret_cast<SAVEFILESTRUCT*>(&other));

        Tessarine::Platform::SaveFileClean(bitmap.get(), substitute, flags, row, saveFile);
        EXPECT_EQ(row, nullptr);
        // The first call set the row to null through the reference, so a second one finds nothing
        // to free and must do no harm.
        Tessarine::Platform::SaveFileClean(bitmap.get(), substitute, flags, row, saveFile);
        EXPECT_EQ(row, nullptr);
    }
}

TEST(Callbacks, SavePreparationRefusesANullBitmap) {
    BitmapHandle* substitute = nullptr;
    std::uint32_t flags = 0;
    std::uint8_t* row = nullptr;
    SAVEFILESTRUCT* saveFile = nullptr;
    EXPECT_EQ(Tessarine::Platform::SaveFileInit(nullptr, substitute, 24, flags, row, 1, nullptr,
                                                nullptr, saveFile),
              RESULT_INVALID_PARAMETER);
    EXPECT_EQ(row, nullptr);
}

}  // namespace
