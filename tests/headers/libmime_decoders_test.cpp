#include "headers/libmime_decoders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/strutil.h"

namespace {

class Mdecode : public ::testing::Test {
  protected:
    void SetUp() override { MDECODE_init(); }
    void TearDown() override { MDECODE_init(); }
};

// Runs a decoder on a copy of the text; returns the bytes it produced.
std::string qp(const std::string& in, int mode, int* count = nullptr) {
    std::vector<char> buf(in.begin(), in.end());
    buf.push_back('\0');
    int n = MDECODE_decode_quoted_printable(buf.data(), mode);
    if (count != nullptr) {
        *count = n;
    }
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string b64(const std::string& in) {
    std::vector<char> buf(in.begin(), in.end());
    buf.push_back('\0');
    EXPECT_EQ(MDECODE_decode_short64(buf.data()), 0);
    return std::string(buf.data());
}

std::string iso(const std::string& in) {
    std::vector<char> buf(in.begin(), in.end());
    buf.push_back('\0');
    EXPECT_EQ(MDECODE_decode_ISO(buf.data(), static_cast<int>(in.size())), 0);
    return std::string(buf.data());
}

struct Case {
    const char* in;
    std::string out;
};

TEST_F(Mdecode, QuotedPrintableBodyMode) {
    const Case cases[] = {
        {"abc=\r\n", "abc"},       // soft line break, CR LF
        {"abc=\n", "abc"},         // soft line break, LF
        {"abc=\n\nx", "abcx"},     // at most two line-end bytes are skipped
        {"abc=\n\n\nx", "abc\nx"}, // the third one stays
        {"abc=3D\n", "abc=\n"},    // hard line end copied
        {"=41=42", "AB"},          //
        {"=4a=4A", "JJ"},          // both letter cases
        {"=G1", "=G1"},            // no hex digit: the "=" stays
        {"abc=", "abc"},           // a lone "=" at the end is dropped
        {"a_b", "a_b"},            // "_" is plain text in body mode
        {"=0A", "\n"},             //
        {"=FF", "\xFF"},           //
        {"", ""},                  //
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qp(c.in, 0), c.out) << c.in;
    }
}

// An "=" without two hexadecimal digits after it is copied as it stands, and
// decoding goes on with the byte after it, in body text and in encoded words.
TEST_F(Mdecode, QuotedPrintableEqualsWithoutTwoHexDigitsStays) {
    const Case cases[] = {
        {"<a href=\"http://x/\">\n", "<a href=\"http://x/\">\n"},
        {"=4\n", "=4\n"},           // one digit, then the line end
        {"=4G=41", "=4GA"},         // one digit, then no digit
        {"==41", "=A"},             // the byte after the "=" may begin a code
        {"=\t\n", "=\t\n"},         // blanks before the line end: no soft break
        {"50%=off=3D", "50%=off="}, //
        {"a=b_c", "a=b_c"},         //
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qp(c.in, 0), c.out) << c.in;
    }
    EXPECT_EQ(qp("a=b_c", 1), "a=b c");
    EXPECT_EQ(qp("=3d=x=3F", 1), "==x?");
}

TEST_F(Mdecode, QuotedPrintableOneByteAfterEqualsWarnsAndStays) {
    LogCapture log;
    EXPECT_EQ(qp("x=4", 0), "x=4");
    EXPECT_NE(log.text().find("MIME_decode_quoted_printable:WARNING: Ran out of characters when "
                              "decoding end of '=4'"),
              std::string::npos)
        << log.text();
}

TEST_F(Mdecode, QuotedPrintableCountsZeroBytes) {
    int n = 0;
    std::string out = qp("a=00b\n", 0, &n);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(out, std::string("a\0b\n", 4));
}

TEST_F(Mdecode, QuotedPrintableWordModeTurnsUnderscoreToBlank) {
    EXPECT_EQ(qp("a_b=5F", 1), "a b_");
    char text[] = "Caf=E9_au_lait";
    EXPECT_EQ(MDECODE_decode_qp_ISO(text), 12);
    EXPECT_STREQ(text, "Caf\xE9 au lait");
}

TEST_F(Mdecode, QpNormalHonoursTheSwitch) {
    char line[] = "a=3Db=\r\n";
    MDECODE_set_decode_qp(0);
    EXPECT_EQ(MDECODE_decode_qp_normal(line), 8);
    EXPECT_STREQ(line, "a=3Db=\r\n");
    MDECODE_set_decode_qp(1);
    EXPECT_EQ(MDECODE_decode_qp_normal(line), 3);
    EXPECT_STREQ(line, "a=b");
    char zero[] = "=00=00\n";
    EXPECT_EQ(MDECODE_decode_qp_normal(zero), 3);
}

TEST_F(Mdecode, ShortBase64) {
    const Case cases[] = {
        {"SGVsbG8=", "Hello"},
        {"SGVs bG8=", "Hello"}, // blanks are ignored
        {"SG\r\nVs\xC3\xA9"
         "bG8=",
         "Hello"},          // line ends and high bytes too
        {"SGVsbG8", "Hel"}, // incomplete last group dropped
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"QQ==QUJD", "AA"}, // the "=" count is kept across groups
        {"", ""},
        {"!!!!", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(b64(c.in), c.out) << c.in;
    }
}

TEST_F(Mdecode, EncodedWords) {
    LogCapture log; // the word with the letter X is reported
    const Case cases[] = {
        {"Subject: =?iso-8859-1?Q?Caf=E9_au_lait?=\n", "Subject: Caf\xE9 au lait\n"},
        {"=?utf-8?B?SGVsbG8=?=", "Hello"},
        {"=?utf-8?b?SGVsbG8=?= world", "Hello world"},
        {"=?x?q?a?= =?x?q?b?=", "a b"}, // adjacent words keep the blank
        {"=?x?Q?a?==?x?Q?b?=", "ab"},   // and nothing when there is none
        {"no words here", "no words here"},
        {"=? never closed", "=? never closed"},   // no "?=" after it
        {"=?a?b?= only two", "=?a?b?= only two"}, // no third "?"
        {"", ""},
        // A decoded word that forms a new word with the text after it is
        // decoded in turn.
        {"=?x?Q?=3D=3Fy=3FQ?=?A?=!", "A!"},
        // The byte after the third "?" is skipped whatever it is.
        {"=?x?Q?ab?xcd?=", "abcd?="},
        // A decoded zero byte ends the decoded text.
        {"=?x?Q?a=00b?=c", "ac"},
        // An "=" without two hex digits stays, as in body text.
        {"=?x?Q?50%=off?= x", "50%=off x"},
        // Empty encoded text, B and Q, in either letter case: nothing, and
        // the text after the word is kept whole.
        {"Subject: =?UTF-8?B?\?=\nContent-Type: multipart/mixed; boundary=\"b?x\"\n\n",
         "Subject: \nContent-Type: multipart/mixed; boundary=\"b?x\"\n\n"},
        {"Subject: =?UTF-8?Q?\?=\nContent-Type: text/html\n\n",
         "Subject: \nContent-Type: text/html\n\n"},
        {"=?utf-8?b?\?=", ""},
        {"=?utf-8?q?\?=x", "x"},
        {"=?UTF-8?B?\?==?UTF-8?Q?x?=", "x"}, // an empty word before another
        {"a =?UTF-8?Q?\?= =?UTF-8?Q?\?= b", "a   b"},
        {"=?UTF-8?X?\?= rest", "=?UTF-8?X?\?= rest"}, // the letter is still checked
        // Words inside parameters; an empty last word keeps the closing quote.
        {"Content-Type: text/plain; name=\"=?UTF-8?Q?r=C3=A9sum=C3=A9?= =?UTF-8?Q?\?=\"\n",
         "Content-Type: text/plain; name=\"r\xC3\xA9sum\xC3\xA9 \"\n"},
        {"Content-Disposition: attachment; filename==?utf-8?B?YS50eHQ=?=\n",
         "Content-Disposition: attachment; filename=a.txt\n"},
        // The charset is not used, whatever it names; its bytes stay as they are.
        {"=?x-unknown-42?Q?caf=E9?=", "caf\xE9"},
        {"=?utf-8*en?B?w6k=?=", "\xC3\xA9"}, // an RFC 2231 language suffix too
        // No "?=" after the third "?": the text is left as it is.
        {"=?utf-8?Q?abc", "=?utf-8?Q?abc"},
        {"=?utf-8?Q?abc? x", "=?utf-8?Q?abc? x"},
        // Letter case of the encoding letter; "_" is a blank in Q only.
        {"=?utf-8?q?a_b?= =?utf-8?B?YV9i?=", "a b a_b"},
        // Blanks, tabs and line ends between words stay as they are.
        {"=?x?Q?a?=  \t=?x?Q?b?=\n =?x?Q?c?=", "a  \tb\n c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(iso(c.in), c.out) << c.in;
    }
}

TEST_F(Mdecode, InvalidEncodingLetterKeepsTheRestOfTheText) {
    LogCapture log;
    std::string in = "Subject: =?utf-8?X?abc?=\nContent-Type: text/html\n\n";
    EXPECT_EQ(iso(in), in);
    EXPECT_NE(log.text().find("MDECODE_decode_ISO:ERROR: The encoding character 'X' is not a "
                              "valid type of encoding"),
              std::string::npos);
    // Words decoded before the faulty one stay decoded; later ones are not.
    EXPECT_EQ(iso("=?a?Q?x?= =?a?X?y?= =?a?Q?z?=\n"), "x =?a?X?y?= =?a?Q?z?=\n");
}

TEST_F(Mdecode, StrayOpenerSwallowsTheRealWord) {
    LogCapture log;
    std::string in = "a =? b =?utf-8?Q?x?=\n";
    EXPECT_EQ(iso(in), in);
    EXPECT_NE(log.text().find("is not a valid type of encoding"), std::string::npos);
}

TEST_F(Mdecode, SizeBoundsTheRebuiltText) {
    char text[] = "=?x?Q?abc?=defgh";
    MDECODE_decode_ISO(text, 5); // at most 4 characters
    EXPECT_STREQ(text, "abcd");
}

// The step-by-step rebuild the fast decoder must agree with: every step
// searches from the start of the text, splits the word in place, decodes it in
// place and rebuilds the whole text. A faulty word leaves the text as it was
// before its split.
std::string reference_iso(const std::string& in, int size) {
    std::vector<char> text(in.begin(), in.end());
    text.push_back('\0');
    std::size_t limit = size > 0 ? static_cast<std::size_t>(size) - 1 : 0;
    limit = std::min(limit, in.size());
    for (int steps = 0; steps < 100000; ++steps) {
        char* t = text.data();
        char* start = std::strstr(t, "=?");
        if (start == nullptr || std::strstr(start + 2, "?=") == nullptr) {
            break;
        }
        char* q1 = std::strchr(start + 2, '?');
        char* q2 = q1 ? std::strchr(q1 + 1, '?') : nullptr;
        char* q3 = q2 ? std::strchr(q2 + 1, '?') : nullptr;
        if (q3 == nullptr) {
            break;
        }
        char* rest = q3[1] != '\0' ? q3 + 2 : q3 + 1;
        std::vector<char> before = text;
        STR_tokenizer tk;
        char* f0 = STR_strtok(&tk, start, "?");
        char* charset = f0 ? STR_strtok(&tk, nullptr, "?") : nullptr;
        char* encoding = charset ? STR_strtok(&tk, nullptr, "?") : nullptr;
        char* data = nullptr;
        if (encoding != nullptr && q1 > start + 2 && q2 > q1 + 1 && q3 == q2 + 1) {
            // Charset and encoding letter present, encoded text empty.
            *q3 = '\0';
            data = q3;
        } else if (encoding != nullptr) {
            data = STR_strtok(&tk, nullptr, "?");
        }
        if (data == nullptr) {
            text = before;
            break;
        }
        if (*encoding == 'B' || *encoding == 'b') {
            MDECODE_decode_short64(data);
        } else if (*encoding == 'Q' || *encoding == 'q') {
            MDECODE_decode_qp_ISO(data);
        } else {
            text = before;
            break;
        }
        *start = '\0';
        std::string rebuilt = std::string(t) + data + rest;
        if (rebuilt.size() > limit) {
            rebuilt.resize(limit);
        }
        std::vector<char> next(rebuilt.begin(), rebuilt.end());
        next.push_back('\0');
        text = next;
    }
    return std::string(text.data());
}

TEST_F(Mdecode, OnePassAgreesWithStepByStepRebuild) {
    LogCapture log; // invalid letters are expected
    const std::string alphabet = "=?=?==??QqBbX3DFA_ a\n";
    std::mt19937 rng(20240611);
    for (int round = 0; round < 40000; ++round) {
        std::size_t length = rng() % 40;
        std::string in;
        for (std::size_t i = 0; i < length; ++i) {
            in += alphabet[rng() % alphabet.size()];
        }
        int size = static_cast<int>(in.size());
        if (round % 5 == 0) {
            size = static_cast<int>(rng() % (in.size() + 3));
        }
        std::vector<char> buf(in.begin(), in.end());
        buf.push_back('\0');
        MDECODE_decode_ISO(buf.data(), size);
        ASSERT_EQ(std::string(buf.data()), reference_iso(in, size))
            << "input '" << in << "' size " << size;
    }
}

TEST_F(Mdecode, OnePassAgreesOnWellFormedWordSoup) {
    LogCapture log;
    const char* pieces[] = {
        "=?", "?=",   "?",    "utf-8", "Q", "B", "q",  "=3D",    "=3F",    "=5F",
        "_",  "SGk=", "PT8=", "Pz0=",  " ", "x", "\n", "=?u?Q?", "=?u?B?", "?=\n"};
    std::mt19937 rng(77);
    for (int round = 0; round < 20000; ++round) {
        std::string in;
        int count = static_cast<int>(rng() % 14);
        for (int i = 0; i < count; ++i) {
            in += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
        }
        std::vector<char> buf(in.begin(), in.end());
        buf.push_back('\0');
        MDECODE_decode_ISO(buf.data(), static_cast<int>(in.size()));
        ASSERT_EQ(std::string(buf.data()), reference_iso(in, static_cast<int>(in.size())))
            << "input '" << in << "'";
    }
}

TEST_F(Mdecode, NestedWordsStopAtTheWorkBound) {
    // Each level Q-encodes the prefix of the next, while the long text after it
    // is decoded again at every level. The decoder must give up rather than
    // spend time proportional to levels times length.
    std::string prefix = "=?a?q?";
    std::string word = prefix;
    for (int level = 0; level < 200; ++level) {
        std::string encoded;
        for (char c : word) {
            if (c == '=') {
                encoded += "=3D";
            } else if (c == '?') {
                encoded += "=3F";
            } else {
                encoded += c;
            }
        }
        word = prefix + encoded;
        if (word.size() > 20000) {
            break;
        }
    }
    std::string in = word + std::string(200000, 'z');
    for (int i = 0; i < 400; ++i) {
        in += "?=";
    }
    LogCapture log;
    std::vector<char> buf(in.begin(), in.end());
    buf.push_back('\0');
    MDECODE_decode_ISO(buf.data(), static_cast<int>(in.size()));
    EXPECT_NE(log.text().find("MDECODE_decode_ISO:WARNING:"), std::string::npos);
    EXPECT_LE(std::strlen(buf.data()), in.size());
}

// Header text as a mail reader shows it: each word decoded once, converted
// into UTF-8, the white space between adjacent words dropped.
TEST_F(Mdecode, WordsDecodeIntoUtf8) {
    struct {
        const char* what;
        std::string in;
        std::string text;
        std::string bytes;
        bool exact;
    } cases[] = {
        {"plain text stands", "Hello", "Hello", "Hello", true},
        {"Q word in Latin-1", "=?iso-8859-1?Q?Caf=E9_au_lait?=", "Caf\xC3\xA9 au lait",
         "Caf\xE9 au lait", true},
        {"B word, padding missing", "=?utf-8?B?SGVsbG8?=", "Hello", "Hello", true},
        {"adjacent words join", "=?utf-8?Q?jalap?=  =?utf-8?Q?e=C3=B1o?=", "jalape\xC3\xB1o",
         "jalape\xC3\xB1o", true},
        {"folded adjacent words join", "=?utf-8?Q?a?=\r\n =?utf-8?Q?b?=", "ab", "ab", true},
        {"a blank before plain text stays", "=?utf-8?Q?a?= b", "a b", "a b", true},
        {"a character split between words of one charset",
         "=?utf-8?B?w6?= =?utf-8?Q?=A9?=", "\xC3\xA9", "\xC3\xA9", true},
        {"two charsets side by side", "=?iso-8859-1?Q?=E9?= =?utf-8?Q?=C3=A9?=",
         "\xC3\xA9\xC3\xA9", "\xE9\xC3\xA9", true},
        {"a decoded word is not decoded again", "=?utf-8?Q?=3D=3Futf-8=3FQ=3Fx=3F=3D?=",
         "=?utf-8?Q?x?=", "=?utf-8?Q?x?=", true},
        {"an unknown charset is not exact", "=?x-none?Q?caf=E9?=", "caf_", "caf\xE9", false},
        {"undeclared bytes that are no UTF-8", "caf\xE9", "caf_", "caf\xE9", false},
        {"a language after the charset", "=?utf-8*en?Q?hi?=", "hi", "hi", true},
        {"a decoded zero byte ends the word", "=?utf-8?Q?a=00b?=c", "ac", "ac", true},
        {"no word without its closing ?=", "=?utf-8?Q?abc", "=?utf-8?Q?abc", "=?utf-8?Q?abc",
         true},
    };
    for (const auto& c : cases) {
        const MDECODE_text out = MDECODE_decode_words(c.in);
        EXPECT_EQ(out.text, c.text) << c.what;
        EXPECT_EQ(out.bytes, c.bytes) << c.what;
        EXPECT_EQ(out.exact, c.exact) << c.what;
    }
    LogCapture log;
    EXPECT_EQ(MDECODE_decode_words("=?utf-8?X?abc?= =?utf-8?Q?ok?=").text, "=?utf-8?X?abc?= ok");
    EXPECT_NE(log.text().find("not a valid type of encoding"), std::string::npos);
}

} // namespace
