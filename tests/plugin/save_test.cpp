// The saver through fltSave: the bytes of the file, the order of the host calls, and what
// every exit releases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/kernel/memory_stream.h"
#include "tests/support/recording_redirects.h"
#include "tests/support/save_request.h"
#include "tests/support/sct_bytes.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
using SctTest::Bytes;
using SctTest::HostError;
namespace Platform = Tessarine::Platform;

// Rows made on demand for a bitmap without storage; records the rows asked for.
struct RowSource {
    // Holds every call to Make in order, including calls a test makes itself.
    std::vector<std::int32_t> rows;
    static std::int32_t Make(void* context, std::int32_t row, std::uint8_t* buffer,
                             std::uint32_t bytes) {
        static_cast<RowSource*>(context)->rows.push_back(row);
        // Byte i of a row is row x 16 + i, modulo 256, so byte 5 of row 2 is 37. While a row has
        // at most 16 bytes, neighbouring rows share no value, and a line written from the wrong
        // row is noticed.
        for (std::uint32_t i = 0; i < bytes; ++i)
            buffer[i] = static_cast<std::uint8_t>(row * 16 + i);
        return RESULT_OK;
    }
};

// A save whose bitmap can instead make its rows on demand.
struct Save : SctTest::SaveRequest {
    using SaveRequest::SaveRequest;
    // UseRowSource stores this member's address in the bitmap, so the Save must stay where it is
    // afterwards.
    RowSource source;

    // Rows from `source` instead of storage.
    void UseRowSource(std::int32_t width, std::int32_t height) {
        // The storage made at construction is given up first, and the flag is set before
        // T_InitBitmap so that the new size is set up without any. This lets a test use large
        // sides cheaply.
        Platform::FreeBitmap(*bitmap);
        bitmap->Flags.NoStorage = true;
        // A failing ASSERT leaves only this helper, not the test that called it; the test would go
        // on with no row source installed.
        ASSERT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), bitmap->uStructSize, width, height, 24),
                  RESULT_OK);
        bitmap->pfnRowSource = &RowSource::Make;
        bitmap->pRowSourceContext = &source;
    }
};

// The data area's line k, 3 x width bytes.
Bytes DataLine(std::span<const std::uint8_t> file, std::int32_t width, std::int32_t k) {
    const std::size_t start = 2048 + 3 * static_cast<std::size_t>(width) * k;
    return Bytes(file.begin() + start, file.begin() + start + 3 * width);
}

// Row r of the bitmap as the saver writes it: third bytes, then second, then first.
Bytes ExpectedLine(const std::uint8_t* row, std::int32_t width) {
    Bytes line;
    // The outer loop picks the byte within the pixel and the inner one runs along the row, so the
    // pixels (1,2,3) and (4,5,6) become 3 6 2 5 1 4.
    for (int byte : {2, 1, 0})
        for (std::int32_t i = 0; i < width; ++i) line.push_back(row[3 * i + byte]);
    return line;
}

// Every header byte: the title, then the layout's fixed bytes and the two count fields.
Bytes ExpectedHeader(std::string_view title, std::string_view lineCount,
                     std::string_view pixelsPerLine) {
    // Starts as zeros, so every byte not set below is expected to be zero: the rest of a short
    // title, the units at 1024, the first mask byte at 1026 and all from 1080 on.
    Bytes header(2048, 0);
    SctTest::Put(header, 0, title);
    SctTest::Put(header, 80, "CT");
    SctTest::PutByte(header, 1025, 3);
    SctTest::PutByte(header, 1027, 7);
    // Height and then width, 14 characters each with the sign, which fills 1028 to 1055 right up
    // to the line count.
    SctTest::Put(header, 1028, "+.26666666E+01+.34133333E+01");
    SctTest::Put(header, 1056, lineCount);
    SctTest::Put(header, 1068, pixelsPerLine);
    return header;
}

// The host calls of a header, from the open to the seek to the data area.
const std::vector<std::string> kHeaderCalls = {
    "Open 2 3 2",  "Seek 0 0",    "Write 80",    "Seek 80 0",   "Write 1 x948", "Seek 1025 0",
    "Write 1",     "Seek 1027 0", "Write 1",     "Seek 1028 0", "Write 1 x28",  "Seek 1056 0",
    "Write 1 x12", "Seek 1068 0", "Write 1 x12", "Seek 1080 0", "Write 1 x968", "Seek 2048 0"};

std::vector<std::string> Calls(std::vector<std::string> header,
                               const std::vector<std::string>& tail) {
    // The header list was taken by value, so kHeaderCalls itself does not grow, and calls can be
    // nested to add lines and then the close.
    header.insert(header.end(), tail.begin(), tail.end());
    return header;
}

TEST(Save, FileIsTheHeaderAndThreeBytesAPixel) {
    const struct {
        std::int32_t width, height;
        // 2048 + 3 x 3 x 2 = 2066, and 2048 + 3 x 1024 x 800 = 2,459,648.
        std::size_t size;
    } cases[] = {{3, 2, 2066}, {1024, 800, 2'459'648}};
    for (const auto& c : cases) {
        Save save(c.width, c.height);
        ASSERT_EQ(save.Run(), RESULT_OK) << c.width;
        EXPECT_EQ(save.File().size(), c.size) << c.width;
    }
}

TEST(Save, LineHoldsTheThirdBytesThenTheSecondThenTheFirst) {
    Save save(2, 1);
    const std::uint8_t pixels[] = {1, 2, 3, 4, 5, 6};
    std::memcpy(Platform::BitmapRow(*save.bitmap, 0), pixels, sizeof pixels);
    ASSERT_EQ(save.Run(), RESULT_OK);
    EXPECT_EQ(DataLine(save.File(), 2, 0), (Bytes{3, 6, 2, 5, 1, 4}));
}

TEST(Save, RowOrderFollowsViewPerspective) {
    const struct {
        std::int32_t viewPerspective;
        // Only a ViewPerspective of 1 writes row 0 first; the other values tried, a negative one
        // among them, write from the last row up.
        std::vector<std::int32_t> rows;
    } cases[] = {{1, {0, 1, 2}}, {0, {2, 1, 0}}, {2, {2, 1, 0}}, {-1, {2, 1, 0}}};
    for (const auto& c : cases) {
        Save save;
        save.UseRowSource(2, 3);
        save.bitmap->ViewPerspective = c.viewPerspective;
        ASSERT_EQ(save.Run(), RESULT_OK) << c.viewPerspective;
        // Has to come before the loop below, whose own calls to Make add to the same list.
        EXPECT_EQ(save.source.rows, c.rows) << c.viewPerspective;
        for (std::int32_t k = 0; k < 3; ++k) {
            // A line of width 2 needs 6 bytes; the two further ones are not looked at, and a
            // byte's value does not depend on the length asked for.
            std::uint8_t row[8];
            RowSource::Make(&save.source, c.rows[k], row, sizeof row);
            EXPECT_EQ(DataLine(save.File(), 2, k), ExpectedLine(row, 2)) << c.viewPerspective;
        }
    }
}

TEST(Save, HeightZeroGivesTheHeaderAlone) {
    Save save;
    save.UseRowSource(4, 0);
    ASSERT_EQ(save.Run(), RESULT_OK);
    EXPECT_EQ(save.Header(), ExpectedHeader("out.sct", "+00000000000", "+00000000004"));
    EXPECT_EQ(save.File().size(), 2048u);
    EXPECT_TRUE(save.source.rows.empty());
    // The seek to the data area is still made, though no line is written after it.
    EXPECT_EQ(save.redirects.Log(), Calls(kHeaderCalls, {"Close"}));
}

TEST(Save, HeaderIsWrittenByteByByteAsTheLayoutSays) {
    const struct {
        std::int32_t width, height;
        const char* lineCount;
        const char* pixelsPerLine;
    } cases[] = {{640, 480, "+00000000480", "+00000000640"},
                 {3, 2, "+00000000002", "+00000000003"},
                 {12345, 1, "+00000000001", "+00000012345"}};
    for (const auto& c : cases) {
        Save save;
        // The row source spares the storage for these sizes; the pixels are not checked here, only
        // the header and the calls.
        save.UseRowSource(c.width, c.height);
        save.name = u"scan.sct";
        ASSERT_EQ(save.Run(), RESULT_OK) << c.width;
        EXPECT_EQ(save.Header(), ExpectedHeader("scan.sct", c.lineCount, c.pixelsPerLine))
            << c.width;
        // Each line goes out in a single write of all three byte planes, 37,035 bytes for a width
        // of 12345. The header's single-byte writes appear in the log as one entry with a count.
        const std::vector<std::string> lines(c.height, "Write " + std::to_string(3 * c.width));
        EXPECT_EQ(save.redirects.Log(), Calls(Calls(kHeaderCalls, lines), {"Close"})) << c.width;
    }
}

TEST(Save, TitleIsTheFileNameInUtf8OrSpacesWhenTooLong) {
    std::u16string unpaired = u"a";
    unpaired.push_back(static_cast<char16_t>(0xD800));
    unpaired += u"b.sct";
    const std::string spaces(80, ' ');
    const struct {
        std::u16string name;
        std::string title;
    } cases[] = {
        {std::u16string(79, u'n'), std::string(79, 'n')},
        {std::u16string(80, u'n'), spaces},
        {std::u16string(77, u'n') + u"\u00e4", std::string(77, 'n') + "\xc3\xa4"},
        {std::u16string(78, u'n') + u"\u00e4", spaces},  // 80 bytes before the NUL
        {u"bild-\u00e4\u20ac\U0001F600.sct", "bild-\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80.sct"},
        {unpaired, "a?b.sct"},
        {u"/srv/scans/2024/out.sct", "/srv/scans/2024/out.sct"},
        {u"C:\\Scans\\out.sct", "C:\\Scans\\out.sct"},
    };
    for (const auto& c : cases) {
        Save save;
        save.name = c.name;
        ASSERT_EQ(save.Run(), RESULT_OK) << c.title;
        Bytes title(80, 0);
        SctTest::Put(title, 0, c.title);
        const Bytes header = save.Header();
        EXPECT_EQ(Bytes(header.begin(), header.begin() + 80), title) << c.title;
        // The signature follows the title directly, so this shows that even the longest title
        // stops at its own 80 bytes.
        EXPECT_EQ(header[80], 'C');
    }
}

TEST(Save, RefusesOtherDepthsWithoutTouchingTheFile) {
    const Bytes existing = SctTest::MakeFile({});
    for (const std::int32_t bits : {8, 32}) {
        // Run with and without a file of that name: a refused save must neither create one nor
        // alter the one already there.
        for (const bool exists : {false, true}) {
            Save save(3, 2, bits);
            if (exists) save.memory.SetFile(save.name, existing);
            EXPECT_EQ(save.Run(), RESULT_BAD_BITS_PER_PIXEL) << bits;
            // The depth is refused only after SaveFileInit has run, so its counterpart is still
            // owed.
            EXPECT_EQ(save.preparation.cleans, 1);
            EXPECT_TRUE(save.redirects.Log().empty());
            ASSERT_EQ(save.memory.HasFile(save.name), exists);
            if (exists) {
                const auto file = save.File();
                EXPECT_EQ(Bytes(file.begin(), file.end()), existing) << bits;
            }
        }
    }
}

TEST(Save, HandsTheRequestToTheSavePreparation) {
    Save save;
    int userData = 0;
    save.nBits = 8;  // the depth written does not follow it
    save.uFlags = 0x15;
    // The lambda captures nothing and so converts to a plain function pointer, which can be
    // compared further down.
    save.pfnCallback = [](BitmapHandle*, std::uint8_t*, std::int32_t, std::int32_t, void*) {
        return 1;
    };
    save.pUserData = &userData;
    ASSERT_EQ(save.Run(), RESULT_OK);
    const SctTest::Preparation& p = save.preparation;
    EXPECT_EQ(p.nBits, 8);
    EXPECT_EQ(p.reserved, 1u);
    EXPECT_EQ(p.flagsAtInit, 0x15u);
    EXPECT_EQ(p.callback, save.pfnCallback);
    EXPECT_EQ(p.userData, &userData);
    // SaveFileClean must see the flags as SaveFileInit left them, the caller's bits together with
    // those added during preparation, and not the value first passed in.
    EXPECT_EQ(p.flagsAtClean, 0x15u | SctTest::kFlagsSetByInit);
    EXPECT_EQ(p.bitmapAtClean, save.bitmap.get());
    EXPECT_EQ(save.File().size(), 2066u);
}

TEST(Save, WidthZeroWritesEmptyLines) {
    Save save(0, 3);
    ASSERT_EQ(save.Run(), RESULT_OK);
    EXPECT_EQ(save.Header(), ExpectedHeader("out.sct", "+00000000003", "+00000000000"));
    EXPECT_EQ(save.File().size(), 2048u);
    // Each row still causes a write, of zero bytes. A write that returns zero for such a line must
    // not be taken for a failure.
    EXPECT_EQ(save.redirects.Log(),
              Calls(kHeaderCalls, {"Write 0", "Write 0", "Write 0", "Close"}));
}

// Every exit: one SaveFileInit, one SaveFileClean, and the stream, if one was given, closed
// once before SaveFileClean.
TEST(Save, EveryExitReleasesWhatItHolds) {
    enum Fault { None, InitStatus, Depth, NegativeWidth, NegativeHeight, FailAt };
    const struct {
        const char* name;
        Fault fault;
        // Its meaning follows the fault: the status SaveFileInit returns, the bitmap's depth, or
        // the number of the host operation that fails. The negative sides do not use it.
        std::int64_t value;
        std::int32_t status;
        bool opens;
    } cases[] = {
        {"init 0", InitStatus, 0, 0, false},
        {"init -3", InitStatus, -3, -3, false},
        {"depth 8", Depth, 8, RESULT_BAD_BITS_PER_PIXEL, false},
        {"depth 32", Depth, 32, RESULT_BAD_BITS_PER_PIXEL, false},
        {"width -1", NegativeWidth, -1, RESULT_INVALID_PARAMETER, false},
        {"height -1", NegativeHeight, -1, RESULT_INVALID_PARAMETER, false},
        {"no stream", FailAt, 1, RESULT_CREATE_FAILED, false},
        {"short title", FailAt, 3, RESULT_WRITE_FAILED, true},
        {"short line", FailAt, 1983, RESULT_WRITE_FAILED, true},
        {"saved", None, 0, RESULT_OK, true},
    };
    // FailAt counts stream operations from 1. Open, seek and title are 1 to 3, and the header
    // takes 1981 in all, up to the seek to 2048. The two lines of this 3 x 2 bitmap are therefore
    // 1982 and 1983, so "short line" hits the last one.
    for (const auto& c : cases) {
        Save save(3, 2, c.fault == Depth ? static_cast<std::int32_t>(c.value) : 24);
        if (c.fault == InitStatus) {
            save.preparation.forceStatus = true;
            save.preparation.status = static_cast<std::int32_t>(c.value);
        }
        // A bitmap record as a host may hand it over; T_InitBitmap refuses negative sides.
        if (c.fault == NegativeWidth) save.bitmap->Width = -1;
        if (c.fault == NegativeHeight) save.bitmap->Height = -1;
        if (c.fault == FailAt) save.redirects.failAt = c.value;
        EXPECT_EQ(save.Run(), c.status) << c.name;
        EXPECT_EQ(save.preparation.inits, 1) << c.name;
        EXPECT_EQ(save.preparation.cleans, 1) << c.name;
        EXPECT_EQ(save.redirects.Opens(), c.opens ? 1 : 0) << c.name;
        EXPECT_EQ(save.redirects.Closes(), save.redirects.Opens()) << c.name;
        // The count taken when SaveFileClean ran equals the final one, so no close came after it.
        EXPECT_EQ(save.preparation.closesAtClean, save.redirects.Closes()) << c.name;
        EXPECT_EQ(save.memory.OpenStreams(), 0) << c.name;
        // The failed open is left out here, because that attempt does reach the host although it
        // yields no stream.
        if (c.fault != FailAt && !c.opens) {
            EXPECT_TRUE(save.redirects.Log().empty()) << c.name;
        }
    }
}

// An error a host operation raises reaches fltSave's caller as raised, after the stream is
// closed and the preparation released. The host's release also runs after a SaveFileInit
// that raised, as it does after one that failed.
TEST(Save, AHostErrorPassesThroughAfterTheReleases) {
    const struct {
        const char* where;
        // Numbered as for failAt above: 1982 is the first line, and with two lines the close is
        // 1984.
        std::int64_t throwAt;  // operation number; 0 raises in SaveFileInit
        const char* message;
        // Counts attempts, so a Close that raises is one and must not be tried again. An Open that
        // raises gave no stream, and there is nothing to close.
        int closes;
    } cases[] = {
        {"SaveFileInit", 0, "SaveFileInit raised", 0},
        {"Open", 1, "Open raised", 0},
        {"seek to the title", 2, "Seek raised", 1},
        {"title", 3, "Write raised", 1},
        {"seek to the signature", 4, "Seek raised", 1},
        {"first one-byte write", 5, "Write raised", 1},
        {"first line", 1982, "Write raised", 1},
        {"Close", 1984, "Close raised", 1},
    };
    for (const auto& c : cases) {
        Save save;
        // For the SaveFileInit case throwAt stays 0, which matches no operation because they count
        // from 1.
        save.preparation.raiseInInit = c.throwAt == 0;
        save.redirects.throwAt = c.throwAt;
        try {
            save.Run();
            // Records the failure without leaving the test, so the release counts below are
            // checked even when nothing was raised.
            ADD_FAILURE() << c.where << ": nothing raised";
        } catch (const HostError& error) {
            EXPECT_STREQ(error.what(), c.message) << c.where;
        }
        EXPECT_EQ(save.preparation.inits, 1) << c.where;
        EXPECT_EQ(save.preparation.cleans, 1) << c.where;
        EXPECT_EQ(save.redirects.Closes(), c.closes) << c.where;
        EXPECT_EQ(save.preparation.closesAtClean, c.closes) << c.where;
        EXPECT_EQ(save.memory.OpenStreams(), 0) << c.where;
    }
}

}  // namespace
