// The loader through fltLoad: the header tests and the order they are made in, the bitmap, the
// row flags, grey, joined and converted rows, pad bytes, short data areas and the bounds the
// loader puts on a header's counts. Host errors and faults have their own files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/kernel/memory_stream.h"
#include "sct/separations.h"
#include "tests/support/load_request.h"
#include "tests/support/probe_request.h"
#include "tests/support/recording_redirects.h"
#include "tests/support/sct_bytes.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;
using SctTest::Bytes;
using SctTest::HeaderFields;
using std::string_literals::operator""s;

constexpr std::uint8_t kPadValue = 0xEE;  // what SctTest::MakeFile puts in a pad byte

using Load = SctTest::LoadRequest;
using SctTest::Fields;

std::int32_t BytesPerPixel(std::int32_t separations) {
    return separations == 1 ? 1 : separations == 3 ? 3 : 4;
}

// The stand-in engine's conversion of an inverted sample: (a x b + 127) / 255.
std::uint8_t Scaled(std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>((a * b + 127) / 255);
}

// The row line `line` should give: pixels + pad positions (a pad position taken as one more
// pixel), as read for grey, last separation first for three, through the stand-in engine
// (blue, green, red, 255) for four.
Bytes ExpectedRow(std::int32_t separations, std::int32_t line, std::int32_t pixels,
                  std::int32_t pad = 0, const SctTest::SampleFn& sample = SctTest::DefaultSample) {
    auto at = [&](std::int32_t s, std::int32_t i) {
        return i < pixels ? sample(line, s, i) : kPadValue;
    };
    Bytes row;
    for (std::int32_t i = 0; i < pixels + pad; ++i) {
        if (separations == 1) {
            row.push_back(at(0, i));
        } else if (separations == 3) {
            row.insert(row.end(), {at(2, i), at(1, i), at(0, i)});
        } else {
            const std::uint8_t k = at(3, i);
            row.insert(row.end(), {Scaled(at(2, i), k), Scaled(at(1, i), k), Scaled(at(0, i), k),
                                   std::uint8_t{255}});
        }
    }
    return row;
}

// Sets the host's bitmap limits for one test.
class BitmapLimitsScope {
public:
    explicit BitmapLimitsScope(Platform::BitmapLimits limits)
        : saved_(Platform::GetBitmapLimits()) {
        Platform::SetBitmapLimits(limits);
    }
    ~BitmapLimitsScope() { Platform::SetBitmapLimits(saved_); }
    BitmapLimitsScope(const BitmapLimitsScope&) = delete;
    BitmapLimitsScope& operator=(const BitmapLimitsScope&) = delete;

private:
    Platform::BitmapLimits saved_;
};

TEST(Load, ReadsOnlyTheFieldsItNeedsAndEveryRunInOneRead) {
    Load load;
    ASSERT_EQ(load.Run(SctTest::MakeFile(Fields(3, 2, 3))), RESULT_OK);
    const std::vector<std::string> expected = {
        "Open 3 1 1",  "Seek 1025 0", "Read 1",   "Read 2",      "Seek 1057 0", "Read 11",
        "Seek 1069 0", "Read 11",     "Seek 0 2", "Seek 2048 0", "Read 3",      "Read 3",
        "Read 3",      "Read 3",      "Read 3",   "Read 3",      "Close"};
    EXPECT_EQ(load.redirects.Log(), expected);
    EXPECT_TRUE(load.bitmap->Flags.Allocated);
    EXPECT_EQ(load.bitmap->Width, 3);
    EXPECT_EQ(load.bitmap->Height, 2);
    EXPECT_EQ(load.bitmap->BitsPerPixel, 24);
    EXPECT_EQ(load.bitmap->ViewPerspective, 1);
    EXPECT_EQ(load.bitmap->Order, 1);
    EXPECT_TRUE(load.ownRecords);
}

TEST(Load, RowFlagsMarkTheFirstAndTheLastRow) {
    const struct {
        std::int32_t lines;
        std::vector<std::uint32_t> flags;
    } cases[] = {{1, {15}}, {3, {7, 3, 11}}};
    for (const auto& c : cases) {
        Load load;
        ASSERT_EQ(load.Run(SctTest::MakeFile(Fields(3, c.lines, 2))), RESULT_OK);
        EXPECT_EQ(load.Flags(), c.flags) << c.lines << " lines";
        for (std::size_t r = 0; r < load.rows.size(); ++r) {
            EXPECT_EQ(load.rows[r].index, static_cast<std::int32_t>(r));
            EXPECT_EQ(load.rows[r].lines, 1);
        }
    }
}

// The count is tested for 0 as soon as it is read, the mask right after it is read, and the
// count's value only then.
TEST(Load, SeparationCountAndMaskAreTestedInTheOrderTheyAreRead) {
    const struct {
        std::uint8_t separations, mask0, mask1;
        std::int32_t status;
        const char* lastRead;  // the last header read before the stream is closed
        std::int32_t bits;     // of the bitmap the loader sets up, 0 for none
    } cases[] = {
        {0, 0, 7, RESULT_READ_FAILED, "Read 1", 0}, {0, 0, 0, RESULT_READ_FAILED, "Read 1", 0},
        {1, 0, 7, RESULT_OK, "Read 3", 8},          {2, 0, 7, RESULT_BAD_FORMAT, "Read 2", 0},
        {2, 0, 0, RESULT_READ_FAILED, "Read 2", 0}, {3, 0, 7, RESULT_OK, "Read 3", 24},
        {3, 0, 0, RESULT_READ_FAILED, "Read 2", 0}, {3, 1, 7, RESULT_READ_FAILED, "Read 2", 0},
        {3, 0, 15, RESULT_OK, "Read 3", 24},        {4, 0, 7, RESULT_OK, "Read 3", 32},
        {4, 0, 1, RESULT_OK, "Read 3", 32},         {5, 0, 7, RESULT_BAD_FORMAT, "Read 2", 0},
    };
    for (const auto& c : cases) {
        Load load;
        HeaderFields fields = Fields(c.separations, 2, 3);
        fields.mask0 = c.mask0;
        fields.mask1 = c.mask1;
        const Bytes file = SctTest::MakeFile(fields);
        const std::string what = "count " + std::to_string(c.separations) + " mask " +
                                 std::to_string(c.mask0) + "/" + std::to_string(c.mask1);
        EXPECT_EQ(load.Run(file), c.status) << what;
        const auto& log = load.redirects.Log();
        ASSERT_GE(log.size(), 2u) << what;
        EXPECT_EQ(log[log.size() - 2], c.lastRead) << what;
        EXPECT_EQ(log.back(), "Close") << what;
        EXPECT_EQ(load.redirects.Closes(), 1) << what;
        EXPECT_EQ(load.bitmap->Flags.Allocated, c.bits != 0) << what;
        if (c.bits != 0) {
            EXPECT_EQ(load.bitmap->BitsPerPixel, c.bits) << what;
        }
        EXPECT_EQ(load.rows.size(), c.status == RESULT_OK ? 2u : 0u) << what;
    }
}

TEST(Load, GreyFilesGetTheHostsGreyPalette) {
    Load load;
    ASSERT_EQ(load.Run(SctTest::MakeFile(Fields(1, 1, 4))), RESULT_OK);
    EXPECT_EQ(load.bitmap->nPaletteEntries, 256);
    for (std::uint32_t level : {0u, 1u, 128u, 255u})
        EXPECT_EQ(load.bitmap->Palette[level], level << 16 | level << 8 | level) << level;
}

TEST(Load, HeaderBytesItDoesNotReadDoNotMatter) {
    const HeaderFields fields = Fields(3, 2, 3);
    Load reference;
    reference.keepBytes = 9;
    ASSERT_EQ(reference.Run(SctTest::MakeFile(fields)), RESULT_OK);

    const struct {
        const char* what;
        std::int64_t offset;
        std::string bytes;
    } cases[] = {
        {"signature", 80, "XY"},
        {"units 7", 1024, "\7"},
        {"height sign", 1028, "-"},
        {"width sign", 1042, "?"},
        {"line count sign", 1056, "-"},
        {"pixel count sign", 1068, "\0"s},
        {"size texts", 1029, "not a number!"},
        {"title", 0, std::string(80, '\xFF')},
        {"reserved bytes", 82, std::string(942, '\xFF')},
        {"trailing reserved bytes", 1080, std::string(968, '\xFF')},
    };
    for (const auto& c : cases) {
        Bytes file = SctTest::MakeFile(fields);
        SctTest::Put(file, c.offset, c.bytes);
        Load load;
        load.keepBytes = 9;
        EXPECT_EQ(load.Run(file), RESULT_OK) << c.what;
        ASSERT_EQ(load.rows.size(), reference.rows.size()) << c.what;
        for (std::size_t r = 0; r < load.rows.size(); ++r)
            EXPECT_EQ(load.rows[r].bytes, reference.rows[r].bytes) << c.what << " row " << r;
    }
}

TEST(Load, JoinsThreeSeparationsLastFirst) {
    Load load;
    load.keepBytes = 3;
    const SctTest::SampleFn tens = [](std::int32_t, std::int32_t s, std::int32_t) {
        return static_cast<std::uint8_t>(10 * (s + 1));
    };
    ASSERT_EQ(load.Run(SctTest::MakeFile(Fields(3, 1, 1), 0, tens)), RESULT_OK);
    ASSERT_EQ(load.rows.size(), 1u);
    EXPECT_EQ(load.rows[0].bytes, (Bytes{30, 20, 10}));
}

// Grey runs as read, three separations joined, four through the stand-in engine.
TEST(Load, DeliversEveryLineAsOneRow) {
    for (const std::int32_t separations : {1, 3, 4}) {
        Load load;
        const std::int32_t pixels = 5, lines = 3;
        load.keepBytes = static_cast<std::size_t>(pixels * BytesPerPixel(separations));
        ASSERT_EQ(load.Run(SctTest::MakeFile(Fields(separations, lines, pixels))), RESULT_OK);
        ASSERT_EQ(load.rows.size(), static_cast<std::size_t>(lines)) << separations;
        for (std::int32_t r = 0; r < lines; ++r)
            EXPECT_EQ(load.rows[r].bytes, ExpectedRow(separations, r, pixels))
                << separations << " separations, row " << r;
        EXPECT_EQ(load.DataReads(), std::vector<std::int32_t>(lines * separations, pixels));
    }
}

// The one description of a separation count is what the probe reports and the loader sets up,
// for every count a header can hold; hosts size their bitmaps and outputs from it.
TEST(Load, EverySeparationCountGivesTheDepthsItsDescriptionStates) {
    for (int count = 0; count <= 255; ++count) {
        const auto kind = Sct::DescribeSeparations(static_cast<std::uint8_t>(count));
        HeaderFields fields = Fields(count, 2, 3);
        fields.mask1 = 15;
        const Bytes file = SctTest::MakeFile(fields);
        SctTest::ProbeRequest probe;
        const std::int32_t probed = probe.Run(file);
        Load load;
        const std::int32_t loaded = load.Run(file);
        if (!kind.valid) {
            EXPECT_NE(probed, RESULT_OK) << count;
            EXPECT_NE(loaded, RESULT_OK) << count;
            EXPECT_EQ(kind.loadBitsPerPixel, 0) << count;
            continue;
        }
        ASSERT_EQ(probed, RESULT_OK) << count;
        ASSERT_EQ(loaded, RESULT_OK) << count;
        EXPECT_EQ(probe.info.BitsPerPixel, kind.infoBitsPerPixel) << count;
        EXPECT_EQ(load.bitmap->BitsPerPixel, kind.loadBitsPerPixel) << count;
        EXPECT_EQ(kind.channels, count == 1 ? 1 : 3) << count;
    }
}

TEST(Load, PadBytesFollowEveryRunUnlessTheDataAreaIsExact) {
    const std::int32_t lines = 2, pixels = 3, separations = 3;
    const struct {
        std::int32_t extra;  // bytes beyond lines x pixels x separations
        std::int32_t run;
    } cases[] = {{0, pixels}, {1, pixels + 1}, {-1, pixels + 1}};
    for (const auto& c : cases) {
        Bytes file = SctTest::MakeFile(Fields(separations, lines, pixels));
        file.resize(file.size() + c.extra, 0);
        Load load;
        EXPECT_EQ(load.Run(file), RESULT_OK) << c.extra;
        EXPECT_EQ(load.DataReads(), std::vector<std::int32_t>(lines * separations, c.run))
            << c.extra;
    }
}

// With pad bytes the pad position is one more pixel: lines of up to three pixels then need more
// than five bytes a pixel, and a line of none still reads a pad byte a run. The test heap's
// guard bytes show a buffer that is short, in every build.
TEST(Load, ThePadPositionIsHandledAsOneMorePixel) {
    const struct {
        std::int32_t separations, pixels;
    } cases[] = {{1, 0}, {1, 1}, {1, 4}, {3, 0}, {3, 1}, {3, 2},
                 {3, 4}, {4, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 4}};
    for (const auto& c : cases) {
        Load load;
        const std::int32_t lines = 2;
        load.keepBytes = static_cast<std::size_t>((c.pixels + 1) * BytesPerPixel(c.separations));
        EXPECT_EQ(load.Run(SctTest::MakeFile(Fields(c.separations, lines, c.pixels), 1)),
                  RESULT_OK);
        ASSERT_EQ(load.rows.size(), static_cast<std::size_t>(lines));
        for (std::int32_t r = 0; r < lines; ++r)
            EXPECT_EQ(load.rows[r].bytes, ExpectedRow(c.separations, r, c.pixels, 1))
                << c.separations << " separations of " << c.pixels << ", row " << r;
        EXPECT_EQ(load.DataReads(), std::vector<std::int32_t>(lines * c.separations, c.pixels + 1));
    }
}

// Dirties freed heap blocks of the loader's sizes, so that buffers that were not cleared would
// show the marks.
void DirtyTheHeap(std::int32_t pixels) {
    for (const std::size_t size : {5u * pixels, 2u * pixels, 4u * (pixels + 1)}) {
        std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
        for (int i = 0; i < 6; ++i) {
            blocks.emplace_back(new std::uint8_t[size]);
            std::memset(blocks.back().get(), 0xAB, size);
        }
    }
}

// A short data area is not detected: the file is then not exact, so runs take a pad byte, and a
// run that comes up short keeps the rest of the previous line, or zeros.
TEST(Load, AShortDataAreaStillDeliversEveryLine) {
    const struct {
        const char* what;
        std::int32_t separations, lines, pixels;
        Bytes data;
        std::vector<Bytes> rows;
    } cases[] = {
        {"grey, no data", 1, 3, 4, {}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"grey, 7 bytes",
         1,
         3,
         4,
         {1, 2, 3, 4, 5, 6, 7},
         {{1, 2, 3, 4}, {6, 7, 3, 4}, {6, 7, 3, 4}}},
        {"three, no data", 3, 2, 2, {}, {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}},
        {"three, 10 bytes",
         3,
         2,
         2,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         {{7, 4, 1, 8, 5, 2}, {7, 4, 10, 8, 5, 2}}},
    };
    for (const auto& c : cases) {
        Bytes file = SctTest::MakeHeader(Fields(c.separations, c.lines, c.pixels));
        file.insert(file.end(), c.data.begin(), c.data.end());
        Load load;
        load.keepBytes = c.rows[0].size();
        DirtyTheHeap(c.pixels);
        EXPECT_EQ(load.Run(file), RESULT_OK) << c.what;
        ASSERT_EQ(load.rows.size(), c.rows.size()) << c.what;
        for (std::size_t r = 0; r < c.rows.size(); ++r)
            EXPECT_EQ(load.rows[r].bytes, c.rows[r]) << c.what << ", row " << r;
    }
    // Four separations: the engine converts zeros as black.
    Load load;
    load.keepBytes = 12;
    DirtyTheHeap(2);
    EXPECT_EQ(load.Run(SctTest::MakeHeader(Fields(4, 1, 2))), RESULT_OK);
    ASSERT_EQ(load.rows.size(), 1u);
    EXPECT_EQ(load.rows[0].bytes, (Bytes{0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
}

// The host's callback copies a whole bitmap row, BytesPerLine bytes, from the buffer; the bitmap
// set up beforehand is wider than the file, so the row must hold that many, the rest zeros.
TEST(Load, KeepsAnAllocatedBitmapAndItsWholeRowsCanBeCopied) {
    const struct { std::int32_t separations, bits; } cases[] = {{1, 8}, {3, 24}, {4, 32}, {3, 8}};
    for (const auto& c : cases) {
        Load load;
        ASSERT_EQ(
            KernelMethods::T_InitBitmap(load.bitmap.get(), load.bitmap->uStructSize, 64, 4, c.bits),
            RESULT_OK);
        load.bitmap->ViewPerspective = 0;
        load.bitmap->Order = 0;
        const std::uint8_t* const bits = load.bitmap->pBits;
        const std::uint32_t bytesPerLine = load.bitmap->BytesPerLine;
        load.storeRows = true;
        const std::int32_t pixels = 2, lines = 3;
        ASSERT_EQ(load.Run(SctTest::MakeFile(Fields(c.separations, lines, pixels))), RESULT_OK);

        const std::string what =
            std::to_string(c.separations) + " separations into " + std::to_string(c.bits) + " bits";
        EXPECT_EQ(load.bitmap->Width, 64) << what;
        EXPECT_EQ(load.bitmap->Height, 4) << what;
        EXPECT_EQ(load.bitmap->BitsPerPixel, c.bits) << what;
        EXPECT_EQ(load.bitmap->pBits, bits) << what;
        EXPECT_EQ(load.bitmap->ViewPerspective, 1) << what;
        EXPECT_EQ(load.bitmap->Order, 1) << what;
        for (std::int32_t r = 0; r < lines; ++r) {
            const std::uint8_t* row = Platform::BitmapRow(*load.bitmap, r);
            Bytes expected = ExpectedRow(c.separations, r, pixels);
            expected.resize(bytesPerLine, 0);
            EXPECT_EQ(Bytes(row, row + bytesPerLine), expected) << what << ", row " << r;
        }
    }
}

TEST(Load, IgnoresTheCallbacksResult) {
    for (const std::int32_t status : {0, -1, RESULT_READ_FAILED}) {
        Load load;
        load.callbackStatus = status;
        EXPECT_EQ(load.Run(SctTest::MakeFile(Fields(3, 3, 2))), RESULT_OK) << status;
        EXPECT_EQ(load.rows.size(), 3u) << status;
        EXPECT_EQ(load.DataReads().size(), 9u) << status;
    }
}

TEST(Load, AFileCutOffBeforeByte1080CannotBeRead) {
    const Bytes full = SctTest::MakeHeader(Fields(3, 1, 2));
    const struct {
        std::size_t length;
        std::int32_t status;
    } cases[] = {{0, RESULT_READ_FAILED},    {1025, RESULT_READ_FAILED}, {1027, RESULT_READ_FAILED},
                 {1067, RESULT_READ_FAILED}, {1079, RESULT_READ_FAILED}, {1080, RESULT_OK}};
    for (const auto& c : cases) {
        Load load;
        EXPECT_EQ(load.Run(Bytes(full.begin(), full.begin() + c.length)), c.status) << c.length;
        EXPECT_EQ(load.redirects.Closes(), 1) << c.length;
    }
}

// Checked before the bitmap is touched; the stream is closed.
TEST(Load, CountsOutsideTheSigned32BitRangeAreBadFormat) {
    const struct {
        const char* what;
        std::int64_t offset;
        const char* text;
    } cases[] = {
        {"pixels -1", 1069, "-0000000001"},        {"pixels 2^31", 1069, "02147483648"},
        {"pixels 10^11 - 1", 1069, "99999999999"}, {"pixels -2^31", 1069, "-2147483648"},
        {"lines 2^31", 1057, "02147483648"},       {"lines -2^31 - 1", 1057, "-2147483649"},
        {"lines 10^11 - 1", 1057, "99999999999"},
    };
    for (const auto& c : cases) {
        Bytes file = SctTest::MakeFile(Fields(3, 2, 3));
        SctTest::Put(file, c.offset, c.text);
        Load load;
        EXPECT_EQ(load.Run(file), RESULT_BAD_FORMAT) << c.what;
        const std::vector<std::string>& log = load.redirects.Log();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2], "Read 11") << c.what;
        EXPECT_EQ(log.back(), "Close") << c.what;
        EXPECT_FALSE(load.bitmap->Flags.Allocated) << c.what;
        EXPECT_TRUE(load.rows.empty()) << c.what;
    }
}

TEST(Load, ALineCountOfZeroOrLessMeansNoLines) {
    for (const std::int32_t separations : {1, 3, 4})
        for (const char* text : {"00000000000", "-0000000001", "-2147483648"}) {
            Load load;
            ASSERT_EQ(
                KernelMethods::T_InitBitmap(load.bitmap.get(), load.bitmap->uStructSize, 3, 2, 24),
                RESULT_OK);
            Bytes file = SctTest::MakeFile(Fields(separations, 2, 3));
            SctTest::Put(file, 1057, text);
            EXPECT_EQ(load.Run(file), RESULT_OK) << text;
            EXPECT_TRUE(load.rows.empty()) << text;
            const std::vector<std::string> tail = {"Seek 0 2", "Seek 2048 0", "Close"};
            const std::vector<std::string>& log = load.redirects.Log();
            EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()), tail) << text;
        }
}

// T_InitBitmap's own status ends the load: a bitmap that could not be set up is no success, and
// a 2 KB file claiming a vast image ends at once.
TEST(Load, AFailedBitmapSetUpEndsTheLoadWithItsStatus) {
    const struct {
        const char* what;
        std::int32_t lines, pixels, separations;
        bool smallHost;  // the host allows 16 x 16 pixels at most
    } cases[] = {
        {"negative line count", -1, 3, 3, false},
        {"wider than the host allows", 2, 17, 3, true},
        {"taller than the host allows", 17, 2, 1, true},
        {"a vast image in a 2 KB file", std::numeric_limits<std::int32_t>::max(), 1'000'000, 4,
         false},
    };
    for (const auto& c : cases) {
        std::optional<BitmapLimitsScope> limits;
        if (c.smallHost) limits.emplace(Platform::BitmapLimits{16, std::uint64_t{1} << 20});
        BitmapHandle scratch;
        const std::int32_t expected = KernelMethods::T_InitBitmap(
            &scratch, scratch.uStructSize, c.pixels, c.lines, c.separations == 1 ? 8 : 32);
        ASSERT_NE(expected, RESULT_OK) << c.what;
        Platform::FreeBitmap(scratch);

        Load load;
        EXPECT_EQ(load.Run(SctTest::MakeHeader(Fields(c.separations, c.lines, c.pixels))), expected)
            << c.what;
        const std::vector<std::string>& log = load.redirects.Log();
        EXPECT_EQ(log[log.size() - 2], "Read 11") << c.what;
        EXPECT_EQ(log.back(), "Close") << c.what;
        EXPECT_TRUE(load.rows.empty()) << c.what;
    }
}

// Reports a length as the stream's, as a file that long would; reads come from the small file
// beneath.
class ClaimedLength final : public KernelCodecsRedirects {
public:
    ClaimedLength(KernelCodecsRedirects& inner, std::int64_t length)
        : inner_(inner), length_(length) {}
    StreamHandle Open(const char16_t* pszFile, std::int32_t nMode, std::int32_t nAccess,
                      std::int32_t nSharing) override {
        return inner_.Open(pszFile, nMode, nAccess, nSharing);
    }
    std::uint32_t Read(StreamHandle h, void* pDestination, std::int32_t nCount) override {
        return inner_.Read(h, pDestination, nCount);
    }
    std::uint32_t Write(StreamHandle h, const void* pSource, std::int32_t nCount) override {
        return inner_.Write(h, pSource, nCount);
    }
    std::int64_t Seek(StreamHandle h, std::int64_t nOffset, std::int32_t nOrigin) override {
        const std::int64_t position = inner_.Seek(h, nOffset, nOrigin);
        return nOrigin == SeekOrigin::End && nOffset == 0 ? length_ : position;
    }
    void Close(StreamHandle h) override { inner_.Close(h); }

private:
    KernelCodecsRedirects& inner_;
    std::int64_t length_;
};

// A header of 500,000,000 lines of 3 pixels in 3 separations: its data area of 4.5 GB and the
// lines x pixels x separations product both need more than 32 bits. The callback stops the load
// after two lines.
TEST(Load, FilesOver2GiBGetTheRightPadDecision) {
    constexpr std::int32_t kLines = 500'000'000, kPixels = 3;
    constexpr std::int64_t kExact = 2048 + std::int64_t{kLines} * kPixels * 3;
    constexpr std::int64_t k4GiB = std::int64_t{1} << 32;
    const struct {
        std::int64_t length;
        std::int32_t run;
    } cases[] = {
        {kExact, kPixels},              // exact: no pad bytes
        {kExact + 1, kPixels + 1},      // one byte more
        {kExact + k4GiB, kPixels + 1},  // exact in its low 32 bits
        {kExact - k4GiB, kPixels + 1},  // exact for the product taken modulo 2^32
    };
    for (const auto& c : cases) {
        Load load;
        ASSERT_EQ(
            KernelMethods::T_InitBitmap(load.bitmap.get(), load.bitmap->uStructSize, 3, 2, 24),
            RESULT_OK);
        load.raiseAtRow = 1;
        ClaimedLength claimed(load.memory, c.length);
        SctTest::RecordingRedirects recording(claimed);
        Bytes file = SctTest::MakeHeader(Fields(3, kLines, kPixels));
        const Bytes data = SctTest::MakeDataArea(2, kPixels, 3);
        file.insert(file.end(), data.begin(), data.end());
        EXPECT_THROW(load.Run(file, recording), SctTest::RowError);
        EXPECT_EQ(Load::DataReads(recording.Log()), std::vector<std::int32_t>(6, c.run))
            << c.length;
        EXPECT_EQ(recording.Closes(), 1);
    }
}

}  // namespace
