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

// A surrogate that finds no partner costs one "?", and conversion resumes at the very next unit.
// In the last case the first D83D is followed by another high surrogate and becomes "?", while the
// second still pairs with DE00 and gives F0 9F 98 80. U+FFFF and U+10FFFF are the last code points
// that take three and four bytes.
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

TEST(Utf, Utf8ToUtf16DecodesEveryLengthAndReplacesMalformedInput) {
    // The number of R in a case counts the broken pieces, not the bytes. E2 82 is the start of a
    // possible three-byte sequence, so both bytes share one R. In F4 90 80 80 the 90 may not
    // follow F4, so F4 stands alone and each later byte is a piece of its own, four in all.
    constexpr char16_t R = 0xFFFD;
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
        // Malformed: each maximal broken piece becomes one replacement character.
        {"\xFF", {R}},
        {"\x80", {R}},
        {"a\xC3", {u'a', R}},
        {"\xC3"
         "A",
         {R, u'A'}},
        {"\xE2\x82", {R}},
        {"\xE2\x82"
         "A",
         {R, u'A'}},
        {"\xC0\xAF", {R, R}},                // overlong "/"
        {"\xE0\x80\xAF", {R, R, R}},         // overlong, three bytes
        {"\xED\xA0\x80", {R, R, R}},         // an encoded surrogate
        {"\xF4\x90\x80\x80", {R, R, R, R}},  // past U+10FFFF
        {"\xF0\x9F\x98", {R}},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
}

TEST(Utf, RoundTripsWellFormedText) {
    // The text has characters of one, two, three and four UTF-8 bytes. It must hold no unpaired
    // surrogate, since that would turn into "?" and not come back.
    const std::u16string text = u"Scan \u00E9t\u00E9 \u20AC \U0001F600 /tmp/x.sct";
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
}

TEST(Utf, Utf16ViewOfNullIsEmpty) {
    EXPECT_TRUE(Tessarine::Platform::Utf16View(nullptr).empty());
    // The literal goes on after its embedded NUL, but the view must end at the first one.
    EXPECT_EQ(Tessarine::Platform::Utf16View(u"ab\0cd"), u"ab");
}

// The count is of pieces, not of units or bytes: Repeat(smile, 19) holds 38 UTF-16 units, which
// are 76 bytes in UTF-8.
std::u16string Repeat(const std::u16string& piece, int times) {
    std::u16string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(TitleConversion, FitsTheTextAndItsNulIntoTheCapacity) {
    const std::u16string euro = u"\u20AC", smile = u"\U0001F600";
    // A text fits whole or the result is 0. Nineteen smiles and "abc" are 19 x 4 + 3 = 79 bytes,
    // 80 with the NUL; twenty smiles are already 80 bytes and leave no room for it.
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
        // One byte longer than the capacity passed below, so that a write past the end changes the
        // last 'x'.
        char buffer[81];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(WideToDefaultCodePage(c.text.c_str(), buffer, 80), c.result);
        EXPECT_EQ(buffer[80], 'x');  // never past the capacity
        // On a result of 0 the buffer is not read as a string, because nothing here promises a NUL
        // in it.
        if (c.result > 0) {
            EXPECT_EQ(std::string(buffer), Utf16ToUtf8(c.text));
        }
    }
}

TEST(TitleConversion, ReplacesUnpairedSurrogatesWithAQuestionMark) {
    // A brace list gets no terminator of its own, so the final 0 is needed. The result of 5 is
    // four characters and the NUL.
    const char16_t text[] = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00), 0};
    char buffer[80];
    EXPECT_EQ(WideToDefaultCodePage(text, buffer, 80), 5);
    EXPECT_STREQ(buffer, "a?b?");
}

TEST(TitleConversion, FailsOnNullArgumentsOrNoCapacity) {
    char buffer[8] = {};
    EXPECT_EQ(WideToDefaultCodePage(nullptr, buffer, 8), 0);
    EXPECT_EQ(WideToDefaultCodePage(u"a", nullptr, 8), 0);
    EXPECT_EQ(WideToDefaultCodePage(u"a", buffer, 0), 0);
    EXPECT_EQ(WideToDefaultCodePage(u"a", buffer, -1), 0);
    // With room for one byte the empty text still succeeds, as its NUL is all it needs; "a" needs
    // two.
    EXPECT_EQ(WideToDefaultCodePage(u"", buffer, 1), 1);
    EXPECT_EQ(WideToDefaultCodePage(u"a", buffer, 1), 0);
}

}  // namespace
