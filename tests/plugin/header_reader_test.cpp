// The probe's header reader on its own: the record of what it read, and for a damaged header
// the field at fault, its offset and the status the information request gives.
#include "sct/header_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/codec.h"
#include "platform/kernel/memory_stream.h"
#include "tests/support/sct_bytes.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Sct;
using SctTest::Bytes;
using std::string_literals::operator""s;

// Checks the two ways of reading a header, ReadHeader for the probe and ReadLoaderHeader for the
// loader, and the stricter AuditHeader that runs on a finished record. Most tests start from a
// valid header, write over a few bytes or cut it short, and compare the status and the recorded
// fault. ReadBytes also sends the same bytes through fltInfo, so a difference between the reader
// and the codec's own answer shows up. The loader gives other statuses than the probe for some of
// the same damage, so its cases have their own table.
struct Read {
    std::int32_t status;
    HeaderRecord record;
    std::int32_t probeStatus;  // what fltInfo gives for the same bytes
};

// Both readings use one stream with no rewind between them, so fltInfo has to seek to its fields
// itself. The stream is closed only after both, since the probe leaves it open for its caller.
Read ReadBytes(const Bytes& bytes) {
    Tessarine::Platform::MemoryRedirects memory;
    Read read{};
    const auto stream = memory.OpenView(bytes);
    read.status = ReadHeader(memory, stream, read.record);
    Interfaces::FILEINFO info;
    Interfaces::INFODISPATCH request;
    request.fd = stream;
    request.pRedirects = &memory;
    request.pInfo = &info;
    read.probeStatus = Codec().fltInfo(&request);
    memory.Close(stream);
    return read;
}

TEST(HeaderReader, RecordsEveryFieldItRead) {
    SctTest::HeaderFields fields;
    fields.units = 0;
    fields.separations = 4;
    fields.mask1 = 15;
    fields.lines = 480;
    fields.pixels = 640;
    // A sign and 13 characters, filling 1028 to 1041. The record's text leaves the sign out, and
    // this number has no digit before its point, while the width below has leading spaces and a
    // small e; both must still be read.
    fields.heightUnits = "+.26666666E+01";
    fields.widthUnits = "+  3.4133333e0";
    const Read read = ReadBytes(SctTest::MakeHeader(fields));
    ASSERT_EQ(read.status, RESULT_OK);
    const HeaderRecord& r = read.record;
    EXPECT_EQ(r.fault.status, RESULT_OK);
    EXPECT_EQ(r.units, 0);
    EXPECT_EQ(r.header.SeparationCount, 4);
    EXPECT_EQ(r.header.SeparationMask[1], 15);
    EXPECT_EQ(r.bitsPerPixel, 24);
    EXPECT_EQ(r.lineCountValue, 480);
    EXPECT_EQ(r.header.PixelsPerLine, 640u);
    EXPECT_EQ(std::string(r.heightText.begin(), r.heightText.end()), ".26666666E+01");
    EXPECT_EQ(std::string(r.widthText.begin(), r.widthText.end()), "  3.4133333e0");
    EXPECT_DOUBLE_EQ(r.heightValue, 2.6666666);
    // The height value stays as the text gives it, but the width in the header has already been
    // divided by 25.4 for units 0. Code that uses both must not divide the width again.
    EXPECT_DOUBLE_EQ(r.header.WidthUnits, 3.4133333 / 25.4);
    // Cut down to a whole number, not rounded: 640 / (3.4133333 / 25.4) is just over 4762.5 and
    // gives 4762. The exact quotient is kept in xDpi.
    EXPECT_EQ(r.xResolution, 4762);
    EXPECT_EQ(r.yResolution, 4572);
    EXPECT_DOUBLE_EQ(r.xDpi, 640 / (3.4133333 / 25.4));
    EXPECT_DOUBLE_EQ(r.yDpi, 480 / (2.6666666 / 25.4));
}

// What the probe passes and an audit refuses, named by field; the codec's reading stays.
TEST(HeaderReader, AnAuditRefusesTextsThatAreNotTheirNumber) {
    const struct {
        const char* what;
        std::int64_t offset;
        std::string text;
        // The largest pixel count passed is 2^31 - 2, because a run also needs room for a pad
        // byte: 2147483647 + 1 would no longer fit 32 signed bits.
        AuditProblem problem;
        HeaderField field;
    } cases[] = {
        {"a good header", 0, "", AuditProblem::None, HeaderField::LineCount},
        {"letters for lines", 1057, "abcdefghijk", AuditProblem::MalformedText,
         HeaderField::LineCount},
        {"a point in the pixels", 1069, "0000005.7e2", AuditProblem::MalformedText,
         HeaderField::PixelsPerLine},
        {"a space inside", 1057, "000 0000576", AuditProblem::MalformedText,
         HeaderField::LineCount},
        {"a height without exponent", 1029, "1.00000000000", AuditProblem::MalformedText,
         HeaderField::HeightUnits},
        {"a width with trailing junk", 1043, ".1E+01 inches", AuditProblem::MalformedText,
         HeaderField::WidthUnits},
        {"no lines", 1057, "00000000000", AuditProblem::NoLines, HeaderField::LineCount},
        {"no pixels", 1069, "00000000000", AuditProblem::NoPixels, HeaderField::PixelsPerLine},
        {"more pixels than a load takes", 1069, "02147483647", AuditProblem::TooManyPixels,
         HeaderField::PixelsPerLine},
        {"as many as a load takes", 1069, "02147483646", AuditProblem::None,
         HeaderField::LineCount},
    };
    for (const auto& c : cases) {
        Bytes bytes = SctTest::MakeHeader({});
        SctTest::Put(bytes, c.offset, c.text);
        const Read read = ReadBytes(bytes);
        // Each text must first get through the probe's reading, or the audit would be judging a
        // record that was never completed. The audit reports its problem apart from the status,
        // which stays RESULT_OK.
        ASSERT_EQ(read.status, RESULT_OK) << c.what;
        const HeaderAudit audit = AuditHeader(read.record);
        EXPECT_EQ(audit.problem, c.problem) << c.what;
        // A header without a problem has no field to name, so the LineCount in those rows only
        // fills the column.
        if (c.problem != AuditProblem::None) {
            EXPECT_EQ(audit.field, c.field) << c.what;
        }
    }
}

// Each damaged header names the test it failed, and gives the status the probe gives.
TEST(HeaderReader, NamesTheFieldAtFault) {
    const struct {
        const char* what;
        std::int64_t offset;  // bytes written over a valid header, or the length it is cut to
        // Strings holding a zero byte need the s suffix. Built from a plain literal, "\0" would be
        // an empty string and the header would stay undamaged.
        std::string bytes;
        // Names the first test that fails in reading order, which is not the order in the file. A
        // header cut at 1040 ends inside the height at 1029, yet the fault is the line count's
        // sign at 1056, because that is read earlier.
        HeaderField field;
        // Where the field starts, not where the stream ran out: a header cut at 1075 reports 1069.
        std::int64_t faultOffset;
        std::int32_t status;
        // Tells a missing sign from a wrong one. Both give RESULT_BAD_FORMAT at 1056, but only the
        // header cut at 1040 has this set.
        bool streamEnded;
    } cases[] = {
        {"signature", 80, "CX", HeaderField::Signature, 80, RESULT_BAD_FORMAT, false},
        {"units 2", 1024, "\2", HeaderField::Units, 1024, RESULT_BAD_FORMAT, false},
        {"count 0", 1025, "\0"s, HeaderField::SeparationCount, 1025, RESULT_BAD_FORMAT, false},
        {"count 2", 1025, "\2", HeaderField::SeparationCount, 1025, RESULT_BAD_FORMAT, false},
        {"mask 1 7", 1026, "\1\7", HeaderField::SeparationMask, 1026, RESULT_BAD_FORMAT, false},
        {"line sign", 1056, "-", HeaderField::LineCountSign, 1056, RESULT_BAD_FORMAT, false},
        {"lines 2^31", 1057, "02147483648", HeaderField::LineCount, 1057, RESULT_BAD_FORMAT, false},
        {"pixel sign", 1068, " ", HeaderField::PixelsPerLineSign, 1068, RESULT_BAD_FORMAT, false},
        {"pixels -1", 1069, "-0000000001", HeaderField::PixelsPerLine, 1069, RESULT_BAD_FORMAT,
         false},
        {"height sign", 1028, "0", HeaderField::HeightSign, 1028, RESULT_BAD_FORMAT, false},
        {"height 0", 1029, "0.00000000000", HeaderField::HeightUnits, 1029, RESULT_BAD_FORMAT,
         false},
        {"width nan", 1043, "nan          ", HeaderField::WidthUnits, 1043, RESULT_BAD_FORMAT,
         false},
        // Cut short: the offset is the length kept.
        {"cut at 81", -81, "", HeaderField::Signature, 80, RESULT_READ_FAILED, true},
        {"cut at 1024", -1024, "", HeaderField::Units, 1024, RESULT_READ_FAILED, true},
        {"cut at 1027", -1027, "", HeaderField::SeparationMask, 1026, RESULT_READ_FAILED, true},
        {"cut at 1040", -1040, "", HeaderField::LineCountSign, 1056, RESULT_BAD_FORMAT, true},
        {"cut at 1060", -1060, "", HeaderField::LineCount, 1057, RESULT_READ_FAILED, true},
        {"cut at 1075", -1075, "", HeaderField::PixelsPerLine, 1069, RESULT_READ_FAILED, true},
    };
    for (const auto& c : cases) {
        Bytes bytes = SctTest::MakeHeader({});
        // A negative offset carries a length instead: -1060 keeps the first 1060 bytes and writes
        // nothing over them.
        if (c.offset >= 0)
            SctTest::Put(bytes, c.offset, c.bytes);
        else
            bytes.resize(static_cast<std::size_t>(-c.offset));
        const Read read = ReadBytes(bytes);
        const HeaderFault& fault = read.record.fault;
        EXPECT_EQ(read.status, c.status) << c.what;
        EXPECT_EQ(read.probeStatus, c.status) << c.what;
        EXPECT_EQ(fault.status, c.status) << c.what;
        EXPECT_EQ(fault.field, c.field) << c.what;
        EXPECT_EQ(fault.offset, c.faultOffset) << c.what;
        EXPECT_EQ(fault.streamEnded, c.streamEnded) << c.what;
        // Every field in the table must have a name of its own, not the general wording.
        EXPECT_NE(std::string(FieldName(fault.field)), "a header field") << c.what;
    }
}

// A stream cut inside the mask with a separation count of 0: the count is tested as soon as it
// is read, so the probe sees a bad count, not a short mask.
TEST(HeaderReader, ACountOfZeroIsTestedBeforeTheMaskIsRead) {
    Bytes bytes = SctTest::MakeHeader({});
    SctTest::PutByte(bytes, 1025, 0);
    // Keeps 1026, the first of the two mask bytes, so reading the mask would come up short and
    // give RESULT_READ_FAILED instead.
    bytes.resize(1027);
    const Read read = ReadBytes(bytes);
    EXPECT_EQ(read.status, RESULT_BAD_FORMAT);
    EXPECT_EQ(read.record.fault.field, HeaderField::SeparationCount);
    EXPECT_EQ(read.record.fault.found[0], 0);
}

TEST(HeaderReader, TheLoadersReadingTakesItsOwnStatuses) {
    const struct {
        const char* what;
        std::int64_t offset;
        std::string bytes;
        // A count of 0 gives RESULT_READ_FAILED here, where the probe gives RESULT_BAD_FORMAT. An
        // all-zero mask does the same and is found before the count is judged: count 2 alone is a
        // bad format, but with mask 0 0 it is a failed read.
        std::int32_t status;
    } cases[] = {
        {"valid", 0, "", RESULT_OK},
        {"count 0", 1025, "\0"s, RESULT_READ_FAILED},
        {"mask 0 0 with count 2", 1025, "\2\0\0"s, RESULT_READ_FAILED},
        {"count 2", 1025, "\2", RESULT_BAD_FORMAT},
        {"count 5", 1025, "\5", RESULT_BAD_FORMAT},
        {"signature and units are not read", 80, "XY", RESULT_OK},
        {"negative lines", 1057, "-0000000001", RESULT_OK},
        {"lines below -2^31", 1057, "-2147483649", RESULT_BAD_FORMAT},
        {"pixels -1", 1069, "-0000000001", RESULT_BAD_FORMAT},
        {"pixels 2^31 - 1: a padded run would not fit", 1069, "02147483647", RESULT_BAD_FORMAT},
        {"pixels 2^31 - 2", 1069, "02147483646", RESULT_OK},
    };
    for (const auto& c : cases) {
        Bytes bytes = SctTest::MakeHeader({});
        SctTest::Put(bytes, c.offset, c.bytes);
        Tessarine::Platform::MemoryRedirects memory;
        const auto stream = memory.OpenView(bytes);
        SCTHEADER header;
        // Only the status is compared. EXPECT lets the case go on after a mismatch, so the stream
        // is still closed.
        EXPECT_EQ(ReadLoaderHeader(memory, stream, header), c.status) << c.what;
        memory.Close(stream);
    }
}

}  // namespace
