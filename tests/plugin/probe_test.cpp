// The header probe: what it reports, which status each damaged header yields, and what it
// leaves alone.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host/status.h"
#include "sct/layout.h"
#include "sct/number_text.h"
#include "tests/support/probe_request.h"
#include "tests/support/sct_bytes.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
namespace Sct = Tessarine::Kernel::Codecs::Sct;
using SctTest::Bytes;

// Probes bytes through a host-opened memory stream; pInfo starts as `info`.
struct ProbeResult {
    std::int32_t status;
    FILEINFO info;
    std::vector<std::string> log;
};

// The request keeps its own copy of info, so what the probe wrote comes back only through the
// returned struct. The log is copied out with it, since the request ends with this call.
ProbeResult Probe(const Bytes& bytes, FILEINFO info = {}) {
    SctTest::ProbeRequest probe;
    probe.info = info;
    const std::int32_t status = probe.Run(bytes);
    return {status, probe.info, probe.redirects.Log()};
}

// A header as the saver writes it, for a bitmap of pixels x lines.
Bytes SavedHeader(std::int32_t pixels, std::int32_t lines) {
    // Both sizes are the saver's fixed texts, so the resolutions of such a header depend on the
    // two counts alone.
    SctTest::HeaderFields fields;
    fields.pixels = pixels;
    fields.lines = lines;
    fields.units = 0;
    fields.heightUnits = Sct::kSavedHeightUnits;
    fields.widthUnits = Sct::kSavedWidthUnits;
    return SctTest::MakeHeader(fields);
}

TEST(Probe, ReportsTheSaversHeaders) {
    // The resolution is the count over the size in millimetres, times 25.4, with the fraction
    // dropped: 640 / 3.4133333 x 25.4 is just over 4762.5 and gives 4762, while 480 / 2.6666666 x
    // 25.4 gives 4572. Counts of zero are accepted and give resolutions of zero.
    const struct {
        std::int32_t width, height, xResolution, yResolution;
    } cases[] = {{1024, 800, 7620, 7620}, {640, 480, 4762, 4572}, {0, 0, 0, 0}};
    for (const auto& c : cases) {
        const ProbeResult r = Probe(SavedHeader(c.width, c.height));
        ASSERT_EQ(r.status, RESULT_OK) << c.width;
        EXPECT_EQ(r.info.Width, c.width);
        EXPECT_EQ(r.info.Height, c.height);
        EXPECT_EQ(r.info.BitsPerPixel, 24);
        EXPECT_EQ(r.info.XResolution, c.xResolution);
        EXPECT_EQ(r.info.YResolution, c.yResolution);
        EXPECT_EQ(r.info.Format, 250);
    }
}

// With units 1 the size counts as inches and 300 lines give 300; with units 0 it counts as
// millimetres, and the same header gives 300 x 25.4 = 7620.
TEST(Probe, UnitsAreMillimetresOrInches) {
    SctTest::HeaderFields fields;
    fields.lines = 300;
    fields.units = 1;
    EXPECT_EQ(Probe(SctTest::MakeHeader(fields)).info.YResolution, 300);
    fields.units = 0;
    EXPECT_EQ(Probe(SctTest::MakeHeader(fields)).info.YResolution, 7620);
}

TEST(Probe, SeeksAndReadsTheHeaderInOrderAndNothingElse) {
    const ProbeResult r = Probe(SavedHeader(3, 2));
    ASSERT_EQ(r.status, RESULT_OK);
    // The two counts, at 1056 and 1068, are read before the two sizes at 1028 and 1042, although
    // the sizes come first in the file. Each of these fields is a sign byte and then its text, 11
    // bytes for a count and 13 for a size. The tests of short streams and of late failures below
    // rest on this order.
    const std::vector<std::string> expected = {
        "Seek 80 0", "Read 2",  "Seek 1024 0", "Read 1", "Read 1",      "Read 2",  "Seek 1056 0",
        "Read 1",    "Read 11", "Seek 1068 0", "Read 1", "Seek 1069 0", "Read 11", "Seek 1028 0",
        "Read 1",    "Read 13", "Seek 1042 0", "Read 1", "Read 13"};
    EXPECT_EQ(r.log, expected);
}

// One header field changed from a valid header, and the status it gives.
struct FieldCase {
    const char* what;
    std::int64_t offset;
    // A std::string rather than a C string, because several cases put zero bytes into the header.
    std::string bytes;
    std::int32_t status;
};

class ProbeField : public testing::TestWithParam<FieldCase> {};

// Keeps test listings short: the case's name instead of its bytes.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.what; }

TEST_P(ProbeField, GivesItsStatus) {
    const FieldCase& c = GetParam();
    // The header is valid before the one change, so a refusal can only come from the field that
    // was overwritten.
    Bytes bytes = SctTest::MakeHeader({});
    SctTest::Put(bytes, c.offset, c.bytes);
    EXPECT_EQ(Probe(bytes).status, c.status);
}

using std::string_literals::operator""s;

// The s suffix keeps zero bytes that a plain literal would end at; "\0\17"s is the two bytes 0 and
// 15, the 17 being octal. The sign byte and the text after it are judged apart: a minus at 1028 is
// refused, but a height text of -1.0000000000 behind an intact sign passes. A count has no such
// freedom, as a negative one is refused wherever the minus stands.
INSTANTIATE_TEST_SUITE_P(
    Header, ProbeField,
    testing::Values(FieldCase{"signature XT", 80, "XT", RESULT_BAD_FORMAT},
                    FieldCase{"signature CX", 80, "CX", RESULT_BAD_FORMAT},
                    FieldCase{"signature lower case", 80, "ct", RESULT_BAD_FORMAT},
                    FieldCase{"units 0", 1024, "\0"s, RESULT_OK},
                    FieldCase{"units 2", 1024, "\2", RESULT_BAD_FORMAT},
                    FieldCase{"separations 0", 1025, "\0"s, RESULT_BAD_FORMAT},
                    FieldCase{"separations 1", 1025, "\1", RESULT_OK},
                    FieldCase{"separations 2", 1025, "\2", RESULT_BAD_FORMAT},
                    FieldCase{"separations 4", 1025, "\4", RESULT_OK},
                    FieldCase{"separations 5", 1025, "\5", RESULT_BAD_FORMAT},
                    FieldCase{"mask 0 0", 1026, "\0\0"s, RESULT_BAD_FORMAT},
                    FieldCase{"mask 1 7", 1026, "\1\7", RESULT_BAD_FORMAT},
                    FieldCase{"mask 0 15 with three separations", 1026, "\0\17"s, RESULT_OK},
                    FieldCase{"line count sign", 1056, "-", RESULT_BAD_FORMAT},
                    FieldCase{"pixel count sign", 1068, " ", RESULT_BAD_FORMAT},
                    FieldCase{"height sign", 1028, "-", RESULT_BAD_FORMAT},
                    FieldCase{"width sign", 1042, "0", RESULT_BAD_FORMAT},
                    FieldCase{"height 0", 1029, "0.00000000000", RESULT_BAD_FORMAT},
                    FieldCase{"width without a number", 1043, "             ", RESULT_BAD_FORMAT},
                    FieldCase{"negative height passes", 1029, "-1.0000000000", RESULT_OK},
                    FieldCase{"line count with spaces", 1057, "        480", RESULT_OK},
                    // Counts FILEINFO cannot carry, and sizes that give no resolution.
                    FieldCase{"negative line count", 1057, "-0000000001", RESULT_BAD_FORMAT},
                    FieldCase{"line count 2^31", 1057, "02147483648", RESULT_BAD_FORMAT},
                    FieldCase{"line count 2^31 - 1", 1057, "02147483647", RESULT_OK},
                    FieldCase{"pixel count 10^11 - 1", 1069, "99999999999", RESULT_BAD_FORMAT},
                    FieldCase{"height nan", 1029, "nan          ", RESULT_BAD_FORMAT},
                    FieldCase{"width inf", 1043, "inf          ", RESULT_BAD_FORMAT},
                    FieldCase{"width overflows", 1043, "1e999        ", RESULT_BAD_FORMAT}),
    [](const testing::TestParamInfo<FieldCase>& info) {
        std::string name;
        // GoogleTest takes only letters, digits and underscores in these names, so every other
        // character becomes an underscore: "line count 2^31 - 1" turns into line_count_2_31___1.
        // Two cases whose texts differ only in punctuation would get the same name, which
        // GoogleTest refuses. The cast is needed because isalnum is undefined for negative char
        // values.
        for (const char* p = info.param.what; *p != 0; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// Both texts fill their 11 bytes, one with leading zeros and one with leading spaces. The sign
// bytes just before them, at 1056 and 1068, stay as they were.
TEST(Probe, ReadsCountsWhateverTheirPadding) {
    Bytes bytes = SctTest::MakeHeader({});
    SctTest::Put(bytes, 1057, "00000000480");
    SctTest::Put(bytes, 1069, "        640");
    const ProbeResult r = Probe(bytes);
    ASSERT_EQ(r.status, RESULT_OK);
    EXPECT_EQ(r.info.Height, 480);
    EXPECT_EQ(r.info.Width, 640);
}

// Four separations are not reported as 32 bits: the depth is 24 for four and 8 for one.
TEST(Probe, FourSeparationsAreReportedAsTwentyFourBits) {
    Bytes bytes = SctTest::MakeHeader({});
    SctTest::PutByte(bytes, 1025, 4);
    EXPECT_EQ(Probe(bytes).info.BitsPerPixel, 24);
    SctTest::PutByte(bytes, 1025, 1);
    EXPECT_EQ(Probe(bytes).info.BitsPerPixel, 8);
}

// 2^31 - 1 lines over a height close to zero give a quotient far beyond 32 bits, which must stop
// at the maximum; converting such a value directly to an integer is undefined in C++. The minus of
// the width stands in its text at 1043, not in the sign byte at 1042, so the header is still
// accepted and the other bound is reached.
TEST(Probe, ResolutionsSaturateAtTheThirtyTwoBitBounds) {
    Bytes bytes = SctTest::MakeHeader({});
    SctTest::Put(bytes, 1057, "02147483647");
    SctTest::Put(bytes, 1029, ".1000000E-20");
    SctTest::Put(bytes, 1043, "-.100000E-20");
    const ProbeResult r = Probe(bytes);
    ASSERT_EQ(r.status, RESULT_OK);
    EXPECT_EQ(r.info.YResolution, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(r.info.XResolution, std::numeric_limits<std::int32_t>::min());
}

TEST(Probe, StreamCutShortGivesTheStatusOfTheFirstMissingField) {
    const Bytes full = SavedHeader(640, 480);
    // A stream of n bytes ends with offset n - 1. At 1027 the second mask byte is missing, which
    // is a failed read; at 1028 and 1056 the next thing wanted is the line count's sign, and its
    // absence counts as a bad format. The sizes lie before the counts, so 1080 bytes, up to the
    // last digit of the pixel count at 1079, are enough.
    const struct {
        std::size_t length;
        std::int32_t status;
    } cases[] = {
        {0, RESULT_READ_FAILED},    {81, RESULT_READ_FAILED},   {1024, RESULT_READ_FAILED},
        {1027, RESULT_READ_FAILED}, {1028, RESULT_BAD_FORMAT},  {1056, RESULT_BAD_FORMAT},
        {1057, RESULT_READ_FAILED}, {1068, RESULT_READ_FAILED}, {1079, RESULT_READ_FAILED},
        {1080, RESULT_OK},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Probe(Bytes(full.begin(), full.begin() + c.length)).status, c.status)
            << c.length << " bytes";
}

TEST(Probe, LeavesFileInfoAsItWasOnFailureButForALateBitsPerPixel) {
    // Six different values, so that a field written by mistake, or with another field's value,
    // shows up.
    const FILEINFO sentinel{-2, -3, -4, -5, -6, -7};
    auto unchanged = [&](const FILEINFO& info, bool bitsSet) {
        EXPECT_EQ(info.Format, sentinel.Format);
        EXPECT_EQ(info.Width, sentinel.Width);
        EXPECT_EQ(info.Height, sentinel.Height);
        EXPECT_EQ(info.XResolution, sentinel.XResolution);
        EXPECT_EQ(info.YResolution, sentinel.YResolution);
        EXPECT_EQ(info.BitsPerPixel, bitsSet ? 24 : sentinel.BitsPerPixel);
    };
    // The mask is refused before anything is stored, even though the separation count at 1025 has
    // been read by then.
    Bytes early = SctTest::MakeHeader({});
    SctTest::Put(early, 1026, "\1");
    unchanged(Probe(early, sentinel).info, false);

    // The width's sign is among the last bytes read. The depth is already stored at that point, so
    // after a failure BitsPerPixel may be new while the other five fields are still the caller's.
    Bytes late = SctTest::MakeHeader({});
    SctTest::Put(late, 1042, "-");
    const ProbeResult r = Probe(late, sentinel);
    EXPECT_EQ(r.status, RESULT_BAD_FORMAT);
    unchanged(r.info, true);
}

// A host whose locale writes a decimal comma: the sizes are still read with a point. CTest
// makes such a locale and sets SCT_REQUIRE_LOCALE, with LOCPATH, so that a missing locale is
// a failure there; run on its own, the test is skipped where no such locale is installed.
TEST(Probe, ReadsSizesTheSameWhateverTheHostsLocale) {
    const char* restore = std::setlocale(LC_ALL, nullptr);
    // Copied at once, because a later setlocale call may overwrite the string that the query
    // returned.
    const std::string saved = restore != nullptr ? restore : "C";
    const char* comma = nullptr;
    // A setlocale call that fails changes nothing, so when no name is accepted the early exits
    // below have no locale to restore.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"})
        if (std::setlocale(LC_ALL, name) != nullptr) {
            comma = name;
            break;
        }
    if (comma == nullptr) {
        const char* required = std::getenv("SCT_REQUIRE_LOCALE");
        // An empty value or "0" counts as not set, and the test is then skipped instead of
        // failing.
        if (required != nullptr && *required != '\0' && std::string(required) != "0") {
            const char* path = std::getenv("LOCPATH");
            FAIL() << "SCT_REQUIRE_LOCALE is set, but no locale with a decimal comma could be "
                      "set (LOCPATH="
                   << (path != nullptr ? path : "unset") << ")";
        }
        GTEST_SKIP() << "no locale with a decimal comma on this machine";
    }
    // Read while the comma locale is still in force, as is the probe on the next line.
    const bool writesComma = *std::localeconv()->decimal_point == ',';
    const ProbeResult r = Probe(SavedHeader(640, 480));
    // Restored before the first assertion, since a failing ASSERT returns from the test and would
    // leave the comma locale to the tests that follow.
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_TRUE(writesComma) << comma << " has no decimal comma";
    EXPECT_EQ(r.status, RESULT_OK);
    EXPECT_EQ(r.info.XResolution, 4762);
    EXPECT_EQ(r.info.YResolution, 4572);
}

}  // namespace
