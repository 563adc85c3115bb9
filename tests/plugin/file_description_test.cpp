// A file described from one reading of its header: the probe's answer, as fltInfo gives it,
// with the title, the length and the data area beside it.
#include "sct/file_description.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/status.h"
#include "platform/kernel/memory_stream.h"
#include "sct/layout.h"
#include "tests/support/probe_request.h"
#include "tests/support/recording_redirects.h"
#include "tests/support/sct_bytes.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
namespace Sct = Tessarine::Kernel::Codecs::Sct;
using SctTest::Bytes;

// Runs DescribeFile on files held in memory and compares its answer with an ordinary probe of the
// same bytes. The description is kept together with the log of stream operations, so one test can
// check both the answer and that the header was read only once. The other test looks at what is
// added to the probe's answer: title, data area, layout fit and audit.
struct Described {
    Sct::FileDescription file;
    std::vector<std::string> log;
};

// Opens and closes the stream through memory directly, not through the recorder, so the log holds
// only what DescribeFile does itself.
Described Describe(const Bytes& bytes) {
    Tessarine::Platform::MemoryRedirects memory;
    SctTest::RecordingRedirects redirects(memory);
    const auto stream = memory.OpenView(bytes);
    // Items in braces are evaluated from left to right, so the log is taken after DescribeFile has
    // run. In the other order it would be empty.
    Described described{Sct::DescribeFile(redirects, stream), redirects.Log()};
    memory.Close(stream);
    return described;
}

Bytes Cut(Bytes bytes, std::size_t length) {
    bytes.resize(length);
    return bytes;
}

TEST(FileDescription, GivesTheProbesAnswerFromOneReadingOfTheHeader) {
    SctTest::HeaderFields grey;
    grey.separations = 1;
    grey.mask1 = 8;
    grey.title = "scan";
    Bytes badSignature = SctTest::MakeFile({});
    SctTest::Put(badSignature, Sct::kSignature.offset, "XY");
    Bytes badUnits = SctTest::MakeFile({});
    SctTest::PutByte(badUnits, Sct::kUnits.offset, 7);
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"rgb", SctTest::MakeFile({})},
        {"grey", SctTest::MakeFile(grey)},
        {"padded", SctTest::MakeFile({}, 1)},
        {"lines missing", Cut(SctTest::MakeFile({}), Sct::kHeaderSize + 5)},
        {"header cut in the parameter block", Cut(SctTest::MakeFile({}), 1050)},
        {"header cut before the signature", Cut(SctTest::MakeFile({}), 40)},
        {"bad signature", badSignature},
        {"bad units", badUnits},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SctTest::ProbeRequest probe;
        const std::int32_t status = probe.Run(c.bytes);
        const Described described = Describe(c.bytes);
        const Sct::FileDescription& file = described.file;
        EXPECT_EQ(file.status, status);
        EXPECT_EQ(file.info.Format, probe.info.Format);
        EXPECT_EQ(file.info.Width, probe.info.Width);
        EXPECT_EQ(file.info.Height, probe.info.Height);
        EXPECT_EQ(file.info.BitsPerPixel, probe.info.BitsPerPixel);
        EXPECT_EQ(file.info.XResolution, probe.info.XResolution);
        EXPECT_EQ(file.info.YResolution, probe.info.YResolution);
        EXPECT_EQ(file.size, static_cast<std::int64_t>(c.bytes.size()));
        // The probe's reads once, then the title and the length: nothing read twice.
        std::vector<std::string> expected = probe.redirects.Log();
        // These three steps follow even when the header was refused, as the 40-byte file shows.
        // The last one seeks to the end of the stream, where the position is the length.
        expected.push_back("Seek 0 0");
        expected.push_back("Read 80");
        expected.push_back("Seek 0 2");
        EXPECT_EQ(described.log, expected);
    }
}

TEST(FileDescription, DescribesTheDataAreaOnlyOfAHeaderThatPassed) {
    SctTest::HeaderFields fields;
    fields.title = "a title";
    const Described whole = Describe(SctTest::MakeFile(fields, 1));
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(whole.file.titleBytes), whole.file.titleLength),
        "a title");
    EXPECT_EQ(whole.file.dataArea.pad, 1);
    EXPECT_TRUE(whole.file.dataArea.complete);
    EXPECT_EQ(whole.file.layout.layout, Sct::Layout::Padded);
    EXPECT_EQ(whole.file.audit.problem, Sct::AuditProblem::None);

    // One padded line of two: the length is not the unpadded image's.
    const Described missing = Describe(Cut(SctTest::MakeFile(fields), Sct::kHeaderSize + 12));
    // The file was made without pad bytes, but a length other than the exact one reads as padded,
    // so these 12 bytes count as one line present. The layout fit compares them with the unpadded
    // total instead and answers Short.
    EXPECT_FALSE(missing.file.dataArea.complete);
    EXPECT_EQ(missing.file.dataArea.linesPresent, 1);
    EXPECT_EQ(missing.file.layout.layout, Sct::Layout::Short);

    // A header cut short: no title to read, no data area of negative length.
    const Described cut = Describe(Cut(SctTest::MakeFile(fields), 40));
    EXPECT_NE(cut.file.status, RESULT_OK);
    EXPECT_EQ(cut.file.titleLength, 0);
    // Held at 0 rather than 40 - 2048 = -2008, a negative length that DescribeDataArea would have
    // kept as given.
    EXPECT_EQ(cut.file.dataArea.bytes, 0);
}

}  // namespace
