// The header's count and size texts, both directions.
#include "sct/number_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace Sct = Tessarine::Kernel::Codecs::Sct;

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> Text(const char* text) {
    std::array<std::uint8_t, N> bytes{};
    EXPECT_EQ(std::strlen(text), N) << text;
    std::memcpy(bytes.data(), text, N);
    return bytes;
}

TEST(CountText, ParsesAsDecimalOverElevenCharacters) {
    // One case a line.
    // clang-format off
    const struct {
        const char* text;
        std::int64_t value;
    } cases[] = {
        {"00000000480", 480},          // zero-padded, not octal
        {"        480", 480},          // leading spaces
        {"\t\n\v\f\r000042", 42},      // every C white-space character
        {"+0000000480", 480},          // explicit sign
        {"-0000000005", -5},
        {"12abc      ", 12},           // stops at the first non-digit
        {"99999999999", 99999999999},  // eleven digits cannot overflow
        {"           ", 0},            // no number
        {"abc00000001", 0},
        {"- 000000005", 0},            // a sign must be followed by digits
        {"02147483648", 2147483648},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(Sct::ParseCountText(Text<11>(c.text)), c.value) << '"' << c.text << '"';
}

TEST(CountText, FormatsZeroPaddedToElevenCharacters) {
    // One case a line.
    // clang-format off
    const struct {
        std::int32_t value;
        const char* text;
    } cases[] = {
        {480, "00000000480"},
        {0, "00000000000"},
        {2147483647, "02147483647"},
        {-5, "000000000-5"},  // zeros, then the "%d" text
    };
    // clang-format on
    for (const auto& c : cases) {
        const auto text = Sct::FormatCountText(c.value);
        EXPECT_EQ(std::string(text.begin(), text.end()), c.text) << c.value;
    }
}

TEST(CountText, RoundTripsEveryMagnitude) {
    for (std::int64_t v = 1; v <= std::numeric_limits<std::int32_t>::max(); v = v * 10 + 7) {
        const auto text = Sct::FormatCountText(static_cast<std::int32_t>(v));
        std::array<std::uint8_t, 11> bytes;
        std::memcpy(bytes.data(), text.data(), 11);
        EXPECT_EQ(Sct::ParseCountText(bytes), v);
    }
}

TEST(SizeText, ParsesAsCLocaleFloatingPoint) {
    // One case a line.
    // clang-format off
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {".26666666E+01", 2.6666666},
        {".34133333E+01", 3.4133333},
        {"   1.5       ", 1.5},
        {"+1.0e0       ", 1.0},
        {"-.5          ", -0.5},
        {"1,5          ", 1.0},  // a decimal comma is not part of the number
        {"0x1.8p1      ", 3.0},  // hexadecimal, as "%lf" reads it
        {"25.4mm       ", 25.4},
        {"1e-999       ", 0.0},  // underflow reads as 0
        {"             ", 0.0},  // no number
        {"abc          ", 0.0},
        {"+-1          ", 0.0},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(Sct::ParseSizeText(Text<13>(c.text)), c.value) << '"' << c.text << '"';
}

TEST(SizeText, NonFiniteTextsStayNonFinite) {
    EXPECT_TRUE(std::isnan(Sct::ParseSizeText(Text<13>("nan          "))));
    EXPECT_TRUE(std::isinf(Sct::ParseSizeText(Text<13>("inf          "))));
    EXPECT_TRUE(std::isinf(Sct::ParseSizeText(Text<13>("-infinity    "))));
    EXPECT_TRUE(std::isinf(Sct::ParseSizeText(Text<13>("1e999        "))));
}

TEST(SizeText, SavedTextsAreSignAndThirteenCharacters) {
    EXPECT_EQ(std::strlen(Sct::kSavedHeightUnits), 14u);
    EXPECT_EQ(Sct::kSavedHeightUnits[0], '+');
    EXPECT_DOUBLE_EQ(Sct::ParseSizeText(Text<13>(Sct::kSavedWidthUnits + 1)), 3.4133333);
}

// The C library's own reading of the same thirteen characters, in the C locale, is the rule:
// texts made of the characters numbers are written with, at random, and the edges of the range.
TEST(SizeText, ReadsAsTheCLibraryReadsInTheCLocale) {
    const auto viaLibrary = [](const std::string& text) {
        const std::string terminated = text;  // strtod needs the NUL behind the 13 characters
        return std::strtod(terminated.c_str(), nullptr);
    };
    std::vector<std::string> texts = {
        "4.9406564e-324", "2.4703282e-324", "1.7976931e+308", "1.7976932e+308", "9007199254740993",
        "0.1000000001e1", "123456789012e3", "1e23         ",  "8.98846567e307", "1e-22        ",
        "1e-23        ",  "3.14159265e-30", "0x1.fffffffp-1", "0x.8p-1074   ",  "0x1p1024     ",
        "infinity     ",  "-INF         ",  "NaN(123)     ",  "1e+          ",  ".e5          ",
    };
    std::mt19937 random(5);
    const std::string alphabet = "0123456789012345678901234567890123456789..eE+-  x";
    for (int i = 0; i < 200000; ++i) {
        std::string text(13, ' ');
        const std::size_t length = 1 + random() % 13;
        for (std::size_t k = 0; k < length; ++k) text[k] = alphabet[random() % alphabet.size()];
        texts.push_back(text);
    }
    for (std::string text : texts) {
        text.resize(13, ' ');
        std::array<std::uint8_t, 13> bytes;
        std::memcpy(bytes.data(), text.data(), 13);
        const double ours = Tessarine::Kernel::Codecs::Sct::ParseSizeText(bytes);
        const double theirs = viaLibrary(text);
        if (std::isnan(theirs)) {
            EXPECT_TRUE(std::isnan(ours)) << '"' << text << '"';
        } else {
            ASSERT_EQ(ours, theirs) << '"' << text << '"';
        }
    }
}

// The audit's reading: a text is well formed when it holds its number and nothing else, though
// the readers make a number of much more.
TEST(NumberTexts, WellFormedOnlyWhenTheTextIsItsNumber) {
    // One case a line.
    // clang-format off
    const struct {
        const char* text;
        bool wellFormed;
    } counts[] = {
        {"00000000480", true},
        {"        480", true},   // right-aligned
        {"00000000000", true},   // 0 is a number; the audit tests it apart
        {"abcdefghijk", false},  // reads as 0
        {"0000005.7e2", false},  // reads as 5
        {"000 0000576", false},  // reads as 0
        {"+0000000480", false},  // the field's sign is before the text
        {"480        ", false},
        {"           ", false},
        {"\t0000000480", false},
    }, sizes[] = {
        {".26666666E+01", true},
        {"  3.4133333e0", true},
        {"0000000001E-0", true},
        {"12.E+01000000", true},
        {"3.4133333    ", false},  // no exponent
        {".E+0100000000", false},  // no digit in the mantissa
        {"..2666666E+01", false},
        {".26666666E+  ", false},
        {".2666666E+1 x", false},
        {"-.2666666E+01", false},  // the sign is the field's
        {"nan          ", false},
        {"0x1p+1       ", false},
    };
    // clang-format on
    for (const auto& c : counts)
        EXPECT_EQ(Sct::IsWellFormedCountText(Text<11>(c.text)), c.wellFormed) << c.text;
    for (const auto& c : sizes)
        EXPECT_EQ(Sct::IsWellFormedSizeText(Text<13>(c.text)), c.wellFormed) << c.text;
}

}  // namespace
