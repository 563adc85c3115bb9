// UTF-8 and UTF-16 both ways, and the title conversion to the default code page (UTF-8).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/text_conversion.h"
#include "platform/text/utf.h"

namespace {

using Tessarine::Kernel::Text::WideToDefaultCodePage;
using Tessarine::Platform::Utf16ToUtf8;
using Tessarine::Platform::Utf8ToUtf16;

TEST(Utf, Utf16ToUtf8EncodesEveryLengthAndReplacesUnpairedSurrogates) {
    const struct {
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        {u"", ""},
        {u"scan.sct", "scan.sct"},
        {u"gr\u00FCn", "gr\xC3\xBCn"},
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\uFFFF", "\xEF\xBF\xBF"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {std::u16string(1, char16_t(0xD800)), "?"},
        {std::u16string(1, char16_t(0xDFFF)), "?"},
        {std::u16string{char16_t(0xD83D), u'a'}, "?a"},
        {std::u16string{u'a', char16_t(0xDE00)}, "a?"},
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "??"},  // a pair the wrong way
        {std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, "?\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
}

// The escape of a byte that does not decode.
constexpr char16_t E(unsigned char byte) { return static_cast<char16_t>(0xDC00 + byte); }

TEST(Utf, Utf8ToUtf16DecodesEveryLengthAndEscapesBytesThatDoNotDecode) {
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"scan.sct", u"scan.sct"},
        {"gr\xC3\xBCn", u"gr\u00FCn"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"\xED\x9F\xBF", u"\uD7FF"},  // the last code point before the surrogates
        // Each byte that is not part of a valid sequence becomes its own escape, and decoding
        // goes on at the next byte.
        {"\xFF", {E(0xFF)}},
        {"\x80", {E(0x80)}},
        {"\xDC"
         "ber.sct",
         {E(0xDC), u'b', u'e', u'r', u'.', u's', u'c', u't'}},  // Latin-1
        {"a\xC3", {u'a', E(0xC3)}},
        {"\xC3"
         "A",
         {E(0xC3), u'A'}},
        {"\xE2\x82", {E(0xE2), E(0x82)}},
        {"\xE2\x82"
         "A",
         {E(0xE2), E(0x82), u'A'}},
        {"\xE2\xC3\xBC", {E(0xE2), u'\u00FC'}},  // a valid sequence right after a broken one
        {"\xC0\xAF", {E(0xC0), E(0xAF)}},        // overlong "/"
        {"\xE0\x80\xAF", {E(0xE0), E(0x80), E(0xAF)}},
        {"\xF0\x80\x80\xAF", {E(0xF0), E(0x80), E(0x80), E(0xAF)}},
        {"\xF4\x90\x80\x80", {E(0xF4), E(0x90), E(0x80), E(0x80)}},  // past U+10FFFF
        {"\xF8\x88\x80\x80\x80", {E(0xF8), E(0x88), E(0x80), E(0x80), E(0x80)}},
        {"\xF0\x9F\x98", {E(0xF0), E(0x9F), E(0x98)}},
        // UTF-8 cannot encode surrogates: their encodings, the escapes' own among them, are
        // bytes like any other, so an escape always stands for one byte.
        {"\xED\xA0\x80", {E(0xED), E(0xA0), E(0x80)}},
        {"\xED\xB2\x80", {E(0xED), E(0xB2), E(0x80)}},  // what U+DC80 would be
        {"\xED\xA0\xBD\xED\xB8\x80",  // U+1F600 as CESU-8, a pair encoded one by one
         {E(0xED), E(0xA0), E(0xBD), E(0xED), E(0xB8), E(0x80)}},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
}

TEST(Utf, AnyBytesRoundTripExactly) {
    const std::string cases[] = {
        "scan.sct",
        "/archive/\xDC"
        "ber Gr\xF6\xDF"
        "e.sct",                         // Latin-1
        "caf\xE9 \xC3\xA9t\xE9",         // Latin-1 and UTF-8 mixed
        "\x80\xBF\xC0\xC1\xF5\xFE\xFF",  // bytes that never start a sequence
        "a\xC3",
        "\xE2\x82",
        "\xF0\x9F\x98",  // truncated at the end
        "\xC0\x80",
        "\xE0\x80\x80",
        "\xF0\x8F\xBF\xBF",  // overlong forms
        "\xED\xA0\xBD\xED\xB8\x80",
        "\xED\xB3\xBF",  // CESU-8, and what U+DCFF would be
        "\xF4\x90\x80\x80",
        "gr\xC3\xBCn \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",  // valid UTF-8
        std::string("nul\0inside", 11),
    };
    for (const std::string& bytes : cases)
        EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(bytes)), bytes) << bytes;
    std::string every;
    for (int byte = 1; byte < 256; ++byte) every.push_back(static_cast<char>(byte));
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(every)), every);
}

TEST(Utf, EscapesGiveTheirBytesBackAndOtherSurrogatesAQuestionMark) {
    const struct {
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        {{E(0x80)}, "\x80"},
        {{E(0xFF)}, "\xFF"},
        {{u'a', E(0xE9), u'b'},
         "a\xE9"
         "b"},
        {{char16_t(0xDC7F)}, "?"},  // below the escapes: no byte of its own
        {{char16_t(0xDC00)}, "?"},
        {{char16_t(0xDD00)}, "?"},
        // A high surrogate before an escape is a pair, the character U+1F480.
        {{char16_t(0xD83D), E(0x80)}, "\xF0\x9F\x92\x80"},
        {{char16_t(0xD83D), u'a', E(0x80)}, "?a\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
}

TEST(Utf, RoundTripsWellFormedText) {
    const std::u16string text = u"Scan \u00E9t\u00E9 \u20AC \U0001F600 /tmp/x.sct";
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
}

TEST(Utf, Utf16ViewOfNullIsEmpty) {
    EXPECT_TRUE(Tessarine::Platform::Utf16View(nullptr).empty());
    EXPECT_EQ(Tessarine::Platform::Utf16View(u"ab\0cd"), u"ab");
}

std::u16string Repeat(const std::u16string& piece, int times) {
    std::u16string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(TitleConversion, FitsTheTextAndItsNulIntoTheCapacity) {
    const std::u16string euro = u"\u20AC", smile = u"\U0001F600";
    const struct {
        std::u16string text;
        std::int32_t result;  // bytes written with the NUL; 0 when it does not fit in 80
    } cases[] = {
        {u"", 1},
        {Repeat(u"a", 79), 80},
        {Repeat(u"a", 80), 0},
        {Repeat(u"a", 200), 0},
        {Repeat(u"\u00FC", 39) + u"a", 80},  // 78 + 1 bytes
        {Repeat(u"\u00FC", 40), 0},          // 80 bytes
        {Repeat(u"a", 77) + u"\u00FC", 80},
        {Repeat(u"a", 78) + u"\u00FC", 0},  // the last character would end at byte 80
        {Repeat(euro, 26) + u"a", 80},
        {Repeat(u"a", 77) + euro, 0},
        {Repeat(smile, 19) + u"abc", 80},
        {Repeat(smile, 20), 0},
        {Repeat(u"a", 76) + smile, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.text));
        char buffer[81];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(WideToDefaultCodePage(c.text.c_str(), buffer, 80), c.result);
        EXPECT_EQ(buffer[80], 'x');  // never past the capacity
        if (c.result > 0) {
            EXPECT_EQ(std::string(buffer), Utf16ToUtf8(c.text));
        }
    }
}

TEST(TitleConversion, ReplacesUnpairedSurrogatesWithAQuestionMark) {
    const char16_t text[] = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00), 0};
    char buffer[80];
    EXPECT_EQ(WideToDefaultCodePage(text, buffer, 80), 5);
    EXPECT_STREQ(buffer, "a?b?");
}

TEST(TitleConversion, GivesTheBytesOfANameThatIsNotUtf8Back) {
    const struct {
        std::string name;
        std::int32_t result;
    } cases[] = {
        {"\xDC"
         "ber.sct",
         9},
        {"caf\xE9 \xC3\xA9t\xE9", 10},
        {"\xED\xB2\x80\xC3", 5},
        {std::string(79, '\xE9'), 80},  // one byte per escape: the capacity rule holds
        {std::string(80, '\xE9'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string wide = Utf8ToUtf16(c.name);
        char buffer[81];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(WideToDefaultCodePage(wide.c_str(), buffer, 80), c.result);
        EXPECT_EQ(buffer[80], 'x');
        if (c.result > 0) {
            EXPECT_EQ(std::string(buffer), c.name);
        }
    }
}

TEST(TitleConversion, FailsOnNullArgumentsOrNoCapacity) {
    char buffer[8] = {};
    EXPECT_EQ(WideToDefaultCodePage(nullptr, buffer, 8), 0);
    EXPECT_EQ(WideToDefaultCodePage(u"a", nullptr, 8), 0);
    EXPECT_EQ(WideToDefaultCodePage(u"a", buffer, 0), 0);
    EXPECT_EQ(WideToDefaultCodePage(u"a", buffer, -1), 0);
    EXPECT_EQ(WideToDefaultCodePage(u"", buffer, 1), 1);
    EXPECT_EQ(WideToDefaultCodePage(u"a", buffer, 1), 0);
}

}  // namespace
