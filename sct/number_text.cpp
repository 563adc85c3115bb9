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

bool IsWellFormedCountText(std::span<const std::uint8_t, kCountTextLength> text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i)
        if (!IsDigit(text[i])) return false;
    return true;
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

bool IsWellFormedSizeText(std::span<const std::uint8_t, kSizeTextLength> text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && text[i] == ' ') ++i;
    std::size_t digits = 0;
    bool point = false;
    for (; i < n && (IsDigit(text[i]) || text[i] == '.'); ++i) {
        if (text[i] == '.') {
            if (point) return false;
            point = true;
        } else {
            ++digits;
        }
    }
    if (digits == 0 || i == n || (text[i] != 'E' && text[i] != 'e')) return false;
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == n) return false;
    for (; i < n; ++i)
        if (!IsDigit(text[i])) return false;
    return true;
}

}  // namespace Tessarine::Kernel::Codecs::Sct
