// The TIFF writer and reader, checked through libtiff itself: what the writer makes, the
// layouts the reader meets, broken and hostile files, pipes, write failures and threads.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "imageio/registry.h"
#include "tests/support/allocation_watch.h"
#include "tests/support/image_files.h"

namespace ImageIo = Tessarine::ImageIo;

namespace {

using ImageIo::ImageFormat;
using ImageIo::ImageShape;
using ImageIo::TiffCompression;
using Bytes = std::vector<std::uint8_t>;

using SctTest::File;
using SctTest::FileWith;
using SctTest::Format;
using SctTest::ReadAll;
using SctTest::ReadResult;

// Flushes first so that what stdio still buffers is in the file, then reads 16 KiB chunks until
// fread gives 0. The last rewind leaves the stream at its start, so the caller can read the same
// file again.
Bytes Contents(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    Bytes bytes;
    std::uint8_t chunk[1 << 14];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) != 0;)
        bytes.insert(bytes.end(), chunk, chunk + got);
    std::rewind(file);
    return bytes;
}

// TIFFClose also flushes what libtiff has pending for a handle opened for writing, so a fixture is
// complete once its handle is gone. unique_ptr skips the deleter for a null pointer, which lets
// LibTiff return a failed open as a null handle.
struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

// libtiff on a file of the test's own, through a descriptor of its own that it may close.
Tiff LibTiff(std::FILE* file, const char* mode) {
    // libtiff works on the descriptor and sees nothing of the stream's buffer, so bytes that
    // sctool's writer left there must go out first.
    std::fflush(file);
    // A duplicated descriptor shares its file offset with the original, so this also places
    // libtiff at byte 0. For the same reason, using a handle moves the test's own stream: rewind
    // before reading through the stream again.
    std::rewind(file);
    return Tiff(TIFFFdOpen(::dup(fileno(file)), "test", mode));
}

// Writes `rows` (shape.SamplesPerRow() bytes each, one after another) through sctool's
// writer; its error, or empty.
std::string WriteImage(std::FILE* file, const ImageShape& shape,
                       const ImageIo::WriteOptions& options, const Bytes& rows) {
    // The order is Start, one WriteRow per row from the top, then Finish, stopping at the first
    // call that fails. `rows` must hold SamplesPerRow() * height bytes, since the loop indexes
    // into it without a check. The stream stays wherever the writer left it, so a caller that
    // reads through it rewinds first.
    const auto writer = ImageIo::MakeImageWriter(Format("TIFF"), file);
    if (!writer->Start(shape, options)) return writer->error();
    for (std::uint32_t y = 0; y < shape.height; ++y)
        if (!writer->WriteRow(rows.data() + y * shape.SamplesPerRow())) return writer->error();
    if (!writer->Finish()) return writer->error();
    return "";
}

// The same seed gives the same bytes, so a failing shape fails again on the next run. Random bytes
// hardly compress, which keeps LZW and Deflate output about as long as the samples and makes
// swapped or shifted rows show up.
Bytes RandomRows(const ImageShape& shape, unsigned seed) {
    std::mt19937 random(seed);
    Bytes rows(shape.SamplesPerRow() * shape.height);
    for (auto& byte : rows) byte = static_cast<std::uint8_t>(random());
    return rows;
}

// Every row of a file through libtiff's scanline interface.
Bytes LibTiffRows(TIFF* tiff) {
    // Asks for sample plane 0 throughout, which is the whole row only for contiguous samples, the
    // planar layout the writer tests require. A row that libtiff cannot decode gives an empty
    // result, which then differs from the rows the test wrote.
    std::uint32_t height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    Bytes rows, row(static_cast<std::size_t>(TIFFScanlineSize64(tiff)));
    for (std::uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tiff, row.data(), y, 0) < 0) return {};
        rows.insert(rows.end(), row.begin(), row.end());
    }
    return rows;
}

// ---- The writer

struct WriterCase {
    int channels;
    TiffCompression compression;
    std::uint16_t tag;  // the compression libtiff should find
};

// The same tests run for each pairing of a channel count with a compression; the list stands
// below, at INSTANTIATE_TEST_SUITE_P.
class TiffWriterLayouts : public testing::TestWithParam<WriterCase> {};

// GoogleTest finds this by argument-dependent lookup and shows its text for a failing parameter
// instead of a dump of the struct's bytes.
void PrintTo(const WriterCase& c, std::ostream* os) {
    *os << c.channels << " channels, compression " << c.tag;
}

// Widths from one pixel to rows far over a strip's size, and heights on either side of
// strip boundaries.
std::vector<ImageShape> ShapesAround(int channels) {
    // Derives the heights from a strip of about 64 KiB. For 1000 RGB pixels a row is 3000 bytes
    // and a strip 65536 / 3000 = 21 rows, so the heights are 1, 2, 20, 21, 22 and 43. For 25000
    // RGB pixels the division gives 0, which max raises to 1; strip - 1 is then 0, and the height
    // test drops it.
    std::vector<ImageShape> shapes;
    for (const std::uint32_t width : {1u, 3u, 1000u, 25000u}) {
        const std::uint32_t strip = std::max<std::uint32_t>(1, 65536 / (width * channels));
        for (const std::uint32_t height : {1u, 2u, strip - 1, strip, strip + 1, 2 * strip + 1})
            if (height > 0 && std::uint64_t{height} * width < (1u << 18))
                shapes.push_back(ImageShape{width, height, channels});
    }
    return shapes;
}

// libtiff serves as the independent judge here: the tags come from its directory and the rows from
// its decoder, so a mistake shared by sctool's writer and reader would still show.
TEST_P(TiffWriterLayouts, LibTiffReadsBackEveryRow) {
    const WriterCase c = GetParam();
    ImageIo::WriteOptions options;
    options.tiffCompression = c.compression;
    // Each shape gets a seed of its own, so rows left over from an earlier shape could not pass
    // for the right ones.
    unsigned seed = 1;
    for (const ImageShape& shape : ShapesAround(c.channels)) {
        SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.height));
        const Bytes rows = RandomRows(shape, seed++);
        File file(std::tmpfile());
        ASSERT_EQ(WriteImage(file.get(), shape, options, rows), "");
        const Tiff tiff = LibTiff(file.get(), "r");
        ASSERT_NE(tiff, nullptr);
        std::uint32_t width = 0, height = 0, rowsPerStrip = 0;
        std::uint16_t bits = 0, samples = 0, photometric = 0, planar = 0, compression = 0;
        TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
        TIFFGetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
        // The Defaulted form answers even when the tag is left out, as contiguous samples are
        // TIFF's default. The check is therefore on the meaning of the file, not on the presence
        // of the tag.
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetField(tiff.get(), TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        EXPECT_EQ(width, shape.width);
        EXPECT_EQ(height, shape.height);
        EXPECT_EQ(bits, 8);
        EXPECT_EQ(samples, c.channels);
        EXPECT_EQ(photometric, c.channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
        EXPECT_EQ(compression, c.tag);
        // Memory stays a strip wide on either side: about 64 KiB, or a single row.
        EXPECT_TRUE(TIFFStripSize64(tiff.get()) <= 65536 || rowsPerStrip == 1)
            << TIFFStripSize64(tiff.get()) << " bytes a strip";
        // The strip count is the height divided by the rows per strip, rounded up. With 21 rows to
        // a strip, 43 rows need (43 + 20) / 21 = 3 strips, the last of them holding a single row.
        EXPECT_EQ(TIFFNumberOfStrips(tiff.get()), (shape.height + rowsPerStrip - 1) / rowsPerStrip);
        EXPECT_EQ(LibTiffRows(tiff.get()), rows);
    }
}

// The round trip through the library's own pair, on a single pixel, on a tall image and on a wide
// one. In RGB the second is 77 * 3 * 300 = 69300 bytes, just over 64 KiB, so it also crosses a
// strip boundary.
TEST_P(TiffWriterLayouts, OwnReaderReadsBackEveryRow) {
    const WriterCase c = GetParam();
    ImageIo::WriteOptions options;
    options.tiffCompression = c.compression;
    for (const ImageShape& shape : {ImageShape{1, 1, c.channels}, ImageShape{77, 300, c.channels},
                                    ImageShape{4000, 40, c.channels}}) {
        const Bytes rows = RandomRows(shape, shape.width);
        File file(std::tmpfile());
        ASSERT_EQ(WriteImage(file.get(), shape, options, rows), "");
        // ReadAll starts at the stream's current position, which after writing is not the start of
        // the file.
        std::rewind(file.get());
        const ReadResult read = ReadAll(file.get());
        ASSERT_EQ(read.error, "");
        EXPECT_EQ(read.shape.width, shape.width);
        EXPECT_EQ(read.shape.height, shape.height);
        EXPECT_EQ(read.shape.channels, c.channels);
        EXPECT_EQ(read.samples, rows) << shape.width << " x " << shape.height;
    }
}

// Both channel counts meet all three compressions. Deflate has to appear under the Adobe tag
// value, not under libtiff's older COMPRESSION_DEFLATE, so the tag is part of what these cases pin
// down.
INSTANTIATE_TEST_SUITE_P(
    EveryCompression, TiffWriterLayouts,
    testing::Values(WriterCase{1, TiffCompression::None, COMPRESSION_NONE},
                    WriterCase{1, TiffCompression::Lzw, COMPRESSION_LZW},
                    WriterCase{1, TiffCompression::Deflate, COMPRESSION_ADOBE_DEFLATE},
                    WriterCase{3, TiffCompression::None, COMPRESSION_NONE},
                    WriterCase{3, TiffCompression::Lzw, COMPRESSION_LZW},
                    WriterCase{3, TiffCompression::Deflate, COMPRESSION_ADOBE_DEFLATE}));

// Passes default options, so what is checked is the initial value of WriteOptions together with
// the way the writer maps it to a tag.
TEST(TiffWriter, LzwByDefault) {
    const ImageShape shape{5, 5, 1};
    File file(std::tmpfile());
    ASSERT_EQ(WriteImage(file.get(), shape, {}, RandomRows(shape, 3)), "");
    const Tiff tiff = LibTiff(file.get(), "r");
    std::uint16_t compression = 0;
    TIFFGetField(tiff.get(), TIFFTAG_COMPRESSION, &compression);
    EXPECT_EQ(compression, COMPRESSION_LZW);
}

// A resolution counts as known when it is not 0, and one known side is not enough: 300 by 0 must
// leave out the X tag and the unit as well as the Y tag. The pair 300 by 1200 would expose swapped
// axes.
TEST(TiffWriter, RecordsResolutionInInchesOnlyWhenBothAreKnown) {
    struct Case {
        std::int32_t x, y;
        bool tagged;
    };
    for (const Case c : {Case{300, 1200, true}, Case{72, 72, true}, Case{0, 0, false},
                         Case{300, 0, false}, Case{0, 300, false}}) {
        const ImageShape shape{2, 2, 3};
        ImageIo::WriteOptions options;
        options.xResolution = c.x;
        options.yResolution = c.y;
        File file(std::tmpfile());
        ASSERT_EQ(WriteImage(file.get(), shape, options, RandomRows(shape, 1)), "");
        const Tiff tiff = LibTiff(file.get(), "r");
        float x = 0, y = 0;
        std::uint16_t unit = 0;
        // Plain TIFFGetField returns 0 for a tag the file lacks. TIFFGetFieldDefaulted would
        // supply inches for a missing unit and so hide the difference this test looks for.
        const bool hasX = TIFFGetField(tiff.get(), TIFFTAG_XRESOLUTION, &x) != 0;
        const bool hasY = TIFFGetField(tiff.get(), TIFFTAG_YRESOLUTION, &y) != 0;
        const bool hasUnit = TIFFGetField(tiff.get(), TIFFTAG_RESOLUTIONUNIT, &unit) != 0;
        EXPECT_EQ(hasX, c.tagged) << c.x << " x " << c.y;
        EXPECT_EQ(hasY, c.tagged) << c.x << " x " << c.y;
        EXPECT_EQ(hasUnit, c.tagged) << c.x << " x " << c.y;
        if (c.tagged) {
            // An exact comparison holds because whole numbers this small have exact values both as
            // a TIFF rational and as a float.
            EXPECT_EQ(x, static_cast<float>(c.x));
            EXPECT_EQ(y, static_cast<float>(c.y));
            EXPECT_EQ(unit, RESUNIT_INCH);
        }
    }
}

// An empty title means no tag at all, rather than a tag with an empty text.
TEST(TiffWriter, WritesTheTitleAsImageDescription) {
    for (const std::string title : {"Plate 7, proof 2", ""}) {
        const ImageShape shape{3, 2, 1};
        ImageIo::WriteOptions options;
        options.title = title;
        File file(std::tmpfile());
        ASSERT_EQ(WriteImage(file.get(), shape, options, RandomRows(shape, 2)), "");
        const Tiff tiff = LibTiff(file.get(), "r");
        // Points into memory that the libtiff handle owns, so it is valid only while `tiff` is
        // open.
        const char* description = nullptr;
        const bool tagged = TIFFGetField(tiff.get(), TIFFTAG_IMAGEDESCRIPTION, &description) != 0;
        EXPECT_EQ(tagged, !title.empty());
        if (tagged) {
            EXPECT_STREQ(description, title.c_str());
        }
    }
}

// Separations as pre-press software expects them: every tag it looks for, the inks exact
// through libtiff and through the library's own reader.
TEST(TiffWriter, WritesCmykAsSeparatedInks) {
    for (const auto& [compression, tag] :
         {std::pair{TiffCompression::None, COMPRESSION_NONE},
          std::pair{TiffCompression::Lzw, COMPRESSION_LZW},
          std::pair{TiffCompression::Deflate, COMPRESSION_ADOBE_DEFLATE}}) {
        SCOPED_TRACE(tag);
        // A row is 301 * 4 = 1204 bytes and the image 84280, which is over the 64 KiB that a strip
        // of several rows may take.
        const ImageShape shape{301, 70, 4, true};  // several strips
        const Bytes inks = RandomRows(shape, 11);
        ImageIo::WriteOptions options;
        options.tiffCompression = compression;
        // Unequal resolutions, so that a writer or a reader that swapped the axes would fail
        // below.
        options.xDpi = 1200;
        options.yDpi = 600;
        options.title = "Plate 7, proof 2";
        File file(std::tmpfile());
        ASSERT_EQ(WriteImage(file.get(), shape, options, inks), "");
        {
            // The inner block closes this handle before the library's own reader goes over the
            // same file. Both share one file offset through the duplicated descriptor, so they
            // must take turns.
            const Tiff tiff = LibTiff(file.get(), "r");
            ASSERT_NE(tiff, nullptr);
            std::uint16_t bits = 0, samples = 0, photometric = 0, planar = 0, inkSet = 0;
            std::uint16_t written = 0, unit = 0;
            float x = 0, y = 0;
            const char* description = nullptr;
            TIFFGetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
            TIFFGetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
            TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
            TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
            // Requires the tag itself to be in the file, not just the value that a reader would
            // assume without it.
            EXPECT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_INKSET, &inkSet));
            TIFFGetField(tiff.get(), TIFFTAG_COMPRESSION, &written);
            TIFFGetField(tiff.get(), TIFFTAG_XRESOLUTION, &x);
            TIFFGetField(tiff.get(), TIFFTAG_YRESOLUTION, &y);
            TIFFGetField(tiff.get(), TIFFTAG_RESOLUTIONUNIT, &unit);
            TIFFGetField(tiff.get(), TIFFTAG_IMAGEDESCRIPTION, &description);
            EXPECT_EQ(bits, 8);
            EXPECT_EQ(samples, 4);
            EXPECT_EQ(photometric, PHOTOMETRIC_SEPARATED);
            EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
            EXPECT_EQ(inkSet, INKSET_CMYK);
            EXPECT_EQ(written, tag);
            EXPECT_EQ(x, 1200.0f);
            EXPECT_EQ(y, 600.0f);
            EXPECT_EQ(unit, RESUNIT_INCH);
            EXPECT_STREQ(description, "Plate 7, proof 2");
            EXPECT_EQ(LibTiffRows(tiff.get()), inks);
        }
        std::rewind(file.get());
        // The second half checks the reader: the inks must come back under the cmyk flag, since
        // four channels without it would mean colour and alpha.
        const ReadResult read = ReadAll(file.get());
        ASSERT_EQ(read.error, "");
        EXPECT_TRUE(read.shape.cmyk);
        EXPECT_EQ(read.shape.channels, 4);
        EXPECT_EQ(read.samples, inks);
        EXPECT_EQ(read.metadata.title, "Plate 7, proof 2");
        EXPECT_EQ(read.metadata.xDpi, 1200.0);
        EXPECT_EQ(read.metadata.yDpi, 600.0);
    }
}

// The profile's bytes are the tag's, exactly; without one there is no tag.
TEST(TiffWriter, WritesTheIccProfileTag) {
    // The bytes are no real profile, just a pattern that must pass through untouched. The first is
    // 0, so code that took the profile for text would cut it to nothing, and the length is odd, so
    // padding to an even size would show.
    Bytes profile(3001);
    for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<std::uint8_t>(i * 7);
    for (const Bytes& given : {profile, Bytes{}}) {
        const ImageShape shape{3, 2, 3};
        ImageIo::WriteOptions options;
        options.iccProfile = given;
        File file(std::tmpfile());
        ASSERT_EQ(WriteImage(file.get(), shape, options, RandomRows(shape, 6)), "");
        const Tiff tiff = LibTiff(file.get(), "r");
        std::uint32_t bytes = 0;
        // Set by libtiff to its own copy of the tag's bytes, which lasts as long as the handle
        // does.
        const std::uint8_t* data = nullptr;
        const bool tagged = TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &bytes, &data) != 0;
        EXPECT_EQ(tagged, !given.empty());
        if (tagged) {
            EXPECT_EQ(Bytes(data, data + bytes), given);
        }
        std::rewind(file.get());
        // The reader has to report an embedded profile even though these bytes describe nothing;
        // whether one is present and what it is called are separate answers.
        EXPECT_EQ(ReadAll(file.get()).metadata.iccProfile, !given.empty());
    }
}

// Four channels are accepted only as inks: without the cmyk flag they would be colour and alpha,
// which this writer does not take. The flag in turn demands four channels, so 3 or 1 with it are
// refused too. Zero sides and 16-bit samples are refused for grey or colour alike.
TEST(TiffWriter, RefusesWhatItCannotWrite) {
    struct Case {
        ImageShape shape;
        int bits;
    };
    for (const Case c :
         {Case{{4, 4, 2}, 8}, Case{{4, 4, 4}, 8}, Case{{4, 4, 1}, 16}, Case{{4, 4, 3}, 16},
          Case{{0, 4, 1}, 8}, Case{{4, 0, 3}, 8}, Case{{4, 4, 4, true}, 16},
          Case{{4, 4, 3, true}, 8}, Case{{4, 4, 1, true}, 8}}) {
        File file(std::tmpfile());
        const auto writer = ImageIo::MakeImageWriter(Format("TIFF"), file.get());
        ImageIo::WriteOptions options;
        options.bits = c.bits;
        // The refusal must come from Start, before a row is handed over, and must leave a message
        // behind.
        EXPECT_FALSE(writer->Start(c.shape, options)) << c.shape.channels << " " << c.bits;
        EXPECT_NE(writer->error(), "");
    }
}

// The height given to Start is a promise in both directions: Finish fails when rows are missing
// and says how many came, and a row beyond the last is refused at once.
TEST(TiffWriter, CountsItsRows) {
    const ImageShape shape{4, 3, 1};
    const Bytes row(4, 9);
    File first(std::tmpfile());
    const auto unfinished = ImageIo::MakeImageWriter(Format("TIFF"), first.get());
    ASSERT_TRUE(unfinished->Start(shape, {}));
    ASSERT_TRUE(unfinished->WriteRow(row.data()));
    EXPECT_FALSE(unfinished->Finish());
    EXPECT_NE(unfinished->error().find("1 of 3 rows"), std::string::npos) << unfinished->error();

    File second(std::tmpfile());
    const auto overfull = ImageIo::MakeImageWriter(Format("TIFF"), second.get());
    ASSERT_TRUE(overfull->Start(shape, {}));
    for (int y = 0; y < 3; ++y) ASSERT_TRUE(overfull->WriteRow(row.data()));
    EXPECT_FALSE(overfull->WriteRow(row.data()));
    EXPECT_NE(overfull->error(), "");
}

// Collects what a pipe's far end receives, on a thread of its own.
class PipeReader {
public:
    // If pipe() fails, the constructor returns with a null file() and no thread; the test asserts
    // on file() before it writes. The thread starts in the body, after the members have been
    // initialised, so bytes_ exists by the time it is appended to.
    PipeReader() {
        int ends[2];
        if (::pipe(ends) != 0) return;
        writeEnd_ = ::fdopen(ends[1], "wb");
        // Draining must run beside the writer. A pipe holds a limited amount, so a writer that
        // filled it with nobody reading would block for good.
        thread_ = std::thread([this, readEnd = ends[0]] {
            std::uint8_t chunk[4096];
            for (ssize_t got; (got = ::read(readEnd, chunk, sizeof chunk)) > 0;)
                bytes_.insert(bytes_.end(), chunk, chunk + got);
            ::close(readEnd);
        });
    }
    ~PipeReader() { Close(); }
    std::FILE* file() const { return writeEnd_; }
    // The write end is closed before the join, because read() returns 0 only once no writer is
    // left; joining first would wait forever. After the join the thread no longer touches bytes_,
    // so it can be handed out. A second call does nothing more, which lets the destructor call
    // Close again.
    const Bytes& Close() {
        if (writeEnd_ != nullptr) std::fclose(writeEnd_);
        writeEnd_ = nullptr;
        if (thread_.joinable()) thread_.join();
        return bytes_;
    }

private:
    std::FILE* writeEnd_ = nullptr;
    std::thread thread_;
    Bytes bytes_;
};

// A pipe cannot seek, so the writer cannot go back to patch offsets in the header; what arrives
// has to be a complete TIFF anyway. The received bytes go into an ordinary file, where libtiff can
// seek to check them.
TEST(TiffWriter, WritesToAPipe) {
    const ImageShape shape{300, 200, 3};  // several strips, and more than a pipe holds
    const Bytes rows = RandomRows(shape, 5);
    PipeReader pipe;
    ASSERT_NE(pipe.file(), nullptr);
    ASSERT_LT(ftello(pipe.file()), 0) << "a pipe that seeks tests nothing here";
    ImageIo::WriteOptions options;
    options.tiffCompression = TiffCompression::Deflate;
    ASSERT_EQ(WriteImage(pipe.file(), shape, options, rows), "");
    const File received = FileWith(pipe.Close());
    const Tiff tiff = LibTiff(received.get(), "r");
    ASSERT_NE(tiff, nullptr);
    EXPECT_EQ(LibTiffRows(tiff.get()), rows);
}

// Writes to /dev/full fail with ENOSPC. Uncompressed, the image is 512 * 512 * 3 = 786432 bytes,
// far more than a stream normally buffers, so the failure arises while rows are being written. The
// error must carry the system's own reason.
TEST(TiffWriter, ReportsAFullDisk) {
    File full(std::fopen("/dev/full", "wb"));
    if (full == nullptr) GTEST_SKIP() << "no /dev/full here";
    const ImageShape shape{512, 512, 3};
    ImageIo::WriteOptions options;
    options.tiffCompression = TiffCompression::None;
    const std::string error = WriteImage(full.get(), shape, options, RandomRows(shape, 4));
    EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
}

// ---- The reader, on files libtiff writes

struct Layout {
    // The sides as stored in the file. With an orientation of 5 to 8 the reader reports them
    // exchanged.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t bits = 8;
    std::uint16_t samples = 1;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t compression = COMPRESSION_NONE;
    // Must not be 0 when tileSide is 0, because FillFixture steps through the rows by it and would
    // not advance. With tiles it is ignored, and the tiled cases pass 0.
    std::uint32_t rowsPerStrip = 1;
    std::uint32_t tileSide = 0;  // tiles instead of strips when not 0
    std::vector<std::uint16_t> extraSamples;
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    // Appended to "w" to form libtiff's open mode, so "b8" opens with "wb8": big-endian and
    // BigTIFF.
    const char* byteOrder = "l";  // or "b"; "8" for BigTIFF may follow
    // The map's entries then stay within 0 to 255, as some programs write them, although the tag
    // holds 16-bit values. The reader has to notice and use them unscaled.
    bool eightBitColourMap = false;
    std::uint16_t orientation = 0;        // none written when 0
    std::uint16_t inkSet = 0;             // none written when 0
    std::uint16_t inkCount = 0;           // none written when 0
    // Either empty or two values, the low end and the high end; FillFixture reads both elements.
    std::vector<std::uint16_t> dotRange;  // none written when empty
    // What the file says of itself; no tag for an empty text, a resolution of 0 or a unit of 0.
    std::string description;
    float xResolution = 0;
    float yResolution = 0;
    std::uint16_t resolutionUnit = 0;
    Bytes iccProfile;
};

// Samples that differ between neighbours and planes, over the whole range of `bits`.
std::uint32_t SampleAt(std::uint32_t x, std::uint32_t y, int s, int bits) {
    // A pure function of position, sample and depth, so Pack can write a sample and Expected can
    // work it out again without storing the image. At x = 0, y = 0, s = 1 the value is 97, which 8
    // bits keep as 97 and 4 bits as 97 & 15 = 1. Thirty-two bits are a case apart because shifting
    // 1u by 32 is undefined.
    const std::uint32_t v = x * 2654435761u ^ y * 40503u ^ static_cast<std::uint32_t>(s) * 97u;
    return (v ^ v >> 13) & (bits >= 32 ? ~0u : (1u << bits) - 1);
}

// The sum is cut to 16 bits, so the entries spread over the whole range. Index 1 of component 2
// gives 4099 + 42022 + 5 = 46126; an 8-bit map keeps the low byte, 46.
std::uint16_t ColourMapEntry(std::size_t index, int component, bool eightBit) {
    const auto v = static_cast<std::uint16_t>(index * 4099 + component * 21011 + 5);
    return eightBit ? v & 0xFF : v;
}

// Rows `top`.. of `count` rows and `pixels` pixels from column `left` (zero outside the
// image) of the samples `first`..`first + samples - 1`, packed as libtiff takes them: narrow
// samples from the high bit, wider ones in the machine's byte order.
Bytes Pack(const Layout& l, std::uint32_t left, std::uint32_t top, std::uint32_t pixels,
           std::uint32_t count, int first, int samples) {
    Bytes out;
    for (std::uint32_t y = top; y < top + count; ++y) {
        // Starting afresh for each row keeps rows from sharing a byte, as TIFF requires: each row
        // begins on a byte boundary.
        std::uint32_t held = 0;
        int bitsHeld = 0;
        for (std::uint32_t x = left; x < left + pixels; ++x) {
            for (int s = first; s < first + samples; ++s) {
                const std::uint32_t v = x < l.width && y < l.height ? SampleAt(x, y, s, l.bits) : 0;
                if (l.bits < 8) {
                    held = held << l.bits | v;
                    bitsHeld += l.bits;
                    // Depths of 1, 2 and 4 divide 8, so the count meets 8 exactly and no sample is
                    // split between two bytes.
                    if (bitsHeld == 8) {
                        out.push_back(static_cast<std::uint8_t>(held));
                        held = 0;
                        bitsHeld = 0;
                    }
                    continue;
                }
                // The cast keeps the low byte, which is the whole sample at 8 bits. Wider samples
                // overwrite it in the machine's byte order, and libtiff swaps them when the file's
                // order differs.
                std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v)};
                const auto v16 = static_cast<std::uint16_t>(v);
                if (l.bits == 16) std::memcpy(bytes, &v16, 2);
                if (l.bits == 32) std::memcpy(bytes, &v, 4);
                out.insert(out.end(), bytes, bytes + l.bits / 8);
            }
        }
        // Moves a partly filled last byte up to the high bits. Three 4-bit samples leave four bits
        // held after the first byte, so they shift by 8 - 4 = 4 and zeros fill the rest.
        if (bitsHeld != 0) out.push_back(static_cast<std::uint8_t>(held << (8 - bitsHeld)));
    }
    return out;
}

// Writes the layout with libtiff; false if libtiff refuses it.
bool FillFixture(TIFF* t, const Layout& l) {
    // The chain stops at the first tag that libtiff refuses, and a null handle counts as a
    // refusal, so WriteFixture need not check its open. The depth has to be set before a colour
    // map, whose length libtiff derives from it.
    bool ok = t != nullptr && TIFFSetField(t, TIFFTAG_IMAGEWIDTH, l.width) &&
              TIFFSetField(t, TIFFTAG_IMAGELENGTH, l.height) &&
              TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits) &&
              TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.samples) &&
              TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric) &&
              TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.planar) &&
              TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression) &&
              TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, l.sampleFormat);
    // The predictor tag belongs to the LZW and Deflate codecs and exists only once the compression
    // has been set. Horizontal differencing needs samples of whole bytes, so narrower ones go
    // without it. With it, the reader's handling of differenced rows is tested too.
    if (ok && (l.compression == COMPRESSION_LZW || l.compression == COMPRESSION_ADOBE_DEFLATE) &&
        l.bits >= 8)
        ok = TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (ok && !l.extraSamples.empty()) {
        ok = TIFFSetField(t, TIFFTAG_EXTRASAMPLES,
                          static_cast<std::uint16_t>(l.extraSamples.size()), l.extraSamples.data());
    }
    std::vector<std::uint16_t> map[3];
    if (ok && l.photometric == PHOTOMETRIC_PALETTE) {
        // libtiff reads 2^bits entries from each of the three pointers without being told a
        // length, so each array must have exactly as many: 16 for 4-bit indexes, 256 for 8-bit
        // ones.
        for (int c = 0; c < 3; ++c)
            for (std::size_t i = 0; i < (std::size_t{1} << l.bits); ++i)
                map[c].push_back(ColourMapEntry(i, c, l.eightBitColourMap));
        ok = TIFFSetField(t, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
    if (ok && l.orientation != 0) ok = TIFFSetField(t, TIFFTAG_ORIENTATION, l.orientation);
    if (ok && l.inkSet != 0) ok = TIFFSetField(t, TIFFTAG_INKSET, l.inkSet);
    if (ok && l.inkCount != 0) ok = TIFFSetField(t, TIFFTAG_NUMBEROFINKS, l.inkCount);
    // libtiff takes this tag as two separate values, not as a count and an array.
    if (ok && !l.dotRange.empty())
        ok = TIFFSetField(t, TIFFTAG_DOTRANGE, l.dotRange[0], l.dotRange[1]);
    if (ok && !l.description.empty())
        ok = TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, l.description.c_str());
    if (ok && l.xResolution != 0) ok = TIFFSetField(t, TIFFTAG_XRESOLUTION, l.xResolution);
    if (ok && l.yResolution != 0) ok = TIFFSetField(t, TIFFTAG_YRESOLUTION, l.yResolution);
    if (ok && l.resolutionUnit != 0) ok = TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, l.resolutionUnit);
    if (ok && !l.iccProfile.empty()) {
        ok = TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(l.iccProfile.size()),
                          l.iccProfile.data());
    }
    // The two are exclusive: setting a tile size makes the file tiled, and the writing below
    // follows the same choice.
    ok = ok && (l.tileSide != 0 ? TIFFSetField(t, TIFFTAG_TILEWIDTH, l.tileSide) &&
                                      TIFFSetField(t, TIFFTAG_TILELENGTH, l.tileSide)
                                : TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip));
    if (!ok) return false;
    const bool separate = l.planar == PLANARCONFIG_SEPARATE;
    // With separate planes the strips or tiles of sample 0 all come first, then those of sample 1,
    // and so on. Each pass packs one sample, and the plane number lets libtiff compute the index.
    // Contiguous samples need a single pass with all of them together.
    for (int plane = 0; plane < (separate ? l.samples : 1); ++plane) {
        const int first = separate ? plane : 0;
        const int samples = separate ? 1 : l.samples;
        const auto sample = static_cast<std::uint16_t>(plane);
        if (l.tileSide == 0) {
            for (std::uint32_t top = 0; top < l.height; top += l.rowsPerStrip) {
                // The last strip holds just the rows that remain: 10 rows in strips of 3 give 3,
                // 3, 3 and 1.
                const std::uint32_t rows = std::min(l.rowsPerStrip, l.height - top);
                Bytes strip = Pack(l, 0, top, l.width, rows, first, samples);
                if (TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, top, sample), strip.data(),
                                          static_cast<tmsize_t>(strip.size())) < 0)
                    return false;
            }
            continue;
        }
        // Tiles are stored at full size even where they reach past the image, and Pack fills that
        // part with zeros. An image of 37 by 20 with tiles of 16 takes three across and two down,
        // six in all.
        for (std::uint32_t top = 0; top < l.height; top += l.tileSide) {
            for (std::uint32_t left = 0; left < l.width; left += l.tileSide) {
                Bytes tile = Pack(l, left, top, l.tileSide, l.tileSide, first, samples);
                if (TIFFWriteEncodedTile(t, TIFFComputeTile(t, left, top, 0, sample), tile.data(),
                                         static_cast<tmsize_t>(tile.size())) < 0)
                    return false;
            }
        }
    }
    // Written explicitly because TIFFClose returns nothing, so a directory that failed to be
    // written at closing would go unnoticed.
    return TIFFWriteDirectory(t) != 0;
}

// The layout written into `file`, which is then rewound for reading.
bool WriteFixture(std::FILE* file, const Layout& l) {
    // The handle is a temporary that lives to the end of this statement, so libtiff has flushed
    // and closed its descriptor before the rewind below.
    const bool ok = FillFixture(LibTiff(file, (std::string("w") + l.byteOrder).c_str()).get(), l);
    std::rewind(file);
    return ok;
}

// What the reader should make of a layout: colour (or palette colours, or inks), then the
// first extra sample, scaled to 8 bits; min-is-white counts the colour down, not the alpha.
int ColourSamples(const Layout& l) {
    // A palette counts as one, its index; Expected looks the index up before it would use this
    // number.
    if (l.photometric == PHOTOMETRIC_SEPARATED) return 4;
    return l.photometric == PHOTOMETRIC_RGB ? 3 : 1;
}

// Works from SampleAt alone and takes nothing from the file, so it is independent of both libtiff
// and the reader. The order is that of the stored rows; Shown rearranges them for an orientation.
Bytes Expected(const Layout& l) {
    const bool palette = l.photometric == PHOTOMETRIC_PALETTE;
    const int colour = ColourSamples(l);
    // One extra sample survives at most: RGB with five samples comes out with four channels, the
    // fifth dropped.
    const bool alpha = l.samples > colour;
    // Holds for depths below 32, as the shift would be undefined at 32. The layouts that are meant
    // to be read go up to 16 bits.
    const std::uint32_t max = (1u << l.bits) - 1;
    Bytes out;
    for (std::uint32_t y = 0; y < l.height; ++y) {
        for (std::uint32_t x = 0; x < l.width; ++x) {
            if (palette) {
                const std::uint32_t index = SampleAt(x, y, 0, l.bits);
                for (int c = 0; c < 3; ++c) {
                    // A 16-bit entry is scaled down from 65535, but an 8-bit one is taken as it
                    // is: scaling an entry of 200 as if it were out of 65535 would give nearly
                    // black.
                    const std::uint16_t v = ColourMapEntry(index, c, l.eightBitColourMap);
                    out.push_back(l.eightBitColourMap ? static_cast<std::uint8_t>(v)
                                                      : ImageIo::ScaleSample(v, 65535));
                }
                continue;
            }
            for (int s = 0; s < colour + (alpha ? 1 : 0); ++s) {
                std::uint32_t v = SampleAt(x, y, s, l.bits);
                // At 8 bits a stored 10 becomes 255 - 10 = 245. A sample past the colour is alpha,
                // and a 10 there stays 10.
                if (l.photometric == PHOTOMETRIC_MINISWHITE && s < colour) v = max - v;
                out.push_back(ImageIo::ScaleSample(v, max));
            }
        }
    }
    return out;
}

// One layout and what should become of it. The name ends up in the test's own name, so it has to
// be unique and made of letters and digits.
struct ReaderCase {
    const char* name;
    Layout layout;
    // Counts the channels after reading, not the samples stored: a palette's single index gives 3.
    int channels;
};

class TiffReaderLayouts : public testing::TestWithParam<ReaderCase> {};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

// Besides the samples, this checks that sourceBits reports the depth in the file although the
// samples themselves always arrive as 8 bits.
TEST_P(TiffReaderLayouts, ReadsEverySample) {
    const ReaderCase& c = GetParam();
    File file(std::tmpfile());
    ASSERT_TRUE(WriteFixture(file.get(), c.layout));
    const ReadResult read = ReadAll(file.get());
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.shape.width, c.layout.width);
    EXPECT_EQ(read.shape.height, c.layout.height);
    EXPECT_EQ(read.shape.channels, c.channels);
    EXPECT_EQ(read.shape.cmyk, c.layout.photometric == PHOTOMETRIC_SEPARATED);
    EXPECT_EQ(read.sourceBits, c.layout.bits);
    EXPECT_EQ(read.samples, Expected(c.layout));
}

// The base of the layouts below; the helpers after it each change one aspect and can be nested, as
// in Separate(Tiled(Strips(...), 16)).
Layout Strips(std::uint32_t width, std::uint32_t height, std::uint16_t photometric,
              std::uint16_t bits, std::uint16_t samples, std::uint16_t compression,
              std::uint32_t rowsPerStrip) {
    Layout l;
    l.width = width;
    l.height = height;
    l.photometric = photometric;
    l.bits = bits;
    l.samples = samples;
    l.compression = compression;
    l.rowsPerStrip = rowsPerStrip;
    return l;
}

// Takes its layout by value and returns the changed copy, as the other helpers do, so one layout
// can be reused for several cases.
Layout Separate(Layout l) {
    l.planar = PLANARCONFIG_SEPARATE;
    return l;
}

Layout Tiled(Layout l, std::uint32_t side) {
    l.tileSide = side;
    return l;
}

// Adds the tag only. The sample count given to Strips must already include the extras: RGB with
// alpha is 4 samples and {kAlpha}.
Layout WithExtras(Layout l, std::vector<std::uint16_t> extras) {
    l.extraSamples = std::move(extras);
    return l;
}

Layout InOrder(Layout l, const char* byteOrder) {
    l.byteOrder = byteOrder;
    return l;
}

Layout EightBitMap(Layout l) {
    l.eightBitColourMap = true;
    return l;
}

// A count of 0 and an empty range leave their tags out, so a case can show what the reader assumes
// when the file does not say.
Layout Inks(Layout l, std::uint16_t inkSet, std::uint16_t inkCount = 0,
            std::vector<std::uint16_t> dotRange = {}) {
    l.inkSet = inkSet;
    l.inkCount = inkCount;
    l.dotRange = std::move(dotRange);
    return l;
}

constexpr std::uint16_t kGrey = PHOTOMETRIC_MINISBLACK;
constexpr std::uint16_t kWhite = PHOTOMETRIC_MINISWHITE;
constexpr std::uint16_t kRgb = PHOTOMETRIC_RGB;
constexpr std::uint16_t kPalette = PHOTOMETRIC_PALETTE;
constexpr std::uint16_t kCmyk = PHOTOMETRIC_SEPARATED;
constexpr std::uint16_t kNone = COMPRESSION_NONE;
constexpr std::uint16_t kLzw = COMPRESSION_LZW;
constexpr std::uint16_t kDeflate = COMPRESSION_ADOBE_DEFLATE;
constexpr std::uint16_t kPackBits = COMPRESSION_PACKBITS;
constexpr std::uint16_t kAlpha = EXTRASAMPLE_UNASSALPHA;
constexpr std::uint16_t kAssociated = EXTRASAMPLE_ASSOCALPHA;
constexpr std::uint16_t kUnspecified = EXTRASAMPLE_UNSPECIFIED;

// Many widths are chosen so that rows end inside a byte or tiles overhang: 13 pixels of 1 bit, 5
// of 2 bits, 33 pixels on tiles of 16. Associated alpha is expected as stored, without dividing
// the colour by it. An unspecified extra sample that comes first is still passed on as the fourth
// channel.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffReaderLayouts,
    testing::Values(
        ReaderCase{"Grey8", Strips(13, 10, kGrey, 8, 1, kNone, 3), 1},
        ReaderCase{"Grey8Lzw", Strips(13, 10, kGrey, 8, 1, kLzw, 4), 1},
        ReaderCase{"Grey8OneStrip", Strips(13, 10, kGrey, 8, 1, kDeflate, 10), 1},
        ReaderCase{"Grey16Deflate", Strips(9, 7, kGrey, 16, 1, kDeflate, 2), 1},
        ReaderCase{"Grey16BigEndian", InOrder(Strips(9, 7, kGrey, 16, 1, kNone, 2), "b"), 1},
        ReaderCase{"MinIsWhite8", Strips(9, 7, kWhite, 8, 1, kPackBits, 2), 1},
        ReaderCase{"MinIsWhite16", InOrder(Strips(9, 7, kWhite, 16, 1, kLzw, 3), "b"), 1},
        ReaderCase{"MinIsWhite1", Strips(13, 5, kWhite, 1, 1, kNone, 2), 1},
        ReaderCase{"Grey2", Strips(5, 4, kGrey, 2, 1, kPackBits, 3), 1},
        ReaderCase{"Grey4", Strips(3, 4, kGrey, 4, 1, kLzw, 1), 1},
        ReaderCase{"Grey4Tiles", Tiled(Strips(37, 20, kGrey, 4, 1, kNone, 0), 16), 1},
        ReaderCase{"RgbPackBits", Strips(11, 6, kRgb, 8, 3, kPackBits, 4), 3},
        ReaderCase{"RgbBigEndianBigTiff", InOrder(Strips(11, 6, kRgb, 8, 3, kLzw, 4), "b8"), 3},
        ReaderCase{"RgbSeparateLzw", Separate(Strips(11, 7, kRgb, 8, 3, kLzw, 3)), 3},
        ReaderCase{"Rgb16SeparateDeflate", Separate(Strips(6, 5, kRgb, 16, 3, kDeflate, 2)), 3},
        ReaderCase{"Rgb16", InOrder(Strips(6, 5, kRgb, 16, 3, kNone, 5), "b"), 3},
        ReaderCase{"RgbTiles", Tiled(Strips(40, 35, kRgb, 8, 3, kLzw, 0), 16), 3},
        ReaderCase{"RgbTilesSeparate", Separate(Tiled(Strips(33, 17, kRgb, 8, 3, kDeflate, 0), 16)),
                   3},
        ReaderCase{"Grey16Tiles", Tiled(Strips(20, 20, kGrey, 16, 1, kPackBits, 0), 16), 1},
        ReaderCase{"RgbAlpha", WithExtras(Strips(7, 5, kRgb, 8, 4, kLzw, 2), {kAlpha}), 4},
        ReaderCase{"RgbAlpha16Tiles",
                   Separate(Tiled(WithExtras(Strips(18, 3, kRgb, 16, 4, kNone, 0), {kAlpha}), 16)),
                   4},
        ReaderCase{"GreyAssociatedAlphaSeparate",
                   Separate(WithExtras(Strips(7, 5, kGrey, 8, 2, kNone, 2), {kAssociated})), 2},
        ReaderCase{"MinIsWhiteAlpha", WithExtras(Strips(7, 5, kWhite, 8, 2, kNone, 2), {kAlpha}),
                   2},
        ReaderCase{"MinIsWhite16AlphaSeparate",
                   Separate(WithExtras(Strips(7, 5, kWhite, 16, 2, kLzw, 2), {kAlpha})), 2},
        ReaderCase{"RgbTwoExtras",
                   WithExtras(Strips(7, 5, kRgb, 8, 5, kNone, 5), {kAlpha, kUnspecified}), 4},
        ReaderCase{"RgbTwoExtrasSeparate",
                   Separate(WithExtras(Strips(7, 5, kRgb, 8, 5, kLzw, 3), {kUnspecified, kAlpha})),
                   4},
        ReaderCase{"Palette8", Strips(9, 4, kPalette, 8, 1, kLzw, 2), 3},
        ReaderCase{"Palette4", Strips(5, 4, kPalette, 4, 1, kNone, 3), 3},
        ReaderCase{"Palette1Tiles", Tiled(Strips(20, 17, kPalette, 1, 1, kPackBits, 0), 16), 3},
        ReaderCase{"PaletteEightBitMap", EightBitMap(Strips(9, 4, kPalette, 8, 1, kNone, 4)), 3},
        ReaderCase{"Cmyk8", Inks(Strips(11, 6, kCmyk, 8, 4, kLzw, 4), INKSET_CMYK), 4},
        ReaderCase{"Cmyk8FourInksWholeDotRange",
                   Inks(Strips(11, 6, kCmyk, 8, 4, kNone, 6), INKSET_CMYK, 4, {0, 255}), 4},
        ReaderCase{"Cmyk16WholeDotRange",
                   Inks(Strips(5, 3, kCmyk, 16, 4, kNone, 3), INKSET_CMYK, 0, {0, 65535}), 4},
        ReaderCase{"Cmyk8NoInkSet", InOrder(Strips(11, 6, kCmyk, 8, 4, kPackBits, 2), "b"), 4},
        ReaderCase{"Cmyk16Separate",
                   Separate(Inks(Strips(9, 7, kCmyk, 16, 4, kDeflate, 3), INKSET_CMYK)), 4},
        ReaderCase{"Cmyk16BigEndian", InOrder(Strips(9, 7, kCmyk, 16, 4, kNone, 7), "b"), 4},
        ReaderCase{"Cmyk8SeparateTiles",
                   Separate(Tiled(Inks(Strips(33, 17, kCmyk, 8, 4, kLzw, 0), INKSET_CMYK), 16)),
                   4}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

// The pixel in row y and column x holds y * 256 + x, so in the result samples[v] is what became of
// the value v; 258, for one, sits in row 1, column 2.
TEST(TiffReader, SixteenBitsScaleAsScaleSample) {
    // Every 16-bit value once, in both byte orders, min-is-black and min-is-white.
    for (const auto& [photometric, order] : {std::pair{kGrey, "l"}, std::pair{kWhite, "b"}}) {
        File file(std::tmpfile());
        {
            // Scoped so that the handle closes, and the directory is written, before the file is
            // read.
            const Tiff tiff = LibTiff(file.get(), (std::string("w") + order).c_str());
            TIFF* t = tiff.get();
            ASSERT_TRUE(TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 256) &&
                        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 256) &&
                        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16) &&
                        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric) &&
                        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16));
            std::vector<std::uint16_t> row(256);
            for (std::uint32_t y = 0; y < 256; ++y) {
                // Filled again for each row, since libtiff may swap the bytes of the caller's own
                // buffer when the file's order is not the machine's.
                for (std::uint32_t x = 0; x < 256; ++x)
                    row[x] = static_cast<std::uint16_t>(y * 256 + x);
                ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
            }
        }
        std::rewind(file.get());
        const ReadResult read = ReadAll(file.get());
        ASSERT_EQ(read.error, "");
        ASSERT_EQ(read.samples.size(), 65536u);
        for (std::uint32_t v = 0; v < 65536; ++v) {
            // In a min-is-white file a stored 0 is full white, so it must scale as 65535 does.
            const std::uint32_t level = photometric == kWhite ? 65535 - v : v;
            ASSERT_EQ(read.samples[v], ImageIo::ScaleSample(level, 65535)) << v;
        }
    }
}

TEST(TiffReader, ItsStripsHoldTheirShareOfABatchBudget) {
    // Strips of 4 rows of 4 grey bytes: a band of 16 bytes.
    File file(std::tmpfile());
    ASSERT_TRUE(WriteFixture(file.get(), Strips(4, 4, kGrey, 8, 1, kNone, 4)));
    SctTest::ExpectHoldsOfABudget(file.get(), 20, 16);
}

TEST(TiffReader, JpegYCbCrComesOutAsRgb) {
    // The three ramps stay within a byte: x * 4 reaches 252, y * 5 reaches 235, and 128 + x - y
    // runs from 81 to 191. A value that wrapped would make a sharp edge, which JPEG does not keep
    // well.
    constexpr std::uint32_t kWidth = 64, kHeight = 48;
    Bytes rgb;
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x)
            rgb.insert(rgb.end(),
                       {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 5),
                        static_cast<std::uint8_t>(128 + x - y)});
    File file(std::tmpfile());
    {
        const Tiff tiff = LibTiff(file.get(), "w");
        TIFF* t = tiff.get();
        // JPEGCOLORMODE_RGB makes libtiff convert between the RGB it is given and the YCbCr it
        // stores. It belongs to the JPEG codec, so the compression has to be set first. Strips of
        // 16 rows fit JPEG's blocks when the colour is halved both ways, and 48 rows make exactly
        // three of them.
        ASSERT_TRUE(TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth) &&
                    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight) &&
                    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8) &&
                    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3) &&
                    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG) &&
                    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR) &&
                    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) &&
                    TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95) &&
                    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16));
        for (std::uint32_t top = 0; top < kHeight; top += 16)
            ASSERT_GE(
                TIFFWriteEncodedStrip(t, top / 16, rgb.data() + top * kWidth * 3, 16 * kWidth * 3),
                0);
    }
    std::rewind(file.get());
    const ReadResult read = ReadAll(file.get());
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.shape.channels, 3);
    ASSERT_EQ(read.samples.size(), rgb.size());
    // JPEG loses detail, so the largest difference of a single sample is bounded instead of asking
    // for equality. Colour left unconverted as YCbCr would be off by far more.
    int worst = 0;
    for (std::size_t i = 0; i < rgb.size(); ++i)
        worst = std::max(worst, std::abs(int{read.samples[i]} - int{rgb[i]}));
    EXPECT_LE(worst, 12) << "JPEG should only blur a smooth ramp a little";
}

// ---- Orientation

Layout Oriented(Layout l, std::uint16_t orientation) {
    l.orientation = orientation;
    return l;
}

// The image as a viewer shows it, from the rows as stored, by the tag's own words: for each
// value, which side of the shown image the stored row 0 is, and which its column 0.
Bytes Shown(const Bytes& stored, std::uint32_t width, std::uint32_t height, int channels,
            std::uint16_t orientation) {
    // Values 5 to 8 exchange rows and columns, so the shown width is the stored height. The byte
    // count stays the same.
    const bool turned = orientation >= 5;
    const std::uint32_t shownWidth = turned ? height : width;
    Bytes shown(stored.size());
    for (std::uint32_t r = 0; r < height; ++r) {
        for (std::uint32_t c = 0; c < width; ++c) {
            std::uint32_t x = c, y = r;
            // Maps stored row r and column c to the shown x and y. With 7 by 5 pixels and a value
            // of 6, the stored corner r = 0, c = 0 lands at x = 4, y = 0, the top right. A value
            // of 1 matches no case and leaves the pixel where it was.
            switch (orientation) {
            case 2: x = width - 1 - c; break;                      // top, right
            case 3: x = width - 1 - c, y = height - 1 - r; break;  // bottom, right
            case 4: y = height - 1 - r; break;                     // bottom, left
            case 5: x = r, y = c; break;                           // left, top
            case 6: x = height - 1 - r, y = c; break;              // right, top
            case 7: x = height - 1 - r, y = width - 1 - c; break;  // right, bottom
            case 8: x = r, y = width - 1 - c; break;               // left, bottom
            }
            std::memcpy(&shown[(std::size_t{y} * shownWidth + x) * channels],
                        &stored[(std::size_t{r} * width + c) * channels], channels);
        }
    }
    return shown;
}

// Every value on strips of several rows (read from the bottom up for 3 and 4), on tiles, on
// planes, and on a palette: wider than tall, so that a quarter turn shows in the shape.
TEST(TiffReader, ShowsEveryOrientationAsAViewerDoes) {
    const Layout layouts[] = {
        Strips(7, 5, kRgb, 8, 3, kLzw, 2),
        Tiled(Strips(37, 20, kGrey, 4, 1, kNone, 0), 16),
        Separate(Strips(11, 7, kRgb, 16, 3, kDeflate, 3)),
        Strips(9, 4, kPalette, 8, 1, kPackBits, 3),
        Separate(Inks(Strips(7, 5, kCmyk, 8, 4, kLzw, 2), INKSET_CMYK)),
    };
    for (const Layout& stored : layouts) {
        const int channels = stored.photometric == kGrey ? 1 : stored.photometric == kCmyk ? 4 : 3;
        // Worked out once for all eight values, as the tag changes neither the stored samples nor
        // their order.
        const Bytes expected = Expected(stored);
        for (std::uint16_t orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(testing::Message() << stored.width << " x " << stored.height
                                            << ", orientation " << orientation);
            File file(std::tmpfile());
            ASSERT_TRUE(WriteFixture(file.get(), Oriented(stored, orientation)));
            const ReadResult read = ReadAll(file.get());
            ASSERT_EQ(read.error, "");
            const bool turned = orientation >= 5;
            EXPECT_EQ(read.shape.width, turned ? stored.height : stored.width);
            EXPECT_EQ(read.shape.height, turned ? stored.width : stored.height);
            EXPECT_EQ(read.samples,
                      Shown(expected, stored.width, stored.height, channels, orientation));
        }
    }
}

// A quarter turn holds the whole image, within the limit; a half turn holds only a strip.
TEST(TiffReader, HoldsTheImageForAQuarterTurnWithinTheLimit) {
    // 18000 bytes, strips of 1200; uncompressed, as LZW alone takes libtiff 80 KiB.
    const Layout stored = Strips(100, 60, kRgb, 8, 3, kNone, 4);
    // Lies between a strip and the whole image, so it admits a reader that holds one strip and
    // stops one that holds everything.
    const ImageIo::ReaderOptions limit{10000};
    // Orientation 3 is a half turn, which can be read strip by strip from the bottom; 6 is a
    // quarter turn, where a shown row takes one pixel from each stored row.
    for (const std::uint16_t orientation : {3, 6}) {
        File file(std::tmpfile());
        ASSERT_TRUE(WriteFixture(file.get(), Oriented(stored, orientation)));
        const ReadResult read = ReadAll(file.get(), limit);
        if (orientation == 3) {
            ASSERT_EQ(read.error, "");
            EXPECT_EQ(read.samples, Shown(Expected(stored), 100, 60, 3, 3));
            continue;
        }
        EXPECT_EQ(
            read.error,
            "a TIFF whose Orientation turns it a quarter is held whole, which takes 17.6 KiB "
            "beside the 1.2 KiB held, over the limit of 9.8 KiB (raise it with --max-memory)");
        std::rewind(file.get());
        // The limit covers the image and one strip together, and to the byte: 19200 is enough,
        // 19199 is not.
        EXPECT_EQ(ReadAll(file.get(), {18000 + 1200}).error, "");
        std::rewind(file.get());
        EXPECT_NE(ReadAll(file.get(), {18000 + 1199}).error, "");
    }
}

// What a file says of itself: the title, the resolution in inches whatever its unit, and
// none without a unit; whether a profile is embedded, and its description.
TEST(TiffReader, ReadsWhatTheFileSaysOfItself) {
    // One file per statement it can make about itself. The default ImageMetadata, as in "Nothing",
    // is also what an unusable resolution must give.
    struct Case {
        const char* name;
        std::string description;
        float x, y;
        std::uint16_t unit;
        Bytes profile;
        ImageIo::ImageMetadata expected;
    };
    // Dots per centimetre are multiplied by 2.54: 118.125 becomes 300.0375 and 47.25 becomes
    // 120.015. A missing unit tag means inches, while an explicit "no unit" gives no resolution at
    // all, and neither does one side alone. A profile that is cut short or has no description
    // still counts as embedded, with an empty description.
    const Case cases[] = {
        {"Nothing", "", 0, 0, 0, {}, {}},
        {"Inches", "Plate 7", 300, 1200, RESUNIT_INCH, {}, {"Plate 7", 300, 1200, false, ""}},
        {"InchesByDefault", "", 72, 72, 0, {}, {"", 72, 72, false, ""}},
        {"Centimetres",
         "",
         118.125f,
         47.25f,
         RESUNIT_CENTIMETER,
         {},
         {"", 300.0375, 120.015, false, ""}},
        {"NoUnit", "", 300, 300, RESUNIT_NONE, {}, {}},
        {"OnlyX", "", 300, 0, RESUNIT_INCH, {}, {}},
        {"ProfileVersion2",
         "",
         0,
         0,
         0,
         SctTest::IccProfileDescribed("Coated press"),
         {"", 0, 0, true, "Coated press"}},
        {"ProfileVersion4",
         "",
         0,
         0,
         0,
         SctTest::IccProfileDescribed("", u"Gl\u00e4nzend"),
         {"", 0, 0, true, "Gl\xc3\xa4nzend"}},
        {"ProfileWithoutDescription", "", 0, 0, 0, Bytes(200, 0), {"", 0, 0, true, ""}},
        {"ProfileCutShort",
         "",
         0,
         0,
         0,
         [] {
             Bytes profile = SctTest::IccProfileDescribed("Coated press");
             profile.resize(150);
             return profile;
         }(),
         {"", 0, 0, true, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l = Strips(3, 2, kCmyk, 8, 4, kNone, 2);
        l.description = c.description;
        l.xResolution = c.x;
        l.yResolution = c.y;
        l.resolutionUnit = c.unit;
        l.iccProfile = c.profile;
        File file(std::tmpfile());
        ASSERT_TRUE(WriteFixture(file.get(), l));
        const ReadResult read = ReadAll(file.get());
        ASSERT_EQ(read.error, "");
        SctTest::ExpectMetadata(read.metadata, c.expected, 1e-4);
    }
}

// A layout that libtiff is willing to write but the reader must turn down, with a piece of the
// reason it has to give.
struct RefusalCase {
    const char* name;
    Layout layout;
    const char* says;
};

class TiffReaderRefusals : public testing::TestWithParam<RefusalCase> {};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// The refusal has to come from OpenImageReader itself, before a caller has started any output.
// WriteFixture must succeed first; otherwise the test would be looking at a broken file instead of
// an unsupported one.
TEST_P(TiffReaderRefusals, SaysWhy) {
    const RefusalCase& c = GetParam();
    File file(std::tmpfile());
    ASSERT_TRUE(WriteFixture(file.get(), c.layout));
    std::string error;
    EXPECT_EQ(ImageIo::OpenImageReader(file.get(), error), nullptr);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
}

// Changes what the tag claims, not the bits that are written, so the reader has to decide by the
// tag.
Layout Samples(Layout l, std::uint16_t format) {
    l.sampleFormat = format;
    return l;
}

// The messages name the value found, such as "ink set 2" or "16 to 240", so a refusal for some
// other reason does not pass. Several cases sit just beside one that is read: 4 bits are fine for
// grey and for palettes but not for RGB or inks, and a dot range is fine when it spans the whole
// depth.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffReaderRefusals,
    testing::Values(
        RefusalCase{"InksNotCmyk", Inks(Strips(4, 4, kCmyk, 8, 4, kLzw, 4), INKSET_MULTIINK),
                    "ink set 2"},
        RefusalCase{"CmykAndAlpha", WithExtras(Strips(4, 4, kCmyk, 8, 5, kNone, 4), {kAlpha}),
                    "5 samples"},
        RefusalCase{"InksTooFew", Strips(4, 4, kCmyk, 8, 3, kNone, 4), "3 samples"},
        RefusalCase{"InkCountNotFour", Inks(Strips(4, 4, kCmyk, 8, 4, kNone, 4), INKSET_CMYK, 3),
                    "3 inks"},
        RefusalCase{"DotRangeNarrow",
                    Inks(Strips(4, 4, kCmyk, 8, 4, kNone, 4), INKSET_CMYK, 0, {16, 240}),
                    "dot range of 16 to 240"},
        RefusalCase{"Cmyk4", Strips(4, 4, kCmyk, 4, 4, kNone, 4), "4 bits"},
        RefusalCase{"Lab", Strips(4, 4, PHOTOMETRIC_CIELAB, 8, 3, kNone, 4), "L*a*b*"},
        RefusalCase{"YCbCrUncompressed", Strips(4, 4, PHOTOMETRIC_YCBCR, 8, 3, kNone, 4), "YCbCr"},
        RefusalCase{"Float", Samples(Strips(4, 4, kGrey, 32, 1, kNone, 4), SAMPLEFORMAT_IEEEFP),
                    "floating point"},
        RefusalCase{"Signed", Samples(Strips(4, 4, kGrey, 8, 1, kNone, 4), SAMPLEFORMAT_INT),
                    "signed integers"},
        RefusalCase{"Grey32", Strips(4, 4, kGrey, 32, 1, kNone, 4), "32 bits"},
        RefusalCase{"Rgb4", Strips(4, 4, kRgb, 4, 3, kNone, 4), "4 bits"},
        RefusalCase{"Grey2Alpha", WithExtras(Strips(4, 4, kGrey, 2, 2, kNone, 4), {kAlpha}),
                    "2 bits"},
        RefusalCase{"RgbTooFewSamples", Strips(4, 4, kRgb, 8, 2, kNone, 4), "2 samples"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ---- The reader, on files laid out by hand

// A little-endian TIFF: the header, one directory at offset 8, the values too long for their
// entries, then `data`. StripOffsets and TileOffsets count from the start of `data`.
struct Entry {
    std::uint16_t tag;
    std::uint16_t type;  // 3 SHORT or 4 LONG
    // Held as 32 bits whatever the type; a SHORT is written from the low 16 bits.
    std::vector<std::uint32_t> values;
};

// Low byte first, with bits above 16 dropped: 0x1234 goes out as 34 12.
void Put16(Bytes& out, std::uint32_t v) {
    out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
}

void Put32(Bytes& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

Bytes HandMade(std::vector<Entry> entries, const Bytes& data) {
    // TIFF wants a directory's entries in ascending order of tag. Sorting here lets callers list
    // or append them in whatever order reads best.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    const auto size = [](const Entry& e) { return e.values.size() * (e.type == 3 ? 2 : 4); };
    // Eight bytes of header, two for the entry count, twelve for each entry and four for the next
    // directory's offset. Nine entries end at 8 + 2 + 108 + 4 = 122.
    const std::uint32_t directoryEnd = static_cast<std::uint32_t>(8 + 2 + 12 * entries.size() + 4);
    // Must be known before the first entry is written, as strip offsets depend on it, so the long
    // values are measured in a pass of their own. For a 5 by 4 image in strips of 3 rows, two
    // offsets and two counts take 16 bytes, so the data starts at 122 + 16 = 138 and the second
    // strip at 153.
    std::uint32_t dataStart = directoryEnd;
    for (const Entry& e : entries)
        if (size(e) > 4) dataStart += static_cast<std::uint32_t>(size(e));
    Bytes out = {'I', 'I', 42, 0};
    Put32(out, 8);
    Put16(out, static_cast<std::uint32_t>(entries.size()));
    Bytes outside;
    for (Entry& e : entries) {
        if (e.tag == TIFFTAG_STRIPOFFSETS || e.tag == TIFFTAG_TILEOFFSETS)
            for (auto& v : e.values) v += dataStart;
        Bytes values;
        for (const std::uint32_t v : e.values) e.type == 3 ? Put16(values, v) : Put32(values, v);
        Put16(out, e.tag);
        Put16(out, e.type);
        Put32(out, static_cast<std::uint32_t>(e.values.size()));
        // Up to four bytes of values sit in the entry itself, from its first byte on, padded with
        // zeros. Longer ones are replaced by their offset in the file. The limit has to match the
        // one used to find dataStart, or the strip offsets would point to the wrong place.
        if (values.size() <= 4) {
            values.resize(4);
            out.insert(out.end(), values.begin(), values.end());
        } else {
            Put32(out, directoryEnd + static_cast<std::uint32_t>(outside.size()));
            outside.insert(outside.end(), values.begin(), values.end());
        }
    }
    // A next-directory offset of 0 marks this directory as the last.
    Put32(out, 0);
    out.insert(out.end(), outside.begin(), outside.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// An uncompressed 8-bit grey image of strips of `rowsPerStrip` rows, stored one after
// another in `data`.
std::vector<Entry> GreyEntries(std::uint32_t width, std::uint32_t height,
                               std::uint32_t rowsPerStrip) {
    // A 5 by 4 image in strips of 3 rows gets offsets 0 and 15 and counts 15 and 5. The offsets
    // count from the start of the data, and HandMade adds where that is.
    std::vector<std::uint32_t> offsets, counts;
    for (std::uint32_t top = 0; top < height; top += rowsPerStrip) {
        offsets.push_back(top * width);
        counts.push_back(std::min(rowsPerStrip, height - top) * width);
    }
    return {{TIFFTAG_IMAGEWIDTH, 4, {width}},    {TIFFTAG_IMAGELENGTH, 4, {height}},
            {TIFFTAG_BITSPERSAMPLE, 3, {8}},     {TIFFTAG_COMPRESSION, 3, {1}},
            {TIFFTAG_PHOTOMETRIC, 3, {1}},       {TIFFTAG_STRIPOFFSETS, 4, offsets},
            {TIFFTAG_SAMPLESPERPIXEL, 3, {1}},   {TIFFTAG_ROWSPERSTRIP, 4, {rowsPerStrip}},
            {TIFFTAG_STRIPBYTECOUNTS, 4, counts}};
}

// The entries with `replacement` in place of the one of its tag.
std::vector<Entry> With(std::vector<Entry> entries, const Entry& replacement) {
    // Changes nothing when no entry has the tag; to add one, use Plus.
    for (Entry& e : entries)
        if (e.tag == replacement.tag) e = replacement;
    return entries;
}

// Neighbouring bytes differ by 7 and the pattern repeats after 256, so a row read from a nearby
// wrong offset does not match.
Bytes Ramp(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// Shows that an unaltered HandMade file is read correctly. The tests below that expect failures
// rest on this, as they change or cut such files.
TEST(TiffReader, ReadsAHandMadeFile) {
    const File file = FileWith(HandMade(GreyEntries(5, 4, 3), Ramp(20)));
    const ReadResult read = ReadAll(file.get());
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.samples, Ramp(20));
}

TEST(TiffReader, EveryCutOfTheDataFailsInARow) {
    const Bytes whole = HandMade(GreyEntries(6, 5, 2), Ramp(30));
    // Cuts start where the data does, so header and directory stay whole. The file therefore
    // opens, and the failure has to name a row.
    const std::size_t dataStart = whole.size() - 30;
    for (std::size_t size = dataStart; size < whole.size(); ++size) {
        const File file = FileWith(Bytes(whole.begin(), whole.begin() + size));
        const ReadResult read = ReadAll(file.get());
        // The first rows may come before the cut; a row after it may not.
        EXPECT_NE(read.error.find("TIFF row "), std::string::npos) << size << ": " << read.error;
    }
}

// libtiff puts the directory behind the strips, so even a small cut damages or removes it. Both
// outcomes are allowed, but a read that reports success must have the exact samples, not blanks
// for what is missing.
TEST(TiffReader, EveryCutOfALibTiffFileFailsOrReadsRight) {
    Layout layout = Strips(23, 19, kRgb, 8, 3, kLzw, 4);
    File written(std::tmpfile());
    ASSERT_TRUE(WriteFixture(written.get(), layout));
    const Bytes whole = Contents(written.get());
    for (std::size_t size = 0; size < whole.size(); ++size) {
        Bytes cut(whole.begin(), whole.begin() + size);
        const File file = FileWith(cut);
        const ReadResult read = ReadAll(file.get());
        if (read.error.empty()) {
            EXPECT_EQ(read.samples, Expected(layout)) << size;
        }
    }
}

// A small file whose header claims something large or impossible. Where `says` is empty, an error
// is still required, but its wording is left open.
struct HostileCase {
    const char* name;
    std::vector<Entry> entries;
    std::size_t dataBytes;
    const char* says;  // in the error, whether from opening or from the first row
};

class TiffReaderHostile : public testing::TestWithParam<HostileCase> {};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

TEST_P(TiffReaderHostile, FailsWithoutAllocatingTheClaim) {
    const HostileCase& c = GetParam();
    const File file = FileWith(HandMade(c.entries, Ramp(c.dataBytes)));
    // Started once the file exists, so that building it is not counted. The bound below is 1 MiB,
    // while StripsOverTheLimit claims a strip of 2^20 by 2^12 bytes, which is 4 GiB.
    const SctTest::AllocationWatch watch;
    const ReadResult read = ReadAll(file.get());
    ASSERT_NE(read.error, "");
    EXPECT_NE(read.error.find(c.says), std::string::npos) << read.error;
    EXPECT_LT(watch.Largest(), std::size_t{1} << 20);
}

// The largest signed 32-bit value, one below the width that WidthOverTheSideLimit expects to be
// refused for its sides. Two such sides multiply to about 4.6e18 bytes, so the size of the strip
// has to be worked out in 64 bits.
constexpr std::uint32_t kSide = 2147483647;

// Each case alters as little as it can of a file that would read. TooFewStrips lists four strips,
// made for 2 rows each, then says 1 row per strip: eight are needed, rows 0 to 3 find theirs, and
// row 4 is the first without. Errors may come from opening or from a row, as ReadAll covers both.
INSTANTIATE_TEST_SUITE_P(
    Headers, TiffReaderHostile,
    testing::Values(
        HostileCase{"HugeSingleStrip",
                    With(With(GreyEntries(4, 4, 4), {TIFFTAG_IMAGEWIDTH, 4, {kSide}}),
                         {TIFFTAG_IMAGELENGTH, 4, {kSide}}),
                    16, "malformed TIFF"},
        HostileCase{"StripsOverTheLimit",
                    With(With(With(With(GreyEntries(4, 4, 4), {TIFFTAG_IMAGEWIDTH, 4, {1 << 20}}),
                                   {TIFFTAG_IMAGELENGTH, 4, {1 << 12}}),
                              {TIFFTAG_ROWSPERSTRIP, 4, {1 << 12}}),
                         {TIFFTAG_COMPRESSION, 3, {COMPRESSION_LZW}}),
                    16, "limit"},
        HostileCase{"WidthOverTheSideLimit",
                    With(GreyEntries(4, 4, 4), {TIFFTAG_IMAGEWIDTH, 4, {0x80000000u}}), 16,
                    "sides"},
        HostileCase{"ZeroWidth", With(GreyEntries(4, 4, 4), {TIFFTAG_IMAGEWIDTH, 4, {0}}), 16,
                    "malformed TIFF"},
        HostileCase{"HugeTiles",
                    {{TIFFTAG_IMAGEWIDTH, 4, {65536}},
                     {TIFFTAG_IMAGELENGTH, 4, {65536}},
                     {TIFFTAG_BITSPERSAMPLE, 3, {8}},
                     {TIFFTAG_COMPRESSION, 3, {1}},
                     {TIFFTAG_PHOTOMETRIC, 3, {1}},
                     {TIFFTAG_SAMPLESPERPIXEL, 3, {1}},
                     {TIFFTAG_TILEWIDTH, 4, {65536}},
                     {TIFFTAG_TILELENGTH, 4, {65536}},
                     {TIFFTAG_TILEOFFSETS, 4, {0}},
                     {TIFFTAG_TILEBYTECOUNTS, 4, {16}}},
                    16,
                    ""},
        HostileCase{"StripBeyondTheFile",
                    With(GreyEntries(4, 4, 4), {TIFFTAG_STRIPOFFSETS, 4, {1 << 30}}), 16,
                    "TIFF row 0"},
        HostileCase{"CompressedStripAboveTheFile",
                    With(With(GreyEntries(4, 4, 4), {TIFFTAG_STRIPBYTECOUNTS, 4, {0xFFFFFFF0u}}),
                         {TIFFTAG_COMPRESSION, 3, {COMPRESSION_LZW}}),
                    16, "run past the end of the file"},
        HostileCase{"TooFewStrips", With(GreyEntries(4, 8, 2), {TIFFTAG_ROWSPERSTRIP, 4, {1}}), 32,
                    "TIFF row 4 of 8, strip 4: it has no bytes"},
        HostileCase{"NoPhotometric",
                    [] {
                        auto entries = GreyEntries(4, 4, 4);
                        // Index 4 is the photometric entry in the order GreyEntries lists them, so
                        // changing that order would remove a different tag here.
                        entries.erase(entries.begin() + 4);
                        return entries;
                    }(),
                    16, "no photometric interpretation"}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// Appends at the end, which is enough because HandMade sorts. The tag must not be in the list yet,
// or the directory would hold it twice.
std::vector<Entry> Plus(std::vector<Entry> entries, const Entry& more) {
    entries.push_back(more);
    return entries;
}

struct WarningCase {
    const char* name;
    std::vector<Entry> entries;
    const char* error;  // in the error; empty: the file reads
    const char* note;   // in a note, when it reads
};

class TiffReaderWarnings : public testing::TestWithParam<WarningCase> {};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

// libtiff's warnings: one that means the pixels are not what the file means fails the read,
// the others become notes.
TEST_P(TiffReaderWarnings, FailOrBecomeNotes) {
    const WarningCase& c = GetParam();
    const File file = FileWith(HandMade(c.entries, Ramp(16)));
    const ReadResult read = ReadAll(file.get());
    // An empty `error` marks the cases that must be read. For those the samples have to be
    // untouched and the warning has to appear as exactly one note, so nothing is lost or reported
    // twice.
    if (*c.error != '\0') {
        EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
        return;
    }
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.samples, Ramp(16));
    ASSERT_EQ(read.notes.size(), 1u);
    EXPECT_NE(read.notes[0].find(c.note), std::string::npos) << read.notes[0];
}

// An unknown tag does not affect the pixels, so it becomes a note. The colour map has 48 values
// where 8-bit indexes need 3 * 256 = 768, and orientation 9 lies outside 1 to 8; ignoring either
// would show a wrong picture, so both fail.
INSTANTIATE_TEST_SUITE_P(
    Tags, TiffReaderWarnings,
    testing::Values(
        WarningCase{"UnknownTag", Plus(GreyEntries(4, 4, 4), {65000, 4, {7}}), "",
                    "TIFF: Unknown field with tag 65000"},
        // libtiff drops a colour map that is cut short and reads the indexes as grey.
        WarningCase{"ColourMapCutShort",
                    Plus(With(GreyEntries(4, 4, 4), {TIFFTAG_PHOTOMETRIC, 3, {3}}),
                         {TIFFTAG_COLORMAP, 3, std::vector<std::uint32_t>(48, 0xFFFF)}),
                    "ColorMap\"; tag ignored: the pixels would not be what the file means", ""},
        WarningCase{"OrientationOutOfRange",
                    Plus(GreyEntries(4, 4, 4), {TIFFTAG_ORIENTATION, 3, {9}}), "Orientation", ""}),
    [](const testing::TestParamInfo<WarningCase>& info) { return std::string(info.param.name); });

TEST(TiffReader, GarbageBehindTheSignatureFails) {
    std::mt19937 random(11);
    for (int i = 0; i < 200; ++i) {
        // Even rounds are little-endian and odd ones big-endian. The directory offset is set in
        // the first two rounds of every four, so each byte order is tried both with it and
        // without.
        const bool intel = i % 2 == 0;
        Bytes bytes = intel ? Bytes{'I', 'I', 42, 0} : Bytes{'M', 'M', 0, 42};
        for (std::size_t k = random() % 600; k > 0; --k)
            bytes.push_back(static_cast<std::uint8_t>(random()));
        // Half the time the directory is at offset 8, so that garbage is read as its tags.
        if (bytes.size() >= 8 && i % 4 < 2) {
            // The offset 8 in the file's own byte order. The size check above is needed because a
            // short file may lack the four bytes that are overwritten.
            const Bytes eight = intel ? Bytes{8, 0, 0, 0} : Bytes{0, 0, 0, 8};
            std::copy(eight.begin(), eight.end(), bytes.begin() + 4);
        }
        const File file = FileWith(bytes);
        EXPECT_NE(ReadAll(file.get()).error, "") << i;
    }
}

// The damage is to a valid tiled LZW file, so many rounds get past the header and reach the tile
// and decoder code. The fixed seed makes a crash repeatable.
TEST(TiffReader, FlippedBytesNeverBreakIt) {
    File written(std::tmpfile());
    ASSERT_TRUE(WriteFixture(written.get(), Tiled(Strips(40, 20, kRgb, 8, 3, kLzw, 0), 16)));
    const Bytes whole = Contents(written.get());
    std::mt19937 random(13);
    for (int i = 0; i < 300; ++i) {
        Bytes bytes = whole;
        // One to four changes a round. They start at byte 4, so the file is still recognised as a
        // TIFF, and the mask is 1 to 255, never 0, so each step alters the byte it hits.
        for (int flips = 1 + i % 4; flips > 0; --flips)
            bytes[4 + random() % (bytes.size() - 4)] ^=
                static_cast<std::uint8_t>(1 + random() % 255);
        const File file = FileWith(bytes);
        ReadAll(file.get());  // any outcome but a crash or a sanitizer's report
    }
}

// ---- Where the reader reads from

// A file whose bytes come through a pipe, written by a thread of its own.
class PipeWriter {
public:
    // The thread reads bytes_ through `this`, so the object has to stay in place, and the bytes
    // are moved in before the thread starts. When pipe() fails, file() stays null and no thread
    // runs.
    explicit PipeWriter(Bytes bytes) : bytes_(std::move(bytes)) {
        int ends[2];
        if (::pipe(ends) != 0) return;
        readEnd_ = ::fdopen(ends[0], "rb");
        thread_ = std::thread([this, writeEnd = ends[1]] {
            // write() may take less than it is given, so the loop carries on from what has gone
            // out. It gives up on an error, which is how it ends when the reader closes its end
            // early.
            for (std::size_t done = 0; done < bytes_.size();) {
                const ssize_t put = ::write(writeEnd, bytes_.data() + done, bytes_.size() - done);
                if (put <= 0) break;
                done += static_cast<std::size_t>(put);
            }
            ::close(writeEnd);
        });
    }
    // Closes the read end before joining. A thread blocked on a full pipe wakes only when its
    // write fails, so joining first would hang whenever the reader had stopped early.
    ~PipeWriter() {
        if (readEnd_ != nullptr) std::fclose(readEnd_);
        if (thread_.joinable()) thread_.join();
    }
    std::FILE* file() const { return readEnd_; }

private:
    Bytes bytes_;
    std::FILE* readEnd_ = nullptr;
    std::thread thread_;
};

// TIFF offsets jump about in the file and the planes are stored apart, so a single row needs bytes
// from three distant places. A stream cannot seek to them, which is why the reader has to keep
// what it has received.
TEST(TiffReader, ReadsFromAPipe) {
    const Layout layout = Separate(Strips(200, 150, kRgb, 8, 3, kNone, 7));  // over 64 KiB
    File written(std::tmpfile());
    ASSERT_TRUE(WriteFixture(written.get(), layout));
    PipeWriter pipe(Contents(written.get()));
    ASSERT_NE(pipe.file(), nullptr);
    const ReadResult read = ReadAll(pipe.file());
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.samples, Expected(layout));
}

// A stream is held whole, and its strips beside it, all within the limit to the byte.
TEST(TiffReader, HoldsAStreamAndItsStripsWithinTheLimit) {
    // Without this, writing to a pipe whose reader has gone would end the whole process instead of
    // failing the write. The setting is process-wide and stays in force after this test.
    std::signal(SIGPIPE, SIG_IGN);  // the reader stops reading a stream it refuses
    const Layout layout = Separate(Strips(200, 150, kRgb, 8, 3, kNone, 7));  // strips of 1400
    File written(std::tmpfile());
    ASSERT_TRUE(WriteFixture(written.get(), layout));
    const Bytes bytes = Contents(written.get());
    // The whole stream plus one strip for each of the three planes, 200 * 7 = 1400 bytes apiece.
    // The sum is 4200 bytes, the 4.1 KiB in the message below.
    const std::uint64_t fits = bytes.size() + 3 * 1400;
    {
        PipeWriter pipe(bytes);
        const ReadResult read = ReadAll(pipe.file(), {fits});
        ASSERT_EQ(read.error, "");
        EXPECT_EQ(read.samples, Expected(layout));
    }
    // A stream that fills the limit exactly is read whole, and leaves libtiff nothing.
    const std::uint64_t size = bytes.size();
    // Going down from the limit that fits, each refusal names what ran out first: one byte short
    // hits the strips, no room beyond the stream hits libtiff's own needs, and less than the
    // stream stops while it is being read.
    const std::pair<std::uint64_t, const char*> refused[] = {
        {fits - 1, "TIFF strips of 200 x 7 pixels need 4.1 KiB beside the "},
        {size, "libtiff needs "},
        {size - 1, "a TIFF that is read from a stream is held whole"},
        {size / 2, "a TIFF that is read from a stream is held whole"},
    };
    for (const auto& [limit, start] : refused) {
        PipeWriter pipe(bytes);
        const std::string error = ReadAll(pipe.file(), {limit}).error;
        // rfind with position 0 matches only at the start of the text, so this asks for a prefix.
        EXPECT_EQ(error.rfind(start, 0), 0u) << limit << ": " << error;
        EXPECT_NE(error.find(", over the limit of " + ImageIo::ByteCount(limit) +
                             " (raise it with --max-memory)"),
                  std::string::npos)
            << error;
    }
}

// What libtiff takes at once for its own tables is bounded too, and said so.
TEST(TiffReader, SaysWhenLibTiffNeedsMoreThanTheLimit) {
    File file(std::tmpfile());
    // The pixels need almost nothing, 4 bytes a strip, but 3000 strips need as many offsets and
    // byte counts. At 8 bytes a value, one such table is 24000 bytes, over the limit of 16384.
    ASSERT_TRUE(WriteFixture(file.get(), Strips(4, 3000, kGrey, 8, 1, kNone, 1)));
    const std::string error = ReadAll(file.get(), {16 * 1024}).error;
    EXPECT_EQ(error.rfind("libtiff needs ", 0), 0u) << error;
    EXPECT_NE(error.find(" at once for this TIFF, over the limit of 16 KiB (raise it with "
                         "--max-memory)"),
              std::string::npos)
        << error;
}

TEST(TiffReader, ReadsFromWhereTheFileStarts) {
    const Layout layout = Strips(9, 8, kRgb, 8, 3, kLzw, 3);
    File written(std::tmpfile());
    ASSERT_TRUE(WriteFixture(written.get(), layout));
    // A hundred bytes of something else stand in front. The TIFF's offsets count from its own
    // first byte, so the reader must add the position at which it was given the stream; measured
    // from the start of the file they would all be 100 too low.
    Bytes bytes(100, 0xAB);
    const Bytes tiff = Contents(written.get());
    bytes.insert(bytes.end(), tiff.begin(), tiff.end());
    const File file = FileWith(bytes);
    std::fseek(file.get(), 100, SEEK_SET);
    const ReadResult read = ReadAll(file.get());
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.samples, Expected(layout));
}

TEST(TiffReader, ThreadsKeepTheirOwnErrors) {
    // File t is cut in strip t, so each thread's error names its own row.
    constexpr int kThreads = 6;
    std::vector<Bytes> files;
    for (int t = 0; t < kThreads; ++t) {
        const Bytes whole = HandMade(GreyEntries(16, kThreads, 1), Ramp(16 * kThreads));
        // Keeps the strips before t and the first half of strip t. For t = 2 the cut takes 16 * 4
        // - 8 = 56 of the 96 data bytes and leaves 40, which is two strips of 16 and 8 bytes of
        // the third.
        files.emplace_back(whole.begin(), whole.end() - 16 * (kThreads - t) + 8);
    }
    // One slot per thread, so they need no lock; the main thread looks at them after the joins.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    // libtiff's classic error handlers are set for the whole process, so messages could reach the
    // wrong reader. Each thread repeats its own failing read 40 times while the others fail at
    // other rows, and an error that names a foreign row or strip is kept for the report.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                const File file = FileWith(files[t]);
                const std::string error = ReadAll(file.get()).error;
                if (error.rfind("TIFF row " + std::to_string(t) + " of ", 0) != 0 ||
                    error.find(", strip " + std::to_string(t) + ":") == std::string::npos)
                    failures[t] = error;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// ---- Names

TEST(TiffFormat, IsFoundByExtensionAndByName) {
    // Case does not matter, and the last extension of the file's own name decides: the ".png" of a
    // directory is ignored, and "a.tiff.bak" is no TIFF.
    for (const char* path : {"a.tif", "a.TIFF", "dir.png/scan.Tif", "x.tiff"})
        EXPECT_EQ(ImageIo::FormatFromExtension(path), Format("TIFF")) << path;
    EXPECT_FALSE(ImageIo::FormatFromExtension("a.tiff.bak").has_value());
    EXPECT_STREQ(ImageIo::FormatName(Format("TIFF")), "TIFF");
    struct Case {
        const char* name;
        ImageFormat format;
    };
    // Names are given without the dot, so ".tif" is refused below, as are an empty name and one
    // that merely begins like a known one.
    for (const Case c :
         {Case{"png", Format("PNG")}, Case{"ppm", Format("PPM")}, Case{"pgm", Format("PGM")},
          Case{"pam", Format("PAM")}, Case{"tif", Format("TIFF")}, Case{"tiff", Format("TIFF")},
          Case{"TIFF", Format("TIFF")}})
        EXPECT_EQ(ImageIo::FormatFromName(c.name), c.format) << c.name;
    for (const char* name : {"", "jpg", "tifff", ".tif", "sct"})
        EXPECT_FALSE(ImageIo::FormatFromName(name).has_value()) << name;
}

}  // namespace
