// The data area's rule: pad bytes decided by the length alone, and how many lines of samples a
// data area of some length holds, also where the products pass 32 and 64 bits.
#include "sct/data_area.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using namespace Tessarine::Kernel::Codecs::Sct;

// Checks how a data area's length is turned into a layout. PadCount chooses between no pad byte
// and one per run, DescribeDataArea counts the lines the length holds under that choice, and
// FitLayout judges how well the length matches either layout. The first two take any length but
// the exact product as padded, while FitLayout can also answer Short or Ambiguous. The functions
// work on plain numbers, so no file is needed.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

TEST(DataArea, DescribesWhatADataAreaHolds) {
    const struct {
        const char* what;
        std::int64_t bytes, lines, pixels;
        std::int32_t separations;
        // Is 0 only when the length equals lines * pixels * separations. For 2 lines of 3 pixels
        // in 3 separations that is 18, so 17 and 19 both read as padded.
        std::int32_t pad;
        std::uint64_t lineBytes;
        // The two counts part when only trailing pad is missing: 23 bytes in lines of 12 hold one
        // whole line, yet the second line has all its samples and counts as present. Both stop at
        // the line count, so 30 bytes still give 2.
        std::int64_t wholeLines, linesPresent;
        bool complete;
    } cases[] = {
        {"exact", 18, 2, 3, 3, 0, 9, 2, 2, true},
        {"padded, whole", 24, 2, 3, 3, 1, 12, 2, 2, true},
        {"padded, without the last pad byte", 23, 2, 3, 3, 1, 12, 1, 2, true},
        {"padded, without the last sample", 22, 2, 3, 3, 1, 12, 1, 1, false},
        {"one byte more than exact reads as padded", 19, 2, 3, 3, 1, 12, 1, 1, false},
        {"one byte less than exact", 17, 2, 3, 3, 1, 12, 1, 1, false},
        {"padded, longer than needed", 30, 2, 3, 3, 1, 12, 2, 2, true},
        {"no data area", 0, 480, 640, 1, 1, 641, 0, 0, false},
        {"a file shorter than its header", -1000, 2, 3, 3, 1, 12, 0, 0, false},
        {"no lines", 0, 0, 5, 3, 0, 15, 0, 0, true},
        {"a negative line count means no lines", 7, -1, 5, 3, 1, 18, 0, 0, true},
        {"lines of no pixels hold no samples", 0, 5, 0, 3, 0, 0, 5, 5, true},
        {"padded lines of no pixels", 4, 5, 0, 4, 1, 4, 1, 5, true},
        {"grey", 12, 3, 4, 1, 0, 4, 3, 3, true},
        {"CMYK padded, cut", 25, 2, 3, 4, 1, 16, 1, 1, false},
    };
    for (const auto& c : cases) {
        const DataArea area = DescribeDataArea(c.bytes, c.lines, c.pixels, c.separations);
        EXPECT_EQ(area.bytes, c.bytes) << c.what;
        EXPECT_EQ(area.pad, c.pad) << c.what;
        EXPECT_EQ(area.runBytes, static_cast<std::uint64_t>(c.pixels + c.pad)) << c.what;
        EXPECT_EQ(area.lineBytes, c.lineBytes) << c.what;
        EXPECT_EQ(area.wholeLines, c.wholeLines) << c.what;
        EXPECT_EQ(area.linesPresent, c.linesPresent) << c.what;
        EXPECT_EQ(area.complete, c.complete) << c.what;
    }
}

// Data areas of several GiB: the decision takes the whole product, never one wrapped to 32 bits.
TEST(DataArea, PadCountTakesTheExactProduct) {
    constexpr std::int64_t lines = 500'000'000, pixels = 3;
    constexpr std::int64_t exact = lines * pixels * 3;
    constexpr std::int64_t k4GiB = std::int64_t{1} << 32;
    EXPECT_EQ(PadCount(exact, lines, pixels, 3), 0);
    EXPECT_EQ(PadCount(exact + 1, lines, pixels, 3), 1);
    // The exact size is 4,500,000,000, and 2^32 less is 205,032,704, which has the same low 32
    // bits. A product wrapped to 32 bits would match this length and give no pad.
    EXPECT_EQ(PadCount(exact - k4GiB, lines, pixels, 3), 1);
    EXPECT_EQ(PadCount(exact + k4GiB, lines, pixels, 3), 1);
    // A product past 64 bits matches no length.
    EXPECT_EQ(PadCount(0, kInt32Max, kInt32Max, 4), 1);
    // One pixel below the 32-bit limit, so a run with its pad byte is exactly 2^31 - 1 bytes and a
    // line of four runs takes 8,589,934,588, more than 32 bits hold.
    const DataArea vast = DescribeDataArea(0, kInt32Max, kInt32Max - 1, 4);
    EXPECT_EQ(vast.pad, 1);
    EXPECT_EQ(vast.lineBytes, std::uint64_t{4} * static_cast<std::uint64_t>(kInt32Max));
    EXPECT_EQ(vast.linesPresent, 0);
    EXPECT_FALSE(vast.complete);
}

// The length's fit: exactly one layout, one byte short of padded, or neither; counted exactly
// where the padded size passes 32 bits, and where the product nears 64.
TEST(DataArea, FitsALayoutByTheExactLength) {
    constexpr std::uint32_t kBig = 2'000'000'000;
    const struct {
        const char* what;
        std::int64_t bytes;
        std::uint32_t lines, pixels;
        std::uint8_t separations;
        // An exact unpadded match wins over a padded one: for one grey line of 3 pixels, 3 bytes
        // are both the unpadded size and one less than the padded 4.
        Layout layout;
        // Counted from the unpadded size, not the nearest layout: 25 bytes against 18 and 24 give
        // 7, not 1. It stays 0 for the other layouts.
        std::uint64_t stray;
    } cases[] = {
        {"unpadded", 18, 2, 3, 3, Layout::Unpadded, 0},
        {"padded", 24, 2, 3, 3, Layout::Padded, 0},
        {"padded without its final pad byte", 23, 2, 3, 3, Layout::Padded, 0},
        {"one stray byte", 19, 2, 3, 3, Layout::Ambiguous, 1},
        {"padded, two bytes short", 22, 2, 3, 3, Layout::Ambiguous, 4},
        {"padded and stray bytes", 25, 2, 3, 3, Layout::Ambiguous, 7},
        {"one byte short of unpadded", 17, 2, 3, 3, Layout::Short, 0},
        {"a header cut short", -100, 2, 3, 3, Layout::Short, 0},
        {"one grey line: a byte less than padded is unpadded", 3, 1, 3, 1, Layout::Unpadded, 0},
        {"past 32 bits, unpadded", std::int64_t{kBig} * 3 * 3, kBig, 3, 3, Layout::Unpadded, 0},
        {"past 32 bits, padded", std::int64_t{kBig} * 4 * 3, kBig, 3, 3, Layout::Padded, 0},
        {"a length 4 GiB off padded", std::int64_t{kBig} * 4 * 3 - (std::int64_t{1} << 32), kBig, 3,
         3, Layout::Ambiguous, std::uint64_t{kBig} * 3 - (std::uint64_t{1} << 32)},
        {"a product near 64 bits", 0, 0x7fffffff, 0x7fffffff, 4, Layout::Short, 0},
    };
    for (const auto& c : cases) {
        const LayoutFit fit = FitLayout(c.bytes, c.lines, c.pixels, c.separations);
        EXPECT_EQ(fit.layout, c.layout) << c.what;
        EXPECT_EQ(fit.strayBytes, c.stray) << c.what;
        EXPECT_EQ(fit.unpaddedBytes, std::uint64_t{c.lines} * c.pixels * c.separations) << c.what;
    }
    // The padded size would be (2^32 - 1) * 2^32 * 4, near 2^66, so it is held at the largest
    // 64-bit value instead of wrapping.
    const LayoutFit vast = FitLayout(0, 0xffffffff, 0xffffffff, 4);
    EXPECT_EQ(vast.paddedBytes, std::numeric_limits<std::uint64_t>::max());
    EXPECT_STREQ(LayoutName(Layout::Ambiguous), "ambiguous");
}

}  // namespace
