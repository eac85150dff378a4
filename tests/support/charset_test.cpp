/*
 * Exercises three text helpers for mail: turning bytes in a declared charset into UTF-8, masking
 * bytes that are no UTF-8, and finding a cut position that leaves characters whole. Inputs and
 * expected results are written as raw byte escapes, so the outcome does not depend on the encoding
 * of the source. The tests share no state.
 */
#include "support/charset.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Conversion {
    const char* charset;
    std::string bytes;
    // nullopt means the conversion is refused as a whole, without partial text: 0x82 opens a
    // two-byte Shift_JIS character, and with nothing after it there is no result.
    std::optional<std::string> utf8;
};

TEST(Charset, ConvertsTheCharsetsMailDeclares) {
    const Conversion cases[] = {
        {"utf-8", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"UTF-8", "caf\xE9", std::nullopt}, // declared UTF-8 that is not
        {"us-ascii", "plain", "plain"},
        {"", "caf\xC3\xA9", "caf\xC3\xA9"}, // no charset: valid UTF-8 stands
        {"latin1", "caf\xE9", "caf\xC3\xA9"},
        {"ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
        {"windows-1252", "\x80", "\xE2\x82\xAC"},
        {"koi8-r", "\xEF\xD4\xDE\xA3\xD4", "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82"},
        {"x-sjis", "\x8E\x91\x97\xBF", "\xE8\xB3\x87\xE6\x96\x99"},
        {"gb2312", "\xD7\xCA\xC1\xCF", "\xE8\xB5\x84\xE6\x96\x99"},
        {"ks_c_5601-1987", "\xC0\xDA\xB7\xE1", "\xEC\x9E\x90\xEB\xA3\x8C"},
        {"iso-2022-jp", "\x1B$B;qNA\x1B(B", "\xE8\xB3\x87\xE6\x96\x99"},
        {"x-nonesuch", "caf\xE9", std::nullopt},
        {"utf-8//TRANSLIT", "x", std::nullopt}, // no converter options from a mail
        {"shift_jis", "\x82", std::nullopt},   // a character cut short
    };
    for (const Conversion& c : cases) {
        EXPECT_EQ(QV_charset::to_utf8(c.charset, c.bytes), c.utf8) << c.charset;
    }
}

// Each bad byte gives one underscore, so the length in bytes stays the same.
TEST(Charset, InvalidBytesBecomeUnderscores) {
    EXPECT_EQ(QV_charset::replace_invalid_utf8("caf\xE9 \xC3\xA9\xFF"), "caf_ \xC3\xA9_");
    EXPECT_EQ(QV_charset::replace_invalid_utf8("\xED\xA0\x80"), "___"); // a surrogate
    EXPECT_EQ(QV_charset::replace_invalid_utf8("\xC0\xAF"), "__");      // an overlong "/"
}

TEST(Charset, CutsFallBetweenCharacters) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC"; // a é €
    // The result is the last character boundary not above the limit; here the boundaries are 0, 1,
    // 3 and 6.
    EXPECT_EQ(QV_charset::utf8_cut(text, 1), 1u);
    EXPECT_EQ(QV_charset::utf8_cut(text, 2), 1u); // inside é
    EXPECT_EQ(QV_charset::utf8_cut(text, 3), 3u);
    EXPECT_EQ(QV_charset::utf8_cut(text, 5), 3u); // inside €
    EXPECT_EQ(QV_charset::utf8_cut(text, 9), text.size());
    // Stray bytes offer no character start to back up to, so the limit itself is returned.
    EXPECT_EQ(QV_charset::utf8_cut("ab\xE9\xE9", 3), 3u); // bytes that are no UTF-8
}

} // namespace
