// Saved bitmaps read back: the probe reports what was saved and the loader returns the pixels.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "codec/codec.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/kernel/memory_stream.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;

// A bitmap size and the resolutions its file states: the sides over the fixed physical size
// of 3.4133333 by 2.6666666 millimetres, in whole pixels per inch.
struct Size {
    std::int32_t width, height;
    // Width over 3.4133333 mm times 25.4, cut to a whole number: 1 pixel gives 7.44 and so 7; over
    // the height's 2.6666666 mm it gives 9.525 and so 9, not 10.
    std::int32_t xResolution, yResolution;
};

// GoogleTest finds this by the argument's type; without it a failure would print the struct's raw
// bytes.
void PrintTo(const Size& s, std::ostream* os) { *os << s.width << 'x' << s.height; }

// Becomes part of the test's name, such as 64x48, so two sizes in the list must not have the same
// sides.
std::string SizeName(const testing::TestParamInfo<Size>& info) {
    return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
}

class RoundTrip : public testing::TestWithParam<Size> {};

TEST_P(RoundTrip, SavedProbedAndLoadedBackIdentical) {
    const auto [width, height, xResolution, yResolution] = GetParam();
    const std::u16string name = u"round.sct";
    Platform::MemoryRedirects memory;
    Codec codec;

    Platform::ScopedBitmap original;
    ASSERT_EQ(KernelMethods::T_InitBitmap(original.get(), original->uStructSize, width, height, 24),
              RESULT_OK);
    // One seed per size, so a failure repeats: 3 x 2 gives 23757 + 2 = 23759.
    std::mt19937 random(static_cast<std::uint32_t>(width * 7919 + height));
    for (std::int32_t r = 0; r < height; ++r) {
        std::uint8_t* row = Platform::BitmapRow(*original, r);
        // Fills the 3 * width bytes that hold pixels; bytes a row may have beyond them stay out of
        // the comparison below too.
        for (std::int32_t b = 0; b < 3 * width; ++b) row[b] = static_cast<std::uint8_t>(random());
    }

    SAVEDISPATCH save;
    save.pszFile = name.c_str();
    save.pRedirects = &memory;
    save.pBitmap = original.get();
    save.nBits = 24;
    save.SaveFileInit = Platform::SaveFileInit;
    save.SaveFileClean = Platform::SaveFileClean;
    ASSERT_EQ(codec.fltSave(&save), RESULT_OK);
    EXPECT_EQ(memory.FileBytes(name).size(), 2048 + 3u * width * height);

    FILEINFO info;
    INFODISPATCH probe;
    probe.fd =
        memory.Open(name.c_str(), OpenMode::OpenExisting, OpenAccess::Read, OpenSharing::ShareRead);
    probe.pRedirects = &memory;
    probe.pInfo = &info;
    ASSERT_EQ(codec.fltInfo(&probe), RESULT_OK);
    memory.Close(probe.fd);
    EXPECT_EQ(info.Width, width);
    EXPECT_EQ(info.Height, height);
    EXPECT_EQ(info.BitsPerPixel, 24);
    EXPECT_EQ(info.Format, 250);
    EXPECT_EQ(info.XResolution, xResolution);
    EXPECT_EQ(info.YResolution, yResolution);

    Platform::ScopedBitmap loaded;
    FILEINFO loadInfo;
    LOADDISPATCH load;
    load.pszFile = name.c_str();
    load.pRedirects = &memory;
    load.pBitmap = loaded.get();
    load.pFileInfo = &loadInfo;
    load.pfnCallback = Platform::StoreRowCallback;
    ASSERT_EQ(codec.fltLoad(&load), RESULT_OK);
    // A wrong size or depth stops the test, since the comparison below reads rows of the
    // original's length from the loaded bitmap.
    ASSERT_EQ(loaded->Width, width);
    ASSERT_EQ(loaded->Height, height);
    ASSERT_EQ(loaded->BitsPerPixel, 24);
    for (std::int32_t r = 0; r < height; ++r)
        ASSERT_EQ(std::memcmp(Platform::BitmapRow(*loaded, r), Platform::BitmapRow(*original, r),
                              3 * static_cast<std::size_t>(width)),
                  0)
            << "row " << r;
    // The test closed the probe's stream itself; this shows that the save and the load closed
    // theirs.
    EXPECT_EQ(memory.OpenStreams(), 0);
}

// 1024 x 800 is 300 pixels a millimetre on both axes, so 7620 an inch; the other sizes have
// different proportions and state different resolutions for x and y.
INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         testing::Values(Size{1, 1, 7, 9}, Size{3, 2, 22, 19}, Size{7, 5, 52, 47},
                                         Size{64, 48, 476, 457}, Size{257, 3, 1912, 28},
                                         Size{1000, 2, 7441, 19}, Size{1024, 800, 7620, 7620}),
                         SizeName);

}  // namespace
