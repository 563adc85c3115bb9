// The CMYK line conversion on its own: the inverted row the engine gets, the parameter record
// and its blocks, and the stand-in engine accepting that record.
#include "load/cmyk.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "host/status.h"
#include "kernels/line_kernels.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Sct;
using Tessarine::ColorConversion::ClrParameters;
using Bytes = std::vector<std::uint8_t>;

TEST(Cmyk, RowHoldsTheInvertedSamplesThirdSecondFirstFourth) {
    const struct {
        Bytes s1, s2, s3, s4, row;
    } cases[] = {
        {{10}, {20}, {30}, {40}, {225, 235, 245, 215}},
        {{0}, {0}, {0}, {0}, {255, 255, 255, 255}},
        {{255}, {255}, {255}, {255}, {0, 0, 0, 0}},
        {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {250, 252, 254, 248, 249, 251, 253, 247}},
    };
    for (const auto& c : cases) {
        Bytes row(c.row.size() + 4, 0x5A);  // one pixel more than converted stays untouched
        LineKernels::InvertInterleave4(c.s3.data(), c.s2.data(), c.s1.data(), c.s4.data(),
                                       row.data(), c.s1.size());
        Bytes expected = c.row;
        expected.insert(expected.end(), 4, 0x5A);
        EXPECT_EQ(row, expected);
    }
}

TEST(Cmyk, PreparesTheRecordAndItsTwoBlocksAndNothingElse) {
    ConversionParameters parameters;
    ASSERT_EQ(PrepareConversion(parameters), RESULT_OK);
    const ClrParameters& record = parameters.record;
    EXPECT_EQ(record.GetInt32(ClrParameters::kOffsetSize), 1600);
    EXPECT_EQ(record.GetInt32(ClrParameters::kOffsetVersion), 2);
    EXPECT_EQ(record.GetInt32(ClrParameters::kOffsetSourceSpace), 2);
    EXPECT_EQ(record.GetInt32(ClrParameters::kOffsetSourceBits), 8);
    ASSERT_NE(parameters.first, nullptr);
    ASSERT_NE(parameters.second, nullptr);
    EXPECT_EQ(record.GetAddress(ClrParameters::kOffsetFirstBlock), parameters.first.get());
    EXPECT_EQ(record.GetAddress(ClrParameters::kOffsetSecondBlock), parameters.second.get());
    EXPECT_EQ(parameters.first->nValue, 50);
    EXPECT_EQ(parameters.second->nStructSize, 12);
    EXPECT_EQ(parameters.second->nFormat, 250);
    EXPECT_EQ(parameters.second->nValue, 1);

    const std::pair<std::size_t, std::size_t> fields[] = {
        {ClrParameters::kOffsetSize, 4},
        {ClrParameters::kOffsetVersion, 4},
        {ClrParameters::kOffsetFirstBlock, sizeof(void*)},
        {ClrParameters::kOffsetSecondBlock, sizeof(void*)},
        {ClrParameters::kOffsetSourceSpace, 4},
        {ClrParameters::kOffsetSourceBits, 4},
    };
    for (std::size_t i = 0; i < ClrParameters::kSize; ++i) {
        bool set = false;
        for (const auto& [offset, length] : fields) set |= i >= offset && i < offset + length;
        if (!set) {
            EXPECT_EQ(record.Bytes[i], 0) << "byte " << i;
        }
    }
}

// The stand-in engine checks the record it is given, so this shows the two agree; its
// conversion is (a x b + 127) / 255 of the inverted inks, then 255.
TEST(Cmyk, TheStandInEngineTakesTheRecordAndConvertsALine) {
    ConversionParameters parameters;
    ASSERT_EQ(PrepareConversion(parameters), RESULT_OK);
    ColorEngine engine;
    ASSERT_EQ(engine.Start(parameters), RESULT_OK);
    const Bytes s1 = {10, 255, 0}, s2 = {20, 255, 0}, s3 = {30, 255, 0}, s4 = {40, 255, 255};
    const std::uint8_t* const runs[4] = {s1.data(), s2.data(), s3.data(), s4.data()};
    Bytes cmyk(12), pixels(12);
    ASSERT_EQ(engine.ConvertLine(runs, cmyk.data(), pixels.data(), 3), RESULT_OK);
    EXPECT_EQ(pixels, (Bytes{5, 3, 2, 255, 255, 255, 255, 255, 0, 0, 0, 255}));
    engine.End();
    engine.End();  // ends once; the destructor then does nothing either
}

}  // namespace
