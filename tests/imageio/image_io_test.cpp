// sctool's PNG, PGM, PPM and PAM readers and writers: round trips through a temporary file,
// sample scaling, the header variants a reader meets, and broken inputs.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "imageio/png/png_io.h"
#include "imageio/registry.h"
#include "tests/support/allocation_watch.h"
#include "tests/support/image_files.h"

namespace ImageIo = Tessarine::ImageIo;

namespace {

using ImageIo::ImageFormat;
using ImageIo::ImageShape;
using Bytes = std::vector<std::uint8_t>;

using SctTest::File;
using SctTest::FileWith;
using SctTest::Format;
using SctTest::ReadAll;
using SctTest::ReadResult;

// Goes through char, so a text such as "caf\xE9" gives the byte 0xE9 whether char is signed or
// not. Bytes behind an embedded NUL are kept, because the string's own length is used.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The head is taken by value, so a temporary from an inner Join can be moved in and extended. That
// lets the tests nest Joins to build whole files from left to right.
Bytes Join(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// One layout to write and read back. The width and height are not here, since the test runs its
// own list of sizes for each layout.
struct RoundTrip {
    ImageFormat format;
    int channels;
    // 8 or 16. The test divides by 8 to get whole bytes per sample, so smaller depths would give
    // zero.
    int bits;
    bool cmyk = false;
};

class ImageRoundTrip : public testing::TestWithParam<RoundTrip> {};

// GoogleTest finds this by the argument's type, so it must stay in the namespace of RoundTrip.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const RoundTrip& r, std::ostream* os) {
    *os << r.channels << " channels, " << r.bits << " bits";
}

// Writes noise at the case's depth and expects the reader to give it back as 8-bit samples. At 8
// bits the bytes must return unchanged; at 16 bits they must return scaled down with rounding.
TEST_P(ImageRoundTrip, ReadsBackWhatWasWritten) {
    const RoundTrip c = GetParam();
    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (const auto& [width, height] : {std::pair{1u, 1u}, std::pair{5u, 3u}, std::pair{64u, 2u}}) {
        const ImageShape shape{width, height, c.channels, c.cmyk};
        const std::size_t bytesPerSample = c.bits / 8;
        Bytes written(shape.SamplesPerRow() * height * bytesPerSample);
        for (auto& byte : written) byte = static_cast<std::uint8_t>(random());

        // Each size gets a new temporary file, so no bytes of a longer image can be left behind a
        // shorter one.
        File file(std::tmpfile());
        const auto writer = ImageIo::MakeImageWriter(c.format, file.get());
        ImageIo::WriteOptions options;
        options.bits = c.bits;
        options.xResolution = options.yResolution = 300;
        ASSERT_TRUE(writer->Start(shape, options)) << writer->error();
        const std::size_t rowBytes = shape.SamplesPerRow() * bytesPerSample;
        // The writer takes one row per call, in order from the top, with the samples packed and no
        // padding between rows.
        for (std::uint32_t y = 0; y < height; ++y)
            ASSERT_TRUE(writer->WriteRow(written.data() + y * rowBytes)) << writer->error();
        ASSERT_TRUE(writer->Finish()) << writer->error();
        // The writer leaves the position at the end of the file, and C also asks for a
        // repositioning between writing and reading on the same stream.
        std::rewind(file.get());

        const ReadResult read = ReadAll(file.get());
        ASSERT_EQ(read.error, "");
        EXPECT_EQ(read.shape.width, width);
        EXPECT_EQ(read.shape.height, height);
        EXPECT_EQ(read.shape.channels, c.channels);
        EXPECT_EQ(read.shape.cmyk, c.cmyk);
        Bytes expected;
        for (std::size_t i = 0; i < written.size(); i += bytesPerSample) {
            // 16-bit samples are passed to the writer with the high byte first. For 0x80 0x00, v
            // is 32768 and the expected sample is (32768 * 255 + 32767) / 65535 = 128. The largest
            // product is 65535 * 255, which fits in 32 bits.
            const std::uint32_t v = c.bits == 16 ? written[i] << 8 | written[i + 1] : written[i];
            expected.push_back(c.bits == 16 ? static_cast<std::uint8_t>((v * 255 + 32767) / 65535)
                                            : static_cast<std::uint8_t>(v));
        }
        EXPECT_EQ(read.samples, expected) << width << " x " << height;
    }
}

// PPM appears only with three channels and PGM only with one, as they hold nothing else. PAM
// covers one to four, and CMYK appears with PAM alone. A layout added here must be one its
// format's writer accepts, or Start fails the test.
INSTANTIATE_TEST_SUITE_P(
    EveryLayout, ImageRoundTrip,
    testing::Values(RoundTrip{Format("PNG"), 1, 8}, RoundTrip{Format("PNG"), 2, 8},
                    RoundTrip{Format("PNG"), 3, 8}, RoundTrip{Format("PNG"), 4, 8},
                    RoundTrip{Format("PNG"), 1, 16}, RoundTrip{Format("PNG"), 4, 16},
                    RoundTrip{Format("PPM"), 3, 8}, RoundTrip{Format("PPM"), 3, 16},
                    RoundTrip{Format("PGM"), 1, 8}, RoundTrip{Format("PGM"), 1, 16},
                    RoundTrip{Format("PAM"), 1, 8}, RoundTrip{Format("PAM"), 2, 16},
                    RoundTrip{Format("PAM"), 3, 8}, RoundTrip{Format("PAM"), 4, 8},
                    RoundTrip{Format("PAM"), 4, 8, true}, RoundTrip{Format("PAM"), 4, 16, true}));

// Netpbm's own words for the inks; without TUPLTYPE, four samples stay RGB and alpha.
TEST(PamFormat, CmykIsItsOwnTupleType) {
    // Compares the file byte for byte, so the order of the header lines and the single newline
    // behind ENDHDR are fixed by this test as well as the tuple type.
    File file(std::tmpfile());
    const auto writer = ImageIo::MakeImageWriter(Format("PAM"), file.get());
    const Bytes inks = {0, 64, 128, 255};
    ASSERT_TRUE(writer->Start(ImageShape{1, 1, 4, true}, {}));
    ASSERT_TRUE(writer->WriteRow(inks.data()));
    ASSERT_TRUE(writer->Finish());
    // The file is 64 bytes, 60 of header and 4 of ink. The larger buffer also catches bytes
    // written behind the raster, which a buffer of the exact size would miss.
    Bytes written(256);
    std::rewind(file.get());
    written.resize(std::fread(written.data(), 1, written.size(), file.get()));
    EXPECT_EQ(
        written,
        Join(Text("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n"), inks));

    const File untyped =
        FileWith(Join(Text("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nENDHDR\n"), inks));
    const ReadResult read = ReadAll(untyped.get());
    ASSERT_EQ(read.error, "");
    EXPECT_FALSE(read.shape.cmyk);
}

// The refusal has to come from Start, before any row is passed. The list covers too few channels,
// too many, CMYK in formats without it, and CMYK marked on three channels, where PAM needs four.
TEST(ImageWriter, RefusesChannelsTheFormatCannotHold) {
    for (const auto& [format, shape] : {std::pair{Format("PPM"), ImageShape{2, 2, 1}},
                                        std::pair{Format("PGM"), ImageShape{2, 2, 3}},
                                        std::pair{Format("PNG"), ImageShape{2, 2, 5}},
                                        std::pair{Format("PNG"), ImageShape{2, 2, 4, true}},
                                        std::pair{Format("PPM"), ImageShape{2, 2, 4, true}},
                                        std::pair{Format("PAM"), ImageShape{2, 2, 3, true}}}) {
        File file(std::tmpfile());
        const auto writer = ImageIo::MakeImageWriter(format, file.get());
        EXPECT_FALSE(writer->Start(shape, {})) << FormatName(format) << " " << shape.channels;
        EXPECT_NE(writer->error(), "");
    }
}

// Netpbm inputs built as bytes: header variants and the samples they give.
struct PnmCase {
    const char* name;
    std::string header;
    // The bytes behind the header, joined to it with nothing between, so the header text must
    // bring its own final whitespace.
    Bytes raster;
    // Compared only when the case is accepted; a refused case returns before this is looked at.
    int channels;
    Bytes expected;         // empty: the header is refused
    const char* says = "";  // in the refusal
};

class PnmInput : public testing::TestWithParam<PnmCase> {};

void PrintTo(const PnmCase& c, std::ostream* os) { *os << c.name; }

// ReadAll covers both opening and reading rows, so a case counts as refused whether the header is
// turned down or the raster fails later, as "PbmCutShort" does in its second row.
TEST_P(PnmInput, ReadsAsExpected) {
    const PnmCase& c = GetParam();
    const File file = FileWith(Join(Text(c.header), c.raster));
    const ReadResult read = ReadAll(file.get());
    if (c.expected.empty()) {
        EXPECT_NE(read.error, "");
        EXPECT_NE(read.error.find(c.says), std::string::npos) << read.error;
        return;
    }
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.shape.channels, c.channels);
    EXPECT_EQ(read.samples, c.expected);
}

// Max15 turns 7 into (7 * 255 + 7) / 15 = 119, and Max1000 turns 0x01F4, which is 500, into 128000
// / 1000 = 128. Maximums above 255 take two bytes per sample, high byte first. In "Pbm" ten pixels
// take two bytes a row, so six bits are padding. "PbmCutShort" needs 2 * 2 bytes and has three, so
// row 0 is whole and row 1 is not. WidthTooLarge is 2 to the power 31, one more than a signed
// 32-bit integer holds.
INSTANTIATE_TEST_SUITE_P(
    Headers, PnmInput,
    testing::Values(
        PnmCase{"Pgm", "P5\n3 1\n255\n", {0, 128, 255}, 1, {0, 128, 255}},
        PnmCase{"Comments", "P5 # size follows\n3\t1 #\n# max\n255\n", {1, 2, 3}, 1, {1, 2, 3}},
        // Values of other maximums scale with rounding: (v * 255 + max / 2) / max.
        PnmCase{"Max15", "P5\n3 1\n15\n", {0, 7, 15}, 1, {0, 119, 255}},
        PnmCase{"Max1000", "P5\n3 1\n1000\n", {0, 0, 0x01, 0xF4, 0x03, 0xE8}, 1, {0, 128, 255}},
        PnmCase{
            "Ppm16", "P6\n1 1\n65535\n", {0xFF, 0xFF, 0x80, 0x00, 0x00, 0x80}, 3, {255, 128, 0}},
        PnmCase{"PamRgbAlpha",
                "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                {1, 2, 3, 4},
                4,
                {1, 2, 3, 4}},
        PnmCase{
            "PamGreyAlpha",
            "P7\n# c\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n",
            {0x12, 0x34, 0xFF, 0xFF},
            2,
            {18, 255}},
        PnmCase{"PamDepthOnly",
                "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n",
                {9, 8, 7},
                3,
                {9, 8, 7}},
        PnmCase{"PamBlackAndWhite",
                "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n",
                {0, 1},
                1,
                {0, 255}},
        // PBM's 1 is black; a row's bits behind its last pixel are padding, set here to show
        // that they are passed over.
        PnmCase{
            "Pbm",
            "P4\n# c\n10 2\n",
            {0b10110000, 0b01111111, 0b01000001, 0b10111111},
            1,
            {0, 255, 0, 0, 255, 255, 255, 255, 255, 0, 255, 0, 255, 255, 255, 255, 255, 0, 0, 255}},
        PnmCase{"PbmCutShort", "P4\n9 2\n", {0, 0, 0}, 1, {}, "PBM data ends in row 1 of 2"},
        PnmCase{"PbmZeroHeight", "P4\n8 0\n", {0}, 1, {}, "PBM image of 8 x 0"},
        PnmCase{"PlainPbm", "P1\n1 1\n0\n", {}, 1, {}, "plain (ASCII) PBM"},
        PnmCase{"PlainPpm", "P3\n1 1\n255\n0 0 0\n", {}, 1, {}, "plain (ASCII) PPM"},
        PnmCase{"ZeroWidth", "P5\n0 1\n255\n", {}, 1, {}},
        PnmCase{"ZeroMax", "P5\n1 1\n0\n", {0}, 1, {}},
        PnmCase{"MaxTooLarge", "P5\n1 1\n65536\n", {0, 0}, 1, {}},
        PnmCase{"WidthTooLarge", "P5\n2147483648 1\n255\n", {0}, 1, {}},
        PnmCase{"NoSpaceBehindMax", "P5\n1 1\n255", {}, 1, {}},
        PnmCase{"Plain", "P2\n1 1\n255\n0\n", {}, 1, {}, "plain (ASCII) PGM"},
        PnmCase{"PamWrongDepth",
                "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                {0, 0, 0},
                4,
                {}},
        PnmCase{"PamRgbDepth4",
                "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n",
                {1, 2, 3, 4},
                3,
                {},
                "PAM tuple type RGB needs DEPTH 3, not 4"},
        PnmCase{"PamWidthTwice",
                "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nWIDTH 1\nMAXVAL 255\nENDHDR\n",
                {1, 2},
                1,
                {},
                "WIDTH is given twice"},
        PnmCase{"PamMaxvalTwice",
                "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nMAXVAL 15\nENDHDR\n",
                {1},
                1,
                {},
                "MAXVAL is given twice"},
        // Read as joined words, an empty first line would leave the second's type.
        PnmCase{"PamTupleTypeTwice",
                "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE\nTUPLTYPE RGB\nENDHDR\n",
                {1, 2, 3},
                3,
                {},
                "TUPLTYPE is given twice"},
        PnmCase{"PamUnknownType",
                "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nTUPLTYPE CMYK_ALPHA\nENDHDR\n",
                {0, 0, 0, 0, 0},
                5,
                {}},
        PnmCase{"PamCmykOfThreeSamples",
                "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n",
                {0, 0, 0},
                3,
                {},
                "needs DEPTH 4"},
        PnmCase{"PamNoEnd", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n", {}, 1, {}},
        PnmCase{"PamMissingMax", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nENDHDR\n", {0}, 1, {}},
        PnmCase{"SampleAboveMax", "P5\n2 1\n100\n", {50, 200}, 1, {}},
        PnmCase{"Truncated", "P6\n2 2\n255\n", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, {}},
        PnmCase{"Foreign", "GIF89a", {0, 0, 0, 0}, 1, {}}),
    [](const testing::TestParamInfo<PnmCase>& info) { return std::string(info.param.name); });

// PNG layouts the writer does not make, written with libpng directly.
struct PngLayout {
    // One of libpng's PNG_COLOR_TYPE values; it decides how the bytes in packedRows are read and
    // whether a palette is needed.
    int colorType;
    int bitDepth;
    int interlace;
    std::uint32_t width;
    std::uint32_t height;
    Bytes packedRows;  // as libpng takes them, row after row
    // Left empty, no PLTE chunk is written, which is right for the grey and RGB layouts.
    std::vector<png_color> palette;
    // Adds a tRNS chunk that makes palette entry 0, or grey level 0, fully transparent. Which of
    // the two applies follows from the colour type.
    bool transparency = false;
};

// libpng requires that an error handler does not return. This one jumps back to the caller's
// setjmp and drops the message, so callers learn only that something failed.
void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Writes the layout with libpng and leaves the file at its start, ready for a reader. The height
// must not be zero, and packedRows must hold whole rows, because the row size is found by dividing
// one by the other.
bool WritePng(std::FILE* file, const PngLayout& layout) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, nullptr);
    png_infop info = png_create_info_struct(png);
    const std::size_t rowBytes = layout.packedRows.size() / layout.height;
    // Built before setjmp on purpose: a longjmp runs no destructors, so no object that owns memory
    // may be created between setjmp and the libpng calls that can fail. The pointers lose their
    // const only because png_write_image asks for that type.
    std::vector<png_bytep> rows;
    for (std::uint32_t y = 0; y < layout.height; ++y)
        rows.push_back(const_cast<png_bytep>(layout.packedRows.data()) + y * rowBytes);
    // A single alpha value covers palette entry 0. PNG treats entries beyond the end of tRNS as
    // opaque, which is why the second colour in "PaletteWithTransparency" is expected with alpha
    // 255.
    png_byte alpha[1] = {0};
    png_color_16 transparentGrey{};
    // Without volatile, C leaves the value of a local changed after setjmp undefined once longjmp
    // has returned there.
    volatile bool ok = false;  // set between setjmp and a possible longjmp
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, layout.width, layout.height, layout.bitDepth, layout.colorType,
                     layout.interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (!layout.palette.empty())
            png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
        if (layout.transparency) png_set_tRNS(png, info, alpha, 1, &transparentGrey);
        // Writes the header, palette and transparency chunks, so everything set on info has to be
        // set before this call.
        png_write_info(png, info);
        // Also runs the Adam7 passes when the layout is interlaced, so the rows are always given
        // as whole image rows.
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
        ok = true;
    }
    // Reached by both paths, after success and after a jump from PngError, so libpng's structures
    // are released once either way.
    png_destroy_write_struct(&png, &info);
    std::rewind(file);
    return ok;
}

struct PngCase {
    const char* name;
    PngLayout layout;
    int channels;
    Bytes expected;
    // Set where the reader is expected to leave a tRNS chunk out of its samples and say so. A
    // transparent grey level does this, whereas palette transparency becomes a fourth channel.
    bool droppedTransparency = false;
};

// The plain TESTs further down share this name without using the fixture. They do not mix with the
// cases below, which are registered under the prefix Layouts.
class PngInput : public testing::TestWithParam<PngCase> {};

void PrintTo(const PngCase& c, std::ostream* os) { *os << c.name; }

// Opens the reader itself instead of calling ReadAll, because it also has to ask the reader about
// dropped transparency.
TEST_P(PngInput, ExpandsToEightBitSamples) {
    const PngCase& c = GetParam();
    File file(std::tmpfile());
    ASSERT_TRUE(WritePng(file.get(), c.layout));
    std::string error;
    const auto reader = ImageIo::OpenImageReader(file.get(), error);
    ASSERT_NE(reader, nullptr) << error;
    EXPECT_EQ(reader->shape().channels, c.channels);
    EXPECT_EQ(reader->droppedTransparency(), c.droppedTransparency);
    // One byte per sample is enough for a row, as the reader gives 8-bit samples whatever the
    // depth in the file.
    Bytes samples, row(reader->shape().SamplesPerRow());
    for (std::uint32_t y = 0; y < reader->shape().height; ++y) {
        ASSERT_TRUE(reader->ReadRow(row.data())) << reader->error();
        samples.insert(samples.end(), row.begin(), row.end());
    }
    EXPECT_EQ(samples, c.expected);
}

// Each pixel holds its own x and y, so a pixel that an interlace pass puts in the wrong place is
// seen at once. Nine is one more than the 8 x 8 tile of Adam7, so the pattern starts again in both
// directions.
Bytes InterlacedRgbRows() {
    Bytes rows;
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) rows.insert(rows.end(), {std::uint8_t(x), std::uint8_t(y), 7});
    return rows;
}

// In "Palette2Bit" the byte 0b00011011 is the indices 0, 1, 2 and 3, high bits first, and the
// samples are those four colours in turn. In "Grey1Bit" only the top three bits are pixels, and 1
// becomes 255. In "GreyWithTransparentLevel" level 0 stays an ordinary 0 in one channel, and the
// lost transparency is reported.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PngInput,
    testing::Values(PngCase{"Palette2Bit",
                            {PNG_COLOR_TYPE_PALETTE,
                             2,
                             PNG_INTERLACE_NONE,
                             4,
                             1,
                             {0b00011011},
                             {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {1, 2, 3}}},
                            3,
                            {10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3}},
                    PngCase{"PaletteWithTransparency",
                            {PNG_COLOR_TYPE_PALETTE,
                             8,
                             PNG_INTERLACE_NONE,
                             2,
                             1,
                             {0, 1},
                             {{9, 9, 9}, {5, 6, 7}},
                             true},
                            4,
                            {9, 9, 9, 0, 5, 6, 7, 255}},
                    PngCase{"Grey1Bit",
                            {PNG_COLOR_TYPE_GRAY, 1, PNG_INTERLACE_NONE, 3, 1, {0b10100000}, {}},
                            1,
                            {255, 0, 255}},
                    PngCase{"GreyWithTransparentLevel",
                            {PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE, 2, 1, {0, 200}, {}, true},
                            1,
                            {0, 200},
                            true},
                    PngCase{
                        "Interlaced",
                        {PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_ADAM7, 9, 9, InterlacedRgbRows(), {}},
                        3,
                        InterlacedRgbRows()}),
    [](const testing::TestParamInfo<PngCase>& info) { return std::string(info.param.name); });

TEST(PngInput, CutShortFailsInARow) {
    PngLayout layout{PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, 64, 64, {}, {}};
    std::mt19937 random(3);
    // Noise does not compress, so the file stays near 64 * 64 * 3 = 12288 bytes, nearly all of it
    // pixel data. A flat image would shrink until half the file might not reach the pixels.
    for (int i = 0; i < 64 * 64 * 3; ++i) layout.packedRows.push_back(std::uint8_t(random()));
    File whole(std::tmpfile());
    ASSERT_TRUE(WritePng(whole.get(), layout));
    // 65536 bytes hold the whole file with room to spare; the resize then trims the buffer to what
    // was read.
    Bytes bytes(1 << 16);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), whole.get()));
    // Half of the file still has the complete header and the first rows, so opening succeeds and
    // the failure must be reported for a row.
    bytes.resize(bytes.size() / 2);

    const File cut = FileWith(bytes);
    const ReadResult read = ReadAll(cut.get());
    EXPECT_NE(read.error.find("PNG row"), std::string::npos) << read.error;
}

TEST(PngInput, RefusesAnInterlacedImageOverTheMemoryLimit) {
    // Nine rows of 27 bytes: 243 bytes decoded whole.
    PngLayout layout{PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_ADAM7, 9, 9, InterlacedRgbRows(), {}};
    // The limit itself is allowed: 243 bytes needed against a limit of 243 passes, and against 242
    // is refused.
    for (const auto& [limit, refused] : {std::pair{242u, true}, std::pair{243u, false}}) {
        File file(std::tmpfile());
        ASSERT_TRUE(WritePng(file.get(), layout));
        std::string error;
        const auto reader = ImageIo::OpenImageReader(file.get(), error, {limit});
        if (refused) {
            EXPECT_EQ(reader, nullptr);
            EXPECT_EQ(error,
                      "interlaced PNG of 9 x 9 pixels needs 243 bytes to decode, over the limit "
                      "of 242 bytes (raise it with --max-memory)");
        } else {
            ASSERT_NE(reader, nullptr) << error;
            Bytes row(reader->shape().SamplesPerRow());
            // Reads to the last row, since an image accepted at exactly the limit must also decode
            // within it.
            for (int y = 0; y < 9; ++y) EXPECT_TRUE(reader->ReadRow(row.data()));
        }
    }
}

// A PNG chunk with its length and CRC.
Bytes Chunk(const char* type, const Bytes& data) {
    // The layout is length, type, data, CRC, with both numbers high byte first. Seven bytes of
    // data give the length 00 00 00 07, because the length counts the data alone.
    Bytes chunk;
    for (int i = 0; i < 4; ++i)
        chunk.push_back(static_cast<std::uint8_t>(data.size() >> (24 - 8 * i)));
    // The type must have at least four characters; no more than four are read.
    for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<std::uint8_t>(type[i]));
    chunk.insert(chunk.end(), data.begin(), data.end());
    // The CRC covers the type and the data but not the length, hence the start at byte 4. A test
    // can therefore change the length afterwards and leave the CRC right for the bytes it covers.
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4)));
    for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<std::uint8_t>(crc >> (24 - 8 * i)));
    return chunk;
}

TEST(PngInput, AnInterlacedImageHoldsItsShareOfABatchBudget) {
    // The same layout as in the memory limit test above, so the 243 below and the sizes there must
    // change together.
    PngLayout layout{PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_ADAM7, 9, 9, InterlacedRgbRows(), {}};
    File file(std::tmpfile());
    ASSERT_TRUE(WritePng(file.get(), layout));
    SctTest::ExpectHoldsOfABudget(file.get(), 300, 243);  // 9 x 9 pixels of 3 bytes
}

TEST(PngInput, RefusesAHugeInterlacedImageBeforeItsData) {
    // 100000 x 100000 RGB, interlaced: the header alone, and an empty IDAT.
    const Bytes size = {0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0};
    // 100000 is 0x000186A0, given once for the width and once for the height. The five bytes
    // behind them are the depth, the colour type, compression and filter method 0, and 1 for
    // Adam7. Decoded whole, the image takes 100000 * 100000 * 3 bytes, about 27.9 GiB.
    const Bytes png = Join(Join(Join(Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
                                     Chunk("IHDR", Join(size, {8, PNG_COLOR_TYPE_RGB, 0, 0, 1}))),
                                Chunk("IDAT", {})),
                           Chunk("IEND", {}));
    const File file = FileWith(png);
    std::string error;
    // No limit is passed, so this also fixes the default at 1 GiB. The refusal must name the size,
    // which shows that it comes from the header and not from the empty IDAT.
    EXPECT_EQ(ImageIo::OpenImageReader(file.get(), error), nullptr);
    EXPECT_EQ(error,
              "interlaced PNG of 100000 x 100000 pixels needs 27.9 GiB to decode, over the limit "
              "of 1 GiB (raise it with --max-memory)");
}

// A text chunk that claims 2 GiB, in a file of a few dozen bytes: passed over, not read into a
// buffer of that size (found by fuzz_image).
TEST(PngInput, PassesOverChunksItDoesNotUse) {
    const Bytes text = {'T', 'i', 't', 'l', 'e', 0, 'x'};
    Bytes png = Join(Join(Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
                          Chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, PNG_COLOR_TYPE_GRAY, 0, 0, 0})),
                     Chunk("tEXt", text));
    // The signature takes 8 bytes and the IHDR chunk 4 + 4 + 13 + 4 = 25, so byte 33 is the high
    // byte of the next chunk's length. Anything added before the text chunk moves this index.
    png[33] = 0x7E;  // the text chunk's length, now 0x7E000007
    const File file = FileWith(png);
    std::string error;
    SctTest::AllocationWatch watch;
    // Proves that the watch works before relying on it. The volatile pointer keeps the compiler
    // from removing a malloc and free whose block is not used.
    void* volatile block = std::malloc(std::size_t{4} << 20);
    std::free(block);
    ASSERT_GE(watch.Largest(), std::size_t{4} << 20) << "the watch sees no allocation";
    // Drops the 4 MiB of the probe, which would otherwise be the largest allocation and fail the
    // check at the end.
    watch.Restart();
    EXPECT_EQ(ImageIo::OpenImageReader(file.get(), error), nullptr);
    EXPECT_NE(error.find("malformed PNG"), std::string::npos) << error;
    // One MiB leaves room for ordinary buffers and is still far below the length the chunk claims.
    EXPECT_LT(watch.Largest(), std::size_t{1} << 20);
}

// A 1 x 1 grey PNG, with `chunks` between its header and its pixels and `after` behind them.
Bytes PngWith(const Bytes& chunks, const Bytes& after = {}) {
    const Bytes raw = {0, 128};  // filter type none, one sample
    // Far more than two bytes can deflate to, so compress has room. Its size argument goes in as
    // the capacity and comes back as the length used, which the resize then applies.
    Bytes deflated(64);
    uLongf size = static_cast<uLongf>(deflated.size());
    compress(deflated.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    deflated.resize(size);
    Bytes png = Join(Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
                     Chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, PNG_COLOR_TYPE_GRAY, 0, 0, 0}));
    // The extra chunks go in front of IDAT because PNG wants pHYs and iCCP there; text may stand
    // on either side.
    png = Join(Join(png, chunks), Chunk("IDAT", deflated));
    return Join(Join(png, after), Chunk("IEND", {}));
}

// Gives a zlib stream, the form that zTXt and iCCP hold. compressBound is the worst case for the
// input's length, so compress cannot run out of room.
Bytes Deflated(const Bytes& bytes) {
    Bytes out(compressBound(static_cast<uLong>(bytes.size())));
    uLongf size = static_cast<uLongf>(out.size());
    compress(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()));
    out.resize(size);
    return out;
}

// keyword NUL text, as tEXt holds it; zTXt and iTXt add their compression fields.
Bytes TextChunk(const char* type, const std::string& keyword, const std::string& text) {
    Bytes data = Join(Text(keyword), {0});
    // The extra zero is the compression method, deflate. The type is compared as a std::string
    // because comparing two char pointers would compare addresses.
    if (type == std::string("zTXt"))
        return Chunk(type, Join(Join(data, {0}), Deflated(Text(text))));
    // The four zeros are the compression flag, the compression method, and the ends of an empty
    // language tag and an empty translated keyword. The text behind them is therefore plain UTF-8.
    if (type == std::string("iTXt")) return Chunk(type, Join(Join(data, {0, 0, 0, 0}), Text(text)));
    return Chunk(type, Join(data, Text(text)));
}

// Nine bytes of data: pixels per unit across, pixels per unit down, each high byte first, then the
// unit. Unit 1 is the metre, and 0 says that only the ratio is known.
Bytes Phys(std::uint32_t x, std::uint32_t y, std::uint8_t unit) {
    Bytes data;
    for (const std::uint32_t v : {x, y})
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
    data.push_back(unit);
    return Chunk("pHYs", data);
}

// The title from the first text keyed "Title" (the keyword is case-sensitive), whichever
// kind of text chunk holds it, and none that inflates past a megabyte or is cut; the
// resolution only in metres; the profile and its description.
TEST(PngInput, ReadsWhatTheFileSaysOfItself) {
    struct Case {
        const char* name;
        Bytes chunks;
        ImageIo::ImageMetadata expected;
    };
    // PngWith makes a grey image, and PNG wants the profile of a grey image to be a grey one.
    const Bytes profile = SctTest::IccProfileDescribed("Grey gamma 2.2", {}, "GRAY");
    // "Metres" turns 11811 pixels per metre into 11811 * 0.0254 = 299.9994 dpi, which is not
    // rounded to 300. In "TextAmongOthers" the lower-case "title" is passed over and the first
    // "Title" wins over the second. "InflatingPastTheLimit" is one byte over the megabyte and
    // yields no title at all, not a shortened one.
    const Case cases[] = {
        {"Nothing", {}, {}},
        {"Text", TextChunk("tEXt", "Title", "Scan 42"), {"Scan 42", 0, 0, false, ""}},
        {"TextAmongOthers",
         Join(Join(TextChunk("tEXt", "Author", "A. N. Other"), TextChunk("tEXt", "title", "no")),
              Join(TextChunk("tEXt", "Title", "caf\xE9"), TextChunk("tEXt", "Title", "second"))),
         {"caf\xE9", 0, 0, false, ""}},
        {"CompressedText",
         TextChunk("zTXt", "Title", "Plate 7, proof 2"),
         {"Plate 7, proof 2", 0, 0, false, ""}},
        {"InternationalText",
         TextChunk("iTXt", "Title", "Gl\xC3\xA4nzend"),
         {"Gl\xC3\xA4nzend", 0, 0, false, ""}},
        {"BehindTextsThatInflate",
         [] {
             Bytes chunks;
             // Each comment inflates to exactly 1 MiB, 20 MiB for all of them, while the chunks
             // stay small in the file. The title behind them must still be found, so the limit on
             // one text may not act as a limit on their sum.
             const Bytes inflating = TextChunk("zTXt", "Comment", std::string(1 << 20, 'x'));
             for (int i = 0; i < 20; ++i) chunks = Join(chunks, inflating);
             return Join(chunks, TextChunk("tEXt", "Title", "late"));
         }(),
         {"late", 0, 0, false, ""}},
        {"InflatingPastTheLimit", TextChunk("zTXt", "Title", std::string((1 << 20) + 1, 't')), {}},
        {"CompressedCutShort",
         [] {
             Bytes chunk = TextChunk("zTXt", "Title", "Plate 7, proof 2");
             // Takes off the length and type in front, and the CRC and the last six bytes of the
             // compressed stream behind: its four-byte checksum and two bytes of deflate data.
             // Chunk then adds a matching length and CRC, so the broken stream is the only fault
             // the reader meets.
             Bytes data(chunk.begin() + 8, chunk.end() - 4 - 6);
             return Chunk("zTXt", data);
         }(),
         {}},
        {"Metres", Phys(11811, 23622, 1), {"", 299.9994, 599.9988, false, ""}},
        {"UnknownUnit", Phys(11811, 11811, 0), {}},
        {"Profile",
         Chunk("iCCP", Join(Join(Text("grey"), {0, 0}), Deflated(profile))),
         {"", 0, 0, true, "Grey gamma 2.2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const File file = FileWith(PngWith(c.chunks));
        const ReadResult read = ReadAll(file.get());
        // Metadata that cannot be used is no reason to refuse the image: the cut, oversized and
        // unitless cases must still read without an error and give their pixel.
        ASSERT_EQ(read.error, "");
        EXPECT_EQ(read.samples, Bytes{128});
        SctTest::ExpectMetadata(read.metadata, c.expected, 1e-9);
    }
}

// A PNG decoded by libpng alone, samples as stored (16-bit big-endian), with the chunks the
// writer may add.
struct DecodedPng {
    std::uint32_t width = 0, height = 0;
    int bitDepth = 0, channels = 0;
    Bytes rows;
    bool hasPhys = false;
    png_uint_32 xPerMetre = 0, yPerMetre = 0;
    // Keeps -1 when there is no pHYs chunk, which is different from both units PNG defines.
    int unit = -1;
    int srgbIntent = -1;  // none
    // Keyword and text of each text chunk, in the order libpng lists them. They are copies, as
    // libpng's own strings go away with its structures.
    std::vector<std::pair<std::string, std::string>> texts;
    bool ok = false;
};

// An independent check on the writer: its files are read by libpng and not by the project's own
// reader, so an error made alike on both sides cannot cancel out. It rewinds first, so a file can
// be passed straight from WritePngRows.
DecodedPng DecodeWithLibpng(std::FILE* file) {
    std::rewind(file);
    DecodedPng d;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_read_info(png, info);
        d.width = png_get_image_width(png, info);
        d.height = png_get_image_height(png, info);
        d.bitDepth = png_get_bit_depth(png, info);
        d.channels = png_get_channels(png, info);
        const std::size_t rowBytes = png_get_rowbytes(png, info);
        // No transformation is asked of libpng, so its row size is that of the stored rows and the
        // result can be compared directly with the rows given to the writer.
        d.rows.resize(rowBytes * d.height);
        for (std::uint32_t y = 0; y < d.height; ++y)
            png_read_row(png, d.rows.data() + y * rowBytes, nullptr);
        // Passing info here collects the chunks that stand behind the pixels too, so the text is
        // asked for only after this call.
        png_read_end(png, info);
        d.hasPhys = png_get_pHYs(png, info, &d.xPerMetre, &d.yPerMetre, &d.unit) != 0;
        // Leaves the intent as it is when the chunk is absent, so -1 remains as the sign for none.
        png_get_sRGB(png, info, &d.srgbIntent);
        png_textp texts = nullptr;
        const int count = png_get_text(png, info, &texts, nullptr);
        for (int i = 0; i < count; ++i) {
            // This value stands for a plain tEXt chunk; zTXt and iTXt have others. A title stored
            // in another kind of chunk fails here even if its text is right.
            EXPECT_EQ(texts[i].compression, PNG_TEXT_COMPRESSION_NONE);
            d.texts.emplace_back(texts[i].key, std::string(texts[i].text, texts[i].text_length));
        }
        d.ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return d;
}

// Writes the rows through the PNG writer into a temporary file; null with the writer's error.
File WritePngRows(const ImageShape& shape, const ImageIo::WriteOptions& options, const Bytes& rows,
                  const ImageIo::PngWriterTuning& tuning, std::string& error) {
    File file(std::tmpfile());
    const auto writer = ImageIo::MakePngWriter(file.get(), tuning);
    // Counts bytes as given to the writer, two per sample at 16 bits. The rows must hold at least
    // this times the height.
    const std::size_t rowBytes = shape.SamplesPerRow() * (options.bits / 8);
    // A failed Start or row ends the loop and also skips Finish, so the error reported is the one
    // from the first failure.
    bool ok = writer->Start(shape, options);
    for (std::uint32_t y = 0; ok && y < shape.height; ++y)
        ok = writer->WriteRow(rows.data() + y * rowBytes);
    if (!ok || !writer->Finish()) {
        error = writer->error();
        return nullptr;
    }
    return file;
}

Bytes FileBytes(std::FILE* file) {
    std::rewind(file);
    Bytes bytes;
    // The character is held as an int because EOF must stay distinct from the byte 0xFF, which is
    // common in a PNG.
    for (int c = std::getc(file); c != EOF; c = std::getc(file))
        bytes.push_back(static_cast<std::uint8_t>(c));
    return bytes;
}

// Rows that deflate finds matches in, within and across blocks (repeated rows, runs), and
// rows of noise between them.
Bytes MixedRows(std::size_t rowBytes, std::uint32_t height, std::uint32_t seed) {
    // The standard fixes the output of this generator, so a seed gives the same rows on every
    // platform.
    std::mt19937 random(seed);
    Bytes rows(rowBytes * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = rows.data() + y * rowBytes;
        for (std::size_t i = 0; i < rowBytes; ++i) {
            // Row 5 is equal to row 1, four rows back, so with blocks of four a match reaches into
            // the block before. Rows of the last kind differ from that ramp by at most 2, which
            // favours prediction from nearby pixels. The rows with a run of 9s give long matches
            // within one row.
            switch (y % 4) {
            case 0: row[i] = static_cast<std::uint8_t>(random()); break;
            case 1: row[i] = static_cast<std::uint8_t>(i * 7 / 5); break;
            case 2: row[i] = static_cast<std::uint8_t>(i < rowBytes / 2 ? 9 : i); break;
            default: row[i] = static_cast<std::uint8_t>(i * 7 / 5 + (random() % 3)); break;
            }
        }
    }
    return rows;
}

struct WriterCase {
    int channels;
    int bits;
    // -1 asks for the default level; 0 to 9 are zlib's levels.
    int level;
};

void PrintTo(const WriterCase& c, std::ostream* os) {
    *os << c.channels << " channels, " << c.bits << " bits, level " << c.level;
}

class PngWriterLayouts : public testing::TestWithParam<WriterCase> {};

// Blocks of four rows: heights around one and two blocks, widths around the 16-byte steps
// of the filters, on one thread and on three; the three give the very bytes the one does.
TEST_P(PngWriterLayouts, DecodeToTheRowsGiven) {
    // Only the serial file is decoded. The parallel one is compared with it byte for byte, which
    // covers its pixels too and also shows that the number of threads does not influence the
    // output.
    const WriterCase c = GetParam();
    ImageIo::WriteOptions options;
    options.bits = c.bits;
    options.pngLevel = c.level;
    // With blocks of four rows, 3 is a partial block, 4 a full one, and 5 a full one followed by a
    // single row; 8 and 9 repeat that for two blocks.
    for (const std::uint32_t height : {1u, 3u, 4u, 5u, 8u, 9u}) {
        for (const std::uint32_t width : {1u, 2u, 5u, 17u, 33u}) {
            const ImageShape shape{width, height, c.channels};
            const std::size_t rowBytes = shape.SamplesPerRow() * (c.bits / 8);
            // The seed depends on both sizes, so the noise is not the same from one size to the
            // next.
            const Bytes rows = MixedRows(rowBytes, height, width * 31 + height);
            std::string error;
            // The tuning is one thread and four rows per block; the second call changes only the
            // thread count.
            const File serial = WritePngRows(shape, options, rows, {1, 4}, error);
            ASSERT_NE(serial, nullptr) << error;
            const File parallel = WritePngRows(shape, options, rows, {3, 4}, error);
            ASSERT_NE(parallel, nullptr) << error;
            const DecodedPng decoded = DecodeWithLibpng(serial.get());
            ASSERT_TRUE(decoded.ok) << width << " x " << height;
            EXPECT_EQ(decoded.width, width);
            EXPECT_EQ(decoded.height, height);
            EXPECT_EQ(decoded.channels, c.channels);
            EXPECT_EQ(decoded.bitDepth, c.bits);
            EXPECT_EQ(decoded.rows, rows) << width << " x " << height;
            EXPECT_EQ(FileBytes(parallel.get()), FileBytes(serial.get()))
                << width << " x " << height;
        }
    }
}

// Four channel counts, two depths and eleven levels make 88 cases, each run on all 30 sizes of the
// test above.
std::vector<WriterCase> EveryWriterCase() {
    std::vector<WriterCase> cases;
    for (int channels = 1; channels <= 4; ++channels)
        for (const int bits : {8, 16})
            for (int level = -1; level <= 9; ++level) cases.push_back({channels, bits, level});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Every, PngWriterLayouts, testing::ValuesIn(EveryWriterCase()),
                         [](const testing::TestParamInfo<WriterCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so -1 is written as Default; an example is
                             // 4Channels16BitsLevelDefault. Names must also be unique, hence all
                             // three fields.
                             const WriterCase& c = info.param;
                             return std::to_string(c.channels) + "Channels" +
                                    std::to_string(c.bits) + "BitsLevel" +
                                    (c.level < 0 ? "Default" : std::to_string(c.level));
                         });

// Each filter on its own, every row under it: pixels of 1 to 8 bytes, rows from shorter than
// a pixel to several 16-byte steps, of full-range noise and of noise in 0 to 3 (whose
// predictors often tie).
TEST(PngWriter, EveryFilterDecodesExactly) {
    std::mt19937 random(17);
    // PNG's filter types in order: none, sub, up, average and Paeth.
    for (int filter = 0; filter <= 4; ++filter) {
        for (int channels = 1; channels <= 4; ++channels) {
            for (const int bits : {8, 16}) {
                for (const std::uint32_t width : {1u, 2u, 3u, 7u, 15u, 16u, 17u, 31u, 33u, 64u}) {
                    const ImageShape shape{width, 6, channels};
                    const std::size_t rowBytes = shape.SamplesPerRow() * (bits / 8);
                    Bytes rows(rowBytes * shape.height);
                    // The quotient i / rowBytes is the row number, so even rows get full-range
                    // noise and odd rows values from 0 to 3. Each row thus has a row of the other
                    // kind above it, except the first.
                    for (std::size_t i = 0; i < rows.size(); ++i)
                        rows[i] = static_cast<std::uint8_t>(i / rowBytes % 2 == 0 ? random()
                                                                                  : random() % 4);
                    ImageIo::WriteOptions options;
                    options.bits = bits;
                    std::string error;
                    // One thread, blocks of two rows and the filter forced. The six rows make
                    // three blocks, so the filters that use the row above must also reach over a
                    // block's edge.
                    const File file = WritePngRows(shape, options, rows, {1, 2, filter}, error);
                    ASSERT_NE(file, nullptr) << error;
                    const DecodedPng decoded = DecodeWithLibpng(file.get());
                    ASSERT_TRUE(decoded.ok);
                    EXPECT_EQ(decoded.rows, rows) << "filter " << filter << ", " << channels
                                                  << " x " << bits << " bits, width " << width;
                }
            }
        }
    }
}

// Rows wide enough that a block's context starts below the image's top: the filtered rows
// before a block are made again from the rows above them.
TEST(PngWriter, ContextBelowTheTopOfTheImage) {
    // Deflate looks back at most 32 KiB. With narrow rows the whole image would lie within that
    // distance and each context would begin at row 0, so a smaller width would no longer test
    // this.
    const ImageShape shape{1100, 13, 4};  // rows of 8800 bytes at 16 bits: five make the context
    ImageIo::WriteOptions options;
    options.bits = 16;
    const Bytes rows = MixedRows(shape.SamplesPerRow() * 2, shape.height, 5);
    for (const int level : {2, 9}) {
        options.pngLevel = level;
        std::string error;
        // Four threads and blocks of two rows: 13 rows make seven blocks, the last of a single
        // row.
        const File file = WritePngRows(shape, options, rows, {4, 2}, error);
        ASSERT_NE(file, nullptr) << error;
        const DecodedPng decoded = DecodeWithLibpng(file.get());
        ASSERT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.rows, rows) << "level " << level;
    }
}

// The writer's own block size and thread count, on an image of several blocks.
TEST(PngWriter, DefaultTuningOnSeveralBlocks) {
    // 900 bytes a row and 1000 rows, 900000 bytes in all. Empty tuning leaves the choice of blocks
    // and threads to the writer.
    const ImageShape shape{300, 1000, 3};
    const Bytes rows = MixedRows(shape.SamplesPerRow(), shape.height, 11);
    std::string error;
    const File file = WritePngRows(shape, {}, rows, {}, error);
    ASSERT_NE(file, nullptr) << error;
    const DecodedPng decoded = DecodeWithLibpng(file.get());
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.rows, rows);
}

TEST(PngWriter, ReportsAFullDisk) {
    // A small image fits the file's buffer and fails on the flush at the end; a large one
    // fails in a row, and the writer stays failed.
    for (const std::uint32_t height : {2u, 2000u}) {
        for (const int threads : {1, 4}) {
            // A Linux device that opens normally but fails each write with "no space left". The
            // error appears only when the stream's buffer is flushed, which is why the two heights
            // fail at different moments.
            File file(std::fopen("/dev/full", "wb"));
            ASSERT_NE(file, nullptr);
            const auto writer = ImageIo::MakePngWriter(file.get(), {threads, 16});
            const ImageShape shape{500, height, 3};
            const Bytes rows = MixedRows(shape.SamplesPerRow(), height, 1);
            // Start must succeed even here, as the little it writes stays in the stream's buffer.
            ASSERT_TRUE(writer->Start(shape, {}));
            // Counts the rows accepted, each 500 * 3 = 1500 bytes, and stops at the first refusal.
            // With several threads a failure may show some rows later than the block that caused
            // it, so the test asks only that it comes before the last row.
            std::uint32_t written = 0;
            while (written < height && writer->WriteRow(rows.data() + written * 1500)) ++written;
            if (height == 2) {
                EXPECT_EQ(written, height);
            } else {
                EXPECT_LT(written, height);
            }
            // Called also after a failed row: it must not report success then, and the first cause
            // must still be in the error.
            EXPECT_FALSE(writer->Finish());
            EXPECT_NE(writer->error().find("No space left on device"), std::string::npos)
                << writer->error();
        }
    }
}

TEST(PngWriter, RefusesWhatItCannotWrite) {
    struct Case {
        const char* name;
        ImageShape shape;
        int bits;
        int level;
    };
    // Each case breaks one rule and is otherwise valid, so a refusal can be put down to that rule.
    // The width 1000001 is one more than libpng's default limit, and the levels 10 and -2 lie just
    // outside the accepted -1 to 9.
    for (const Case& c :
         {Case{"zero width", {0, 1, 3}, 8, -1}, Case{"zero height", {1, 0, 3}, 8, -1},
          Case{"wider than libpng reads", {1000001, 1, 1}, 8, -1}, Case{"4 bits", {1, 1, 1}, 4, -1},
          Case{"level 10", {1, 1, 1}, 8, 10}, Case{"level -2", {1, 1, 1}, 8, -2},
          Case{"CMYK", {1, 1, 4, true}, 8, -1}}) {
        File file(std::tmpfile());
        const auto writer =
            ImageIo::MakePngWriter(file.get(), {0, 0, c.name == std::string("filter 5") ? 5 : -1});
        ImageIo::WriteOptions options;
        options.bits = c.bits;
        options.pngLevel = c.level;
        // The refusal has to come at Start, before rows are compressed.
        EXPECT_FALSE(writer->Start(c.shape, options)) << c.name;
        EXPECT_NE(writer->error(), "") << c.name;
    }
}

TEST(PngWriter, CountsItsRows) {
    // Three bytes of value 7, one whole row of the image started below, which is 1 pixel wide, 2
    // high and has 3 channels.
    const Bytes row(3, 7);
    for (const bool tooMany : {false, true}) {
        File file(std::tmpfile());
        const auto writer = ImageIo::MakePngWriter(file.get());
        ASSERT_TRUE(writer->Start({1, 2, 3}, {}));
        ASSERT_TRUE(writer->WriteRow(row.data()));
        // Two ways to miss the height of 2: a third row is refused by WriteRow itself, while a
        // missing second row can be noticed only in Finish.
        if (tooMany) {
            ASSERT_TRUE(writer->WriteRow(row.data()));
            EXPECT_FALSE(writer->WriteRow(row.data()));
            EXPECT_NE(writer->error().find("beyond"), std::string::npos) << writer->error();
        } else {
            EXPECT_FALSE(writer->Finish());
            EXPECT_NE(writer->error().find("1 of 2 rows"), std::string::npos) << writer->error();
        }
    }
}

// pHYs in pixels per metre: dpi * 10000 / 254, rounded; none unless both fit.
struct PhysCase {
    std::int32_t xDpi, yDpi;
    // Whether a pHYs chunk is expected; x and y count only when it is.
    bool written;
    png_uint_32 x, y;
};

TEST(PngWriter, RecordsResolutionInPixelsPerMetre) {
    // Multiplying this by 10000 does not fit in 32 bits, so the case shows that the conversion
    // does not wrap round into a value that seems to fit.
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    // 300 dpi gives 3000000 / 254 = 11811.02, stored as 11811, and 72 dpi gives 2834.6, stored as
    // 2835. PNG integers end at 2147483647: 54546084 dpi gives 2147483622, and one dpi more is
    // about 39 higher and too large. A bad value on one axis drops the chunk for both.
    for (const PhysCase& c :
         {PhysCase{300, 300, true, 11811, 11811}, PhysCase{72, 600, true, 2835, 23622},
          PhysCase{1, 2, true, 39, 79},
          // The largest that fits, and the first that does not.
          PhysCase{54546084, 1, true, 2147483622, 39}, PhysCase{54546085, 300, false, 0, 0},
          PhysCase{kMax, kMax, false, 0, 0}, PhysCase{300, 0, false, 0, 0},
          PhysCase{0, 300, false, 0, 0}, PhysCase{-300, 300, false, 0, 0}}) {
        ImageIo::WriteOptions options;
        options.xResolution = c.xDpi;
        options.yResolution = c.yDpi;
        std::string error;
        const File file = WritePngRows({2, 1, 1}, options, {1, 2}, {}, error);
        // A resolution that cannot be stored is left out; it does not make the writer fail.
        ASSERT_NE(file, nullptr) << error;
        const DecodedPng decoded = DecodeWithLibpng(file.get());
        ASSERT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.hasPhys, c.written) << c.xDpi << " x " << c.yDpi;
        if (!c.written) continue;
        EXPECT_EQ(decoded.xPerMetre, c.x) << c.xDpi;
        EXPECT_EQ(decoded.yPerMetre, c.y) << c.yDpi;
        EXPECT_EQ(decoded.unit, PNG_RESOLUTION_METER);
    }
}

TEST(PngWriter, StoresTheTitleAsText) {
    using namespace std::string_literals;
    // The longest title that is stored, 32768 characters. The case with "yz" behind it is two over
    // and must lose exactly those two.
    const std::string longest(32 * 1024, 'x');
    struct Case {
        std::string title;
        std::string stored;  // empty: no text chunk
    };
    // The s suffix keeps the NULs, where a plain literal would end at the first. They are removed
    // because NUL separates the fields of a text chunk, so "a\0b\0" is stored as "ab". Other
    // bytes, including the control character and the Latin-1 0xE9, pass unchanged.
    for (const Case& c :
         {Case{"Scan 42", "Scan 42"}, Case{"caf\xE9\n\x01 done", "caf\xE9\n\x01 done"},
          Case{"a\0b\0"s, "ab"}, Case{"\0\0"s, ""}, Case{"", ""}, Case{longest + "yz", longest}}) {
        ImageIo::WriteOptions options;
        options.title = c.title;
        std::string error;
        const File file = WritePngRows({1, 1, 3}, options, {1, 2, 3}, {}, error);
        ASSERT_NE(file, nullptr) << error;
        const DecodedPng decoded = DecodeWithLibpng(file.get());
        ASSERT_TRUE(decoded.ok);
        // A title of NULs alone has nothing left to store, so it must be treated like a missing
        // one and not give an empty chunk.
        if (c.stored.empty()) {
            EXPECT_TRUE(decoded.texts.empty());
            continue;
        }
        ASSERT_EQ(decoded.texts.size(), 1u);
        EXPECT_EQ(decoded.texts[0].first, "Title");
        EXPECT_EQ(decoded.texts[0].second, c.stored);
    }
}

TEST(PngWriter, MarksSrgbWhenAsked) {
    // Both values are tried, since a writer that always adds the chunk would pass with true alone.
    for (const bool srgb : {true, false}) {
        ImageIo::WriteOptions options;
        options.srgb = srgb;
        std::string error;
        const File file = WritePngRows({2, 1, 3}, options, {1, 2, 3, 4, 5, 6}, {}, error);
        ASSERT_NE(file, nullptr) << error;
        const DecodedPng decoded = DecodeWithLibpng(file.get());
        ASSERT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.srgbIntent, srgb ? PNG_sRGB_INTENT_PERCEPTUAL : -1);
        // The mark only describes the samples; the writer must not convert them.
        EXPECT_EQ(decoded.rows, (Bytes{1, 2, 3, 4, 5, 6}));
    }
}

TEST(FormatFromExtension, IsCaseInsensitiveAndKnowsFourFormats) {
    EXPECT_EQ(ImageIo::FormatFromExtension("a/b.PNG"), Format("PNG"));
    EXPECT_EQ(ImageIo::FormatFromExtension("x.Ppm"), Format("PPM"));
    EXPECT_EQ(ImageIo::FormatFromExtension("x.pgm"), Format("PGM"));
    EXPECT_EQ(ImageIo::FormatFromExtension("x.pam"), Format("PAM"));
    // In turn: an extension that is not one of the four, a bare name without a dot, a dot that
    // belongs to a directory, an empty extension, and a known extension that is not the last. Only
    // what follows the last dot of the file's own name counts.
    for (const char* name : {"x.sct", "png", "dir.png/file", "x.", "x.png.bak"})
        EXPECT_FALSE(ImageIo::FormatFromExtension(name).has_value()) << name;
}

}  // namespace
