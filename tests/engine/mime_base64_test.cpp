// The vector and portable base64 decoders must agree on every input.
#include "engine/mime_base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct Result {
    std::size_t used;
    std::vector<unsigned char> out;
};

Result run(bool vector_path, const std::string& in, std::size_t room) {
    std::vector<unsigned char> out(room + MIME_B64_OUTPUT_SLACK, 0xAA);
    const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t used = vector_path
                           ? MIME_b64_decode_groups_avx2(bytes, in.size(), out.data(), room)
                           : MIME_b64_decode_groups_scalar(bytes, in.size(), out.data(), room);
    out.resize(used / 4 * 3);
    return {used, out};
}

void expect_same(const std::string& in, std::size_t room) {
    Result a = run(false, in, room);
    Result b = run(true, in, room);
    ASSERT_EQ(a.used, b.used) << "input of " << in.size() << " bytes, room " << room;
    ASSERT_EQ(a.out, b.out);
}

TEST(Base64Groups, ScalarDecodesKnownText) {
    Result r = run(false, "TWFueSBoYW5kcw==", 100);
    EXPECT_EQ(r.used, 12u); // stops before the padded group
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "Many hand");
    Result full = run(false, "QUJDREVG", 100);
    EXPECT_EQ(std::string(full.out.begin(), full.out.end()), "ABCDEF");
    Result room = run(false, "QUJDREVG", 4);
    EXPECT_EQ(room.used, 4u); // only one group fits in 4 bytes
}

TEST(Base64Groups, VectorPathMatchesScalarOnRandomAlphabetText) {
    if (!MIME_b64_have_avx2()) {
        GTEST_SKIP() << "this processor has no AVX2; only the portable path runs";
    }
    std::mt19937 rng(7);
    for (int trial = 0; trial < 2000; trial++) {
        std::size_t n = rng() % 300;
        std::string in;
        for (std::size_t i = 0; i < n; i++) {
            in += alphabet[rng() % 64];
        }
        expect_same(in, 1 + rng() % 300);
    }
}

TEST(Base64Groups, VectorPathMatchesScalarOnEveryByteAtEveryPosition) {
    if (!MIME_b64_have_avx2()) {
        GTEST_SKIP() << "this processor has no AVX2; only the portable path runs";
    }
    // One foreign byte (every value 0..255, the alphabet's own included) at
    // every position of a 96-character run: both paths stop at the same group.
    std::string base;
    for (int i = 0; i < 96; i++) {
        base += alphabet[(i * 7) % 64];
    }
    for (int byte = 0; byte < 256; byte++) {
        for (std::size_t pos = 0; pos < base.size(); pos++) {
            std::string in = base;
            in[pos] = static_cast<char>(byte);
            expect_same(in, 1000);
        }
    }
}

TEST(Base64Groups, VectorPathMatchesScalarOnAdversarialMixes) {
    if (!MIME_b64_have_avx2()) {
        GTEST_SKIP() << "this processor has no AVX2; only the portable path runs";
    }
    // Bytes next to the alphabet's edges, and random bytes of every value.
    const std::string edges = "@[`{/+0189AZaz=-.\n\r\t \x7f\x80\xff";
    std::mt19937 rng(11);
    for (int trial = 0; trial < 3000; trial++) {
        std::size_t n = rng() % 200;
        std::string in;
        for (std::size_t i = 0; i < n; i++) {
            unsigned r = rng() % 10;
            in += r < 7 ? alphabet[rng() % 64]
                        : (r < 9 ? edges[rng() % edges.size()] : static_cast<char>(rng() % 256));
        }
        expect_same(in, rng() % 250);
    }
}

// Line-aware decoding: the vector path, the portable path and a plain model
// of the rule (groups, and an LF after at least one group) agree on the
// bytes used and written, the line feeds passed over and the characters
// after the last of them.
struct LinesResult {
    MIME_b64_run run;
    std::vector<unsigned char> out;
    bool operator==(const LinesResult& o) const {
        return run.used == o.run.used && run.written == o.run.written && run.lfs == o.run.lfs &&
               run.tail == o.run.tail && out == o.out;
    }
};

int value_of(unsigned char c) {
    const char* at = std::strchr(alphabet, c);
    return (c != 0 && at != nullptr) ? static_cast<int>(at - alphabet) : -1;
}

LinesResult model_lines(const std::string& in, std::size_t room) {
    LinesResult r;
    for (;;) {
        std::size_t i = r.run.used;
        if (i < in.size() && in[i] == '\n' && r.run.tail > 0) {
            r.run.used++;
            r.run.lfs++;
            r.run.tail = 0;
            continue;
        }
        if (i + 4 > in.size() || r.run.written + 3 > room) {
            return r;
        }
        int v[4];
        for (int k = 0; k < 4; k++) {
            v[k] = value_of(static_cast<unsigned char>(in[i + k]));
            if (v[k] < 0) {
                return r;
            }
        }
        r.out.push_back(static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)));
        r.out.push_back(static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2)));
        r.out.push_back(static_cast<unsigned char>((v[2] << 6) | v[3]));
        r.run.used += 4;
        r.run.written += 3;
        r.run.tail += 4;
    }
}

LinesResult run_lines(bool vector_path, const std::string& in, std::size_t room) {
    std::vector<unsigned char> out(room + MIME_B64_OUTPUT_SLACK, 0xAA);
    const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
    LinesResult r;
    r.run = vector_path ? MIME_b64_decode_lines_avx2(bytes, in.size(), out.data(), room)
                        : MIME_b64_decode_lines_scalar(bytes, in.size(), out.data(), room);
    out.resize(r.run.written);
    r.out = out;
    return r;
}

void expect_lines_alike(const std::string& in, std::size_t room) {
    LinesResult model = model_lines(in, room);
    ASSERT_TRUE(run_lines(false, in, room) == model) << "portable, " << in.size() << " bytes";
    if (MIME_b64_have_avx2()) {
        ASSERT_TRUE(run_lines(true, in, room) == model) << "vector, " << in.size() << " bytes";
    }
}

TEST(Base64Lines, KnownBody) {
    LinesResult r = run_lines(false, "QUJD\nREVG\n\nR0hJ", 100);
    EXPECT_EQ(r.run.used, 10u); // stops at the second LF of the blank line
    EXPECT_EQ(r.run.lfs, 2u);
    EXPECT_EQ(r.run.tail, 0u);
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "ABCDEF");
    EXPECT_EQ(run_lines(false, "\nQUJD", 100).run.used, 0u); // never an LF first
}

TEST(Base64Lines, PathsAndModelAgreeOnLinesOfEveryLength) {
    std::mt19937 rng(3);
    for (std::size_t line = 1; line <= 80; line++) {
        for (int trial = 0; trial < 8; trial++) {
            std::string in;
            while (in.size() < 700) {
                for (std::size_t i = 0; i < line; i++) {
                    in += alphabet[rng() % 64];
                }
                in += '\n';
            }
            if (trial % 2 == 1) {
                in[rng() % in.size()] = "=-\n\r. \x80"[rng() % 7];
            }
            if (trial % 4 == 3) {
                in.erase(rng() % in.size(), 1 + rng() % 3); // one line of another length
            }
            expect_lines_alike(in, trial < 4 ? 10000 : rng() % 600);
        }
    }
}

TEST(Base64Lines, PathsAndModelAgreeOnAdversarialMixes) {
    const std::string edges = "@[`{/+0189AZaz=-.\n\n\n\r\t \x7f\x80\xff";
    std::mt19937 rng(19);
    for (int trial = 0; trial < 5000; trial++) {
        std::size_t n = rng() % 260;
        std::string in;
        for (std::size_t i = 0; i < n; i++) {
            unsigned r = rng() % 20;
            in += r < 16 ? alphabet[rng() % 64]
                         : (r < 19 ? edges[rng() % edges.size()] : static_cast<char>(rng() % 256));
        }
        expect_lines_alike(in, rng() % 300);
    }
}

} // namespace
