// Every version of the line kernels against the scalar one, on lengths around the vector
// widths and on pointers at every alignment: the codec's shuffles, the stand-in engine's
// conversion, and the host's row copy into large bitmaps.
#include "kernels/line_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/kernel.h"
#include "host/status.h"
#include "platform/color/ink_conversion.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "tests/support/placed_bytes.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::LineKernels;
namespace Ink = Tessarine::ColorConversion::InkConversion;
namespace Platform = Tessarine::Platform;
using Bytes = std::vector<std::uint8_t>;
using SctTest::kCounts;
using SctTest::kGuard;
using SctTest::kOffsets;
using SctTest::Placed;
using SctTest::Samples;
using SctTest::Where;

// The scalar result is worked out once for each length, because where the buffers lie must not
// change it; one expected buffer serves the whole offset loop.
TEST(LineKernels, Interleave3VersionsMatchScalar) {
    for (const auto& variant : kInterleave3Variants) {
        // A version that reports itself unsupported is passed over without a message, so a pass
        // says nothing about it on this machine.
        if (!variant.supported()) continue;
        for (const std::size_t count : kCounts) {
            const Bytes a = Samples(count, 1), b = Samples(count, 2), c = Samples(count, 3);
            Bytes expected(3 * count);
            Interleave3Scalar(a.data(), b.data(), c.data(), expected.data(), count);
            for (const std::size_t offset : kOffsets) {
                // The added amounts differ, so one call mixes alignments: at offset 0 the buffers
                // are placed at 0, 1, 2 and 5. Lining up on one pointer therefore doesn't line up
                // the others.
                Placed pa(a, offset), pb(b, offset + 1), pc(c, offset + 2);
                Placed out(3 * count, offset + 5);
                variant.run(pa.data(), pb.data(), pc.data(), out.data(), count);
                EXPECT_EQ(out.contents(), expected) << Where(variant.name, count, offset);
                // Comparing the contents covers only the 3 * count bytes of the result; the guards
                // catch a vector store that runs past them.
                EXPECT_TRUE(out.guardsIntact()) << Where(variant.name, count, offset);
            }
        }
    }
}

TEST(LineKernels, Deinterleave3VersionsMatchScalar) {
    for (const auto& variant : kDeinterleave3Variants) {
        if (!variant.supported()) continue;
        for (const std::size_t count : kCounts) {
            const Bytes in = Samples(3 * count, 4);
            Bytes a(count), b(count), c(count);
            Deinterleave3Scalar(in.data(), a.data(), b.data(), c.data(), count);
            for (const std::size_t offset : kOffsets) {
                Placed pin(in, offset);
                // Three outputs mean three ends that a store can overrun, so each plane has its
                // own guards and its own alignment.
                Placed pa(count, offset + 3), pb(count, offset + 6), pc(count, offset + 9);
                variant.run(pin.data(), pa.data(), pb.data(), pc.data(), count);
                const std::string where = Where(variant.name, count, offset);
                EXPECT_EQ(pa.contents(), a) << where;
                EXPECT_EQ(pb.contents(), b) << where;
                EXPECT_EQ(pc.contents(), c) << where;
                EXPECT_TRUE(pa.guardsIntact() && pb.guardsIntact() && pc.guardsIntact()) << where;
            }
        }
    }
}

// A mistake made by both the scalar and a vector version wouldn't show in this comparison.
// ScalarVersionsPlaceEachByte covers that by holding the scalar one to fixed numbers.
TEST(LineKernels, InvertInterleave4VersionsMatchScalar) {
    for (const auto& variant : kInvertInterleave4Variants) {
        if (!variant.supported()) continue;
        for (const std::size_t count : kCounts) {
            const Bytes a = Samples(count, 5), b = Samples(count, 6), c = Samples(count, 7),
                        d = Samples(count, 8);
            Bytes expected(4 * count);
            InvertInterleave4Scalar(a.data(), b.data(), c.data(), d.data(), expected.data(), count);
            for (const std::size_t offset : kOffsets) {
                Placed pa(a, offset), pb(b, offset + 1), pc(c, offset + 2), pd(d, offset + 3);
                Placed out(4 * count, offset + 4);
                variant.run(pa.data(), pb.data(), pc.data(), pd.data(), out.data(), count);
                EXPECT_EQ(out.contents(), expected) << Where(variant.name, count, offset);
                EXPECT_TRUE(out.guardsIntact()) << Where(variant.name, count, offset);
            }
        }
    }
}

// The scalar versions themselves, on a few pixels worked out by hand.
TEST(LineKernels, ScalarVersionsPlaceEachByte) {
    const std::uint8_t a[] = {1, 4}, b[] = {2, 5}, c[] = {3, 6}, d[] = {10, 20};
    std::uint8_t pixels[6];
    Interleave3Scalar(a, b, c, pixels, 2);
    EXPECT_EQ(Bytes(pixels, pixels + 6), (Bytes{1, 2, 3, 4, 5, 6}));
    std::uint8_t x[2], y[2], z[2];
    // The input is the output of the interleave above, so this is a round trip back to a, b and c.
    Deinterleave3Scalar(pixels, x, y, z, 2);
    EXPECT_EQ(Bytes(x, x + 2), Bytes(a, a + 2));
    EXPECT_EQ(Bytes(y, y + 2), Bytes(b, b + 2));
    EXPECT_EQ(Bytes(z, z + 2), Bytes(c, c + 2));
    std::uint8_t inks[8];
    // Each sample is taken from 255 and the planes keep their order: 1, 2, 3, 10 become 254, 253,
    // 252, 245, and 4, 5, 6, 20 become 251, 250, 249, 235.
    InvertInterleave4Scalar(a, b, c, d, inks, 2);
    EXPECT_EQ(Bytes(inks, inks + 8), (Bytes{254, 253, 252, 245, 251, 250, 249, 235}));
}

TEST(InkConversion, VersionsMatchScalar) {
    for (const auto& variant : Ink::kVariants) {
        if (!variant.supported()) continue;
        for (const std::size_t count : kCounts) {
            const Bytes in = Samples(4 * count, 9);
            Bytes expected(4 * count);
            Ink::ConvertScalar(in.data(), expected.data(), count);
            for (const std::size_t offset : kOffsets) {
                Placed source(in, offset);
                Placed out(4 * count, offset + 2);
                variant.run(source.data(), out.data(), count);
                EXPECT_EQ(out.contents(), expected) << Where(variant.name, count, offset);
                EXPECT_TRUE(out.guardsIntact()) << Where(variant.name, count, offset);

                // A pixel takes 4 bytes both in and out, so one buffer can serve as source and
                // destination if each block is read before it is stored over. The run overwrites
                // its source, hence a fresh copy for each offset.
                Placed inPlace(in, offset);
                variant.run(inPlace.data(), inPlace.data(), count);
                EXPECT_EQ(inPlace.contents(), expected) << "in place, " << variant.name;
            }
        }
    }
}

// Every white amount against every black one, so the vector division by 255 is checked
// everywhere it can be used.
TEST(InkConversion, VersionsMatchScalarForEveryPairOfAmounts) {
    // The low byte of p goes into byte 0 and the high byte into byte 3, so 256 * 256 pixels meet
    // each pairing once. Adding 85 or 170 only turns the low byte round, so bytes 1 and 2 meet
    // each value of byte 3 as well. Pixel 258, for example, is 2, 87, 172, 1.
    constexpr std::size_t kPixels = 256 * 256;
    Bytes in(4 * kPixels);
    for (std::size_t p = 0; p < kPixels; ++p) {
        in[4 * p] = static_cast<std::uint8_t>(p);
        in[4 * p + 1] = static_cast<std::uint8_t>(p + 85);
        in[4 * p + 2] = static_cast<std::uint8_t>(p + 170);
        in[4 * p + 3] = static_cast<std::uint8_t>(p >> 8);
    }
    Bytes expected(in.size());
    Ink::ConvertScalar(in.data(), expected.data(), kPixels);
    for (const auto& variant : Ink::kVariants) {
        if (!variant.supported()) continue;
        Bytes out(in.size());
        variant.run(in.data(), out.data(), kPixels);
        EXPECT_EQ(out, expected) << variant.name;
    }
}

// A destination that overlaps the source ahead of it reads pixels already converted, as the
// pixel-by-pixel order does; one behind it, or on it, does not.
TEST(InkConversion, OverlappingBuffersConvertInPixelOrder) {
    // The 40 pixels take 160 bytes from position 64 of a 288-byte buffer. The lowest destination
    // starts at 56 and the highest ends at 284, so a shift above 64 would need a larger buffer.
    const std::size_t kCount = 40;
    for (const std::ptrdiff_t shift : {-8, -4, 0, 4, 8, 12, 60}) {
        Bytes scalar = Samples(4 * kCount + 128, 10);
        Bytes dispatched = scalar;
        const std::size_t from = 64;
        // With shift 4, pixel 0 is written over pixel 1 before pixel 1 is read, so results feed
        // into later pixels; with shift 60 this begins at pixel 15. Convert must give the same
        // bytes, so it can't read a block whose later pixels are still to be overwritten.
        Ink::ConvertScalar(scalar.data() + from, scalar.data() + from + shift, kCount);
        Ink::Convert(dispatched.data() + from, dispatched.data() + from + shift, kCount);
        EXPECT_EQ(dispatched, scalar) << "destination " << shift << " bytes from the source";
    }
}

// Bitmaps over 8 MiB take their rows with streaming stores: rows of any alignment arrive
// whole, and the bytes around them stay as they were.
TEST(StoreRowCallback, LargeBitmapsGetEveryRowWhole) {
    const struct {
        std::int32_t width, height, bitsPerPixel;
    } cases[] = {
        {3001, 3000, 8},  // rows of 3004 bytes: every start modulo 16 comes round
        {1365, 2100, 24},
        {3, 1'000'000, 24},  // rows of 12 bytes, too short for a streaming store
    };
    for (const auto& c : cases) {
        Platform::ScopedBitmap bitmap;
        ASSERT_EQ(
            Interfaces::KernelMethods::T_InitBitmap(bitmap.get(), sizeof(Interfaces::BitmapHandle),
                                                    c.width, c.height, c.bitsPerPixel),
            RESULT_OK);
        // A smaller bitmap would say nothing about the streaming stores. The cases come to about
        // 9.0, 8.6 and 12 million bytes against a limit of 8,388,608, so making one smaller can
        // end the test here.
        ASSERT_GT(bitmap->uBitsSize, std::uint64_t{8} << 20);
        const std::size_t stride = bitmap->BytesPerLine;
        std::memset(bitmap->pBits, kGuard, bitmap->uBitsSize);
        // The gaps, such as rows 4, 6 and 7, should still hold the guard value afterwards, so a
        // store that runs over a row's edge shows up in them.
        const std::int32_t rows[] = {0, 1, 2, 3, 5, 8, 13, c.height - 1};
        for (const std::int32_t row : rows) {
            // The row number picks both the samples and the buffer's position, so the expected
            // bytes can be made again below without keeping a copy.
            Placed buffer(Samples(stride, static_cast<unsigned>(row)),
                          static_cast<std::size_t>(row) % 16);
            ASSERT_EQ(Platform::StoreRowCallback(nullptr, bitmap.get(), buffer.data(), 3, row, 1,
                                                 nullptr),
                      RESULT_OK);
        }
        for (std::int32_t row = 0; row < 16 && row < c.height; ++row) {
            const std::uint8_t* stored = Platform::BitmapRow(*bitmap, row);
            bool delivered = false;
            for (const std::int32_t r : rows) delivered = delivered || r == row;
            // The comparison takes the full stride, padding included: 3004 bytes for a row of 3001
            // pixels.
            const Bytes expected =
                delivered ? Samples(stride, static_cast<unsigned>(row)) : Bytes(stride, kGuard);
            EXPECT_EQ(Bytes(stored, stored + stride), expected)
                << c.width << " x " << c.height << ", row " << row;
        }
        const std::uint8_t* last = Platform::BitmapRow(*bitmap, c.height - 1);
        EXPECT_EQ(Bytes(last, last + stride), Samples(stride, static_cast<unsigned>(c.height - 1)));
    }
}

}  // namespace
