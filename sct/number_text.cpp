#include "sct/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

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

constexpr int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// Whether [p, end) starts with `word`, in any letter case.
bool StartsWith(const char* p, const char* end, const char* word) {
    for (; *word != 0; ++p, ++word)
        if (p == end || Lower(*p) != *word) return false;
    return true;
}

// The optional exponent behind a number's digits: its letter, a sign and at least one digit,
// or nothing taken. Held far past any double's range.
int Exponent(const char*& p, const char* end, char letter) {
    if (p == end || Lower(*p) != letter) return 0;
    const char* q = p + 1;
    bool negative = false;
    if (q < end && (*q == '+' || *q == '-')) negative = *q++ == '-';
    if (q == end || !IsDigit(static_cast<std::uint8_t>(*q))) return 0;
    int exponent = 0;
    for (; q < end && IsDigit(static_cast<std::uint8_t>(*q)); ++q)
        if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
    p = q;
    return negative ? -exponent : exponent;
}

// 10^n for n from 0 to 22: every one exact in a double.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxExactPower = 22;
constexpr std::uint64_t kExactIntegers = std::uint64_t{1} << 53;

// An unsigned integer of up to 48 x 32 bits, enough for 10^400 shifted by 64: the exact
// arithmetic of the rare sizes whose power of ten is not exact in a double.
struct Wide {
    static constexpr int kWords = 48;
    std::uint32_t word[kWords] = {};

    int Bits() const {
        for (int w = kWords - 1; w >= 0; --w)
            if (word[w] != 0) return 32 * w + 32 - __builtin_clz(word[w]);
        return 0;
    }
    bool Bit(int i) const { return i >= 0 && (word[i / 32] >> (i % 32) & 1) != 0; }
    bool AnyBelow(int i) const {  // a bit under bit i
        for (int w = 0; w < kWords && 32 * w < i; ++w) {
            const int top = i - 32 * w;
            const std::uint32_t mask = top >= 32 ? ~0u : (1u << top) - 1;
            if ((word[w] & mask) != 0) return true;
        }
        return false;
    }
    void Multiply(std::uint32_t factor) {
        std::uint64_t carry = 0;
        for (std::uint32_t& w : word) {
            carry += std::uint64_t{w} * factor;
            w = static_cast<std::uint32_t>(carry);
            carry >>= 32;
        }
    }
    void ShiftLeftOne() {
        for (int w = kWords - 1; w > 0; --w) word[w] = word[w] << 1 | word[w - 1] >> 31;
        word[0] <<= 1;
    }
    bool NotBelow(const Wide& other) const {
        for (int w = kWords - 1; w >= 0; --w)
            if (word[w] != other.word[w]) return word[w] > other.word[w];
        return true;
    }
    void Subtract(const Wide& other) {
        std::int64_t borrow = 0;
        for (int w = 0; w < kWords; ++w) {
            const std::int64_t d = std::int64_t{word[w]} - other.word[w] - borrow;
            borrow = d < 0;
            word[w] = static_cast<std::uint32_t>(d + (borrow << 32));
        }
    }
};

// q x 2^-shift, with `inexact` for a remainder below q's last bit, to the nearest double, ties
// to even; subnormal results keep the bits a subnormal has.
double RoundToDouble(const Wide& q, int shift, bool inexact) {
    const int bits = q.Bits();
    if (bits == 0) return 0.0;
    const int ulp = std::max(bits - 53 - shift, -1074);  // the exponent of the last kept bit
    const int drop = ulp + shift;                        // bits of q below it
    if (drop <= 0)
        return std::ldexp(static_cast<double>(q.word[0] | std::uint64_t{q.word[1]} << 32), -shift);
    std::uint64_t kept = 0;
    for (int i = bits - 1; i >= drop; --i) kept = kept << 1 | (q.Bit(i) ? 1 : 0);
    const bool half = q.Bit(drop - 1);
    const bool below = inexact || q.AnyBelow(drop - 1);
    if (half && (below || (kept & 1) != 0)) ++kept;
    return std::ldexp(static_cast<double>(kept), ulp);
}

// digits x 10^exponent, correctly rounded, for exponents from -400 to 400.
double ExactlyRounded(std::uint64_t digits, int exponent) {
    Wide value;
    value.word[0] = static_cast<std::uint32_t>(digits);
    value.word[1] = static_cast<std::uint32_t>(digits >> 32);
    if (exponent >= 0) {
        for (int i = 0; i < exponent; ++i) value.Multiply(10);
        return RoundToDouble(value, 0, false);
    }
    Wide divisor;
    divisor.word[0] = 1;
    for (int i = 0; i < -exponent; ++i) divisor.Multiply(10);
    // value x 2^shift / divisor with 55 bits or more, bit by bit.
    const int shift = std::max(0, divisor.Bits() + 55 - value.Bits());
    Wide quotient, remainder;
    const int top = value.Bits() + shift;
    for (int i = top - 1; i >= 0; --i) {
        remainder.ShiftLeftOne();
        if (i >= shift && value.Bit(i - shift)) remainder.word[0] |= 1;
        quotient.ShiftLeftOne();
        if (remainder.NotBelow(divisor)) {
            remainder.Subtract(divisor);
            quotient.word[0] |= 1;
        }
    }
    return RoundToDouble(quotient, shift, remainder.Bits() != 0);
}

// Decimal digits with an optional point and exponent, rounded to the nearest double as "%lf"
// rounds them. A size text has at most 13 digits, an exact integer M, so M x 10^e is one
// correctly rounded operation whenever the power is exact; other powers take exact integers.
double ParseDecimal(const char* p, const char* end) {
    std::uint64_t digits = 0;
    int scale = 0;  // digits behind the point
    bool any = false, point = false;
    for (; p < end; ++p) {
        if (*p == '.' && !point) {
            point = true;
        } else if (IsDigit(static_cast<std::uint8_t>(*p))) {
            digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
            scale += point ? 1 : 0;
            any = true;
        } else {
            break;
        }
    }
    if (!any || digits == 0) return 0.0;
    const int exponent = Exponent(p, end, 'e') - scale;
    const auto m = static_cast<double>(digits);
    if (exponent >= 0 && exponent <= kMaxExactPower) return m * kExactPowers[exponent];
    if (exponent < 0 && -exponent <= kMaxExactPower) return m / kExactPowers[-exponent];
    if (exponent > kMaxExactPower && exponent - kMaxExactPower <= kMaxExactPower) {
        // M x 10^(e - 22) may still be an exact integer.
        const double head = m * kExactPowers[exponent - kMaxExactPower];
        if (head < static_cast<double>(kExactIntegers)) return head * kExactPowers[kMaxExactPower];
    }
    if (exponent > 400) return std::numeric_limits<double>::infinity();
    if (exponent < -400) return 0.0;
    return ExactlyRounded(digits, exponent);
}

// Hexadecimal digits (after "0x") with an optional point and binary exponent: at most 11
// digits, an exact integer, scaled by a power of two in one rounding.
double ParseHexadecimal(const char* p, const char* end) {
    std::uint64_t digits = 0;
    int scale = 0;
    bool any = false, point = false;
    for (; p < end; ++p) {
        if (*p == '.' && !point) {
            point = true;
        } else if (IsHexDigit(static_cast<std::uint8_t>(*p))) {
            digits = digits * 16 + static_cast<std::uint64_t>(HexValue(*p));
            scale += point ? 4 : 0;
            any = true;
        } else {
            break;
        }
    }
    if (!any) return 0.0;
    return std::ldexp(static_cast<double>(digits), Exponent(p, end, 'p') - scale);
}

// "inf", "infinity" and "nan" (with a parenthesised tail), in any letter case, as "%lf" reads them.
bool ParseNonFinite(const char* p, const char* end, double& value) {
    if (StartsWith(p, end, "inf")) {
        value = std::numeric_limits<double>::infinity();
        return true;
    }
    if (StartsWith(p, end, "nan")) {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    return false;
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

    double value = 0.0;
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        if (end - p == 2 || !(IsHexDigit(static_cast<std::uint8_t>(p[2])) || p[2] == '.'))
            return 0.0;  // "0x" alone reads as the 0 before it
        value = ParseHexadecimal(p + 2, end);
    } else if (!ParseNonFinite(p, end, value)) {
        value = ParseDecimal(p, end);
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
