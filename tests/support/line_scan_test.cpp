// The vector and portable searches must agree with a plain search.
#include "support/line_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The bound is written i + 1 < size because size() - 1 would wrap round on an empty string. An LF
// in the last place has no byte after it and never counts: "x\n" gives 2, the size, which stands
// for no match.
std::size_t plain_find(const std::string& s) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i] == '\n' && (s[i + 1] == 'F' || s[i + 1] == 'f')) {
            return i;
        }
    }
    return s.size();
}

TEST(LineScan, FindsTheFirstLfBeforeFAtEveryPositionAndLength) {
    // Lengths up to 100 go past three 32-byte AVX2 registers, with every shorter remainder tried
    // as well.
    for (std::size_t n = 0; n <= 100; ++n) {
        for (std::size_t at = 0; at + 1 < n; ++at) {
            std::string s(n, 'x');
            // LFs before other letters, and an F and an f after other
            // bytes, none of which counts.
            for (std::size_t i = 3; i < n; i += 7) {
                s[i] = '\n';
                s[i - 1] = 'f';
                s[i - 2] = 'F';
            }
            // The pair goes in after the decoys and overwrites any it meets. Each decoy LF has an
            // 'x' or another LF after it, so the first match is at itself.
            s[at] = '\n';
            s[at + 1] = at % 2 == 0 ? 'f' : 'F';
            std::size_t expected = plain_find(s);
            ASSERT_EQ(LS_find_lf_before_f_scalar(s.data(), n), expected) << n << " " << at;
            if (LS_have_avx2()) {
                ASSERT_EQ(LS_find_lf_before_f_avx2(s.data(), n), expected) << n << " " << at;
            }
        }
        // "F" and "f" with the case bit cleared or set otherwise do not
        // count: "&" (0x26) and "F" | 0x80 (0xC6).
        std::string none(n, '\n');
        // Odd places keep their LF: n = 4 gives "&\n\xC6\n", where no LF counts.
        for (std::size_t i = 0; i < n; i += 2) {
            none[i] = i % 4 == 0 ? '&' : static_cast<char>(0xC6);
        }
        EXPECT_EQ(LS_find_lf_before_f(none.data(), n), n);
    }
}

TEST(LineScan, RandomLinesAgree) {
    std::mt19937 rng(5);
    const char alphabet[] = {'f', '\n', 'F', 'b', '\0', '&'};
    for (int trial = 0; trial < 3000; ++trial) {
        std::string s(rng() % 300, 'a');
        for (char& c : s) {
            // An LF before an F or f turns up about once in 1152 neighbouring pairs, so long
            // strings without a match are tried too.
            c = rng() % 8 == 0 ? alphabet[rng() % 6] : 'z';
        }
        std::size_t expected = plain_find(s);
        ASSERT_EQ(LS_find_lf_before_f_scalar(s.data(), s.size()), expected);
        if (LS_have_avx2()) {
            ASSERT_EQ(LS_find_lf_before_f_avx2(s.data(), s.size()), expected);
        }
    }
}

std::size_t plain_find_cr_or_nul(const std::string& s) {
    // The length 2 is needed: without it the string would end at the NUL and only CR would be
    // searched for.
    std::size_t at = s.find_first_of(std::string("\r\0", 2));
    return at == std::string::npos ? s.size() : at;
}

TEST(LineScan, FindsTheFirstCrOrNulAtEveryPositionAndLength) {
    for (std::size_t n = 0; n <= 200; ++n) {
        // With at equal to n nothing is planted, which tests the result n for no match.
        for (std::size_t at = 0; at <= n; ++at) {
            for (char special : {'\r', '\0'}) {
                std::string s(n, 'x');
                for (std::size_t i = 5; i < n; i += 11) {
                    // 0x8D is CR with the top bit set.
                    s[i] = static_cast<char>(i % 2 ? '\n' : '\x8d'); // near misses
                }
                if (at < n) {
                    s[at] = special;
                }
                // The other special byte later on, which must not win.
                if (at + 3 < n) {
                    s[at + 3] = special == '\r' ? '\0' : '\r';
                }
                std::size_t expected = plain_find_cr_or_nul(s);
                ASSERT_EQ(LS_find_cr_or_nul_scalar(s.data(), n), expected) << n << " " << at;
                if (LS_have_avx2()) {
                    ASSERT_EQ(LS_find_cr_or_nul_avx2(s.data(), n), expected) << n << " " << at;
                }
                ASSERT_EQ(LS_find_cr_or_nul(s.data(), n), expected);
            }
        }
    }
}

} // namespace
