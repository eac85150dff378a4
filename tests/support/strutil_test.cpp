/*
 * Checks the string helpers for bounded copying, tokenizing, lowercasing and formatting into
 * allocated text. Most tests run tables or series of inputs, with null, empty and boundary cases
 * among them. The tokenizer tests depend on call order: the first call passes the text, later
 * calls pass null and go on from the STR_tokenizer record, which also holds the delimiter that
 * ended the latest token.
 */
#include "support/strutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(StrutilStrncpy, CopiesAtMostNMinusOneAndTerminates) {
    struct Case {
        const char* src;
        std::size_t n;
        const char* expected;
    };
    // A size of 100 exceeds the 16 bytes of dst, so that case relies on the copy ending at the
    // terminator, without padding up to n as the standard strncpy does.
    const Case cases[] = {
        {"hello", 3, "he"}, {"hello", 6, "hello"}, {"hello", 100, "hello"},
        {"hello", 1, ""},   {"", 5, ""},           {nullptr, 5, ""},
    };
    for (const Case& c : cases) {
        char dst[16];
        // The filler makes a stray write visible: with n = 3, "he" and its terminator take bytes 0
        // to 2, and byte 3 must still be 'Z'.
        std::memset(dst, 'Z', sizeof dst);
        char* result = STR_strncpy(dst, c.src, c.n);
        EXPECT_EQ(result, dst);
        EXPECT_STREQ(dst, c.expected) << "n=" << c.n;
        // Nothing is written beyond n bytes.
        if (c.n < sizeof dst) {
            EXPECT_EQ(dst[c.n], 'Z');
        }
    }
}

TEST(StrutilStrncpy, ZeroSizeOrNoDestinationWritesNothing) {
    char dst[4] = {'x', 'y', 'z', '\0'};
    EXPECT_EQ(STR_strncpy(dst, "abc", 0), nullptr);
    EXPECT_STREQ(dst, "xyz");
    EXPECT_EQ(STR_strncpy(nullptr, "abc", 4), nullptr);
}

// The tokenizer writes into its text, so it gets a terminated, writable copy. Tokens are copied
// out at once, together with last_delimiter, which the next call may change.
std::vector<std::pair<std::string, char>> tokens_of(const char* input, const char* delimiters) {
    std::string text(input);
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    STR_tokenizer state;
    std::vector<std::pair<std::string, char>> result;
    for (char* t = STR_strtok(&state, buffer.data(), delimiters); t != nullptr;
         t = STR_strtok(&state, nullptr, delimiters)) {
        result.emplace_back(t, state.last_delimiter);
        // Stops after 21 tokens, so a tokenizer that never returns null fails the comparison and
        // does not hang the test.
        if (result.size() > 20) {
            break;
        }
    }
    return result;
}

TEST(StrutilStrtok, TokensAndTheirEndingDelimiters) {
    using Tokens = std::vector<std::pair<std::string, char>>;
    struct Case {
        const char* text;
        const char* delimiters;
        Tokens expected;
    };
    // Runs of delimiters count as one and leading ones are skipped, so ",,a,," yields only "a". A
    // text with no token at all yields one empty token before null. A '\0' delimiter means the
    // token ended with the text.
    const Case cases[] = {
        {"a,b,,c", ",", {{"a", ','}, {"b", ','}, {"c", '\0'}}},
        {",,a,,", ",", {{"a", ','}}},
        {"", ",", {{"", '\0'}}},
        {",,,", ",", {{"", '\0'}}},
        {"name=value; x", "=; ", {{"name", '='}, {"value", ';'}, {"x", '\0'}}},
        {"one", ",", {{"one", '\0'}}},
        {"a b", "", {{"a b", '\0'}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tokens_of(c.text, c.delimiters), c.expected) << "text '" << c.text << "'";
    }
}

TEST(StrutilStrtok, CutsTheTextInPlaceAndGoesOnFromTheRecord) {
    char text[] = "k1=v1;k2";
    STR_tokenizer state;
    char* first = STR_strtok(&state, text, "=");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "k1");
    EXPECT_EQ(first, text);
    // The rest is tokenized with other delimiters from where the record stands.
    char* second = STR_strtok(&state, nullptr, ";");
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second, "v1");
    EXPECT_EQ(state.last_delimiter, ';');
    EXPECT_STREQ(STR_strtok(&state, nullptr, ";"), "k2");
    EXPECT_EQ(STR_strtok(&state, nullptr, ";"), nullptr);
    // Once exhausted, the record keeps returning null.
    EXPECT_EQ(STR_strtok(&state, nullptr, ";"), nullptr);
}

TEST(StrutilTolower, LowersOnlyAsciiLetters) {
    // '@' and '[' are the ASCII neighbours of 'A' and 'Z', and the two high bytes are a UTF-8
    // capital letter; all must stay unchanged.
    char text[] = "AbC-Z1@[\xC3\x89]";
    EXPECT_EQ(STR_tolower(text), 0);
    EXPECT_STREQ(text, "abc-z1@[\xC3\x89]");
    EXPECT_EQ(STR_tolower(nullptr), 0);
}

TEST(StrutilDsprintf, FormatsShortAndLongTexts) {
    STR_text short_text = STR_dsprintf("%s=%d", "n", 42);
    ASSERT_TRUE(short_text);
    EXPECT_STREQ(short_text.get(), "n=42");

    // The angle brackets add two characters, so the results are 1025, 1026 and 5002 long and must
    // arrive uncut.
    for (std::size_t length : {1023u, 1024u, 5000u}) {
        std::string long_arg(length, 'q');
        STR_text text = STR_dsprintf("<%s>", long_arg.c_str());
        ASSERT_TRUE(text);
        EXPECT_EQ(std::string(text.get()), "<" + long_arg + ">");
    }
}

} // namespace
