// Saved bitmaps read back: the probe reports what was saved and the loader returns the pixels.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "host/status.h"
#include "platform/kernel/bitmap.h"
#include "tests/support/load_request.h"
#include "tests/support/probe_request.h"
#include "tests/support/save_request.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
namespace Platform = Tessarine::Platform;

// A bitmap size and the resolutions its file states: the sides over the fixed physical size
// of 3.4133333 by 2.6666666 millimetres, in whole pixels per inch.
struct Size {
    std::int32_t width, height;
    // Fractions are dropped, not rounded: a height of 1 gives 1 / 2.6666666 x 25.4 = 9.525, stated
    // as 9.
    std::int32_t xResolution, yResolution;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Size.
void PrintTo(const Size& s, std::ostream* os) { *os << s.width << 'x' << s.height; }

std::string SizeName(const testing::TestParamInfo<Size>& info) {
    return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
}

class RoundTrip : public testing::TestWithParam<Size> {};

TEST_P(RoundTrip, SavedProbedAndLoadedBackIdentical) {
    const auto [width, height, xResolution, yResolution] = GetParam();
    SctTest::SaveRequest save(width, height);
    // The seed comes from the size alone, so each size gets the same pixels on every run and a
    // failure can be repeated.
    std::mt19937 random(static_cast<std::uint32_t>(width * 7919 + height));
    for (std::int32_t r = 0; r < height; ++r) {
        std::uint8_t* row = Platform::BitmapRow(*save.bitmap, r);
        // Only the 3 x width pixel bytes are filled; whatever a row holds beyond them is neither
        // saved nor compared.
        for (std::int32_t b = 0; b < 3 * width; ++b) row[b] = static_cast<std::uint8_t>(random());
    }
    ASSERT_EQ(save.Run(), RESULT_OK);
    const SctTest::Bytes file(save.File().begin(), save.File().end());
    // For 1024 x 800 this is 2048 + 2,457,600 = 2,459,648 bytes, so the file has no padding
    // between its lines.
    EXPECT_EQ(file.size(), 2048 + 3u * width * height);

    SctTest::ProbeRequest probe;
    ASSERT_EQ(probe.Run(file), RESULT_OK);
    EXPECT_EQ(probe.info.Width, width);
    EXPECT_EQ(probe.info.Height, height);
    EXPECT_EQ(probe.info.BitsPerPixel, 24);
    EXPECT_EQ(probe.info.Format, 250);
    EXPECT_EQ(probe.info.XResolution, xResolution);
    EXPECT_EQ(probe.info.YResolution, yResolution);

    SctTest::LoadRequest load;
    // Asks for the rows to be kept in load.bitmap, where the comparison below looks for them.
    load.storeRows = true;
    ASSERT_EQ(load.Run(file), RESULT_OK);
    ASSERT_EQ(load.bitmap->Width, width);
    ASSERT_EQ(load.bitmap->Height, height);
    ASSERT_EQ(load.bitmap->BitsPerPixel, 24);
    // Compared row by row over the pixel bytes, because the rows of a bitmap may be longer than
    // three bytes a pixel. Using the same index on both sides also shows that the order of the
    // rows survives the trip.
    for (std::int32_t r = 0; r < height; ++r)
        ASSERT_EQ(
            std::memcmp(Platform::BitmapRow(*load.bitmap, r), Platform::BitmapRow(*save.bitmap, r),
                        3 * static_cast<std::size_t>(width)),
            0)
            << "row " << r;
    save.ExpectReleased();
    load.ExpectReleased();
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         testing::Values(Size{1, 1, 7, 9}, Size{3, 2, 22, 19}, Size{7, 5, 52, 47},
                                         Size{64, 48, 476, 457}, Size{257, 3, 1912, 28},
                                         Size{1000, 2, 7441, 19}, Size{1024, 800, 7620, 7620}),
                         SizeName);

}  // namespace
