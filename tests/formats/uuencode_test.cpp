#include "formats/file_size_limit.h"
#include "formats/uuencode.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "support/boundary_stack.h"
#include "support/ffget.h"
#include "support/filename_filters.h"
#include "support/input_stream.h"

namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

// Binary mode keeps CR and NUL bytes as they are. A file that cannot be opened gives an empty
// string, so a caller cannot tell it from an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An existing file is truncated first, so a test can reuse one input path for case after case. The
// stream is flushed and closed on return, before the decoder opens the path.
void write_file(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

// Every regular file below dir, by path relative to dir.
Files list_files(const fs::path& dir) {
    // The map sorts by path, so comparing two Files values does not depend on the order in which
    // the directory is walked. Directories themselves leave no entry, so an empty one goes
    // unnoticed.
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
        }
    }
    return files;
}

// The test's own encoder, so that large inputs can be built: 45 bytes per
// line, the grave accent for 0.
std::string uu_encode(const std::string& data) {
    // A six-bit value becomes a printable character by adding 0x20: 3 gives '#', 45 gives 'M'.
    // Zero would give a space, which can be lost from the end of a line, hence the separate
    // character for it.
    auto ch = [](unsigned v) { return static_cast<char>(v == 0 ? '`' : v + 0x20); };
    std::string out;
    for (std::size_t at = 0; at < data.size(); at += 45) {
        // The last line carries what is left, and its length character says how much: 100000 bytes
        // make 2222 full lines and one of 10 bytes.
        std::size_t n = std::min<std::size_t>(45, data.size() - at);
        out += ch(static_cast<unsigned>(n));
        for (std::size_t i = 0; i < n; i += 3) {
            // Bytes missing from the last group stay zero, so a full group of four characters is
            // still written; the length character tells the decoder how many bytes count. "Hi"
            // becomes the values 18, 6, 36, 0, that is 2&D` after the length character for 2.
            unsigned b[3] = {0, 0, 0};
            for (std::size_t k = 0; k < 3 && i + k < n; ++k) {
                b[k] = static_cast<unsigned char>(data[at + i + k]);
            }
            // Three bytes are cut into four six-bit values. "Cat" is 43 61 74 in hex, giving 16,
            // 54, 5 and 52, written as 0V%T; with its length character the line is #0V%T, which
            // the case tables below use.
            out += ch(b[0] >> 2);
            out += ch(((b[0] << 4) | (b[1] >> 4)) & 0x3F);
            out += ch(((b[1] << 2) | (b[2] >> 6)) & 0x3F);
            out += ch(b[2] & 0x3F);
        }
        out += '\n';
    }
    // The zero-length line that closes the data is added even when data is empty.
    return out + "`\n";
}

// Builds a complete section, from begin line to end line. The name goes in unaltered, so it may
// hold a path for the decoder to filter.
std::string section(const std::string& name, const std::string& data) {
    return "begin 644 " + name + "\n" + uu_encode(data) + "end\n";
}

// The explicit size keeps NUL bytes inside a literal; building a string from the pointer alone
// would stop at the first one.
std::string bytes(const char* data, std::size_t size) {
    return std::string(data, size);
}

// The report callback is a plain function with no context argument, so what it receives has to be
// collected in a global. SetUp empties it so that one test's reports do not show up in the next.
std::vector<std::pair<std::string, std::string>> g_reports;

int record_report(const char* filename, const char* content_type) {
    // A null content type is stored as "(none)", because a string cannot be built from a null
    // pointer and the expectations need to tell that case from a real type.
    g_reports.emplace_back(filename, content_type != nullptr ? content_type : "(none)");
    return 0;
}

// File-creation step for the tests: "stem.ext" taken becomes "stem_1.ext",
// then "stem_2.ext" and so on.
int create_taken_name(const char* dir, char* name, int size, int) {
    // Each candidate is built from this copy, not from name, which the loop overwrites; otherwise
    // the suffixes would pile up as "a_1_2.txt".
    const std::string original(name);
    const std::size_t dot = original.rfind('.');
    // The name is changed in place, so the caller learns which one was chosen. Only the last dot
    // counts as the start of the extension: "a.tar.gz" would become "a.tar_1.gz", and a name
    // without a dot gets the number at its end.
    for (int n = 1; fs::exists(std::string(dir) + "/" + name); ++n) {
        std::string text =
            (dot == std::string::npos)
                ? original + "_" + std::to_string(n)
                : original.substr(0, dot) + "_" + std::to_string(n) + original.substr(dot);
        std::snprintf(name, static_cast<std::size_t>(size), "%s", text.c_str());
    }
    // O_EXCL makes the open fail, returning -1, if the name has come into existence since the loop
    // tested it, so an existing file is not opened for writing here.
    return open((std::string(dir) + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
}

class UuencodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // is copied to base_ only after the call.
        char pattern[] = "/tmp/quarvel_uu_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        out_ = base_ / "out";
        in_ = base_ / "in";
        fs::create_directory(out_);
        fs::create_directory(in_);

        UUENCODE_init();
        // Tests install their own callbacks; with both null, a test starts without file reports
        // and without the unique-name step unless it asks for them.
        UUENCODE_set_filename_report_fn(nullptr);
        UUENCODE_set_create_fn(nullptr);
        FNFILTER_init();
        BS_clear();
        FFGET_set_line_mode(0);
        FFGET_set_cr_is_eol(0);
        FFGET_set_cr_pair_seen(0);
        g_reports.clear();

        log_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
        // Messages go to a temporary file so that tests can count them through count_in_log.
        LOGGER_set_output_stream(log_);
        LOGGER_set_output_mode(LOGGER_FILE);
    }

    void TearDown() override {
        // The logger is taken off the stream before the stream is closed; otherwise a later
        // message could be written to a closed FILE.
        LOGGER_set_output_mode(LOGGER_STDERR);
        LOGGER_set_output_stream(nullptr);
        std::fclose(log_);
        BS_clear();
        UUENCODE_set_filename_report_fn(nullptr);
        UUENCODE_set_create_fn(nullptr);
        // The overload with an error code does not throw, so a failed clean-up does not fail the
        // test.
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    std::string log_text() {
        // The flush and the rewind are needed between writing and reading the same stream. Reading
        // on to the end leaves the position there, so messages logged afterwards are appended
        // rather than written over earlier ones.
        std::fflush(log_);
        std::rewind(log_);
        std::string text;
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, log_)) > 0) {
            text.append(chunk, n);
        }
        return text;
    }

    int count_in_log(const std::string& needle) {
        std::string text = log_text();
        int count = 0;
        // The search resumes one character after each match, so overlapping matches would be
        // counted separately.
        for (std::size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + 1)) {
            ++count;
        }
        return count;
    }

    // Decodes input from a file of its own (the decoder opens it).
    int decode_file(const std::string& input, int whole, char* name) {
        fs::path path = in_ / "input.txt";
        write_file(path, input);
        // The size 129 is passed on as the capacity of name, so callers must supply a buffer of at
        // least that many bytes. The null first argument is what makes the decoder open the path
        // itself.
        return UUENCODE_decode_uu(nullptr, out_.c_str(), path.c_str(), name, 129, whole);
    }

    // Nothing was written outside the output directory (the input file is
    // the only other file below the test's base directory).
    void expect_nothing_outside_output() {
        for (const auto& [file, contents] : list_files(base_)) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. With the slash included, a sibling such as "output/x" would not pass as being
            // inside the output directory.
            EXPECT_TRUE(file.rfind("out/", 0) == 0 || file == "in/input.txt") << file;
        }
    }

    fs::path base_, out_, in_;
    // Owned by the fixture: opened in SetUp and closed in TearDown. The logger only borrows it in
    // between.
    std::FILE* log_ = nullptr;
};

// A reader over bytes in memory, as the engine's message stream.
struct MemoryReader {
    explicit MemoryReader(std::string text)
        : data(std::move(text)),
          stream(InputStream::open_memory(data.data(), data.size(), InputStream::Mode::text)),
          reader(std::make_unique<FFGET_FILE>()) {
        // Done in the constructor body because both the stream and the reader must exist by then.
        FFGET_setstream(reader.get(), stream.get());
    }
    // The next line left on the stream, or "(end)".
    std::string next_line() {
        // A line that does not fit the buffer comes back as its first part only, so the expected
        // next lines are kept short.
        char line[1024];
        return FFGET_fgets(line, sizeof line, reader.get()) != nullptr ? line : "(end)";
    }
    // Members are initialised in the order they are declared. data must come before stream, whose
    // initialiser takes the address and size of the text, and it is also destroyed after it.
    std::string data;
    std::unique_ptr<InputStream> stream;
    std::unique_ptr<FFGET_FILE> reader;
};

TEST_F(UuencodeTest, HeaderTestChecksBeginWordAndMode) {
    struct Case {
        std::string line;
        int expected;
    };
    // The mode must be a nonzero octal number, so 999, 778 and 0 are refused, as are a symbolic
    // mode and a number too large to be one. The word matches in either case but has to start the
    // line and be followed by white space. A missing name does not matter here: "begin 644" is
    // accepted.
    const std::vector<Case> cases = {
        {"begin 644 hello.txt\n", 1},
        {"begin 0755 a\n", 1},
        {"BEGIN 600 A\n", 1},
        {"begin 777 a\n", 1},
        {"begin 0644 a\n", 1},
        {"begin\t644\tname with spaces\n", 1},
        {"begin 644\n", 1},
        {"begin 644 " + std::string(3000, 'n') + "\n", 1},
        {"begin 999 a\n", 0},
        {"begin 778 a\n", 0},
        {"begin rw-r--r-- a\n", 0},
        {"begin rw a\n", 0},
        {"begin 0 a\n", 0},
        {"begin 99999999999999999999 a\n", 0},
        {"begin:644 a\n", 0},
        {"beginning of text\n", 0},
        {"begin\n", 0},
        {"begin \n", 0},
        {"begin", 0},
        {" begin 644 a\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UUENCODE_is_uuencode_header(c.line.c_str()), c.expected) << c.line;
    }
    // With decoding switched off, even the valid lines must be turned down. The setting governs
    // this test only; DecodeSettingDoesNotStopTheDecoder shows that the decoder itself still runs.
    UUENCODE_set_decode(0);
    for (const auto& c : cases) {
        EXPECT_EQ(UUENCODE_is_uuencode_header(c.line.c_str()), 0) << c.line;
    }
}

TEST_F(UuencodeTest, FileTestLooksAtTwentyLines) {
    auto filler = [](int lines) {
        std::string text;
        for (int i = 0; i < lines; ++i) {
            text += "some text\n";
        }
        return text;
    };
    const std::string long_line = std::string(2100, 'x') + "\n"; // read as 3 pieces
    struct Case {
        const char* label;
        std::string text;
        int expected;
    };
    const std::vector<Case> cases = {
        {"begin on line 20", filler(19) + "begin 644 a\n", 1},
        {"begin on line 21", filler(20) + "begin 644 a\n", 0},
        {"begin with CR LF", "begin 644 a\r\n", 1},
        {"bad mode", "begin 999 a\n", 0},
        {"long line counts as pieces, begin is piece 20", long_line + filler(16) + "begin 644 a\n",
         1},
        {"long line counts as pieces, begin is piece 21", long_line + filler(17) + "begin 644 a\n",
         0},
        {"empty file", "", 0},
    };
    for (const auto& c : cases) {
        fs::path path = in_ / "test.txt";
        write_file(path, c.text);
        EXPECT_EQ(UUENCODE_is_file_uuencoded(path.c_str()), c.expected) << c.label;
    }

    EXPECT_EQ(UUENCODE_is_file_uuencoded((in_ / "missing").c_str()), -1);
    EXPECT_EQ(UUENCODE_get_error(), quarvel::Outcome::cannot_open_input);
    EXPECT_EQ(count_in_log("UUENCODE_is_file_uuencoded:ERROR: cannot open file '"), 1);
}

TEST_F(UuencodeTest, OwnStreamSections) {
    const std::string pattern = bytes("\x41\x04\x10", 3); // what "0000" stands for
    auto repeat = [](const std::string& s, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) {
            out += s;
        }
        return out;
    };
    const std::string piece_after_first = repeat(pattern, 5) + "\x41"; // length char '0': 16 bytes
    std::mt19937 random(1234);
    std::string large(100000, '\0');
    for (char& c : large) {
        c = static_cast<char>(random() & 0xFF);
    }

    // Why a call failed; 0 in the cases that succeed.
    struct Why {
        Why(int) {}
        Why(quarvel::Outcome why) : outcome(why) {}
        quarvel::Outcome outcome = quarvel::Outcome::unpacked;
    };
    struct Case {
        const char* label;
        std::string input;
        int whole;
        int result;
        Why error; // checked when result is -1
        Files files;
        std::string name;
        int long_line_warnings;
    };
    const std::vector<Case> cases = {
        {"two bytes",
         "begin 644 hello.txt\n\"2&D`\n`\nend\n",
         1,
         1,
         0,
         {{"hello.txt", "Hi"}},
         "hello.txt",
         0},
        {"trailing spaces stripped in transit",
         "begin 644 a.bin\n#00\n`\nend\n",
         1,
         1,
         0,
         {{"a.bin", bytes("A\0\0", 3)}},
         "a.bin",
         0},
        {"grave accent as zero",
         "begin 644 a.bin\n#00``\n`\nend\n",
         1,
         1,
         0,
         {{"a.bin", bytes("A\0\0", 3)}},
         "a.bin",
         0},
        {"length character beyond the data",
         "begin 644 l.bin\nM00\n`\nend\n",
         1,
         1,
         0,
         {{"l.bin", "A" + std::string(44, '\0')}},
         "l.bin",
         0},
        {"5000 character line",
         "begin 644 w.bin\nM" + std::string(4999, '0') + "\n`\nend\n",
         1,
         1,
         0,
         {{"w.bin", repeat(pattern, 15) + repeat(piece_after_first, 4)}},
         "w.bin",
         4},
        {"begin without a name",
         "begin \n\"2&D`\n`\nend\n",
         1,
         -1,
         quarvel::Outcome::no_file_name,
         {},
         "stale",
         0},
        {"begin alone",
         "begin\n\"2&D`\n`\nend\n",
         1,
         -1,
         quarvel::Outcome::no_file_name,
         {},
         "stale",
         0},
        {"name the filter empties",
         "begin 644 dir/\n\"2&D`\n`\nend\n",
         1,
         -1,
         quarvel::Outcome::no_file_name,
         {},
         "stale",
         0},
        {"name filtered to dot-dot",
         "begin 644 ../..\n\"2&D`\n`\nend\n",
         1,
         -1,
         quarvel::Outcome::no_file_name,
         {},
         "stale",
         0},
        {"name dot",
         "begin 644 .\n\"2&D`\n`\nend\n",
         1,
         -1,
         quarvel::Outcome::no_file_name,
         {},
         "stale",
         0},
        {"path in the name", "begin 644 ../../x\n\"2&D`\n`\nend\n", 1, 1, 0, {{"x", "Hi"}}, "x", 0},
        {"mode taken as the name",
         "begin 644\n\"2&D`\n`\nend\n",
         1,
         1,
         0,
         {{"644", "Hi"}},
         "644",
         0},
        {"no end keeps what was decoded",
         "begin 644 part.bin\n#0V%T\n#0V%T\n",
         1,
         -1,
         quarvel::Outcome::input_ended,
         {{"part.bin", "CatCat"}},
         "part.bin",
         0},
        {"begin line is the last line",
         "begin 644 eof.bin",
         1,
         -1,
         quarvel::Outcome::input_ended,
         {{"eof.bin", ""}},
         "eof.bin",
         0},
        {"sections back to back",
         "begin 644 a\n#0V%T\n`\nend\nbegin 644 b\n\"2&D`\n`\nend\n",
         1,
         2,
         0,
         {{"a", "Cat"}, {"b", "Hi"}},
         "b",
         0},
        {"own stream reads every section even with decode_whole_file 0",
         "text\nbegin 644 a\n#0V%T\n`\nend\nmore text\nbegin 644 b\n\"2&D`\n`\nend\n",
         0,
         2,
         0,
         {{"a", "Cat"}, {"b", "Hi"}},
         "b",
         0},
        {"CR CR LF line ends",
         "begin 644 c.bin\r\r\n#0V%T\r\r\n`\r\r\nend\r\r\n",
         1,
         1,
         0,
         {{"c.bin", "Cat"}},
         "c.bin",
         0},
        {"CR LF line ends",
         "begin 644 c.bin\r\n#0V%T\r\n`\r\nend\r\n",
         1,
         1,
         0,
         {{"c.bin", "Cat"}},
         "c.bin",
         0},
        {"begin followed by text, not a mode",
         "begin here the file\nHello\nend\n",
         1,
         1,
         0,
         {{"the file", bytes("\x14\xC3\x0F", 3) + std::string(37, '\0')}},
         "the file",
         0},
        {"lines that are not begin lines",
         "beginning of text\nbegin: x\nBEGIN 600 A\n#0V%T\n`\nend\n",
         1,
         1,
         0,
         {{"A", "Cat"}},
         "A",
         0},
        {"line feed line ends the section",
         "begin 644 f.bin\n#0V%T\n\n\"2&D`\nend\n",
         1,
         1,
         0,
         {{"f.bin", "Cat"}},
         "f.bin",
         0},
        {"zero length character ends the section",
         "begin 644 z.bin\n#0V%T\n \n\"2&D`\nend\n",
         1,
         1,
         0,
         {{"z.bin", "Cat"}},
         "z.bin",
         0},
        {"no begin line", "hello\nworld\n", 1, 0, 0, {}, "", 0},
        {"large file", section("big.bin", large), 1, 1, 0, {{"big.bin", large}}, "big.bin", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(out_);
        fs::create_directory(out_);
        std::rewind(log_);
        ASSERT_EQ(ftruncate(fileno(log_), 0), 0);

        char name[129] = "stale";
        int result = decode_file(c.input, c.whole, name);
        EXPECT_EQ(result, c.result);
        if (c.result == -1) {
            EXPECT_EQ(UUENCODE_get_error(), c.error.outcome);
        }
        EXPECT_EQ(list_files(out_), c.files);
        EXPECT_EQ(std::string(name), c.name);
        EXPECT_EQ(count_in_log("WARNING: Excessive length line"), c.long_line_warnings);
        expect_nothing_outside_output();
    }
}

TEST_F(UuencodeTest, CallersStreamSections) {
    struct Case {
        const char* label;
        std::string input;
        std::vector<std::string> boundaries;
        int whole;
        int result;
        Files files;
        std::string name;
        std::string next_line; // what the caller reads next
    };
    const std::string two = "begin 644 a\n#0V%T\n`\nend\nbegin 644 b\n\"2&D`\n`\nend\n";
    const std::vector<Case> cases = {
        {"decode_whole_file 0 stops after the first section, with its end line",
         two,
         {},
         0,
         1,
         {{"a", "Cat"}},
         "a",
         "begin 644 b\n"},
        {"a line after the zero-length line that is no end line stays",
         "begin 644 a.bin\n#0V%T\n`\nendless\n",
         {},
         0,
         1,
         {{"a.bin", "Cat"}},
         "a.bin",
         "endless\n"},
        {"decode_whole_file 1 decodes both",
         two,
         {},
         1,
         2,
         {{"a", "Cat"}, {"b", "Hi"}},
         "b",
         "(end)"},
        {"delimiter line ends a section without end",
         "begin 644 a.bin\n#0V%T\n--XYZ\nContent-Type: text/plain\n\nnext\n",
         {"XYZ"},
         0,
         1,
         {{"a.bin", "Cat"}},
         "a.bin",
         "Content-Type: text/plain\n"},
        {"delimiter line ends the search",
         "no data here\n--XYZ\nContent-Type: text/plain\n",
         {"XYZ"},
         0,
         0,
         {},
         "",
         "Content-Type: text/plain\n"},
        {"delimiter line ends the search even with decode_whole_file 1",
         "no data here\n--XYZ\nbegin 644 later.bin\n#0V%T\nend\n",
         {"XYZ"},
         1,
         0,
         {},
         "",
         "begin 644 later.bin\n"},
        {"outer closing delimiter ends the section",
         "begin 644 a.bin\n#0V%T\n--OUTER--\nafter\n",
         {"OUTER", "INNER"},
         0,
         1,
         {{"a.bin", "Cat"}},
         "a.bin",
         "after\n"},
        {"without stacked boundaries a delimiter-like line is data",
         "begin 644 a.bin\n#0V%T\n--XYZ\n`\nend\n",
         {},
         0,
         1,
         {{"a.bin", "Cat" + bytes("\x37\x8E\x7A", 3) + std::string(10, '\0')}},
         "a.bin",
         "(end)"},
        {"nameless section is passed over",
         "begin \n#0V%T\nend\nafter\n",
         {},
         0,
         0,
         {},
         "",
         "after\n"},
        {"nameless section ended by a delimiter line",
         "begin \n#0V%T\n--XYZ\nheader\n",
         {"XYZ"},
         0,
         0,
         {},
         "",
         "header\n"},
        {"section whose name filters to dot-dot is passed over",
         "begin 644 a/..\n#0V%T\n`\nend\nbegin 644 ok.bin\n\"2&D`\n`\nend\n",
         {},
         1,
         1,
         {{"ok.bin", "Hi"}},
         "ok.bin",
         "(end)"},
        {"no end before the input ends",
         "begin 644 a.bin\n#0V%T\n",
         {},
         0,
         -1,
         {{"a.bin", "Cat"}},
         "a.bin",
         "(end)"},
        {"no begin line and no boundary: searched to the end",
         "text\nmore\n",
         {},
         0,
         0,
         {},
         "",
         "(end)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(out_);
        fs::create_directory(out_);
        BS_clear();
        for (const auto& b : c.boundaries) {
            BS_push(b.c_str());
        }
        MemoryReader mail(c.input);
        char name[129] = "stale";
        int result =
            UUENCODE_decode_uu(mail.reader.get(), out_.c_str(), "part.txt", name, 129, c.whole);
        EXPECT_EQ(result, c.result);
        if (result == -1) {
            EXPECT_EQ(UUENCODE_get_error(), quarvel::Outcome::input_ended);
        }
        EXPECT_EQ(list_files(out_), c.files);
        EXPECT_EQ(std::string(name), c.name);
        EXPECT_EQ(mail.next_line(), c.next_line);
        expect_nothing_outside_output();
    }
}

TEST_F(UuencodeTest, StreamAlreadyAtItsEndLeavesTheNameAlone) {
    MemoryReader mail("");
    mail.next_line();
    mail.next_line();
    ASSERT_EQ(FFGET_feof(mail.reader.get()), 1);
    char name[129] = "stale";
    EXPECT_EQ(UUENCODE_decode_uu(mail.reader.get(), out_.c_str(), "part", name, 129, 0), 0);
    // Unlike a search that reads lines and finds no begin line, which empties the name, a stream
    // already at its end must leave the buffer as it was.
    EXPECT_STREQ(name, "stale");
}

TEST_F(UuencodeTest, ReportsEachFileWritten) {
    struct Case {
        int verbosity;
        int contenttype;
        bool callback;
        std::vector<std::pair<std::string, std::string>> reports;
        int oldstyle_lines;
    };
    const std::string a = (out_ / "a").string();
    const std::string b = (out_ / "b").string();
    const std::vector<Case> cases = {
        {0, 1, true, {}, 0},
        {1, 0, true, {{a, "(none)"}, {b, "(none)"}}, 0},
        {1, 1, true, {{a, "uuencoded"}, {b, "uuencoded"}}, 0},
        {1, 1, false, {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.verbosity << c.contenttype << c.callback);
        g_reports.clear();
        std::rewind(log_);
        ASSERT_EQ(ftruncate(fileno(log_), 0), 0);
        UUENCODE_set_verbosity(c.verbosity);
        UUENCODE_set_verbosity_contenttype(c.contenttype);
        UUENCODE_set_filename_report_fn(c.callback ? record_report : nullptr);
        char name[129];
        EXPECT_EQ(decode_file(section("a", "1") + section("b", "2"), 1, name), 2);
        EXPECT_EQ(g_reports, c.reports);
        // Without a callback each file is named without its directory.
        EXPECT_EQ(count_in_log("Decoding: a\n"), c.oldstyle_lines ? 1 : 0);
        EXPECT_EQ(count_in_log("Decoding: b\n"), c.oldstyle_lines ? 1 : 0);
        EXPECT_EQ(count_in_log("Decoding: "), c.oldstyle_lines);
    }
}

TEST_F(UuencodeTest, UniqueNameStepKeepsExistingFiles) {
    write_file(out_ / "winmail.dat", "old");
    UUENCODE_set_create_fn(create_taken_name);
    UUENCODE_set_verbosity(1);
    UUENCODE_set_filename_report_fn(record_report);
    char name[129];
    EXPECT_EQ(decode_file(section("winmail.dat", "new"), 1, name), 1);
    EXPECT_EQ(list_files(out_), (Files{{"winmail.dat", "old"}, {"winmail_1.dat", "new"}}));
    EXPECT_STREQ(name, "winmail_1.dat");
    // The last begin name stays as the sender wrote it, while name holds what was created on disk.
    // The two differ as soon as the unique-name step has to rename.
    EXPECT_STREQ(UUENCODE_get_last_begin_name(), "winmail.dat");
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].first, (out_ / "winmail_1.dat").string());

    // A call that fails on a nameless begin line leaves name_out alone but
    // names no begin line, so the callers' container test cannot match.
    EXPECT_EQ(decode_file("begin \n", 1, name), -1);
    EXPECT_STREQ(name, "winmail_1.dat");
    EXPECT_STREQ(UUENCODE_get_last_begin_name(), "");

    // After a named section, a call that finds no begin line empties both.
    EXPECT_EQ(decode_file(section("winmail.dat", "again"), 1, name), 1);
    EXPECT_STREQ(UUENCODE_get_last_begin_name(), "winmail.dat");
    EXPECT_EQ(decode_file("nothing\n", 1, name), 0);
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(UUENCODE_get_last_begin_name(), "");
}

TEST_F(UuencodeTest, WithoutUniqueNameStepAnExistingFileIsOverwritten) {
    write_file(out_ / "a.txt", "old contents");
    char name[129];
    EXPECT_EQ(decode_file(section("a.txt", "new"), 1, name), 1);
    // The new contents are shorter than the old, so this also shows that the file is truncated and
    // no tail of the old text remains.
    EXPECT_EQ(list_files(out_), (Files{{"a.txt", "new"}}));
    EXPECT_STREQ(UUENCODE_get_last_begin_name(), "a.txt");
}

TEST_F(UuencodeTest, LongNameIsCutToTheNameBufferBeforeItsExtension) {
    // 124 characters and the 4 of ".txt" make 128, which with the closing NUL fills the 129-byte
    // buffer exactly.
    const std::string kept = std::string(124, 'n') + ".txt";
    char name[129];
    EXPECT_EQ(decode_file(section(std::string(200, 'n') + ".txt", "x"), 1, name), 1);
    EXPECT_EQ(std::string(name), kept);
    EXPECT_EQ(list_files(out_), (Files{{kept, "x"}}));

    // The same when the name is the last element of a long path.
    fs::remove(out_ / kept);
    EXPECT_EQ(decode_file(section("dir/" + std::string(900, 'n') + ".txt", "y"), 1, name), 1);
    EXPECT_EQ(std::string(name), kept);
    EXPECT_EQ(list_files(out_), (Files{{kept, "y"}}));
}

TEST_F(UuencodeTest, OutputFailures) {
    char name[129];

    // An output name taken by a directory cannot be opened.
    fs::create_directory(out_ / "sub");
    EXPECT_EQ(decode_file(section("sub", "data"), 1, name), -1);
    EXPECT_EQ(UUENCODE_get_error(), quarvel::Outcome::cannot_create_output);
    EXPECT_STREQ(name, "sub");
    EXPECT_EQ(count_in_log("UUENCODE_decode_uu:ERROR: Cannot open file '" +
                           (out_ / "sub").string() + "'"),
              1);

    // A path longer than the path buffer is refused, not cut.
    const std::string deep = (out_ / std::string(1010, 'd')).string();
    fs::path input = in_ / "input.txt";
    write_file(input, section("x.txt", "data"));
    EXPECT_EQ(UUENCODE_decode_uu(nullptr, deep.c_str(), input.c_str(), name, 129, 1), -1);
    EXPECT_EQ(UUENCODE_get_error(), quarvel::Outcome::cannot_create_output);
    EXPECT_EQ(count_in_log("does not fit in 1024 bytes"), 1);

    // The input file cannot be opened.
    EXPECT_EQ(UUENCODE_decode_uu(nullptr, out_.c_str(), (in_ / "missing").c_str(), name, 129, 1),
              -1);
    EXPECT_EQ(UUENCODE_get_error(), quarvel::Outcome::cannot_open_input);
    expect_nothing_outside_output();
}

TEST_F(UuencodeTest, FailedWriteOrCloseIsAnError) {
    // Writes past 4096 bytes fail: a file just over it fails when it is
    // closed (the last bytes wait in the stream), a larger one when a block
    // is written.
    for (std::size_t size : {5000u, 20000u}) {
        SCOPED_TRACE(size);
        std::rewind(log_);
        ASSERT_EQ(ftruncate(fileno(log_), 0), 0);
        char name[129];
        fs::path input = in_ / "input.txt";
        write_file(input, section("big" + std::to_string(size), std::string(size, 'z')));
        int r = 0;
        {
            FileSizeLimit limit(4096);
            ASSERT_TRUE(limit.ok());
            r = UUENCODE_decode_uu(nullptr, out_.c_str(), input.c_str(), name, 129, 1);
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(UUENCODE_get_error(), quarvel::Outcome::cannot_write_output);
        EXPECT_EQ(count_in_log(std::strerror(EFBIG)), 1);
    }
}

TEST_F(UuencodeTest, OwnStreamLineModeAndReaderSwitches) {
    const std::string cr_only = "begin 644 cr.bin\r#0V%T\r`\rend\r";
    struct Case {
        int doubleCR_mode;
        int line_mode_before;
        int result;
        Files files;
    };
    // Without the mode the whole input is one line: the file is created but gets no data, and no
    // end is found. The third row shows that a line mode set by the caller beforehand does not
    // change how the decoder reads its own file.
    const std::vector<Case> cases = {
        // CR ends a line only in the double-CR mode.
        {1, 0, 1, {{"cr.bin", "Cat"}}},
        {0, 0, -1, {{"cr.bin", ""}}},
        {0, 1, -1, {{"cr.bin", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.doubleCR_mode << c.line_mode_before);
        fs::remove_all(out_);
        fs::create_directory(out_);
        FFGET_set_line_mode(c.line_mode_before);
        FFGET_set_cr_is_eol(0);
        FFGET_set_cr_pair_seen(0);
        UUENCODE_set_doubleCR_mode(c.doubleCR_mode);
        char name[129];
        // The tail holds a doubled CR, so reading to the end of the file passes a CR pair; the
        // checks below show that none of this reaches the caller's switches.
        EXPECT_EQ(decode_file(cr_only + "x\r\rz", 1, name), c.result);
        EXPECT_EQ(list_files(out_), c.files);
        // Reading the file left the caller's reader switches as they were.
        EXPECT_EQ(FFGET_get_line_mode(), c.line_mode_before);
        EXPECT_EQ(FFGET_get_cr_is_eol(), 0);
        EXPECT_EQ(FFGET_get_cr_pair_seen(), 0);
    }
}

TEST_F(UuencodeTest, DecodeSettingDoesNotStopTheDecoder) {
    UUENCODE_set_decode(0);
    char name[129];
    EXPECT_EQ(decode_file(section("a", "data"), 1, name), 1);
    EXPECT_EQ(list_files(out_), (Files{{"a", "data"}}));
}

TEST_F(UuencodeTest, HostileInputStaysInsideTheOutputDirectory) {
    // The seed is fixed, so a round that fails can be run again with the same input.
    std::mt19937 random(99);
    // Names that climb out of the directory, start at the root, use backslashes, are blank or hold
    // a wildcard character, with one plain name among them.
    const char* names[] = {"x", "../x", "/etc/y", "..", "a\\..\\b", "  ", "q?z"};
    const char alphabet[] = " `!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                            "[\\]^_abc\r\n\t\v";
    for (int round = 0; round < 60; ++round) {
        UUENCODE_set_debug(round % 2 == 0 ? 0 : 10); // the debug messages take the same input
        std::string input;
        for (int s = 0; s < 3; ++s) {
            input += "begin 644 " + std::string(names[random() % 7]) + "\n";
            int lines = static_cast<int>(random() % 20);
            for (int l = 0; l < lines; ++l) {
                std::size_t length = random() % 200;
                for (std::size_t i = 0; i < length; ++i) {
                    // Subtracting one leaves out the NUL that ends the literal. The CR, LF and tab
                    // characters in the alphabet break lines at random places, so the number of
                    // lines decoded can exceed the number generated.
                    input += alphabet[random() % (sizeof alphabet - 1)];
                }
                input += '\n';
            }
            // About half of the sections have no end line, so a following begin line may be met
            // while data is still being read.
            if (random() % 2) {
                input += "end\n";
            }
        }
        char name[129];
        // The result is not checked, since random data may decode or fail. Each input goes through
        // both routes, the decoder's own file and a caller's stream, and the output of all rounds
        // collects in one directory for the check at the end.
        decode_file(input, 1, name);
        MemoryReader mail(input);
        UUENCODE_decode_uu(mail.reader.get(), out_.c_str(), "part", name, 129, 1);
    }
    expect_nothing_outside_output();
}

} // namespace
