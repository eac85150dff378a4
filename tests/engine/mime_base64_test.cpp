// The vector and portable base64 decoders must agree on every input.
#include "engine/mime_base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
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
    static const std::array<int, 256> values = [] {
        std::array<int, 256> v{};
        v.fill(-1);
        for (int i = 0; i < 64; i++) {
            v[static_cast<unsigned char>(alphabet[i])] = i;
        }
        return v;
    }();
    return values[c];
}

LinesResult model_lines(const std::string& in, std::size_t room) {
    LinesResult r;
    r.out.reserve(in.size() / 4 * 3);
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
    // A buffer of exactly the input (a string has a NUL after it), so that
    // the sanitizers see any read past the end.
    const std::vector<unsigned char> bytes(in.begin(), in.end());
    LinesResult r;
    r.run = vector_path
                ? MIME_b64_decode_lines_avx2(bytes.data(), bytes.size(), out.data(), room)
                : MIME_b64_decode_lines_scalar(bytes.data(), bytes.size(), out.data(), room);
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

// Bodies of many lines of one length are what the vector path decodes in
// batches once a line has shown it the length; the lengths give lines of
// whole vectors only, rests of 4 to 28 characters, and lines that end
// inside a group.
const std::size_t equal_line_lengths[] = {32, 34, 36, 48, 50, 52, 60, 64, 72, 76, 80, 100};

std::string equal_lines(std::size_t line, std::size_t count, std::mt19937& rng) {
    std::string in;
    for (std::size_t l = 0; l < count; l++) {
        for (std::size_t i = 0; i < line; i++) {
            in += alphabet[rng() % 64];
        }
        in += '\n';
    }
    return in;
}

TEST(Base64Lines, PathsAndModelAgreeOnEqualLinesCutAnywhere) {
    // The input ending at every byte, and out_room ending at every byte,
    // inside a batch or at its edges; 20 lines make batches of every size.
    std::mt19937 rng(23);
    for (std::size_t line : equal_line_lengths) {
        const std::string body = equal_lines(line, 20, rng);
        for (std::size_t n = 0; n <= body.size(); n++) {
            expect_lines_alike(body.substr(0, n), n);
            if (HasFatalFailure()) {
                FAIL() << "input cut at " << n << " in lines of " << line;
            }
        }
        const std::size_t full = model_lines(body, body.size()).run.written;
        for (std::size_t room = 0; room <= full + 3; room++) {
            expect_lines_alike(body, room);
            if (HasFatalFailure()) {
                FAIL() << "room " << room << " for lines of " << line;
            }
        }
    }
}

TEST(Base64Lines, PathsAndModelAgreeOnEqualLinesWithOneFault) {
    // One fault at every byte of the lines the first batches take: a byte
    // the run stops at, an LF in place of a character (a blank line at a
    // line start, else two shorter lines), one byte more or fewer (a line
    // of another length, or two lines joined). With room for all the input
    // could give, and with just the room the bytes before the fault need.
    struct Fault {
        const char* what;
        std::function<void(std::string&, std::size_t)> apply;
    };
    const Fault faults[] = {
        {"padding", [](std::string& s, std::size_t at) { s[at] = '='; }},
        {"dash", [](std::string& s, std::size_t at) { s[at] = '-'; }},
        {"foreign byte", [](std::string& s, std::size_t at) { s[at] = '\x80'; }},
        {"LF for a byte", [](std::string& s, std::size_t at) { s[at] = '\n'; }},
        {"LF more", [](std::string& s, std::size_t at) { s.insert(at, 1, '\n'); }},
        {"character more", [](std::string& s, std::size_t at) { s.insert(at, 1, 'Q'); }},
        {"byte fewer", [](std::string& s, std::size_t at) { s.erase(at, 1); }},
    };
    // Lines of whole vectors, and rests of 4, 12, 16, 20 and 28.
    const std::size_t lengths[] = {32, 36, 48, 52, 60, 76, 80, 100};
    std::mt19937 rng(29);
    for (std::size_t line : lengths) {
        // The first line shows the length, the next 8 are the first batch,
        // the last starts the second.
        const std::string body = equal_lines(line, 10, rng);
        for (const Fault& fault : faults) {
            for (std::size_t at = 0; at < body.size(); at++) {
                std::string in = body;
                fault.apply(in, at);
                expect_lines_alike(in, in.size());
                expect_lines_alike(in, model_lines(in, in.size()).run.written);
                if (HasFatalFailure()) {
                    FAIL() << fault.what << " at " << at << " of lines of " << line;
                }
            }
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

namespace {

// The character loop: the AVX2 path and the portable one agree on the bytes
// used and written and on the state left, from any state, on bodies made of
// the bytes that steer the loop.
struct CharsResult {
    MIME_b64_step step;
    MIME_b64_chars state;
    std::vector<unsigned char> out;
    bool operator==(const CharsResult& o) const {
        return step.used == o.step.used && step.written == o.step.written &&
               std::equal(std::begin(state.group), std::end(state.group),
                          std::begin(o.state.group)) &&
               state.pos == o.state.pos &&
               state.consecutive_newlines == o.state.consecutive_newlines &&
               state.newline_counter == o.state.newline_counter &&
               state.line_chars == o.state.line_chars && out == o.out;
    }
};

CharsResult run_chars(bool vector_path, const std::string& in, std::size_t room,
                      const MIME_b64_chars& from) {
    std::vector<unsigned char> out(room, 0xAA);
    const std::vector<unsigned char> bytes(in.begin(), in.end());
    CharsResult r;
    r.state = from;
    r.step = vector_path
                 ? MIME_b64_chars_run_avx2(bytes.data(), bytes.size(), out.data(), room, r.state)
                 : MIME_b64_chars_run_scalar(bytes.data(), bytes.size(), out.data(), room, r.state);
    out.resize(r.step.written);
    r.out = out;
    return r;
}

// Bodies of the shapes that are slow one character at a time: runs of blank
// and short lines, characters outside the alphabet, dashes, padding, NULs.
std::string hostile_body(std::mt19937& rng, std::size_t n) {
    static const std::vector<std::string> units = {
        "\n",   " \n",  "\t \n", "\r\n",   "\r",       std::string(1, '\0'),
        "Q",    "QU",   "QUJ",   "QUJD",   "QUJDREVG", "QUJDREVGR0hJ",
        "\nQ",  "-",    "--",    "-Q",     "- ",       "=",
        "==",   "!",    "*#",    "\x80",   "\xff",     "\x01",
        "\x7f", "    ", "-\n",   "QUJD\n", "QUJD \n",  std::string(40, ' ')};
    std::string body;
    while (body.size() < n) {
        body += units[rng() % units.size()];
    }
    return body;
}

MIME_b64_chars random_state(std::mt19937& rng) {
    MIME_b64_chars s;
    s.pos = static_cast<int>(rng() % 4);
    for (int k = 0; k < s.pos; k++) {
        s.group[k] = static_cast<int>(rng() % 64);
    }
    s.consecutive_newlines = static_cast<int>(rng() % 3);
    s.newline_counter = static_cast<int>(rng() % 100);
    s.line_chars = static_cast<int>(rng() % 3);
    return s;
}

TEST(Base64Chars, PortableLoopKnownSteps) {
    MIME_b64_chars s;
    // A group cut by a line end, a blank line of spaces, a dash that no dash
    // follows: all taken; the run stops before "=".
    CharsResult r = run_chars(false, "QU\nJD\n  \n-Q\n=", 100, s);
    EXPECT_EQ(r.step.used, 12u);
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "ABC");
    EXPECT_EQ(r.state.pos, 1);
    EXPECT_EQ(r.state.newline_counter, 4);
    // Stops before the LF that ends the data, and before "--" at a line's start.
    EXPECT_EQ(run_chars(false, "Q\n\r\n\t\nU", 100, s).step.used, 5u);
    EXPECT_EQ(run_chars(false, "Q\n --x", 100, s).step.used, 3u);
    EXPECT_EQ(run_chars(false, "Q --x", 100, s).step.used, 5u); // not at a line's start
    // Leaves eight alphabet characters at a group's start to the group path,
    // and a group that does not fit.
    EXPECT_EQ(run_chars(false, " QUJDREVG", 100, s).step.used, 1u);
    EXPECT_EQ(run_chars(false, "QU\nJD", 2, s).step.used, 4u);
}

TEST(Base64Chars, PathsAgreeOnHostileBodies) {
    if (!MIME_b64_have_avx2()) {
        GTEST_SKIP() << "this processor has no AVX2; only the portable path runs";
    }
    std::mt19937 rng(11);
    for (int trial = 0; trial < 20000; trial++) {
        const std::string in = hostile_body(rng, rng() % 200);
        const std::size_t room = rng() % 4 == 0 ? rng() % 8 : 1000;
        const MIME_b64_chars from = random_state(rng);
        ASSERT_TRUE(run_chars(false, in, room, from) == run_chars(true, in, room, from))
            << "trial " << trial << ", " << in.size() << " bytes";
    }
}

TEST(Base64Chars, PathsAgreeOnEveryByteAtEveryPosition) {
    if (!MIME_b64_have_avx2()) {
        GTEST_SKIP() << "this processor has no AVX2; only the portable path runs";
    }
    // Blank lines of spaces, with one byte of every value somewhere in them.
    std::string base;
    for (int i = 0; i < 40; i++) {
        base += i % 3 == 2 ? '\n' : ' ';
    }
    for (int byte = 0; byte < 256; byte++) {
        for (std::size_t at = 0; at < base.size(); at++) {
            std::string in = base;
            in[at] = static_cast<char>(byte);
            for (int cn = 0; cn < 3; cn++) {
                MIME_b64_chars from;
                from.consecutive_newlines = cn;
                ASSERT_TRUE(run_chars(false, in, 100, from) == run_chars(true, in, 100, from))
                    << "byte " << byte << " at " << at;
            }
        }
    }
}

} // namespace
