// The shuffles between a host bitmap's pixels and an image's samples: every version of the
// three-byte reversal against the scalar one, on lengths around the vector widths and on
// pointers at every alignment, and each shuffle on a few pixels worked out by hand.
#include "imageio/pixels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/placed_bytes.h"

namespace {

namespace Pixels = Tessarine::ImageIo::Pixels;
using Bytes = std::vector<std::uint8_t>;
using SctTest::kCounts;
using SctTest::kOffsets;
using SctTest::Placed;
using SctTest::Samples;
using SctTest::Where;

TEST(Pixels, ReverseTriplesVersionsMatchScalar) {
    for (const auto& variant : Pixels::kReverseTriplesVariants) {
        if (!variant.supported()) continue;
        for (const std::size_t count : kCounts) {
            const Bytes in = Samples(3 * count, 11);
            Bytes expected(3 * count);
            Pixels::ReverseTriplesScalar(in.data(), expected.data(), count);
            for (const std::size_t offset : kOffsets) {
                Placed pin(in, offset);
                Placed out(3 * count, offset + 7);
                variant.run(pin.data(), out.data(), count);
                EXPECT_EQ(out.contents(), expected) << Where(variant.name, count, offset);
                EXPECT_TRUE(out.guardsIntact()) << Where(variant.name, count, offset);
            }
        }
    }
}

TEST(Pixels, ScalarShufflesPlaceEachByte) {
    const Bytes bgr = {1, 2, 3, 4, 5, 6};
    Bytes out(6);
    Pixels::ReverseTriplesScalar(bgr.data(), out.data(), 2);
    EXPECT_EQ(out, (Bytes{3, 2, 1, 6, 5, 4}));

    const Bytes bgrx = {1, 2, 3, 99, 4, 5, 6, 99};
    Pixels::BgrxToRgb(bgrx.data(), 2, out.data());
    EXPECT_EQ(out, (Bytes{3, 2, 1, 6, 5, 4}));

    // Grey fills all three bytes; alpha is dropped; colour comes out as blue, green, red.
    const struct {
        int channels;
        Bytes samples;
        Bytes bgr;
    } cases[] = {
        {1, {10, 20}, {10, 10, 10, 20, 20, 20}},
        {2, {10, 255, 20, 0}, {10, 10, 10, 20, 20, 20}},
        {3, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
        {4, {1, 2, 3, 255, 4, 5, 6, 0}, {3, 2, 1, 6, 5, 4}},
    };
    for (const auto& c : cases) {
        Bytes got(6, 0xEE);
        Pixels::ToBgr(c.samples.data(), c.channels, 2, got.data());
        EXPECT_EQ(got, c.bgr) << c.channels << " channels";
    }
}

}  // namespace
