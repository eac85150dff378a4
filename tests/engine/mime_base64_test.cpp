// The vector and portable group decoders must agree on every input.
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

} // namespace
