// The writer of grey, RGB and CMYK files: the bytes it writes, what the probe and the loader
// make of them, and what it refuses.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/sct_writer.h"
#include "platform/color/engine_settings.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/kernel/memory_stream.h"
#include "sct/number_text.h"
#include "tests/support/recording_redirects.h"
#include "tests/support/sct_bytes.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;
namespace Color = Tessarine::ColorConversion;

constexpr char16_t kName[] = u"written.sct";

// An image as the writer takes it: width x height pixels of `separations` bytes.
struct Image {
    // MakeImage leaves Title and TitleLength alone; Write points them at the string below, so a
    // description handed straight to a writer must have been through Write first.
    SctImage description;
    std::string title;
    std::vector<std::uint8_t> pixels;
};

// Width and height must not be negative, since they size the buffer; tests of bad sizes build a
// valid image and change its description afterwards.
Image MakeImage(std::int32_t width, std::int32_t height, std::uint8_t separations, double xDpi,
                double yDpi, std::string title) {
    Image image;
    image.title = std::move(title);
    image.description.Width = width;
    image.description.Height = height;
    image.description.SeparationCount = separations;
    image.description.XResolution = xDpi;
    image.description.YResolution = yDpi;
    // The seed comes from the shape, so a failing case repeats with the same samples: 3 x 2 with 3
    // separations seeds 93 + 14 + 3 = 110.
    std::mt19937 random(static_cast<std::uint32_t>(width * 31 + height * 7 + separations));
    image.pixels.resize(std::size_t{separations} * width * height);
    for (std::uint8_t& sample : image.pixels) sample = static_cast<std::uint8_t>(random());
    return image;
}

// Runs a writer through its whole order of calls: Open, one WriteRow per line until one fails,
// then Close. The first failure is the result. If the host throws, Close is skipped and the
// writer's destructor is left to release the stream.
std::int32_t Write(KernelCodecsRedirects& redirects, Image& image) {
    image.description.Title = reinterpret_cast<const std::uint8_t*>(image.title.data());
    image.description.TitleLength = static_cast<std::int32_t>(image.title.size());
    SctWriter writer;
    std::int32_t status = writer.Open(redirects, kName, image.description);
    // Counted before the status is looked at: a refused width of -1 wraps to a huge value here,
    // but the failed Open keeps the loop from using it.
    const std::size_t row = std::size_t{image.description.SeparationCount} *
                            static_cast<std::size_t>(image.description.Width);
    for (std::int32_t r = 0; status == RESULT_OK && r < image.description.Height; ++r)
        status = writer.WriteRow(image.pixels.data() + r * row);
    const std::int32_t closed = writer.Close();
    return status == RESULT_OK ? closed : status;
}

// The file exactly: the header as the format lays it out, then the runs of every line, red,
// green and blue for colour, 255 minus cyan, magenta, yellow and black for CMYK.
TEST(Writer, WritesTheHeaderAndRunsOfEachKind) {
    // Sizes are pixels over resolution, in inches for units 1: 3 / 300 gives .10000000E-01 and 2 /
    // 72 gives .27777777E-01, cut rather than rounded up. For units 0 with a resolution, the
    // inches are multiplied by 25.4: 0.01 becomes 0.254.
    const struct {
        std::uint8_t separations;
        double xDpi, yDpi;
        const char* width;  // size texts, signs included
        const char* height;
        std::uint8_t units;
    } cases[] = {
        {1, 300, 150, "+.10000000E-01", "+.13333333E-01", 1},
        {3, 2001 / 6.67, 72, "+.10000000E-01", "+.27777777E-01", 1},
        {4, 1200, 1200, "+.25000000E-02", "+.16666666E-02", 1},
        {3, 0, 0, "+.34133333E+01", "+.26666666E+01", 0},      // the saver's fixed texts
        {3, 300, 150, "+.25400000E+00", "+.33866666E+00", 0},  // millimetres, when asked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.separations));
        Image image = MakeImage(3, 2, c.separations, c.xDpi, c.yDpi, "a scan");
        image.description.Units = c.units;
        Platform::MemoryRedirects memory;
        ASSERT_EQ(Write(memory, image), RESULT_OK);
        const auto file = memory.FileBytes(kName);

        SctTest::HeaderFields fields;
        fields.title = "a scan";
        fields.lines = 2;
        fields.pixels = 3;
        fields.separations = c.separations;
        fields.units = c.units;
        // One bit for each separation: 1 for grey, 7 for RGB, 15 for CMYK.
        fields.mask1 = static_cast<std::uint8_t>((1 << c.separations) - 1);
        fields.heightUnits = c.height;
        fields.widthUnits = c.width;
        SctTest::Bytes expected = SctTest::MakeHeader(fields);
        for (std::int32_t line = 0; line < 2; ++line) {
            const std::uint8_t* row = image.pixels.data() + line * 3 * c.separations;
            // The caller's samples are interleaved and the file's are not: a line holds the full
            // run of one separation before the next. In RGB the third green is row[2 * 3 + 1] and
            // becomes the sixth byte of the line. Runs of three bytes get no padding.
            for (int s = 0; s < c.separations; ++s)
                for (int i = 0; i < 3; ++i) {
                    const std::uint8_t sample = row[i * c.separations + s];
                    expected.push_back(c.separations == 4 ? 255 - sample : sample);
                }
        }
        EXPECT_EQ(SctTest::Bytes(file.begin(), file.end()), expected);
    }
}

// What the toolkit reads back: the probe's sizes and resolutions, and every sample, CMYK as the
// ink amounts the engine hands on unchanged when its host asks for them.
TEST(Writer, FilesProbeAndLoadAsWritten) {
    const struct {
        std::int32_t width, height;
        std::uint8_t separations;
        std::int32_t bitsPerPixel;
    } cases[] = {{5, 4, 1, 8}, {7, 3, 3, 24}, {6, 2, 4, 32}, {1, 1, 4, 32}, {33, 9, 3, 24}};
    // Engine settings are shared by the whole process and must be in place before the load; the
    // last line of the test puts the defaults back for tests that run later.
    Color::SetEngineSettings({Color::CmykOutput::Inks, {}});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                     std::to_string(c.separations));
        Image image = MakeImage(c.width, c.height, c.separations, 300, 600, "");
        Platform::MemoryRedirects memory;
        ASSERT_EQ(Write(memory, image), RESULT_OK);

        FILEINFO info;
        INFODISPATCH probe;
        probe.fd = memory.Open(kName, OpenMode::OpenExisting, OpenAccess::Read, 1);
        probe.pRedirects = &memory;
        probe.pInfo = &info;
        ASSERT_EQ(Codec().fltInfo(&probe), RESULT_OK);
        memory.Close(probe.fd);
        EXPECT_EQ(info.Width, c.width);
        EXPECT_EQ(info.Height, c.height);
        EXPECT_EQ(info.XResolution, 300);
        EXPECT_EQ(info.YResolution, 600);

        Platform::ScopedBitmap bitmap;
        LOADDISPATCH load;
        load.pszFile = kName;
        load.pRedirects = &memory;
        load.pBitmap = bitmap.get();
        load.pFileInfo = &info;
        load.pfnCallback = Platform::StoreRowCallback;
        ASSERT_EQ(Codec().fltLoad(&load), RESULT_OK);
        ASSERT_EQ(bitmap->BitsPerPixel, c.bitsPerPixel);
        for (std::int32_t r = 0; r < c.height; ++r) {
            const std::uint8_t* row = Platform::BitmapRow(*bitmap, r);
            const std::uint8_t* in = image.pixels.data() + r * c.width * c.separations;
            for (std::int32_t i = 0; i < c.width; ++i) {
                const std::uint8_t* pixel = in + i * c.separations;
                // The bitmap's byte order differs from the writer's input: an RGB pixel 10, 20, 30
                // loads as 30, 20, 10, and a CMYK pixel 10, 20, 30, 40 as 30, 20, 10, 40.
                std::vector<std::uint8_t> want;
                if (c.separations == 1) want = {pixel[0]};
                if (c.separations == 3) want = {pixel[2], pixel[1], pixel[0]};  // blue, green, red
                if (c.separations == 4) want = {pixel[2], pixel[1], pixel[0], pixel[3]};  // Y M C K
                const std::size_t bytes = want.size();
                ASSERT_EQ(std::vector<std::uint8_t>(row + bytes * i, row + bytes * (i + 1)), want)
                    << "row " << r << " pixel " << i;
            }
        }
    }
    Color::SetEngineSettings({});
}

// Nothing the format cannot carry is written: the host's Open is never called.
TEST(Writer, RefusesWhatTheFormatCannotHoldBeforeCreatingTheFile) {
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        std::int32_t width, height;
        std::uint8_t separations;
        // Both resolutions 0 select the fixed texts, so only a single 0 is refused. At 1e-120 two
        // pixels measure 2e120 inches, which needs three exponent digits where the texts have two.
        double xDpi, yDpi;
        std::size_t titleBytes;
    } cases[] = {
        {"negative width", -1, 2, 3, 300, 300, 0},
        {"negative height", 2, -1, 3, 300, 300, 0},
        {"two separations", 2, 2, 2, 300, 300, 0},
        {"five separations", 2, 2, 5, 300, 300, 0},
        {"a title of 81 bytes", 2, 2, 3, 300, 300, 81},
        {"one resolution 0", 2, 2, 3, 300, 0, 0},
        {"a negative resolution", 2, 2, 3, -300, 300, 0},
        {"a resolution that is no number", 2, 2, 3, nan, 300, 0},
        {"a size past the texts' exponent", 2, 2, 3, 1e-120, 300, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Platform::MemoryRedirects memory;
        SctTest::RecordingRedirects recording(memory);
        // Built valid and spoiled afterwards: the 12 sample bytes stay real while the description
        // alone carries the bad value, and no negative size reaches the buffer's resize.
        Image image = MakeImage(2, 2, 3, 300, 300, std::string(c.titleBytes, 'x'));
        image.description.Width = c.width;
        image.description.Height = c.height;
        image.description.SeparationCount = c.separations;
        image.description.XResolution = c.xDpi;
        image.description.YResolution = c.yDpi;
        EXPECT_EQ(Write(recording, image), RESULT_INVALID_PARAMETER);
        // Write calls Close after the refused Open too, so an empty log also shows that closing a
        // writer that never opened makes no host call.
        EXPECT_TRUE(recording.Log().empty());
    }
    // 80 bytes fill the field without a NUL, as the readers allow.
    Platform::MemoryRedirects memory;
    Image image = MakeImage(2, 2, 3, 300, 300, std::string(80, 'x'));
    ASSERT_EQ(Write(memory, image), RESULT_OK);
    // The title takes offsets 0 to 79, and the C at offset 80 belongs to the next header field; an
    // added NUL would show in its place.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory.FileBytes(kName).data()), 81),
              std::string(80, 'x') + "C");
}

TEST(Writer, ReportsStreamsThatFailAndRowsOutOfTurn) {
    // One image serves all blocks. The Write calls below also set its title pointer and length,
    // which the writers at the end use without going through Write, so the order of the blocks
    // matters.
    Image image = MakeImage(4, 3, 3, 300, 300, "t");
    {
        Platform::MemoryRedirects memory;
        SctTest::RecordingRedirects recording(memory);
        recording.failAt = 1;  // Open
        EXPECT_EQ(Write(recording, image), RESULT_CREATE_FAILED);
    }
    for (std::int32_t write : {3, 5}) {  // the header's, then the second line's
        SCOPED_TRACE(write);
        Platform::MemoryRedirects memory;
        SctTest::RecordingRedirects recording(memory);
        // Host calls count from 1, Open being the first; the header's write is call 3 and each
        // line adds one, so 5 is the second line.
        recording.failAt = write;
        EXPECT_EQ(Write(recording, image), RESULT_WRITE_FAILED);
        EXPECT_EQ(recording.OpenStreams(), 0);
    }
    // A host that raises in a write and again in the close the writer makes as it goes: the
    // first error reaches the caller, the second is dropped, and the stream is closed.
    for (const bool inClose : {false, true}) {
        Platform::MemoryRedirects memory;
        SctTest::RecordingRedirects recording(memory);
        recording.throwAt = 4;  // the first line's write
        recording.raiseInClose = inClose;
        // The exception leaves Write before its Close, so the stream is closed while the writer is
        // destroyed. An error let out of a destructor during unwinding would end the process,
        // which is why the second one has to be dropped.
        EXPECT_THROW(Write(recording, image), SctTest::HostError);
        EXPECT_EQ(recording.OpenStreams(), 0);
    }
    // Declared before both writers and so destroyed after them: the second one is still open when
    // the test ends, and closing its stream needs these functions.
    Platform::MemoryRedirects memory;
    SctWriter writer;
    ASSERT_EQ(writer.Open(memory, kName, image.description), RESULT_OK);
    ASSERT_EQ(writer.WriteRow(image.pixels.data()), RESULT_OK);
    EXPECT_EQ(writer.Close(), RESULT_INVALID_PARAMETER);  // two rows short
    EXPECT_EQ(writer.WriteRow(image.pixels.data()), RESULT_INVALID_PARAMETER);
    SctWriter again;
    ASSERT_EQ(again.Open(memory, kName, image.description), RESULT_OK);
    EXPECT_EQ(again.Open(memory, kName, image.description), RESULT_INVALID_PARAMETER);
}

TEST(Writer, SizeTextsCarryEightDigitsAndReadBack) {
    namespace Sct = Tessarine::Kernel::Codecs::Sct;
    // A text is 13 characters: point, eight digits, E, sign and two exponent digits, with the
    // first digit not 0. So 1.0 is .1 times 10 to the power 1, written .10000000E+01.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {6.67, ".66700000E+01"},
        {2.6666666, ".26666666E+01"},
        {1.0, ".10000000E+01"},
        {0.1, ".10000000E+00"},
        {0.099999999, ".99999999E-01"},
        {0.0999999999, ".10000000E+00"},  // rounds up into the next decade
        {123456789.0, ".12345679E+09"},
        {1e-99, ".10000000E-98"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto text = Sct::FormatSizeText(c.value);
        ASSERT_TRUE(text);
        EXPECT_EQ(std::string(text->data(), text->size()), c.text);
        std::array<std::uint8_t, 13> bytes;
        std::memcpy(bytes.data(), text->data(), 13);
        EXPECT_NEAR(Sct::ParseSizeText(bytes), c.value, c.value * 1e-8);
    }
    for (const double bad : {0.0, -1.0, 1e100, std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(Sct::FormatSizeText(bad)) << bad;
    // Not above the value: a step down where the nearest text reads above it, across a decade.
    const struct {
        double value;
        const char* text;
    } below[] = {
        {2.0 / 72, ".27777777E-01"}, {0.01, ".10000000E-01"}, {0.0999999999, ".99999999E-01"}};
    // The probe cuts resolutions to whole numbers, so a size text above the true value would lose
    // one: 2 / .027777778 is 71.9999994 and reads as 71, while 2 / .027777777 is 72.000002 and
    // reads as 72.
    for (const auto& c : below) {
        const auto text = Sct::FormatSizeText(c.value, Sct::SizeRounding::NotAbove);
        ASSERT_TRUE(text);
        EXPECT_EQ(std::string(text->data(), text->size()), c.text);
    }
}

}  // namespace
