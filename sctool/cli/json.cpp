/*
 * Renders byte strings and doubles as text: JSON strings and numbers, and names or messages fit
 * for a terminal. Utf8Length is the shared judge of what may be copied as it stands; JsonString,
 * QuotedText and DisplayName step through their input by its result and fall back to single bytes
 * where it gives 0. DisplayName hands a name to QuotedText only when something in it needs
 * escaping. EscapeControls works on its own, adding no quotes.
 */
#include "sctool/cli/json.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace Sctool {
namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0 if none starts there.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which have a
    // one-byte form.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Must come before the reads below: a sequence cut off by the end of the text counts as
    // malformed. The caller guarantees that i itself is inside the text.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

// U+0080 to U+009F at text[i]: control characters a terminal may act on, as on an escape.
bool IsC1Control(std::string_view text, std::size_t i) {
    // These characters are encoded as 0xC2 and a second byte from 0x80 to 0x9F; U+00A0, the first
    // printable one after them, has 0xA0 there.
    return static_cast<std::uint8_t>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<std::uint8_t>(text[i + 1]) <= 0x9F;
}

}  // namespace

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            const std::size_t length = Utf8Length(text, i);
            if (length == 0) {
                // The surrogate escape: decoders that map it back (Python's os.fsencode)
                // recover the name's exact bytes.
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\udc%02x", u);
                out += escape;
                ++i;
            } else {
                out.append(text, i, length);
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", u);
                out += escape;
            } else {
                out += c;
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

// The shortest digits that read back as `value`, written as std::to_chars writes them: plain
// or with an exponent, whichever is shorter, plain on a tie. Spelt out with printf and strtod
// because not every C++ library has the floating-point to_chars.
std::string JsonNumber(double value) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(value)) return "null";
    char text[40];
    // Precision p prints p + 1 significant digits, and 17 are enough to restore any double, so the
    // last round always succeeds. Stopping at the first match also means the digits carry no
    // trailing zeros: 0.1 ends at once as "1e-01".
    for (int precision = 0; precision < 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*e", precision, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    const std::string printed = text;  // [-]d[.ddd]e(+|-)xx
    const bool negative = printed[0] == '-';
    const std::size_t e = printed.find('e');
    // The digits without point or sign, and the power of ten of the first one: 1234.5 prints as
    // "1.2345e+03", giving "12345" and 3.
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e; ++i)
        if (printed[i] != '.') digits += printed[i];
    const int exponent = std::atoi(printed.c_str() + e + 1);
    const auto count = static_cast<int>(digits.size());

    std::string scientific(1, digits[0]);
    if (count > 1) scientific.append(1, '.').append(digits, 1, std::string::npos);
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    scientific.append(tail);
    std::string plain;
    // The exponent counts places behind the point, one more than the zeros needed: 0.05 has digit
    // "5" and exponent -2, so one zero, "0.05". That beats "5e-02", while 0.00001 comes out as
    // "1e-05".
    if (exponent < 0) {
        plain.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
    } else if (count <= exponent + 1) {
        // A whole number is written with its exact digits, as %f does, not padded with zeros.
        char whole[320];
        // The sign is added at the end, hence fabs. The largest double has 309 digits before the
        // point, so the buffer holds them all.
        std::snprintf(whole, sizeof whole, "%.0f", std::fabs(value));
        plain.append(whole);
    } else {
        // The point falls behind exponent + 1 digits: "12345" with exponent 3 becomes "1234.5".
        const auto point = static_cast<std::size_t>(exponent + 1);
        plain.append(digits, 0, point).append(1, '.').append(digits, point, std::string::npos);
    }
    std::string out = negative ? "-" : "";
    out.append(scientific.size() < plain.size() ? scientific : plain);
    return out;
}

std::string QuotedText(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = byte >= 0x80 ? Utf8Length(text, i) : 1;
        // A C1 control is well-formed yet refused here, so its bytes are escaped one at a time:
        // 0xC2 0x9B gives \xc2, and then 0x9B, which starts no sequence, gives \x9b.
        if (byte >= 0x80 && length > 0 && !IsC1Control(text, i)) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            out += static_cast<char>(byte);
        } else if (byte == '"' || byte == '\\') {
            // Doubling the backslash keeps a literal \x41 in the text distinct from an escape
            // written below.
            out += '\\';
            out += static_cast<char>(byte);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        }
        ++i;
    }
    return out + "\"";
}

// Returns the name unchanged unless it holds malformed UTF-8 or a control character; spaces,
// quotes or backslashes alone don't cause quoting. The zero-length test has to return, or the loop
// would stop advancing.
std::string DisplayName(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        const auto byte = static_cast<unsigned char>(name[i]);
        const std::size_t length = byte >= 0x80 ? Utf8Length(name, i) : 1;
        if (length == 0 || byte < 0x20 || byte == 0x7F || IsC1Control(name, i))
            return QuotedText(name);
        i += length;
    }
    return std::string(name);
}

std::string EscapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F || IsC1Control(text, i)) {
            // A byte of 0xC2 enters this branch only through IsC1Control, which has checked that a
            // second byte exists. Both are escaped together, and the loop's own ++i accounts for
            // one of them.
            const std::size_t length = byte == 0xC2 ? 2 : 1;
            for (std::size_t k = 0; k < length; ++k) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02x",
                              static_cast<unsigned char>(text[i + k]));
                out += escape;
            }
            i += length - 1;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace Sctool
