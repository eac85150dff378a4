/*
 * Drives a buffered line reader over streams held in memory and compares what comes out with the
 * bytes that went in. Reader ties a byte string, a stream and an FFGET_FILE together, while the
 * line-mode and CR switches belong to no single reader and are reset around each test. A table
 * pins down the line-end rules, and inputs sized around FFGET_BLOCK_DATA put line ends, look-ahead
 * and long lines on a block boundary. Later tests run two reading paths over the same input and
 * require the same lines from both.
 */
#include "support/ffget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/input_stream.h"

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';

// A reader over bytes held in memory, fed to it unchanged.
class Reader {
  public:
    explicit Reader(std::string bytes, InputStream::Mode mode = InputStream::Mode::binary)
        : bytes_(std::move(bytes)),
          stream_(InputStream::open_memory(bytes_.data(), bytes_.size(), mode)),
          reader_(std::make_unique<FFGET_FILE>()) {
        FFGET_setstream(reader_.get(), stream_.get());
    }
    FFGET_FILE* get() { return reader_.get(); }

    // The next line read with a buffer of the given size, or "<none>" at the end.
    std::string line(int size = 4096) {
        // The buffer is filled with 'Z' instead of zeros, so the terminator that ends the returned
        // string has to come from FFGET_fgets itself.
        buffer_.assign(static_cast<std::size_t>(size) + 1, 'Z');
        char* got = FFGET_fgets(buffer_.data(), size, reader_.get());
        if (got == nullptr) {
            return "<none>";
        }
        // A pointer other than the caller's buffer becomes a marker text, which then fails the
        // comparison in the calling test.
        if (got != buffer_.data()) {
            return "<other buffer>";
        }
        // The conversion stops at the first NUL. That loses nothing here, because line reads hand
        // out a NUL byte as a space.
        return std::string(got);
    }

    std::vector<std::string> all_lines(int size = 4096) {
        std::vector<std::string> lines;
        for (std::string l = line(size); l != "<none>"; l = line(size)) {
            lines.push_back(l);
        }
        return lines;
    }

  private:
    // Declaration order matters: stream_ is opened on bytes_.data(), so bytes_ has to be
    // initialized first, and destruction in reverse order ends the stream before its bytes go
    // away.
    std::string bytes_;
    std::unique_ptr<InputStream> stream_;
    std::unique_ptr<FFGET_FILE> reader_;
    std::vector<char> buffer_;
};

class Ffget : public ::testing::Test {
  protected:
    void SetUp() override { reset_switches(); }
    void TearDown() override { reset_switches(); }
    // The setters take no reader, so a value set or learned in one test would carry over into the
    // next one without this reset.
    static void reset_switches() {
        FFGET_set_line_mode(0);
        FFGET_set_cr_is_eol(0);
        FFGET_set_cr_pair_seen(0);
    }
};

struct LineCase {
    const char* name;
    int line_mode;
    // The starting value only. Reading can turn the switch on by itself, which is why the value
    // afterwards is a separate field.
    int cr_is_eol_before;
    std::string input;
    std::vector<std::string> lines;
    std::vector<int> blank; // blank_line after each line
    int cr_pair_seen_after;
    int cr_is_eol_after;
};

// Shows how the CR switches steer the split. In "x\n\ry\rz\n" the CR after the first LF joins that
// line and turns cr_is_eol on, so the later CR, which would be plain text in a normal line, now
// ends "y\r". LF CR LF is taken as one line end and leaves the switches off, while LF CR CR turns
// on both cr_is_eol and cr_pair_seen.
TEST_F(Ffget, LineEndTable) {
    // Used in both line modes: a normal line keeps all of "a\r\r\n" together, while header mode
    // ends the line after the second CR and gives the LF as a blank line of its own.
    const std::string a_cr_cr_lf_b = {'a', CR, CR, LF, 'b'};
    const LineCase cases[] = {
        {"a LF b", 0, 0, "a\nb", {"a\n", "b"}, {0, 0}, 0, 0},
        {"LF then text", 0, 0, "a\nb\nc\n", {"a\n", "b\n", "c\n"}, {0, 0, 0}, 0, 0},
        {"empty lines", 0, 0, "a\n\n\nb", {"a\n", "\n", "\n", "b"}, {0, 1, 1, 0}, 0, 0},
        {"LF CR CR", 0, 0, "a\n\r\rb", {"a\n\r\r", "b"}, {0, 0}, 1, 1},
        {"LF CR LF", 0, 0, "a\n\r\nb", {"a\n\r\n", "b"}, {0, 0}, 0, 0},
        {"LF CR other", 0, 0, "a\n\rb\n", {"a\n\r", "b\n"}, {0, 0}, 0, 1},
        {"LF CR at end of data", 0, 0, "a\n\r", {"a\n\r"}, {0}, 0, 1},
        {"CR in a normal line", 0, 0, "a\rb\n", {"a\rb\n"}, {0}, 0, 0},
        {"CR CR LF in a normal line", 0, 0, a_cr_cr_lf_b, {"a\r\r\n", "b"}, {0, 0}, 0, 0},
        {"header CR other", 1, 0, "a\rb\n", {"a\r", "b\n"}, {0, 0}, 0, 1},
        {"header CR LF", 1, 0, "a\r\nb", {"a\r\n", "b"}, {0, 0}, 0, 0},
        {"header CR CR LF", 1, 0, a_cr_cr_lf_b, {"a\r\r", "\n", "b"}, {0, 1, 0}, 1, 1},
        {"header CR at end of data", 1, 0, "a\r", {"a\r"}, {0}, 0, 0},
        {"cr_is_eol CR LF", 0, 1, "a\r\nb", {"a\r", "\n", "b"}, {0, 1, 0}, 0, 1},
        {"cr_is_eol lone CR", 0, 1, "a\rb\rc", {"a\r", "b\r", "c"}, {0, 0, 0}, 0, 1},
        {"CR after cr_is_eol was set mid-read",
         0,
         0,
         "x\n\ry\rz\n",
         {"x\n\r", "y\r", "z\n"},
         {0, 0, 0},
         0,
         1},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All three switches are set for each case, since the case before may have left cr_is_eol
        // or cr_pair_seen at 1.
        FFGET_set_line_mode(c.line_mode);
        FFGET_set_cr_is_eol(c.cr_is_eol_before);
        FFGET_set_cr_pair_seen(0);
        Reader r(c.input);
        std::vector<std::string> lines;
        std::vector<int> blank;
        for (std::string l = r.line(); l != "<none>"; l = r.line()) {
            lines.push_back(l);
            // blank_line describes the latest line, so it has to be picked up before the loop
            // reads the next one.
            blank.push_back(r.get()->blank_line);
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(blank, c.blank);
        EXPECT_EQ(FFGET_get_cr_pair_seen(), c.cr_pair_seen_after);
        EXPECT_EQ(FFGET_get_cr_is_eol(), c.cr_is_eol_after);
    }
}

// What was learned from one stream stays in force for the next reader. Code that starts on
// unrelated input has to reset the switches itself.
TEST_F(Ffget, SetstreamLeavesTheSwitchesAlone) {
    FFGET_set_cr_is_eol(1);
    FFGET_set_cr_pair_seen(1);
    Reader r("x");
    EXPECT_EQ(FFGET_get_cr_is_eol(), 1);
    EXPECT_EQ(FFGET_get_cr_pair_seen(), 1);
}

TEST_F(Ffget, EmptyInput) {
    Reader lines("");
    // The buffer starts with text so that the check for "" shows that a terminator is written even
    // when the read returns null.
    char buffer[16] = "untouched";
    EXPECT_EQ(FFGET_fgets(buffer, sizeof buffer, lines.get()), nullptr);
    EXPECT_STREQ(buffer, "");
    // On empty input the first failed read leaves feof at 0 and the second one sets it. A loop
    // should therefore end on the null or -1 result and not wait for feof.
    EXPECT_EQ(FFGET_feof(lines.get()), 0);
    EXPECT_EQ(lines.line(), "<none>");
    EXPECT_EQ(FFGET_feof(lines.get()), 1);

    Reader chars("");
    EXPECT_EQ(FFGET_fgetc(chars.get()), -1);
    EXPECT_EQ(FFGET_feof(chars.get()), 0);
    EXPECT_EQ(FFGET_fgetc(chars.get()), -1);
    EXPECT_EQ(FFGET_feof(chars.get()), 1);
}

// With no line end to stop at, the read runs into the end of the data, so feof is already 1 when
// the last line is handed over. A final line that ends in LF, as in the next test, leaves it at 0
// until another read finds nothing.
TEST_F(Ffget, LineWithoutLineEndAtTheEnd) {
    Reader r("abc");
    EXPECT_EQ(r.line(), "abc");
    EXPECT_EQ(FFGET_feof(r.get()), 1);
    EXPECT_EQ(r.line(), "<none>");
}

TEST_F(Ffget, FeofOnlyAfterAReadFoundNothing) {
    Reader r("a\n");
    EXPECT_EQ(r.line(), "a\n");
    EXPECT_EQ(FFGET_feof(r.get()), 0);
    EXPECT_EQ(r.line(), "<none>");
    EXPECT_EQ(FFGET_feof(r.get()), 1);
}

// The end of the data falls exactly on a block end, where a reader could lose the last byte or
// return an extra one. One and two blocks are tried.
TEST_F(Ffget, InputOfWholeBlocks) {
    for (int blocks : {1, 2}) {
        std::string input;
        for (int i = 0; static_cast<int>(input.size()) < blocks * FFGET_BLOCK_DATA; ++i) {
            // An LF at each index with i % 61 == 60 gives lines of at most 61 characters, which
            // fit the buffer of 100 used below.
            input.push_back(i % 61 == 60 ? '\n' : static_cast<char>('a' + i % 26));
        }
        input.resize(static_cast<std::size_t>(blocks) * FFGET_BLOCK_DATA);

        Reader chars(input);
        std::string got;
        for (int c = FFGET_fgetc(chars.get()); c != -1; c = FFGET_fgetc(chars.get())) {
            got.push_back(static_cast<char>(c));
        }
        EXPECT_EQ(got, input);

        Reader lines(input);
        std::string joined;
        for (const std::string& l : lines.all_lines(100)) {
            joined += l;
        }
        EXPECT_EQ(joined, input);
    }
}

TEST_F(Ffget, NulIsASpaceForLinesAndCharsButRawKeepsIt) {
    // The explicit length keeps the embedded NUL; without it the string would end after "a".
    const std::string input("a\0b\n", 4);
    Reader lines(input);
    EXPECT_EQ(lines.line(), "a b\n");

    Reader chars(input);
    EXPECT_EQ(FFGET_fgetc(chars.get()), 'a');
    EXPECT_EQ(FFGET_fgetc(chars.get()), ' ');
    EXPECT_EQ(FFGET_fgetc(chars.get()), 'b');

    Reader raw(input);
    char buffer[16];
    // The returned count gives the length of raw data, since a NUL may be part of it. The
    // terminator comes on top, so the buffer needs room for max + 1 bytes.
    ASSERT_EQ(FFGET_raw(raw.get(), buffer, 10), 4);
    EXPECT_EQ(std::string(buffer, 4), input);
    EXPECT_EQ(buffer[4], '\0');
}

// Bytes come back as values from 0 to 255. Were 0xFF passed on as a signed char, it would be -1
// and look like the end of the data.
TEST_F(Ffget, ByteFfIsNotTheEnd) {
    Reader r("\xff\x80");
    EXPECT_EQ(FFGET_fgetc(r.get()), 255);
    EXPECT_EQ(FFGET_fgetc(r.get()), 128);
    EXPECT_EQ(FFGET_fgetc(r.get()), -1);
}

// After an LF the reader has to see the next character, because a CR there would belong to the
// same line. Here the LF is the last byte of the block, so that character comes from the next
// block, and the 'y' must still open the following line.
TEST_F(Ffget, LookAheadTakesTheNextCharacterAfterALfAtTheBlockEnd) {
    const std::string first(FFGET_BLOCK_DATA - 1, 'x');
    Reader r(first + "\nyz\n");
    EXPECT_EQ(r.line(70000), first + "\n");
    EXPECT_EQ(r.line(70000), "yz\n");
    EXPECT_EQ(r.line(70000), "<none>");
    EXPECT_EQ(FFGET_get_cr_is_eol(), 0);
}

// The same position with a CR behind the LF: the CR has to join the first line and turn on
// cr_is_eol, although the two bytes come from different blocks.
TEST_F(Ffget, LookAheadSeesTheCrOfLfCrAcrossTheBlockEnd) {
    const std::string first(FFGET_BLOCK_DATA - 1, 'x');
    Reader r(first + "\n\rq\n");
    EXPECT_EQ(r.line(70000), first + "\n\r");
    EXPECT_EQ(FFGET_get_cr_is_eol(), 1);
    EXPECT_EQ(r.line(70000), "q\n");
}

TEST_F(Ffget, RunOfLineEndsAcrossTheBlockEndStaysInTheBuffer) {
    // Every empty line after the block's last byte is found on the last
    // character of the block and takes one more character by look-ahead;
    // far more of them than the buffer has slack.
    const std::string first(FFGET_BLOCK_DATA - 1, 'x');
    const int empty_lines = 500;
    // The first LF ends the long line, and the other 500 each form an empty line.
    Reader r(first + std::string(1 + empty_lines, '\n') + "end\n");
    EXPECT_EQ(r.line(70000), first + "\n");
    for (int i = 0; i < empty_lines; ++i) {
        ASSERT_EQ(r.line(70000), "\n") << "empty line " << i;
        ASSERT_EQ(r.get()->blank_line, 1);
    }
    EXPECT_EQ(r.line(70000), "end\n");
    EXPECT_EQ(r.line(70000), "<none>");
}

TEST_F(Ffget, HeaderModeCrRunAcrossTheBlockEnd) {
    FFGET_set_line_mode(1);
    // The LF is the block's last byte; the look-ahead brings in the first CR.
    const std::string first(FFGET_BLOCK_DATA - 1, 'h');
    std::string input = first + "\n";
    for (int i = 0; i < 200; ++i) {
        input += "\r\n";
    }
    input += "body\n";
    Reader r(input);
    std::string joined;
    // How the run of CRs and LFs is divided into lines is left open here. What is required is that
    // no byte is lost or doubled and that "body\n" still comes out as a line of its own.
    std::vector<std::string> lines = r.all_lines(70000);
    for (const std::string& l : lines) {
        joined += l;
    }
    EXPECT_EQ(joined, input);
    EXPECT_EQ(lines.back(), "body\n");
}

// The size counts the terminator, so 1024 gives at most 1023 characters: 2000 letters come as 1023
// and then 977 plus the LF. A piece without a line end is thus not a sign that the data is over.
TEST_F(Ffget, LongLineComesBackInPiecesOfSizeMinusOne) {
    const std::string text(2000, 'L');
    Reader r(text + "\nnext\n");
    EXPECT_EQ(r.line(1024), std::string(1023, 'L'));
    EXPECT_EQ(r.line(1024), std::string(977, 'L') + "\n");
    EXPECT_EQ(r.line(1024), "next\n");
}

TEST_F(Ffget, PieceThatSpansABlockBoundary) {
    // The remainder of the first block holds 533 characters of the long line.
    const std::string lead = std::string(65000, 'a') + "\n";
    const std::string text(2000, 'b');
    Reader r(lead + text + "\n");
    EXPECT_EQ(r.line(70000), lead);
    // This piece joins 533 characters from the first block with 490 from the second.
    EXPECT_EQ(r.line(1024), std::string(1023, 'b'));
    EXPECT_EQ(r.line(1024), std::string(977, 'b') + "\n");
}

TEST_F(Ffget, PieceEndingExactlyAtTheBlockEndIsOneShorter) {
    // The remainder of the first block is exactly size - 2 characters.
    const std::string lead = std::string(FFGET_BLOCK_DATA - 1022 - 1, 'a') + "\n";
    const std::string text(1500, 'b');
    Reader r(lead + text + "\n");
    EXPECT_EQ(r.line(70000), lead);
    // The piece stops with the block at 1022 characters, although 1023 would fit, and the
    // remaining 478 follow in the next call. A caller cannot take a piece shorter than size - 1
    // without a line end as the end of the data.
    EXPECT_EQ(r.line(1024), std::string(1022, 'b'));
    EXPECT_EQ(r.line(1024), std::string(478, 'b') + "\n");
}

// The character put back is kept apart from the block: the line read passes it by and takes
// "bc\n", and the 'Z' waits for the next FFGET_fgetc. There is room for one, so a second
// FFGET_ungetc replaces the first, and 'A' is lost in favour of 0xE9.
TEST_F(Ffget, UngetcIsSeenOnlyByFgetc) {
    Reader r("abc\n");
    EXPECT_EQ(FFGET_fgetc(r.get()), 'a');
    FFGET_ungetc(r.get(), 'Z');
    EXPECT_EQ(r.line(), "bc\n");
    EXPECT_EQ(FFGET_fgetc(r.get()), 'Z');
    EXPECT_EQ(FFGET_fgetc(r.get()), -1);

    Reader twice("q");
    FFGET_ungetc(twice.get(), 'A');
    FFGET_ungetc(twice.get(), 0xE9);
    EXPECT_EQ(FFGET_fgetc(twice.get()), 0xE9);
    EXPECT_EQ(FFGET_fgetc(twice.get()), 'q');
}

// A raw read takes text up to and including a whole run of line ends, here "ab\r\n\r\n", unless
// max cuts it off first, as 4 does after "ab\r\n".
TEST_F(Ffget, RawStopsAfterTheRunOfLineEndsOrAtMax) {
    const std::string input = {'a', 'b', CR, LF, CR, LF, 'x', 'y'};
    char buffer[32];

    Reader four(input);
    ASSERT_EQ(FFGET_raw(four.get(), buffer, 4), 4);
    EXPECT_EQ(std::string(buffer), "ab\r\n");

    Reader ten(input);
    ASSERT_EQ(FFGET_raw(ten.get(), buffer, 10), 6);
    EXPECT_EQ(std::string(buffer), "ab\r\n\r\n");
    ASSERT_EQ(FFGET_raw(ten.get(), buffer, 10), 2);
    EXPECT_EQ(std::string(buffer), "xy");
    EXPECT_EQ(FFGET_raw(ten.get(), buffer, 10), 0);
    EXPECT_EQ(buffer[0], '\0');

    Reader none(input);
    // A max of 0 also returns 0 and still writes the terminator, so a result of 0 means the end of
    // the data only when max was positive.
    EXPECT_EQ(FFGET_raw(none.get(), buffer, 0), 0);
    EXPECT_EQ(buffer[0], '\0');
}

// A run of line ends that crosses a block end is split: the first call stops with the block, and
// the second LF comes alone in the next call. Callers cannot count on getting the whole run at
// once.
TEST_F(Ffget, RawStopsAtTheBlockEndAfterALineEnd) {
    const std::string first(FFGET_BLOCK_DATA - 1, 'x');
    Reader r(first + "\n\ny");
    std::vector<char> buffer(70001);
    ASSERT_EQ(FFGET_raw(r.get(), buffer.data(), 70000), FFGET_BLOCK_DATA);
    ASSERT_EQ(FFGET_raw(r.get(), buffer.data(), 70000), 1);
    EXPECT_EQ(std::string(buffer.data()), "\n");
    ASSERT_EQ(FFGET_raw(r.get(), buffer.data(), 70000), 1);
    EXPECT_EQ(std::string(buffer.data()), "y");
}

// Bytes from {a, CR, LF, NUL}, dense in line ends, over several blocks.
std::string noisy_input(std::size_t size, unsigned seed) {
    std::string input;
    const char alphabet[] = {'a', 'b', '\r', '\n', '\0', 'c', 'd', '\n'};
    for (std::size_t i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps, so a given seed yields the same bytes on each run and a
        // failure can be repeated.
        seed = seed * 1103515245u + 12345u;
        // The index comes from higher bits because the lowest bits of such a generator repeat
        // after a few steps. LF fills two of the eight places, so it turns up about twice as often
        // as any other byte.
        input.push_back(alphabet[(seed >> 16) & 7]);
    }
    return input;
}

TEST_F(Ffget, LinesCoverEveryByteInEveryMode) {
    const std::string input = noisy_input(3 * FFGET_BLOCK_DATA + 777, 7);
    // Line reads turn NUL into a space, so the expected text gets the same change before the
    // comparison.
    std::string expected = input;
    for (char& c : expected) {
        if (c == '\0') {
            c = ' ';
        }
    }
    for (int line_mode : {0, 1}) {
        // Size 3 leaves room for two characters per piece, so pieces also end in the middle of
        // runs of CR and LF.
        for (int size : {3, 80, 1024}) {
            FFGET_set_line_mode(line_mode);
            FFGET_set_cr_is_eol(0);
            Reader r(input);
            std::string joined;
            std::size_t longest = 0;
            for (const std::string& l : r.all_lines(size)) {
                longest = std::max(longest, l.size());
                joined += l;
            }
            EXPECT_LE(longest, static_cast<std::size_t>(size - 1));
            EXPECT_EQ(joined, expected) << "line mode " << line_mode << ", size " << size;
        }
    }
}

TEST_F(Ffget, RawCoversEveryByte) {
    const std::string input = noisy_input(2 * FFGET_BLOCK_DATA + 99, 3);
    for (int max : {1, 2, 5, 1000, 70000}) {
        Reader r(input);
        std::vector<char> buffer(static_cast<std::size_t>(max) + 1);
        // Raw data may hold NULs, so it is joined by count and compared with the input unchanged.
        std::string joined;
        for (int n = FFGET_raw(r.get(), buffer.data(), max); n > 0;
             n = FFGET_raw(r.get(), buffer.data(), max)) {
            ASSERT_LE(n, max);
            joined.append(buffer.data(), static_cast<std::size_t>(n));
        }
        EXPECT_EQ(joined, input) << "max " << max;
    }
}

// What a reader gives line by line, with the switches after each line.
struct Step {
    // The line is a copy of its own, since buffers and block memory are used again as reading goes
    // on.
    std::string line;
    int blank;
    int cr_is_eol;
    int cr_pair_seen;
    bool operator==(const Step&) const = default;
};

// Reads every line, with FFGET_whole_lines first when fast is true (and
// FFGET_fgets whenever it serves none). Whole lines are taken one, two or
// three at a time; for a line taken together with the next, the flags are
// not known and read as -1.
std::vector<Step> read_steps(const std::string& input, int size, int line_mode, bool fast,
                             int* fast_lines = nullptr) {
    // Both runs over an input have to start from the same switches; otherwise the second would
    // inherit what the first one learned.
    FFGET_set_line_mode(line_mode);
    FFGET_set_cr_is_eol(0);
    FFGET_set_cr_pair_seen(0);
    Reader r(input);
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
    std::vector<Step> steps;
    for (int round = 0;; ++round) {
        const char* data = nullptr;
        // Returns how many bytes of whole lines lie ready and points data at them, without moving
        // the reader on. With 0 the loop falls through to FFGET_fgets for this line.
        int n = fast ? FFGET_whole_lines(r.get(), size, &data) : 0;
        if (n > 0) {
            EXPECT_EQ(data[n - 1], '\n');
            // Up to three whole lines.
            int take = 0;
            for (int k = 0; k <= round % 3 && take < n; ++k) {
                // The LF is there to be found, because the span ends in one and take is still
                // below n. For "a\nbb\nc\n" in a round that takes two lines, end is first 2 and
                // then 5, and 5 bytes are consumed.
                const char* lf = static_cast<const char*>(std::memchr(data + take, '\n', n - take));
                // The reader reports flags once per consume, for the last line taken, so the line
                // before this one loses its zeros and is marked as unknown.
                if (take > 0) {
                    steps.back().blank = -1;
                    steps.back().cr_is_eol = -1;
                    steps.back().cr_pair_seen = -1;
                }
                int end = static_cast<int>(lf - data) + 1;
                steps.push_back({std::string(data + take, data + end), 0, 0, 0});
                take = end;
            }
            // This moves the reader past the lines taken and brings line_length, blank_line and
            // the switches up to date, so they can be read only after it.
            FFGET_consume(r.get(), take);
            EXPECT_EQ(static_cast<std::size_t>(r.get()->line_length), steps.back().line.size());
            steps.back().blank = r.get()->blank_line;
            steps.back().cr_is_eol = FFGET_get_cr_is_eol();
            steps.back().cr_pair_seen = FFGET_get_cr_pair_seen();
            if (fast_lines != nullptr) {
                *fast_lines += 1;
            }
            continue;
        }
        const char* line = FFGET_fgets(buffer.data(), size, r.get());
        if (line == nullptr) {
            break;
        }
        const int length = r.get()->line_length;
        // The two lengths agree because a line holds no NUL after the change to spaces.
        EXPECT_EQ(static_cast<std::size_t>(length), std::strlen(line));
        steps.push_back({std::string(line, static_cast<std::size_t>(length)), r.get()->blank_line,
                         FFGET_get_cr_is_eol(), FFGET_get_cr_pair_seen()});
    }
    return steps;
}

bool same_step(const Step& got, const Step& expected) {
    // The -1 counts as a match on the left side only, so the steps of the fast run have to be
    // passed as got.
    auto alike = [](int a, int b) { return a == -1 || a == b; };
    return got.line == expected.line && alike(got.blank, expected.blank) &&
           alike(got.cr_is_eol, expected.cr_is_eol) &&
           alike(got.cr_pair_seen, expected.cr_pair_seen);
}

// The zero-copy lines are the lines FFGET_fgets gives, with the same
// blank-line flag and switches afterwards, on every mix of line ends, NULs,
// long lines and block ends; where none is served, FFGET_fgets carries on
// from the same place.
TEST_F(Ffget, WholeLinesAreTheLinesFgetsGives) {
    const std::string noisy = noisy_input(2 * FFGET_BLOCK_DATA + 555, 11);
    std::string plain; // mostly short lines without CR, some longer than 1023
    unsigned seed = 5;
    while (plain.size() < 3 * FFGET_BLOCK_DATA) {
        seed = seed * 1103515245u + 12345u;
        // Roughly one line in 97 has 1000 to 1059 letters, some too long for a buffer of 1024; the
        // others have 0 to 89, where 0 gives an empty line.
        std::size_t n = (seed >> 16) % 97 == 0 ? 1000 + (seed >> 8) % 60 : (seed >> 16) % 90;
        plain += std::string(n, 'x') + "\n";
        // Now and then a lone CR or NUL opens the next line, right behind an LF, where the
        // look-ahead meets it.
        if ((seed >> 20) % 500 == 0) {
            plain += (seed >> 21) % 2 ? "\r" : std::string(1, '\0');
        }
    }
    const std::string sparse = [&] {
        std::string s = plain;
        for (std::size_t i = 7; i < s.size(); i += 4099) {
            // 4099 leaves a remainder of 1 when divided by 3, so the replacements rotate: index 7
            // becomes NUL, 4106 LF and 8205 CR.
            s[i] = "\r\0\n"[i % 3];
        }
        return s;
    }();
    const std::string* const inputs[] = {&noisy, &plain, &sparse};
    for (const std::string* input : inputs) {
        for (int size : {3, 6, 80, 1024}) {
            for (int line_mode : {0, 1}) {
                SCOPED_TRACE("size " + std::to_string(size) + ", line mode " +
                             std::to_string(line_mode));
                int fast_lines = 0;
                auto expected = read_steps(*input, size, line_mode, false);
                auto got = read_steps(*input, size, line_mode, true, &fast_lines);
                // Equal counts are required first, because the loop below indexes both lists with
                // the same i.
                ASSERT_EQ(got.size(), expected.size());
                for (std::size_t i = 0; i < got.size(); ++i) {
                    ASSERT_TRUE(same_step(got[i], expected[i])) << "line " << i << ": "
                                                                << got[i].line;
                }
                // The counter goes up once per serving, not per line. A serving takes up to three
                // lines, about two on average, so even with all lines served it would reach only
                // about half the number of lines; a quarter leaves room for lines that fall back
                // to FFGET_fgets.
                if (input != &noisy && line_mode == 0 && size == 1024) {
                    // The common case is served without copying.
                    EXPECT_GT(fast_lines, static_cast<int>(got.size()) / 4);
                }
            }
        }
    }
}

// Blocks taken where they lie in memory (and copied when a look-ahead needs
// room behind them, or when a block would span two pieces) give the lines
// that blocks copied from the stream give.
TEST_F(Ffget, BlocksInPlaceGiveTheSameLines) {
    std::string input;
    for (int i = 0; input.size() < 5 * FFGET_BLOCK_DATA; ++i) {
        // Lengths run 0, 37, 74 and so on below 1500, so line ends fall at shifting places in the
        // blocks and many lines need several pieces.
        input += std::string(static_cast<std::size_t>(i * 37 % 1500), 'a' + i % 26) + "\n";
        if (i % 50 == 0) {
            input += "\n\n";
        }
    }
    // An LF on the last character of the first and of the third block.
    input[FFGET_BLOCK_DATA - 1] = '\n';
    input[3 * FFGET_BLOCK_DATA - 1] = '\n';
    // The cuts put the seam inside the first block, exactly on a block end, and at the end of the
    // input, where the second piece is empty.
    for (std::size_t cut : {std::size_t{1000}, std::size_t{2} * FFGET_BLOCK_DATA, input.size()}) {
        SCOPED_TRACE("first piece " + std::to_string(cut));
        // The pieces point into input, which therefore must not change or be resized while the
        // streams read from it.
        std::vector<InputStream::Piece> pieces = {{input.data(), cut},
                                                  {input.data() + cut, input.size() - cut}};
        for (int size : {80, 1024}) {
            auto in_place = InputStream::open_pieces(pieces, InputStream::Mode::binary);
            // Text mode changes CR LF to LF, but this input holds no CR, so both streams must give
            // the same bytes and differ only in how a block reaches the reader.
            auto copied = InputStream::open_pieces(pieces, InputStream::Mode::text);
            auto a = std::make_unique<FFGET_FILE>();
            auto b = std::make_unique<FFGET_FILE>();
            FFGET_setstream(a.get(), in_place.get());
            FFGET_setstream(b.get(), copied.get());
            std::vector<char> la(static_cast<std::size_t>(size) + 1);
            std::vector<char> lb(static_cast<std::size_t>(size) + 1);
            int lines = 0;
            for (;;) {
                char* ra = FFGET_fgets(la.data(), size, a.get());
                char* rb = FFGET_fgets(lb.data(), size, b.get());
                ASSERT_EQ(ra == nullptr, rb == nullptr) << "line " << lines;
                if (ra == nullptr) {
                    break;
                }
                ASSERT_STREQ(ra, rb) << "line " << lines;
                ASSERT_EQ(a->blank_line, b->blank_line) << "line " << lines;
                ++lines;
            }
            // Two readers that both stopped too early would agree as well; the line count rules
            // that out.
            EXPECT_GT(lines, 500);
        }
    }
}

// Just the CR directly before an LF is dropped: "b\r\r\n" becomes "b\r\n", and the CR that is left
// does not end the normal line.
TEST_F(Ffget, TextModeStreamHandsOverLfForCrLf) {
    Reader r("a\r\nb\r\r\nc\r\n", InputStream::Mode::text);
    EXPECT_EQ(r.all_lines(), (std::vector<std::string>{"a\n", "b\r\n", "c\n"}));
}

} // namespace

namespace {

// Bytes given back to a reader come first, as they stand (a NUL stays a
// NUL, a CR before an LF stays), then what the reader held unread and the
// rest of the stream, however the stream delivers it and wherever the reader
// stood in its block; the captured bytes of a line are those bytes too.
TEST_F(Ffget, BytesGivenBackComeFirstAsTheyStand) {
    const std::string large(200000, 'q');
    struct Case {
        const char* what;
        std::string input;
        InputStream::Mode mode;
        // Counts calls, not line ends: for the large input, 20 reads of up to 4095 characters take
        // about 81,900, which is past the first block.
        int lines_first; // lines read before the bytes are given back
    };
    const Case cases[] = {
        {"inside the first block", "one\ntwo\nthree\n", InputStream::Mode::binary, 1},
        {"text mode, CR LF in the rest", "one\r\ntwo\r\nthree\r\n", InputStream::Mode::text, 2},
        {"after blocks were refilled", large + "\r\nlast\r\n", InputStream::Mode::text, 20},
        {"at the end of the input", "only\n", InputStream::Mode::binary, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r(c.input, c.mode);
        std::string captured;
        // While this pointer is set, the reader also adds the bytes of each line to the string. It
        // is cleared before the raw reads so that captured holds the same bytes as taken.
        r.get()->capture = &captured;
        std::string taken;
        for (int i = 0; i < c.lines_first; ++i) {
            taken += r.line();
        }
        r.get()->capture = nullptr;
        EXPECT_TRUE(captured == taken);
        // The length of 12 covers "given", the NUL, "back", CR and LF; without it the string would
        // stop at the NUL.
        const std::string back("given\0back\r\n", 12);
        ASSERT_TRUE(FFGET_push_back(r.get(), back, '\n'));
        std::string rest;
        char buffer[4097];
        // Raw reads are used because a line read would turn the NUL into a space and hide whether
        // it came back unchanged.
        for (int n; (n = FFGET_raw(r.get(), buffer, 4096)) > 0;) {
            rest.append(buffer, static_cast<std::size_t>(n));
        }
        std::string expected = c.input;
        if (c.mode == InputStream::Mode::text) {
            // The search starts over after each removal, so a CR CR LF would lose both CRs here,
            // whereas the stream drops one. The inputs of this table must not contain that
            // sequence.
            for (std::size_t at; (at = expected.find("\r\n")) != std::string::npos;) {
                expected.erase(at, 1);
            }
        }
        // This has to hold before the next check, because substr throws when its start lies beyond
        // the end of the string.
        ASSERT_LE(taken.size(), expected.size());
        // The bytes given back are added after the CRs were removed from expected, so their own CR
        // LF has to survive in text mode too.
        EXPECT_TRUE(rest == back + expected.substr(taken.size()));
        EXPECT_EQ(r.line(), "<none>");
    }
}

} // namespace
