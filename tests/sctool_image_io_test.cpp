// sctool's PNG, PGM, PPM and PAM readers and writers: round trips through a temporary file,
// sample scaling, the header variants a reader meets, and broken inputs.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/image_io.h"

namespace {

using Sctool::ImageFormat;
using Sctool::ImageShape;
using Bytes = std::vector<std::uint8_t>;

// unique_ptr does not call its deleter on null, so fclose gets only real streams. Closing a
// tmpfile also removes it, so no test leaves a file behind.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The rewind puts the reader at the first byte, and C also requires such a repositioning between
// writing and reading one stream.
File FileWith(const Bytes& bytes) {
    File file(std::tmpfile());
    std::fwrite(bytes.data(), 1, bytes.size(), file.get());
    std::rewind(file.get());
    return file;
}

// Copies exactly the characters and adds no terminating null, so a header can be the very end of a
// file, as in the NoSpaceBehindMax case.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Join(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Every row of the file as 8-bit samples, or the reader's error.
struct ReadResult {
    ImageShape shape;
    Bytes samples;
    // Empty after a full read. When a row fails, samples still holds the rows before it.
    std::string error;
};

// Gathers failures from opening and from reading rows into one error, so a caller need not know at
// which stage a broken input is noticed. Each row takes one byte per sample, whatever the file's
// depth.
ReadResult ReadAll(std::FILE* file) {
    ReadResult result;
    const auto reader = Sctool::OpenImageReader(file, result.error);
    if (reader == nullptr) return result;
    result.shape = reader->shape();
    Bytes row(reader->shape().SamplesPerRow());
    for (std::uint32_t y = 0; y < reader->shape().height; ++y) {
        if (!reader->ReadRow(row.data())) {
            result.error = reader->error();
            return result;
        }
        result.samples.insert(result.samples.end(), row.begin(), row.end());
    }
    return result;
}

struct RoundTrip {
    ImageFormat format;
    int channels;
    int bits;
};

class ImageRoundTrip : public testing::TestWithParam<RoundTrip> {};

// GoogleTest finds this by argument-dependent lookup and prints it for a failing parameter instead
// of the struct's raw bytes.
void PrintTo(const RoundTrip& r, std::ostream* os) {
    *os << r.channels << " channels, " << r.bits << " bits";
}

// Writes random samples row by row, reads the same stream back through ReadAll and compares with
// an expectation computed here. The fixed seed makes a failure repeatable.
TEST_P(ImageRoundTrip, ReadsBackWhatWasWritten) {
    const RoundTrip c = GetParam();
    std::mt19937 random(7);
    // Apart from the single pixel, width and height differ, so swapping them would show in the
    // shape checks.
    for (const auto& [width, height] : {std::pair{1u, 1u}, std::pair{5u, 3u}, std::pair{64u, 2u}}) {
        const ImageShape shape{width, height, c.channels};
        const std::size_t bytesPerSample = c.bits / 8;
        Bytes written(shape.SamplesPerRow() * height * bytesPerSample);
        for (auto& byte : written) byte = static_cast<std::uint8_t>(random());

        File file(std::tmpfile());
        const auto writer = Sctool::MakeImageWriter(c.format, file.get());
        Sctool::WriteOptions options;
        options.bits = c.bits;
        // The resolution is passed to the writer, but the checks below cover only the shape and
        // the samples.
        options.xResolution = options.yResolution = 300;
        ASSERT_TRUE(writer->Start(shape, options)) << writer->error();
        const std::size_t rowBytes = shape.SamplesPerRow() * bytesPerSample;
        for (std::uint32_t y = 0; y < height; ++y)
            ASSERT_TRUE(writer->WriteRow(written.data() + y * rowBytes)) << writer->error();
        // The file is read back only after Finish has succeeded, as a writer may complete its
        // output there.
        ASSERT_TRUE(writer->Finish()) << writer->error();
        std::rewind(file.get());

        const ReadResult read = ReadAll(file.get());
        ASSERT_EQ(read.error, "");
        EXPECT_EQ(read.shape.width, width);
        EXPECT_EQ(read.shape.height, height);
        EXPECT_EQ(read.shape.channels, c.channels);
        Bytes expected;
        for (std::size_t i = 0; i < written.size(); i += bytesPerSample) {
            // 16-bit samples lie high byte first and come back scaled to 8 bits with rounding.
            // Bytes 0x80 0x00 give v = 32768, and (32768 * 255 + 32767) / 65535 = 128. The largest
            // v, 65535, keeps the sum within 32 bits.
            const std::uint32_t v = c.bits == 16 ? written[i] << 8 | written[i + 1] : written[i];
            expected.push_back(c.bits == 16 ? static_cast<std::uint8_t>((v * 255 + 32767) / 65535)
                                            : static_cast<std::uint8_t>(v));
        }
        EXPECT_EQ(read.samples, expected) << width << " x " << height;
    }
}

// Ppm appears only with three channels and Pgm only with one; the test after this covers layouts
// that must be refused. No name generator is given, so GoogleTest names the cases by index, and
// inserting one in the middle renames those behind it.
INSTANTIATE_TEST_SUITE_P(
    EveryLayout, ImageRoundTrip,
    testing::Values(RoundTrip{ImageFormat::Png, 1, 8}, RoundTrip{ImageFormat::Png, 2, 8},
                    RoundTrip{ImageFormat::Png, 3, 8}, RoundTrip{ImageFormat::Png, 4, 8},
                    RoundTrip{ImageFormat::Png, 1, 16}, RoundTrip{ImageFormat::Png, 4, 16},
                    RoundTrip{ImageFormat::Ppm, 3, 8}, RoundTrip{ImageFormat::Ppm, 3, 16},
                    RoundTrip{ImageFormat::Pgm, 1, 8}, RoundTrip{ImageFormat::Pgm, 1, 16},
                    RoundTrip{ImageFormat::Pam, 1, 8}, RoundTrip{ImageFormat::Pam, 2, 16},
                    RoundTrip{ImageFormat::Pam, 3, 8}, RoundTrip{ImageFormat::Pam, 4, 8}));

// A refusal must come from Start itself, before any row is given, and must leave a message.
TEST(ImageWriter, RefusesChannelsTheFormatCannotHold) {
    for (const auto& [format, channels] :
         {std::pair{ImageFormat::Ppm, 1}, std::pair{ImageFormat::Pgm, 3},
          std::pair{ImageFormat::Png, 5}}) {
        File file(std::tmpfile());
        const auto writer = Sctool::MakeImageWriter(format, file.get());
        EXPECT_FALSE(writer->Start(ImageShape{2, 2, channels}, {}));
        EXPECT_NE(writer->error(), "");
    }
}

// Netpbm inputs built as bytes: header variants and the samples they give.
struct PnmCase {
    // Also the suffix of the test's name, so it must be unique in its suite and consist of letters
    // and digits.
    const char* name;
    std::string header;
    // The bytes right behind the header, with two per sample, high byte first, when the maximum is
    // above 255.
    Bytes raster;
    // Compared only when expected is not empty; in the refused cases its value has no effect.
    int channels;
    Bytes expected;  // empty: the header is refused
};

class PnmInput : public testing::TestWithParam<PnmCase> {};

void PrintTo(const PnmCase& c, std::ostream* os) { *os << c.name; }

TEST_P(PnmInput, ReadsAsExpected) {
    const PnmCase& c = GetParam();
    const File file = FileWith(Join(Text(c.header), c.raster));
    const ReadResult read = ReadAll(file.get());
    // An error from any stage satisfies this, not only one from the header. Truncated, for
    // example, has a well-formed header for 2 * 2 * 3 = 12 bytes but brings 9.
    if (c.expected.empty()) {
        EXPECT_NE(read.error, "");
        return;
    }
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.shape.channels, c.channels);
    EXPECT_EQ(read.samples, c.expected);
}

// In Max15 the sample 7 gives (7 * 255 + 7) / 15 = 119. In Max1000 the bytes 0x01 0xF4 are 500,
// and (500 * 255 + 500) / 1000 = 128. In Ppm16 the last sample is 128 of 65535, which rounds to 0.
// WidthTooLarge asks for 2^31, one more than a signed 32-bit integer holds.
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
        PnmCase{"ZeroWidth", "P5\n0 1\n255\n", {}, 1, {}},
        PnmCase{"ZeroMax", "P5\n1 1\n0\n", {0}, 1, {}},
        PnmCase{"MaxTooLarge", "P5\n1 1\n65536\n", {0, 0}, 1, {}},
        PnmCase{"WidthTooLarge", "P5\n2147483648 1\n255\n", {0}, 1, {}},
        PnmCase{"NoSpaceBehindMax", "P5\n1 1\n255", {}, 1, {}},
        PnmCase{"Plain", "P2\n1 1\n255\n0\n", {}, 1, {}},
        PnmCase{"PamWrongDepth",
                "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                {0, 0, 0},
                4,
                {}},
        PnmCase{"PamUnknownType",
                "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n",
                {0, 0, 0, 0},
                4,
                {}},
        PnmCase{"PamNoEnd", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n", {}, 1, {}},
        PnmCase{"PamMissingMax", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nENDHDR\n", {0}, 1, {}},
        PnmCase{"SampleAboveMax", "P5\n2 1\n100\n", {50, 200}, 1, {}},
        PnmCase{"Truncated", "P6\n2 2\n255\n", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, {}},
        PnmCase{"Foreign", "GIF89a", {0, 0, 0, 0}, 1, {}}),
    [](const testing::TestParamInfo<PnmCase>& info) { return std::string(info.param.name); });

// PNG layouts the writer does not make, written with libpng directly.
struct PngLayout {
    int colorType;
    int bitDepth;
    int interlace;
    std::uint32_t width;
    std::uint32_t height;
    Bytes packedRows;  // as libpng takes them, row after row
    // When empty, no PLTE chunk is written.
    std::vector<png_color> palette;
    // Makes palette entry 0, or grey level 0, fully transparent.
    bool transparency = false;
};

// libpng does not allow an error handler to return, so this jumps back to the setjmp in WritePng.
// The message is dropped; the caller learns only that writing failed.
void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Returns false if libpng reported an error while writing. Either way the file is left at its
// start, ready for a reader.
bool WritePng(std::FILE* file, const PngLayout& layout) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, nullptr);
    png_infop info = png_create_info_struct(png);
    // Taken from the data rather than from width and depth, so packedRows must hold height rows of
    // equal length and height must not be 0. The interlaced case gives 243 / 9 = 27 bytes.
    const std::size_t rowBytes = layout.packedRows.size() / layout.height;
    // Filled before setjmp, so that a longjmp neither skips its destructor nor finds it half
    // changed.
    std::vector<png_bytep> rows;
    for (std::uint32_t y = 0; y < layout.height; ++y)
        rows.push_back(const_cast<png_bytep>(layout.packedRows.data()) + y * rowBytes);
    // For a palette image libpng uses this array, here one entry with alpha 0 for index 0. For
    // grey it uses the colour below, whose zeroed fields name level 0.
    png_byte alpha[1] = {0};
    png_color_16 transparentGrey{};
    volatile bool ok = false;  // set between setjmp and a possible longjmp
    // The first return is 0 and enters the block. An error inside it returns here a second time
    // with 1, which skips to the cleanup with ok still false.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, layout.width, layout.height, layout.bitDepth, layout.colorType,
                     layout.interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (!layout.palette.empty())
            png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
        if (layout.transparency) png_set_tRNS(png, info, alpha, 1, &transparentGrey);
        png_write_info(png, info);
        // Takes whole rows for interlaced images too and makes the Adam7 passes itself.
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    std::rewind(file);
    return ok;
}

struct PngCase {
    const char* name;
    PngLayout layout;
    int channels;
    Bytes expected;
    // Set where the reader must give up transparency that the file has, and say so.
    bool droppedTransparency = false;
};

class PngInput : public testing::TestWithParam<PngCase> {};

void PrintTo(const PngCase& c, std::ostream* os) { *os << c.name; }

// Drives the reader directly instead of through ReadAll, because droppedTransparency is asked of
// the reader itself. It must already be right before the first row is read.
TEST_P(PngInput, ExpandsToEightBitSamples) {
    const PngCase& c = GetParam();
    File file(std::tmpfile());
    ASSERT_TRUE(WritePng(file.get(), c.layout));
    std::string error;
    const auto reader = Sctool::OpenImageReader(file.get(), error);
    ASSERT_NE(reader, nullptr) << error;
    EXPECT_EQ(reader->shape().channels, c.channels);
    EXPECT_EQ(reader->droppedTransparency(), c.droppedTransparency);
    Bytes samples, row(reader->shape().SamplesPerRow());
    for (std::uint32_t y = 0; y < reader->shape().height; ++y) {
        ASSERT_TRUE(reader->ReadRow(row.data())) << reader->error();
        samples.insert(samples.end(), row.begin(), row.end());
    }
    EXPECT_EQ(samples, c.expected);
}

// Pixel (x, y) is {x, y, 7}, so no two are alike and one put in the wrong place by an interlace
// pass shows. At 9 by 9 the image reaches past one 8 by 8 Adam7 tile. The same rows serve as input
// and as expectation.
Bytes InterlacedRgbRows() {
    Bytes rows;
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) rows.insert(rows.end(), {std::uint8_t(x), std::uint8_t(y), 7});
    return rows;
}

// Pixels below 8 bits are packed from the high bits down: 0b00011011 holds the palette indices 0,
// 1, 2, 3, and 0b10100000 begins with the grey bits 1, 0, 1. In PaletteWithTransparency only index
// 0 has an alpha entry, so index 1 comes out opaque with 255. GreyWithTransparentLevel stays at
// one channel and keeps its samples, with the loss flagged.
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

// Noise hardly compresses, so half the file ends well inside the pixel data. The error must name a
// row, which shows that opening still succeeded.
TEST(PngInput, CutShortFailsInARow) {
    PngLayout layout{PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, 64, 64, {}, {}};
    std::mt19937 random(3);
    for (int i = 0; i < 64 * 64 * 3; ++i) layout.packedRows.push_back(std::uint8_t(random()));
    File whole(std::tmpfile());
    ASSERT_TRUE(WritePng(whole.get(), layout));
    // Room enough for the whole file, whose raw samples are 64 * 64 * 3 = 12288 bytes; the next
    // line trims it to what was read.
    Bytes bytes(1 << 16);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), whole.get()));
    bytes.resize(bytes.size() / 2);

    const File cut = FileWith(bytes);
    const ReadResult read = ReadAll(cut.get());
    EXPECT_NE(read.error.find("PNG row"), std::string::npos) << read.error;
}

TEST(FormatFromExtension, IsCaseInsensitiveAndKnowsFourFormats) {
    EXPECT_EQ(Sctool::FormatFromExtension("a/b.PNG"), ImageFormat::Png);
    EXPECT_EQ(Sctool::FormatFromExtension("x.Ppm"), ImageFormat::Ppm);
    EXPECT_EQ(Sctool::FormatFromExtension("x.pgm"), ImageFormat::Pgm);
    EXPECT_EQ(Sctool::FormatFromExtension("x.pam"), ImageFormat::Pam);
    // Only what follows the last dot of the file name counts: a bare "png" has no dot, the dot in
    // "dir.png/file" belongs to the directory, "x." has nothing behind it and "x.png.bak" ends in
    // bak.
    for (const char* name : {"x.sct", "png", "dir.png/file", "x.", "x.png.bak"})
        EXPECT_FALSE(Sctool::FormatFromExtension(name).has_value()) << name;
}

}  // namespace
