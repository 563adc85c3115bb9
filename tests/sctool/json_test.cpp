// JsonNumber is written without the floating-point to_chars, which not every C++ library has;
// where it exists, the text must be its text to the byte.
#include "sctool/cli/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

std::string ToChars(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

TEST(JsonNumber, WritesWhatToCharsWrites) {
    // Plain against exponent and their tie, whole numbers past the digits a double holds,
    // the smallest and largest, zero's sign.
    const double cases[] = {0.0,
                            -0.0,
                            1.0,
                            100.0,
                            300.0,
                            72.5,
                            0.1,
                            1e-5,
                            1e-4,
                            1e15,
                            1e16,
                            1e20,
                            1e21,
                            1e22,
                            123e10,
                            2540.0,
                            1.5e300,
                            5e-324,
                            2.2250738585072014e-308,
                            123456.789,
                            -8119132263947012096.0,
                            std::numeric_limits<double>::max()};
    for (const double value : cases) EXPECT_EQ(Sctool::JsonNumber(value), ToChars(value)) << value;
    std::mt19937_64 random(20);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        ASSERT_EQ(Sctool::JsonNumber(value), ToChars(value)) << bits;
    }
}

TEST(JsonNumber, NotFiniteIsNull) {
    EXPECT_EQ(Sctool::JsonNumber(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(Sctool::JsonNumber(std::nan("")), "null");
}

}  // namespace
