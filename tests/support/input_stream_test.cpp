#include "support/input_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/limits.h"
#include "support/log_capture.h"

namespace {

using Mode = InputStream::Mode;

// Everything a stream delivers, read in chunks of the given size.
std::string drain(InputStream& stream, std::size_t chunk) {
    std::string out;
    std::vector<char> buffer(chunk);
    for (int guard = 0; guard < 1000000; ++guard) {
        std::size_t got = stream.read(buffer.data(), chunk);
        out.append(buffer.data(), got);
        if (got < chunk) {
            break;
        }
    }
    return out;
}

struct TextCase {
    std::string input;
    std::string expected;
};

const std::vector<TextCase>& text_cases() {
    static const std::vector<TextCase> cases = {
        {"", ""},
        {"a\r\nb", "a\nb"},
        {"a\r\r\nb", "a\r\nb"},
        {"a\rb", "a\rb"},
        {"\r", "\r"},
        {"abc\r", "abc\r"},
        {"\r\n", "\n"},
        {"\r\n\r\n", "\n\n"},
        {"\r\r\r", "\r\r\r"},
        {"\n\r", "\n\r"},
        {"\r\n\r", "\n\r"},
        {"x\r\r\r\ny", "x\r\r\ny"},
        {std::string("a\0\r\n\x1a", 5), std::string("a\0\n\x1a", 4)}, // no end-of-file character
    };
    return cases;
}

TEST(InputStreamText, MemoryStreamDropsEachCrBeforeLfAtEveryChunkSize) {
    for (const TextCase& c : text_cases()) {
        for (std::size_t chunk : {1u, 2u, 3u, 4u, 5u, 4096u}) {
            auto stream = InputStream::open_memory(c.input.data(), c.input.size(), Mode::text);
            EXPECT_EQ(drain(*stream, chunk), c.expected)
                << "input of " << c.input.size() << " bytes, chunk " << chunk;
            EXPECT_TRUE(stream->eof());
            EXPECT_FALSE(stream->error());
        }
    }
}

TEST(InputStreamText, GetDeliversTheSameBytes) {
    for (const TextCase& c : text_cases()) {
        auto stream = InputStream::open_memory(c.input.data(), c.input.size(), Mode::text);
        std::string out;
        for (int ch = stream->get(); ch != -1; ch = stream->get()) {
            out.push_back(static_cast<char>(ch));
        }
        EXPECT_EQ(out, c.expected);
    }
}

TEST(InputStreamText, MixedReadAndGetAroundAHeldCr) {
    // A CR ends the first read; get() settles it against the next byte.
    const std::string input = "ab\r\ncd\r\re";
    auto stream = InputStream::open_memory(input.data(), input.size(), Mode::text);
    char buffer[8];
    ASSERT_EQ(stream->read(buffer, 3), 3u); // "ab\r" -> the CR is held, then dropped
    EXPECT_EQ(std::string(buffer, 3), "ab\n");
    EXPECT_EQ(stream->get(), 'c');
    EXPECT_EQ(stream->read(buffer, 2), 2u);
    EXPECT_EQ(std::string(buffer, 2), "d\r");
    EXPECT_EQ(stream->get(), '\r');
    EXPECT_EQ(stream->get(), 'e');
    EXPECT_EQ(stream->get(), -1);
    EXPECT_TRUE(stream->eof());
}

// Straightforward translation, one byte at a time, to compare against.
std::string translate_reference(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
            continue;
        }
        out.push_back(in[i]);
    }
    return out;
}

TEST(InputStreamText, DenseLineEndsMatchByteWiseTranslation) {
    std::string input;
    unsigned state = 12345;
    const char alphabet[] = {'a', '\r', '\n', '\r'};
    for (int i = 0; i < 6000; ++i) {
        state = state * 1103515245u + 12345u;
        input.push_back(alphabet[(state >> 16) & 3]);
    }
    const std::string expected = translate_reference(input);
    for (std::size_t chunk = 1; chunk <= 17; ++chunk) {
        auto stream = InputStream::open_memory(input.data(), input.size(), Mode::text);
        ASSERT_EQ(drain(*stream, chunk), expected) << "chunk " << chunk;
    }
}

// The offset in the input of each delivered byte, and of the end.
std::vector<std::uint64_t> raw_positions(const std::string& in) {
    std::vector<std::uint64_t> at;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
            continue;
        }
        at.push_back(i);
    }
    at.push_back(in.size());
    return at;
}

TEST(InputStreamText, RawOffsetsMapDeliveredPositionsBackToTheInput) {
    std::string dense;
    unsigned state = 777;
    const char alphabet[] = {'a', '\r', '\n', '\r'};
    for (int i = 0; i < 3000; ++i) {
        state = state * 1103515245u + 12345u;
        dense.push_back(alphabet[(state >> 16) & 3]);
    }
    // Many CRs delivered by one read and then mapped one by one: the list of
    // them is cut from the front while it still holds some.
    std::string many;
    for (int i = 0; i < 20000; ++i) {
        many += (i % 7 == 0) ? "\r\r\n" : "x\r\n";
    }
    std::vector<std::string> inputs = {dense, many,
                                       "From a\r\n\r\nFrom b\r\nx\n\r\r\nFrom c\r\n"};
    for (const TextCase& c : text_cases()) {
        inputs.push_back(c.input);
    }
    for (const std::string& input : inputs) {
        const std::vector<std::uint64_t> expected = raw_positions(input);
        for (std::size_t chunk : {1u, 2u, 3u, 7u, 4096u, 65536u}) {
            SCOPED_TRACE("input of " + std::to_string(input.size()) + " bytes, chunk " +
                         std::to_string(chunk));
            auto stream = InputStream::open_memory(input.data(), input.size(), Mode::text);
            stream->track_dropped_crs();
            // Each position asked for once the read that delivers it is done,
            // in order, as the mailbox splitter asks.
            std::vector<char> buffer(chunk);
            std::uint64_t delivered = 0;
            std::uint64_t asked = 0;
            for (;;) {
                const std::size_t got = stream->read(buffer.data(), chunk);
                delivered += got;
                for (; asked < delivered; ++asked) {
                    ASSERT_EQ(stream->raw_offset(asked), expected[asked]) << "position " << asked;
                }
                if (got < chunk) {
                    break;
                }
            }
            ASSERT_EQ(delivered + 1, expected.size());
            EXPECT_EQ(stream->raw_offset(delivered), input.size());
        }
    }
    // Without tracking, a position is its own offset.
    const std::string crlf = "a\r\nb\r\n";
    auto stream = InputStream::open_memory(crlf.data(), crlf.size(), Mode::text);
    EXPECT_EQ(drain(*stream, 64), "a\nb\n");
    EXPECT_EQ(stream->raw_offset(4), 4u);
}

TEST(InputStreamText, DroppedCrsBeyondTheCapAreCountedAsPassedWithOneWarning) {
    // More CR LF line ends than are remembered, none mapped while read: the
    // oldest are counted as passed, so that positions after all of them
    // still map exactly.
    const std::size_t lines = QV_limits::dropped_crs_tracked + 10;
    std::string input;
    for (std::size_t i = 0; i < lines; ++i) {
        input += "\r\n";
    }
    input += "From x";
    LogCapture log;
    auto stream = InputStream::open_memory(input.data(), input.size(), Mode::text);
    stream->track_dropped_crs();
    ASSERT_EQ(drain(*stream, 65536), std::string(lines, '\n') + "From x");
    EXPECT_EQ(stream->raw_offset(lines), 2 * lines);
    const std::string text = log.text();
    const std::string warning =
        "More than " + std::to_string(QV_limits::dropped_crs_tracked) + " dropped carriage returns";
    ASSERT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning), text.rfind(warning));
}

// Pieces read as one stream: the translation sees a CR at the end of one
// piece and the LF at the start of the next, and empty pieces are passed over.
TEST(InputStreamText, PiecesReadAsOneStream) {
    const std::string input = "ab\r\ncd\r\r\nef\r";
    const std::string expected = translate_reference(input);
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
        const std::string first = input.substr(0, cut);
        const std::string second = input.substr(cut);
        std::vector<InputStream::Piece> pieces = {
            {first.data(), first.size()}, {"", 0}, {second.data(), second.size()}};
        for (std::size_t chunk : {1, 3, 64}) {
            auto stream = InputStream::open_pieces(pieces, Mode::text);
            EXPECT_EQ(drain(*stream, chunk), expected) << "cut " << cut << ", chunk " << chunk;
        }
    }
}

// Bytes where they lie: within one piece or at the end of the data; never
// across pieces, never in text mode; what is taken is not read again.
TEST(InputStreamBinary, ReadInPlaceOnlyWithinAPieceOrAtTheEnd) {
    const std::string first = "0123456789";
    const std::string second = "abcdef";
    auto stream = InputStream::open_pieces(
        {{first.data(), first.size()}, {second.data(), second.size()}}, Mode::binary);
    const char* data = nullptr;
    ASSERT_EQ(stream->read_in_place(4, &data), 4u);
    EXPECT_EQ(std::string(data, 4), "0123");
    EXPECT_EQ(stream->read_in_place(8, &data), 0u); // would cross into the second piece
    char buffer[8];
    ASSERT_EQ(stream->read(buffer, 8), 8u);
    EXPECT_EQ(std::string(buffer, 8), "456789ab");
    ASSERT_EQ(stream->read_in_place(2, &data), 2u);
    EXPECT_EQ(std::string(data, 2), "cd");
    EXPECT_FALSE(stream->eof());
    ASSERT_EQ(stream->read_in_place(10, &data), 2u); // the last bytes: fewer, and the end
    EXPECT_EQ(std::string(data, 2), "ef");
    EXPECT_TRUE(stream->eof());
    EXPECT_EQ(stream->read_in_place(1, &data), 0u);

    auto text = InputStream::open_memory(first.data(), first.size(), Mode::text);
    EXPECT_EQ(text->read_in_place(4, &data), 0u);
}

class InputStreamFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/quarvel_input_stream_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    void write(const std::string& bytes) {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
    std::string path_;
};

TEST_F(InputStreamFile, TextAndBinaryModes) {
    for (const TextCase& c : text_cases()) {
        write(c.input);
        for (std::size_t chunk : {1u, 2u, 7u, 65534u}) {
            auto text = InputStream::open_file(path_.c_str(), Mode::text);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(drain(*text, chunk), c.expected);
            EXPECT_TRUE(text->eof());
            auto binary = InputStream::open_file(path_.c_str(), Mode::binary);
            ASSERT_NE(binary, nullptr);
            EXPECT_EQ(drain(*binary, chunk), c.input);
            EXPECT_TRUE(binary->eof());
        }
    }
}

// A file the stream opens is read through its descriptor; a stdio stream
// over the same file (open_borrowed) is the twin it must match: the same
// bytes, the same end and plain-read answers after every read, for reads of
// random sizes of random texts in both modes, a pending CR at every read
// boundary included. A directory opens and then fails to read, both ways.
TEST_F(InputStreamFile, DescriptorReadsMatchTheStdioStream) {
    const std::vector<std::string> pieces = {"a",
                                             "line\n",
                                             "\r\n",
                                             "\r",
                                             "\r\r\n",
                                             "\n\n",
                                             std::string(1, '\0'),
                                             std::string(5000, 'x')};
    std::mt19937 random(20261225);
    for (int round = 0; round < 300; ++round) {
        std::string input;
        const int n = static_cast<int>(random() % 40);
        for (int i = 0; i < n; ++i) {
            input += pieces[random() % pieces.size()];
        }
        write(input);
        for (Mode mode : {Mode::text, Mode::binary}) {
            auto fast = InputStream::open_file(path_.c_str(), mode);
            std::FILE* f = std::fopen(path_.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            std::setvbuf(f, nullptr, _IONBF, 0);
            auto plain = InputStream::open_borrowed(f, mode);
            ASSERT_NE(fast, nullptr);
            std::mt19937 sizes(static_cast<unsigned>(round));
            for (int step = 0; step < 200; ++step) {
                const std::size_t want = 1 + sizes() % (sizes() % 2 == 0 ? 4 : 9000);
                std::string a(want, '?');
                std::string b(want, '?');
                a.resize(fast->read(a.data(), want));
                b.resize(plain->read(b.data(), want));
                ASSERT_EQ(a, b) << "round " << round << " step " << step;
                ASSERT_EQ(fast->eof(), plain->eof()) << "round " << round << " step " << step;
                ASSERT_EQ(fast->error(), plain->error());
                ASSERT_EQ(fast->last_read_plain(), plain->last_read_plain());
                if (a.empty()) {
                    break;
                }
            }
            plain.reset();
            std::fclose(f);
        }
    }

    char name[] = "/tmp/quarvel_input_dir_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    auto dir = InputStream::open_file(name, Mode::text);
    ASSERT_NE(dir, nullptr);
    EXPECT_TRUE(dir->is_directory());
    char byte;
    EXPECT_EQ(dir->read(&byte, 1), 0u);
    EXPECT_TRUE(dir->error());
    EXPECT_FALSE(dir->eof());
    rmdir(name);
}

// Kept memory: every block comes in place, translated as read() would give
// it, also between plain reads and single bytes; a held block keeps its
// bytes while later blocks go into other slabs; bytes that the stream did
// not place are never held.
TEST_F(InputStreamFile, KeptMemoryServesEveryBlockAndHoldsWhatIsKept) {
    std::string input;
    for (int i = 0; input.size() < 20000; ++i) {
        input += "line " + std::to_string(i) + (i % 3 == 0 ? "\r\n" : i % 7 == 0 ? "\r" : "\n");
    }
    std::string expected;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (!(input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n')) {
            expected += input[i];
        }
    }
    write(input);
    for (std::size_t block : {1u, 97u, 300u, 1000u}) {
        SCOPED_TRACE("block " + std::to_string(block));
        auto stream = InputStream::open_file(path_.c_str(), Mode::text);
        ASSERT_NE(stream, nullptr);
        stream->keep_in_memory(1000);
        std::string got;
        struct Kept {
            std::shared_ptr<const char[]> handle;
            const char* data;
            std::string bytes;
        };
        std::vector<Kept> kept;
        const char* data = nullptr;
        for (int round = 0; !stream->eof(); ++round) {
            if (round % 5 == 4) {
                char buffer[3];
                got.append(buffer, stream->read(buffer, sizeof buffer));
                int c = stream->get();
                if (c >= 0) {
                    got += static_cast<char>(c);
                }
                EXPECT_EQ(stream->hold(buffer, 1), nullptr);
                continue;
            }
            std::size_t n = stream->read_in_place(block, &data);
            if (n == 0) {
                break;
            }
            got.append(data, n);
            auto handle = stream->hold(data, n);
            ASSERT_NE(handle, nullptr);
            EXPECT_EQ(stream->hold(data, n + 1001), nullptr);
            if (round % 2 == 0) {
                kept.push_back({handle, data, std::string(data, n)});
                // The handle covers the bytes, not where they are.
                EXPECT_GE(data, handle.get());
                EXPECT_LE(data + n, handle.get() + 1000);
            }
        }
        EXPECT_EQ(got, expected);
        for (const Kept& k : kept) {
            // Unchanged by every read since: their slab was not read into.
            EXPECT_EQ(std::string(k.data, k.bytes.size()), k.bytes);
        }
        EXPECT_EQ(stream->read_in_place(2000, &data), 0u); // larger than a slab
    }
}

// A read is plain when the bytes it gave hold no CR and no NUL; a CR held
// over from the read before, or any CR or NUL in the bytes, makes it not.
TEST(InputStreamText, PlainReadsAreThoseWithoutCrOrNul) {
    struct Case {
        std::string input;
        std::size_t chunk;
        std::vector<bool> plain; // for each read of chunk bytes
    };
    const std::vector<Case> cases = {
        {"abcdef", 3, {true, true}},
        {"ab\r\ndef", 3, {false, true}},      // the CR LF is dropped, but was seen
        {"abc\rdef", 3, {true, false, true}}, // a CR held at the end waits
        {"abcdefgh\r", 4, {true, true, false}},
        {std::string("ab\0def", 6), 3, {false, true}},
        {std::string("abcde\0", 6), 3, {true, false}},
        {"\r\r\n\n", 2, {false, true}}, // the CR before the CR LF settles in the first read
    };
    for (const Case& c : cases) {
        auto stream = InputStream::open_memory(c.input.data(), c.input.size(), Mode::text);
        std::vector<bool> got;
        std::vector<char> buffer(c.chunk);
        while (stream->read(buffer.data(), c.chunk) > 0) {
            got.push_back(stream->last_read_plain());
        }
        EXPECT_EQ(got, c.plain) << c.input;
    }
    const std::string bytes = "abcdef";
    auto binary = InputStream::open_memory(bytes.data(), bytes.size(), Mode::binary);
    char buffer[3];
    ASSERT_EQ(binary->read(buffer, 3), 3u);
    EXPECT_FALSE(binary->last_read_plain()); // not looked at: not known
}

// Only file and standard-input streams keep memory; memory streams are
// already in memory.
TEST(InputStreamBinary, MemoryStreamsKeepNoMemory) {
    const std::string bytes = "0123456789";
    auto stream = InputStream::open_memory(bytes.data(), bytes.size(), Mode::text);
    stream->keep_in_memory(100);
    const char* data = nullptr;
    EXPECT_EQ(stream->read_in_place(4, &data), 0u);
    EXPECT_EQ(stream->hold(bytes.data(), 4), nullptr);
}

TEST_F(InputStreamFile, MissingFileGivesNoStream) {
    std::remove(path_.c_str());
    EXPECT_EQ(InputStream::open_file(path_.c_str(), Mode::text), nullptr);
}

TEST(InputStreamBinary, MemoryBytesPassUnchanged) {
    const std::string input("a\r\n\r\r\n\0\xff\r", 9);
    auto stream = InputStream::open_memory(input.data(), input.size(), Mode::binary);
    EXPECT_EQ(drain(*stream, 2), input);
    EXPECT_TRUE(stream->eof());
}

} // namespace
