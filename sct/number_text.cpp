#include "sct/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace Tessarine::Kernel::Codecs::Sct {
namespace {

// White space as the C locale's isspace sees it; the host's locale must not change a header.
constexpr bool IsSpace(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

constexpr bool IsHexDigit(std::uint8_t c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::int64_t ParseCountText(std::span<const std::uint8_t, kCountTextLength> text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::int64_t value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) value = value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

CountText FormatCountText(std::int32_t value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    std::size_t length = static_cast<std::size_t>(result.ptr - digits);
    if (length > kCountTextLength) length = kCountTextLength;
    CountText text;
    const std::size_t zeros = kCountTextLength - length;
    for (std::size_t i = 0; i < zeros; ++i) text[i] = '0';
    for (std::size_t i = 0; i < length; ++i) text[zeros + i] = digits[i];
    return text;
}

double ParseSizeText(std::span<const std::uint8_t, kSizeTextLength> text) {
    char chars[kSizeTextLength];
    for (std::size_t i = 0; i < text.size(); ++i) chars[i] = static_cast<char>(text[i]);
    const char* p = chars;
    const char* const end = chars + kSizeTextLength;
    while (p < end && IsSpace(static_cast<std::uint8_t>(*p))) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p == end || *p == '+' || *p == '-') return 0.0;

    auto format = std::chars_format::general;
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        if (end - p > 2 && (IsHexDigit(static_cast<std::uint8_t>(p[2])) || p[2] == '.')) {
            format = std::chars_format::hex;
            p += 2;
        } else {
            return 0.0;  // "0x" alone reads as the 0 before it
        }
    }
    double value = 0.0;
    const auto result = std::from_chars(p, end, value, format);
    if (result.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone; decide by the exponent's side, as strtod would.
        const char* e = p;
        while (e < result.ptr && *e != 'e' && *e != 'E' && *e != 'p' && *e != 'P') ++e;
        const bool tiny = e + 1 < result.ptr && e[1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (result.ec != std::errc{}) {
        return 0.0;
    }
    return negative ? -value : value;
}

namespace {

// ".dddddddd" and the exponent's sign and two digits; digits from 10^7 to 10^8 - 1.
SizeText ComposeSizeText(long long digits, int exponent) {
    SizeText text;
    text[0] = '.';
    for (int i = 8; i >= 1; --i, digits /= 10) text[i] = static_cast<char>('0' + digits % 10);
    text[9] = 'E';
    text[10] = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    text[11] = static_cast<char>('0' + magnitude / 10);
    text[12] = static_cast<char>('0' + magnitude % 10);
    return text;
}

double SizeTextValue(const SizeText& text) {
    std::uint8_t bytes[kSizeTextLength];
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<std::uint8_t>(text[i]);
    return ParseSizeText(bytes);
}

}  // namespace

std::optional<SizeText> FormatSizeText(double value, SizeRounding rounding) {
    if (!(value > 0.0) || !std::isfinite(value)) return std::nullopt;
    // value = 0.dddddddd x 10^exponent, the digits rounded to eight.
    int exponent = static_cast<int>(std::floor(std::log10(value))) + 1;
    double mantissa = value / std::pow(10.0, exponent);
    if (mantissa >= 1.0) {
        mantissa /= 10.0;
        ++exponent;
    } else if (mantissa < 0.1) {
        mantissa *= 10.0;
        --exponent;
    }
    long long digits = std::llround(mantissa * 1e8);
    if (digits >= 100000000) {
        digits /= 10;
        ++exponent;
    }
    if (rounding == SizeRounding::NotAbove &&
        SizeTextValue(ComposeSizeText(digits, exponent)) > value) {
        // The nearest text is half a unit of its last digit away at most: one step down is below.
        if (--digits < 10000000) {
            digits = 99999999;
            --exponent;
        }
    }
    if (exponent < -99 || exponent > 99) return std::nullopt;
    return ComposeSizeText(digits, exponent);
}

}  // namespace Tessarine::Kernel::Codecs::Sct
