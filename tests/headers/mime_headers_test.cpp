/*
 * Feeds mail text from memory through the header reader and compares what comes out: the return
 * code, the raw block, the filled record, the bytes still in the stream, the log lines and the
 * saved files. Cases are mostly table rows; a Mail object carries one input with its stream, line
 * reader and record, and check() runs one field-parser row and compares the record with an Expect.
 * Settings live in the tested modules and not in Mail, so they outlast one input: the fixture
 * resets them around each test, and the tables that read mail reset them before each row. A
 * setting therefore has to be made after the reset and before the read it is meant for. A record
 * is refilled by every parse, so it must be looked at before the next block is read.
 */
#include "headers/mime_headers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "headers/libmime_decoders.h"
#include "support/boundary_stack.h"
#include "support/ffget.h"
#include "support/input_stream.h"
#include "support/limits.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;

// Puts the header module, the decoders and the line reader back to a known state. None of this
// state belongs to a Mail object, so a switch or a name left by one input would otherwise reach
// the next one. The boundary stack is not covered here; a test that pushes a boundary has to clear
// it itself.
void reset_modules() {
    MIMEH_init();
    MDECODE_init();
    FFGET_set_line_mode(0);
    FFGET_set_cr_is_eol(0);
    FFGET_set_cr_pair_seen(0);
}

// A record as the engine hands it over before the first block.
std::unique_ptr<MIMEH_hinfo> fresh_record() {
    auto h = std::make_unique<MIMEH_hinfo>();
    // Zeroing the raw bytes also clears padding and the unused ends of the text arrays. The twin
    // test further down compares two records with memcmp and relies on this: bytes that no parser
    // writes are then equal in both.
    std::memset(h.get(), 0, sizeof(MIMEH_hinfo));
    // The three codes start as "unspecified", while the tests expect "unknown" for a field the
    // block does not hold. The difference shows that the parser really reset the record and did
    // not just leave it alone.
    h->content_type = CTYPE_UNSPECIFIED;
    h->content_transfer_encoding = ENCODING_UNSPECIFIED;
    h->content_disposition = DISPOSITION_UNSPECIFIED;
    return h;
}

// Mail text fed to the header reader, block after block.
class Mail {
  public:
    // The stream is opened in binary mode, so CR, LF and zero bytes reach the line reader as the
    // test wrote them; the rows about lone CRs, CR LF and binary bodies need that.
    explicit Mail(std::string bytes)
        : bytes_(std::move(bytes)), stream_(InputStream::open_memory(bytes_.data(), bytes_.size(),
                                                                     InputStream::Mode::binary)),
          reader_(std::make_unique<FFGET_FILE>()), record_(fresh_record()) {
        FFGET_setstream(reader_.get(), stream_.get());
    }
    FFGET_FILE* reader() { return reader_.get(); }
    MIMEH_hinfo& record() { return *record_; }

    // Returns what the tests tell apart: 0 for a block that was read and parsed, 1 for one
    // discarded by the RFC822 search, and -1 when the input ends inside the block. Calling it
    // again goes on with the next block of the same input and reuses the same record.
    int parse() { return MIMEH_parse_headers(reader_.get(), record_.get()); }

    // Reads one block without parsing it; block is "<none>" when none is held.
    int collect(std::string* block) {
        int r = MIMEH_collect_headers(record_.get(), reader_.get());
        const char* held = MIMEH_get_header_block();
        *block = held ? held : "<none>";
        // The cleanup comes after the copy into the caller's string, because the held pointer
        // belongs to the header module and must not be used once the module has cleaned up.
        MIMEH_headers_cleanup();
        return r;
    }

    std::string next_line() {
        char line[4096];
        return FFGET_fgets(line, sizeof line, reader_.get()) ? line : "<none>";
    }

    // Everything the reader has left, byte for byte.
    std::string rest() {
        std::string all;
        char buffer[4097];
        for (;;) {
            const int n = FFGET_raw(reader_.get(), buffer, 4096);
            if (n <= 0) {
                return all;
            }
            // Appends by the returned count and not up to a terminator, so zero bytes inside a
            // body survive the comparison. The loop ends when the reader returns zero or less.
            all.append(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    // The order of these members matters. They are initialised from top to bottom, so the text
    // exists before the stream is opened on its buffer, and the stream before the line reader is
    // attached to it. They are destroyed in reverse, so the line reader goes before the stream it
    // points to.
    std::string bytes_;
    std::unique_ptr<InputStream> stream_;
    std::unique_ptr<FFGET_FILE> reader_;
    std::unique_ptr<MIMEH_hinfo> record_;
};

// Owns a new directory and removes it with all its contents at the end of the scope. Keep one
// object per directory: a copy would remove the tree when the first of the two dies. If the
// directory cannot be made, the path stays empty, which a test can check before using it.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quarvel-headers-XXXXXX").string();
        // mkdtemp() replaces the X characters in place, so it needs a writable buffer with a
        // terminator instead of the string itself.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) != nullptr) {
            path_ = buf.data();
        }
    }
    ~TempDir() {
        // The error code overload keeps remove_all() from throwing out of a destructor, which
        // would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Opens in binary mode so that "\r\n" and bytes such as 0xFF compare unchanged. A file that is not
// there reads as an empty string, so a comparison proves that a file exists only when the expected
// text is not empty.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Resets before and after each test: before, so that no test depends on which one ran earlier, and
// after, so that an output directory or a dump file set here is not used by tests outside this
// fixture.
class MimeHeaders : public ::testing::Test {
  protected:
    void SetUp() override { reset_modules(); }
    void TearDown() override { reset_modules(); }
};

// ---------------------------------------------------------------------------
// Reading one block

struct BlockCase {
    const char* what;
    std::string input;
    int result;
    std::string block;
};

// A continuation strips the CR and LF at the end of the block so far and the blanks at the start
// of the new line, then joins the two. "Subject: Hello\r\n" and "  World\r\n" thus give "Subject:
// HelloWorld\r\n". For "A: b\r\n" followed by "   \n" only the second line end is left, so the
// result is "A: b\n".
TEST_F(MimeHeaders, ReaderUnfoldsAndEndsAtTheBlankLine) {
    const std::string long_value(1500, 'v');
    const BlockCase cases[] = {
        {"blanks of a continuation are dropped, nothing inserted",
         "Subject: Hello\r\n  World\r\n\r\nbody\r\n", 0, "Subject: HelloWorld\r\n\r\n"},
        {"tab continuation joins the parameter to the semicolon",
         "Content-Type: multipart/mixed;\n\tboundary=\"b1\"\n\n", 0,
         "Content-Type: multipart/mixed;boundary=\"b1\"\n\n"},
        {"every trailing CR and LF of the block goes", "A: x\n\r b\n\n", 0, "A: xb\n\n"},
        {"a continuation of blanks only normalises the line end", "A: b\r\n   \n\n", 0, "A: b\n\n"},
        {"a blank first line does not end the block", "\nA: b\n\nbody\n", 0, "\nA: b\n\n"},
        {"a lone CR ends a line in header mode", "A: b\rB: c\n\n", 0, "A: b\rB: c\n\n"},
        {"a 1500-byte line arrives in pieces and is joined", "X-Long: " + long_value + "\n\n", 0,
         "X-Long: " + long_value + "\n\n"},
        {"input ends inside the block", "Subject: x\nFrom: y\n", -1, "<none>"},
        {"empty input", "", -1, "<none>"},
    };
    for (const BlockCase& c : cases) {
        reset_modules();
        Mail mail(c.input);
        std::string block;
        EXPECT_EQ(mail.collect(&block), c.result) << c.what;
        EXPECT_EQ(block, c.block) << c.what;
        // The reader uses its own line mode while it reads a block, in which a lone CR ends a
        // line. It must put the mode back to 0 on every way out, also when the input ends early,
        // or the body would be split at lone CRs too.
        EXPECT_EQ(FFGET_get_line_mode(), 0) << c.what;
    }
}

TEST_F(MimeHeaders, PieceStartingWithABlankCountsAsContinuation) {
    // The line reader hands out 1022 characters at a time; the second piece
    // here begins with blanks, which are dropped.
    std::string first = "X-A: " + std::string(1022 - 5, 'a');
    // "X-A: " takes 5 characters and the fill 1017, so the first piece is exactly 1022 long and
    // the second starts at the three blanks. The sum depends on the line reader's piece length:
    // with another length the blanks would fall inside a piece and would be kept.
    Mail mail(first + "   tail\n\n");
    std::string block;
    ASSERT_EQ(mail.collect(&block), 0);
    EXPECT_EQ(block, first + "tail\n\n");
}

// A block without its empty line: the lines from the first that is no header
// field on are given back to the stream (the part's body), byte for byte;
// where an empty line ends the block, and in a file read again, the block
// is read as it always was.
TEST_F(MimeHeaders, BlockWithoutItsEmptyLineGivesItsBodyBack) {
    struct Case {
        const char* what;
        MIMEH_block kind;
        const char* boundary; // stacked before the read, or nullptr
        std::string input;
        int result;
        std::string block;
        std::string rest; // what the stream holds after the read
    };
    // With its line end this line has 1501 bytes and comes from the line reader in two pieces, of
    // 1022 and 479 bytes. Both have to be given back, in order, for the body to be whole.
    const std::string long_line(1500, 'x');
    // The length is given because the text holds zero bytes. The visible characters make 18 bytes
    // and the 19th is the literal's own terminator, so this input also ends in a zero byte.
    const std::string binary("\x01\x9f\x00 bytes\r\n\x00\n\nmore", 19);
    const Case cases[] = {
        {"an input whose first line is no field has no header block", MIMEH_block::input, nullptr,
         "hello world\nsecond\n\nthird\n", 0, "", "hello world\nsecond\n\nthird\n"},
        {"binary input is given back as it stands", MIMEH_block::input, nullptr, binary, 0, "",
         binary},
        {"an input that begins with a From line has its block", MIMEH_block::input, nullptr,
         "From someone\nSubject: x\n\nbody\n", 0, "From someone\nSubject: x\n\n", "body\n"},
        {"a first line of blanks continues a field that is not there", MIMEH_block::input, nullptr,
         "   \nSubject: x\n\nbody\n", 0, "   \nSubject: x\n\n", "body\n"},
        {"a field name may have blanks before its colon", MIMEH_block::input, nullptr,
         "X-Name : v\nbody\n", 0, "X-Name : v\n", "body\n"},
        {"fields, then body lines to the end of the input", MIMEH_block::input, nullptr,
         "Subject: x\nbody one\nbody two\n", 0, "Subject: x\n", "body one\nbody two\n"},
        {"the same in a part", MIMEH_block::part, nullptr, "A: b\n c\nbody\n", 0, "A: bc\n",
         "body\n"},
        {"a part of body lines only", MIMEH_block::part, nullptr, "hello\nmore\n", 0, "",
         "hello\nmore\n"},
        {"a long body line is given back whole", MIMEH_block::part, nullptr,
         "A: b\n" + long_line + "\n", 0, "A: b\n", long_line + "\n"},
        {"a delimiter line after body lines ends the block", MIMEH_block::part, "b",
         "Content-Type: text/plain\nhello\n--b\nContent-Type: image/gif\n\n", 0,
         "Content-Type: text/plain\n", "hello\n--b\nContent-Type: image/gif\n\n"},
        {"a delimiter line before any body line is read across", MIMEH_block::part, "b",
         "--b\nContent-Type: text/plain\n\nx\n", 0, "--b\nContent-Type: text/plain\n\n", "x\n"},
        {"an empty line after body lines: the block as it always was", MIMEH_block::part, nullptr,
         "Subject: x\nnot a field\n\nbody\n", 0, "Subject: x\nnot a field\n\n", "body\n"},
        {"fields alone cut off by the end of the input", MIMEH_block::input, nullptr,
         "Subject: x\nFrom: y\n", -1, "<none>", ""},
        {"a file read again: body lines cut off are no block", MIMEH_block::again, nullptr,
         "hello\nmore\n", -1, "<none>", ""},
        {"a file read again: its first paragraph is its block", MIMEH_block::again, nullptr,
         "hello\n\nbody\n", 0, "hello\n\n", "body\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_modules();
        // reset_modules() does not touch the boundary stack, so it is emptied before each row and
        // once more after the loop. A boundary left from an earlier row would turn a line such as
        // "--b" into a delimiter where the row expects plain body text.
        BS_clear();
        if (c.boundary != nullptr) {
            BS_push(c.boundary);
        }
        Mail mail(c.input);
        // Set right before the read, since the kind is used up by the next block. The same text
        // can give different results by kind: "hello\nmore\n" has an empty block and a two-line
        // body as a part, but is -1 with no block for a file read again.
        MIMEH_set_next_block(c.kind);
        std::string block;
        EXPECT_EQ(mail.collect(&block), c.result);
        EXPECT_EQ(block, c.block);
        // Comparing all that is left catches both errors a look at the block alone would miss: a
        // body line swallowed by the header reader, and a line given back twice or out of order.
        EXPECT_EQ(mail.rest(), c.rest);
    }
    BS_clear();
}

// What the next block is holds for one read only.
TEST_F(MimeHeaders, BlockKindHoldsForOneRead) {
    // The first paragraph holds no header field and is a block only because the kind is "again".
    // Were that kind still in force for the second read, "Subject: x\nbody\n" would end without an
    // empty line and give -1; instead the field is the block and the body line is given back.
    Mail mail("first line\n\nSubject: x\nbody\n");
    MIMEH_set_next_block(MIMEH_block::again);
    std::string block;
    ASSERT_EQ(mail.collect(&block), 0);
    EXPECT_EQ(block, "first line\n\n");
    ASSERT_EQ(mail.collect(&block), 0);
    EXPECT_EQ(block, "Subject: x\n");
    EXPECT_EQ(mail.rest(), "body\n");
}

// Three line ends follow the first field: the first ends that line, the second ends the first
// block, and the third is the whole second block. Nothing of text/html may survive into the second
// result, or a part without header fields would take over the type of the part before it.
TEST_F(MimeHeaders, BlockOfOnlyABlankLineGivesResetRecord) {
    Mail mail("Content-Type: text/html\n\n\nbody\n");
    ASSERT_EQ(mail.parse(), 0);
    EXPECT_EQ(mail.record().content_type, CTYPE_TEXT_HTML);
    ASSERT_EQ(mail.parse(), 0); // the part's block is the blank line alone
    EXPECT_EQ(mail.record().content_type, CTYPE_UNKNOWN);
    EXPECT_EQ(mail.record().content_transfer_encoding, ENCODING_UNKNOWN);
    EXPECT_EQ(mail.record().content_disposition, DISPOSITION_UNKNOWN);
    // The type text falls back to "text/plain" while the type code says unknown. Code that has to
    // know whether a type was declared must look at the code, not at the text.
    EXPECT_STREQ(mail.record().content_type_text, "text/plain");
    EXPECT_EQ(mail.next_line(), "body\n");
}

TEST_F(MimeHeaders, EndOfInputInsideBlockLeavesResetValues) {
    Mail mail("Content-Type: text/html; name=a.txt\nSubject: s\n");
    // The old name shows that the record is reset even when the read fails. The fields that did
    // arrive are not parsed either: the block holds a type, a name and a subject, yet none of them
    // is in the record.
    std::strcpy(mail.record().filename, "old");
    EXPECT_EQ(mail.parse(), -1);
    EXPECT_EQ(mail.record().content_type, CTYPE_UNKNOWN);
    EXPECT_STREQ(mail.record().filename, "");
    EXPECT_STREQ(mail.record().subject, "");
    EXPECT_STREQ(mail.record().content_type_text, "text/plain");
}

TEST_F(MimeHeaders, OversizedBlockIsCutAndReadToItsEnd) {
    LogCapture log;
    std::string line = "X-Fill: " + std::string(1000, 'f') + "\n";
    std::string input;
    // Each line has 8 + 1000 + 1 = 1009 bytes, so the loop stops at most 1009 bytes above the
    // limit, and the Subject line added afterwards lies entirely in the dropped part. The lines
    // stay below the 1022-character piece length, so each arrives as one piece.
    while (input.size() <= QV_limits::header_block_bytes) {
        input += line;
    }
    input += "Subject: dropped\n\nbody\n";
    Mail mail(input);
    ASSERT_EQ(mail.parse(), 0);
    EXPECT_STREQ(mail.record().subject, "");
    // Although the rest of the block is dropped, it is still read up to its empty line. If the
    // reader stopped at the limit, the remaining header lines would be taken for the body.
    EXPECT_EQ(mail.next_line(), "body\n");
    std::string text = log.text();
    const std::string warning = "MIMEH_read_headers:WARNING: Header block exceeds " +
                                std::to_string(QV_limits::header_block_bytes) +
                                " bytes, the rest of it is dropped";
    std::size_t first = text.find(warning);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos); // once per block
}

// ---------------------------------------------------------------------------
// Double CR

TEST_F(MimeHeaders, DoubleCrSavesTheRestOfTheLineAndSkipsTakenNames) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::ofstream(dir.file("doubleCR.1")) << "taken";
    MIMEH_set_outputdir(dir.path().c_str());
    // The double CR splits the first line: "Subject: x" stays in the block, and all that follows
    // up to the line end goes into the file, CR LF included. "From: y" is again part of the block.
    // The 0xFF byte must pass as ordinary data and not be mistaken for the end of the input.
    Mail mail("Subject: x\r\rsaved \xFF text\r\nFrom: y\n\nbody\n");
    ASSERT_EQ(mail.parse(), 0);
    EXPECT_EQ(MIMEH_get_doubleCR(), 1);
    EXPECT_EQ(std::string(MIMEH_get_doubleCR_name()), dir.file("doubleCR.2"));
    EXPECT_EQ(read_file(dir.file("doubleCR.2")), "saved \xFF text\r\n");
    EXPECT_EQ(read_file(dir.file("doubleCR.1")), "taken");
    // The line reader raises these flags when it meets the double CR, and the header reader has to
    // lower them once it has dealt with it. If they stayed up, the next lines would be read under
    // the wrong line-end rule.
    EXPECT_EQ(FFGET_get_cr_pair_seen(), 0);
    EXPECT_EQ(FFGET_get_cr_is_eol(), 0);
    EXPECT_STREQ(mail.record().subject, " x");
    EXPECT_EQ(mail.next_line(), "body\n");

    // The counter is never reset: the next save takes the next number.
    MIMEH_set_doubleCR(0);
    Mail second("A: b\r\rmore\n\n");
    ASSERT_EQ(second.parse(), 0);
    EXPECT_EQ(std::string(MIMEH_get_doubleCR_name()), dir.file("doubleCR.3"));
    EXPECT_EQ(read_file(dir.file("doubleCR.3")), "more\n");
}

TEST_F(MimeHeaders, DoubleCrWithSavingOffMakesNoFileButClearsFlags) {
    TempDir dir;
    MIMEH_set_outputdir(dir.path().c_str());
    MIMEH_set_doubleCR_save(0);
    Mail mail("Subject: x\r\rkept in block\nFrom: y\n\n");
    std::string block;
    ASSERT_EQ(mail.collect(&block), 0);
    // With saving off there is no split: both CRs and the text behind them stay in the block, and
    // the double-CR mark stays 0. The line reader's flags have to be cleared here as well, though
    // no file was written.
    EXPECT_EQ(block, "Subject: x\r\rkept in block\nFrom: y\n\n");
    EXPECT_EQ(MIMEH_get_doubleCR(), 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_EQ(FFGET_get_cr_pair_seen(), 0);
    EXPECT_EQ(FFGET_get_cr_is_eol(), 0);
}

TEST_F(MimeHeaders, DoubleCrFileThatCannotBeMadeIsAnErrorButReadingGoesOn) {
    LogCapture log;
    TempDir dir;
    std::string missing = dir.file("no-such-dir");
    MIMEH_set_outputdir(missing.c_str());
    Mail mail("Subject: x\r\rline\nFrom: y\n\n");
    ASSERT_EQ(mail.parse(), 0);
    // The mark tells that a double CR was met, not that its text was saved, so it is 1 even though
    // opening the file failed. The parse still returns 0; the log is what tells of the failure.
    EXPECT_EQ(MIMEH_get_doubleCR(), 1);
    EXPECT_NE(log.text().find("MIMEH_save_doubleCR:ERROR: unable to open '" + missing +
                              "/doubleCR.1' to write ("),
              std::string::npos)
        << log.text();
}

TEST_F(MimeHeaders, DoubleCrPathTooLongIsAnErrorNotACutPath) {
    LogCapture log;
    TempDir dir;
    // With "/doubleCR.1" the path needs 1026 bytes and its terminator.
    std::string deep = dir.path() + "/" + std::string(1014 - dir.path().size(), 'd');
    // The directory itself fits into 1024 bytes, so setting it succeeds. Only adding the 11
    // characters of "/doubleCR.1" goes past the limit: 1015 + 11 = 1026.
    ASSERT_EQ(deep.size(), 1015u);
    MIMEH_set_outputdir(deep.c_str());
    Mail mail("A: b\r\rrest\n\n");
    EXPECT_EQ(MIMEH_save_doubleCR(mail.reader()), -1);
    EXPECT_NE(log.text().find("MIMEH_save_doubleCR:ERROR: The path '" + deep +
                              "/doubleCR.1' does not fit in 1024 bytes"),
              std::string::npos)
        << log.text();
    // The missing "unable to open" message shows that no cut path was tried. The directory does
    // not exist, so an attempt to open a file in it would have failed and been logged.
    EXPECT_EQ(log.text().find("unable to open"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(MimeHeaders, OutputDirTooLongIsRefusedNotCut) {
    LogCapture log;
    TempDir dir;
    // An existing directory of exactly 1023 characters: cutting the longer
    // path below to fit would name it.
    std::string prefix = dir.path();
    // Each step adds 201 characters and the loop ends with a length between 822 and 1022, which
    // leaves 0 to 200 characters for the last name. A start of 30 characters grows to 834, then
    // "/" and 188 letters make 1023. Steps of 200 keep each name short enough for common file
    // systems, which allow 255 bytes.
    while (prefix.size() + 201 < 1023) {
        prefix += "/" + std::string(200, 'p');
    }
    prefix += "/" + std::string(1023 - prefix.size() - 1, 'q');
    ASSERT_EQ(prefix.size(), 1023u);
    fs::create_directories(prefix);
    std::string too_long = prefix + "/more";
    EXPECT_EQ(MIMEH_set_outputdir(too_long.c_str()), -1);
    EXPECT_NE(log.text().find("MIMEH_set_outputdir:ERROR:"), std::string::npos);
    Mail mail("z\n");
    // After the refusal no output directory is set, so a save has to fail rather than fall back on
    // the cut path. The prefix directory exists and could be written to, so its being empty proves
    // that nothing landed there.
    EXPECT_EQ(MIMEH_save_doubleCR(mail.reader()), -1);
    EXPECT_TRUE(fs::is_empty(prefix));
}

// ---------------------------------------------------------------------------
// Dump file and RFC822 test

TEST_F(MimeHeaders, DumpFileGetsEveryCompleteBlockDecoded) {
    std::FILE* dump = std::tmpfile();
    ASSERT_NE(dump, nullptr);
    MIMEH_set_headers_save(dump);
    EXPECT_EQ(MIMEH_get_headers_save(), 1);
    // The dump shows the block after unfolding and with its encoded word decoded: "_" became a
    // blank, and "folded" was joined on without one. The third block has no empty line after it,
    // so its parse gives -1.
    Mail mail("Subject: =?x?Q?one_two?=\n folded\n\nA: b\n\nC: d\n");
    EXPECT_EQ(mail.parse(), 0);
    EXPECT_EQ(mail.parse(), 0);
    EXPECT_EQ(mail.parse(), -1); // cut short: not written
    // Detaches the dump before the test closes it. The file belongs to the test, and the module
    // would otherwise keep a pointer to a closed stream.
    MIMEH_set_headers_nosave();
    EXPECT_EQ(MIMEH_get_headers_save(), 0);
    // The same stream was written and is now read. C requires a flush or a change of position
    // between the two, and the rewind also goes back to the first byte.
    std::fflush(dump);
    std::rewind(dump);
    char buf[256] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, dump);
    std::fclose(dump);
    EXPECT_EQ(std::string(buf, n), "Subject: one twofolded\n\nA: b\n\n");
}

TEST_F(MimeHeaders, Rfc822SearchDiscardsBlocksWithoutMailHeaders) {
    MIMEH_set_rfc822_search(1);
    // "Hello there," holds no mail keyword, so its paragraph is thrown away with result 1 and the
    // record keeps its reset values. Only that one paragraph is consumed, so the caller can call
    // again and find the "From: x" block next.
    Mail greeting("Hello there,\n\nFrom: x\n\n");
    EXPECT_EQ(greeting.parse(), 1);
    EXPECT_EQ(greeting.record().content_type, CTYPE_UNKNOWN);
    EXPECT_EQ(greeting.next_line(), "From: x\n"); // the rest stays in the stream

    Mail head("From: someone\nContent-Type: text/html\n\n");
    EXPECT_EQ(head.parse(), 0);
    EXPECT_EQ(head.record().content_type, CTYPE_TEXT_HTML);
}

TEST_F(MimeHeaders, Rfc822KeywordCount) {
    // Keywords are compared with their letter case and their blank, so "FROM: " and "Subject:x"
    // count nothing. The number is of different keywords found, not of lines: the five-line row
    // gives 6, and two equal From lines give 1.
    struct {
        const char* block;
        int count;
    } cases[] = {
        {"Subject: a\nDate: b\n\n", 2},
        {"Hello there,\n\n", 0},
        {"FROM: x\n\n", 0},
        {"Subject:x\n", 0}, // the keyword includes its blank
        {"Received: a\nFrom: b\nfrom: c\nContent-Type: x; boundary=y\ncontent-id: z\n", 6},
        {"From: a\nFrom: a\n", 1}, // each keyword once
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MIMEH_are_headers_RFC822(c.block), c.count) << c.block;
    }
    EXPECT_EQ(MIMEH_are_headers_RFC822(nullptr), 0);
}

// ---------------------------------------------------------------------------
// Settings

TEST_F(MimeHeaders, IsContentTypeTestsSubtypeMembership) {
    // The rows probe both ends of the multipart range: 101 and 198 belong to the family, 100 and
    // 199 do not. Codes far outside and negative ones give 0 instead of an error.
    struct {
        int family, code, result;
    } cases[] = {
        {CTYPE_MULTIPART, 100, 0}, {CTYPE_MULTIPART, 101, 1}, {CTYPE_MULTIPART, 198, 1},
        {CTYPE_MULTIPART, 199, 0}, {CTYPE_MULTIPART, 500, 0}, {CTYPE_TEXT, CTYPE_TEXT_HTML, 1},
        {CTYPE_MULTIPART, -1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MIMEH_is_contenttype(c.family, c.code), c.result) << c.code;
    }
}

TEST_F(MimeHeaders, SettersAndGetters) {
    MIMEH_set_verbosity_contenttype(1);
    EXPECT_EQ(MIMEH_get_verbosity_contenttype(), 1);
    TempDir dir;
    MIMEH_set_outputdir(dir.path().c_str());
    MIMEH_set_outputdir(nullptr); // keeps the directory
    Mail mail("z\n");
    // Called directly, the save takes whatever line the reader has next and writes it, without a
    // double CR before it. The file turning up in the first directory proves that the null
    // argument changed nothing.
    EXPECT_EQ(MIMEH_save_doubleCR(mail.reader()), 0);
    EXPECT_EQ(std::string(MIMEH_get_doubleCR_name()), dir.file("doubleCR.1"));
    EXPECT_EQ(read_file(dir.file("doubleCR.1")), "z\n");
    MIMEH_init();
    EXPECT_EQ(MIMEH_get_verbosity_contenttype(), 0);
    EXPECT_STREQ(MIMEH_get_doubleCR_name(), "");
}

// ---------------------------------------------------------------------------
// Field parsers

struct Expect {
    // The defaults describe the record of a block without any content field, so a row states only
    // what differs. The text members are borrowed pointers: a string whose c_str() goes in here
    // must live until check() has returned. A null pointer in the boundary or one of the two
    // optional texts skips that comparison; all else is compared in every row.
    int content_type = CTYPE_UNKNOWN;
    const char* type_text = "text/plain";
    const char* boundary = nullptr; // nullptr: not checked
    int boundary_located = 0;
    const char* filename = "";
    const char* name = "";
    int encoding = ENCODING_UNKNOWN;
    const char* encoding_text = nullptr;
    int disposition = DISPOSITION_UNKNOWN;
    const char* disposition_text = nullptr;
    const char* subject = "";
};

struct FieldCase {
    const char* what;
    std::string block;
    Expect expect;
};

// Parses one row and compares the record member by member. The assertion on the parse returns from
// this function only, so a failed row is reported and the caller's loop goes on with the next one.
void check(const FieldCase& c) {
    // Needed for each row and not just for each test, since some names outlive a message: after an
    // AppleDouble row, an applefile row would otherwise be named after the earlier part.
    reset_modules();
    Mail mail(c.block);
    ASSERT_EQ(mail.parse(), 0) << c.what;
    const MIMEH_hinfo& h = mail.record();
    const Expect& e = c.expect;
    EXPECT_EQ(h.content_type, e.content_type) << c.what;
    EXPECT_STREQ(h.content_type_text, e.type_text) << c.what;
    if (e.boundary != nullptr) {
        EXPECT_STREQ(h.boundary, e.boundary) << c.what;
    }
    // Tells an empty boundary from a missing one. A lone quote as value gives located = 1 with an
    // empty text, while "boundary" without "=" leaves located at 0.
    EXPECT_EQ(h.boundary_located, e.boundary_located) << c.what;
    EXPECT_STREQ(h.filename, e.filename) << c.what;
    EXPECT_STREQ(h.name, e.name) << c.what;
    EXPECT_EQ(h.content_transfer_encoding, e.encoding) << c.what;
    if (e.encoding_text != nullptr) {
        EXPECT_STREQ(h.content_transfer_encoding_text, e.encoding_text) << c.what;
    }
    EXPECT_EQ(h.content_disposition, e.disposition) << c.what;
    if (e.disposition_text != nullptr) {
        EXPECT_STREQ(h.content_disposition_text, e.disposition_text) << c.what;
    }
    EXPECT_STREQ(h.subject, e.subject) << c.what;
}

Expect type(int code, const char* text) {
    Expect e;
    e.content_type = code;
    e.type_text = text;
    return e;
}

TEST_F(MimeHeaders, ContentTypeTableOrder) {
    // The more specific entry has to be tried first: "multipart/appledouble" also matches the
    // general multipart entry, which is left for types such as "multipart/digest". Matching
    // ignores letter case, and the kept text is in lower case, without blanks or parameters. The
    // slash is part of what is searched for, so "application/vnd.ms-tnef" does not count as
    // "/ms-tnef".
    const FieldCase cases[] = {
        {"appledouble before multipart/", "Content-Type: Multipart/AppleDouble\n\n",
         [] {
             // The "mac-" prefix is added even when the block declares no name, so both name
             // fields hold the prefix alone.
             Expect e = type(CTYPE_MULTIPART_APPLEDOUBLE, "multipart/appledouble");
             e.filename = "mac-";
             e.name = "mac-";
             return e;
         }()},
        {"signed", "Content-Type: multipart/signed\n\n",
         type(CTYPE_MULTIPART_SIGNED, "multipart/signed")},
        {"related", "Content-Type: multipart/related\n\n",
         type(CTYPE_MULTIPART_RELATED, "multipart/related")},
        {"mixed", "Content-Type: multipart/mixed\n\n",
         type(CTYPE_MULTIPART_MIXED, "multipart/mixed")},
        {"alternative", "Content-Type: multipart/alternative\n\n",
         type(CTYPE_MULTIPART_ALTERNATIVE, "multipart/alternative")},
        {"report", "Content-Type: multipart/report\n\n",
         type(CTYPE_MULTIPART_REPORT, "multipart/report")},
        {"other multipart", "Content-Type: multipart/digest\n\n",
         type(CTYPE_MULTIPART, "multipart/digest")},
        {"text/plain", "Content-Type: TEXT/PLAIN; charset=x\n\n",
         type(CTYPE_TEXT_PLAIN, "text/plain")},
        {"text/html", "Content-Type: text/html\n\n", type(CTYPE_TEXT_HTML, "text/html")},
        {"other text", "Content-Type: text/enriched\n\n", type(CTYPE_TEXT, "text/enriched")},
        {"gif", "Content-Type: image/gif\n\n", type(CTYPE_IMAGE_GIF, "image/gif")},
        {"jpeg", "Content-Type: image/jpeg\n\n", type(CTYPE_IMAGE_JPEG, "image/jpeg")},
        {"png is an image", "Content-Type: image/png\n\n", type(CTYPE_IMAGE, "image/png")},
        {"audio", "Content-Type: audio/x-wav\n\n", type(CTYPE_AUDIO, "audio/x-wav")},
        {"rfc822", "Content-Type: message/rfc822\n\n", type(CTYPE_RFC822, "message/rfc822")},
        {"tnef", "Content-Type: application/ms-tnef\n\n", type(CTYPE_TNEF, "application/ms-tnef")},
        {"vnd.ms-tnef is not /ms-tnef", "Content-Type: application/vnd.ms-tnef\n\n",
         type(CTYPE_UNKNOWN, "application/vnd.ms-tnef")},
        {"video", "Content-Type: video/mp4\n\n", type(CTYPE_UNKNOWN, "video/mp4")},
        {"pdf", "Content-Type: application/pdf\n\n", type(CTYPE_UNKNOWN, "application/pdf")},
        {"type text cut at tab", "Content-Type: \t text/html\t;x\n\n",
         type(CTYPE_TEXT_HTML, "text/html")},
        {"applefile without a name", "Content-Type: application/applefile\n\n",
         [] {
             Expect e = type(CTYPE_APPLEFILE, "application/applefile");
             e.filename = "applefile";
             return e;
         }()},
        // Only the media type, before the first ";", is matched.
        {"octet-stream named text/plain is octet-stream",
         "Content-Type: application/octet-stream; name=\"text/plain.txt\"\n\n",
         [] {
             Expect e = type(CTYPE_OCTET_STREAM, "application/octet-stream");
             e.filename = "text/plain.txt";
             e.name = "text/plain.txt";
             e.encoding = ENCODING_RAW;
             return e;
         }()},
        {"octet-stream named multipart/ is octet-stream",
         "Content-Type: application/octet-stream; name=\"multipart/x.bin\"\n\n",
         [] {
             Expect e = type(CTYPE_OCTET_STREAM, "application/octet-stream");
             e.filename = "multipart/x.bin";
             e.name = "multipart/x.bin";
             e.encoding = ENCODING_RAW;
             return e;
         }()},
        {"html with a type parameter naming a multipart",
         "Content-Type: text/html; type=\"multipart/alternative\"\n\n",
         type(CTYPE_TEXT_HTML, "text/html")},
        {"pdf with a parameter naming /octet-stream",
         "Content-Type: application/pdf; x-mac=\"a/octet-stream\"; y=/ms-tnef\n\n",
         type(CTYPE_UNKNOWN, "application/pdf")},
        {"related with a type parameter", "Content-Type: multipart/related; type=\"text/html\"\n\n",
         type(CTYPE_MULTIPART_RELATED, "multipart/related")},
        {"octet-stream without encoding is raw", "Content-Type: application/octet-stream\n\n",
         [] {
             // An octet-stream without a transfer encoding counts as raw, where other types keep
             // "unknown". The next row shows that this fills a gap only: a declared base64 stays,
             // and it would be lost if the default were applied last without looking.
             Expect e = type(CTYPE_OCTET_STREAM, "application/octet-stream");
             e.encoding = ENCODING_RAW;
             return e;
         }()},
        {"octet-stream keeps base64",
         "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n",
         [] {
             Expect e = type(CTYPE_OCTET_STREAM, "application/octet-stream");
             e.encoding = ENCODING_BASE64;
             e.encoding_text = "base64";
             return e;
         }()},
    };
    for (const FieldCase& c : cases) {
        check(c);
    }
}

// For rows in which a boundary must be found; it sets the located flag along with the text so that
// check() compares both.
Expect with_boundary(int code, const char* text, const char* boundary) {
    Expect e = type(code, text);
    e.boundary = boundary;
    e.boundary_located = 1;
    return e;
}

TEST_F(MimeHeaders, BoundaryParameter) {
    // The text before the boundary has 40 characters, so the whole line has 1040 and reaches the
    // header reader in two pieces. The row fails if the pieces are not joined before the field is
    // parsed.
    const std::string long_boundary(1000, 'b');
    // The field keeps one byte for its terminator, so an overlong boundary is cut to
    // MIMEH_BOUNDARY_SIZE - 1 characters. The value is longer by 2000 so that the excess cannot be
    // a matter of one or two bytes.
    const std::string huge_boundary(MIMEH_BOUNDARY_SIZE + 2000, 'c');
    const std::string cut_boundary(MIMEH_BOUNDARY_SIZE - 1, 'c');
    // Blanks and tabs around the value go before its quotes do; otherwise a quoted value followed
    // by a blank would keep a quote and never match a delimiter line. Single quotes are removed
    // like double ones. A quote that is opened and not closed stays part of the value.
    const FieldCase cases[] = {
        {"boundary on a folded line", "Content-Type: multipart/mixed;\n\tboundary=\"b1\"\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", "b1")},
        {"mixed case name, value case kept",
         "Content-Type: multipart/alternative; Boundary=XyZ\n\n",
         with_boundary(CTYPE_MULTIPART_ALTERNATIVE, "multipart/alternative", "XyZ")},
        {"quoted boundary followed by a blank loses its quotes",
         "Content-Type: multipart/mixed; boundary=\"xyz\" \n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", "xyz")},
        {"unquoted boundary followed by blanks and a tab",
         "Content-Type: multipart/mixed; boundary=xyz \t\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", "xyz")},
        {"white space around =", "Content-Type: multipart/mixed; boundary \t= 'q'\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", "q")},
        {"last boundary wins", "Content-Type: multipart/mixed; boundary=a; boundary=b\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", "b")},
        {"unterminated quote is kept", "Content-Type: multipart/mixed; boundary=\"open\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", "\"open")},
        {"a lone quote becomes empty", "Content-Type: multipart/mixed; boundary=\"\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", "")},
        {"no = after the name", "Content-Type: multipart/mixed; boundary\n\n",
         type(CTYPE_MULTIPART_MIXED, "multipart/mixed")},
        {"1000-character boundary",
         "Content-Type: multipart/mixed; boundary=" + long_boundary + "\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", long_boundary.c_str())},
        {"boundary cut to its field",
         "Content-Type: multipart/mixed; boundary=" + huge_boundary + "\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", cut_boundary.c_str())},
    };
    for (const FieldCase& c : cases) {
        check(c);
    }
}

// A boundary given as RFC 2231 pieces: joined in number order, %XX decoded in
// the extended pieces (those with "*" before the "="), the charset and
// language of the first one dropped.
TEST_F(MimeHeaders, BoundaryInPieces) {
    const std::string huge_piece(MIMEH_BOUNDARY_SIZE + 10, 'p');
    // Piece 0 gives the "a" and is joined first although it comes second in the text. That leaves
    // MIMEH_BOUNDARY_SIZE - 2 characters of piece 1 before the field is full, so the cut is made
    // on the joined value and not on each piece.
    const std::string cut_boundary = "a" + huge_piece.substr(0, MIMEH_BOUNDARY_SIZE - 2);
    const std::string mixed = "Content-Type: multipart/mixed;";
    // In the number-order row, piece 0 gives "x-y" from "x%2Dy", piece 1 gives "AB" from "%41%42",
    // and piece 2 has no "*" before its "=", so "%41" stays as text. Pieces are ordered by number
    // and not by spelling, or 10 would come before 9. "%00" is left undecoded; a zero byte would
    // end the stored text there.
    const FieldCase cases[] = {
        {"extended, charset and language dropped", mixed + " boundary*=utf-8''a%20b\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", "a b")},
        {"language given, hex digits in either case",
         mixed + " boundary*=us-ascii'en-us'%3D_part%3d1\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", "=_part=1")},
        {"quoted pieces on folded lines", mixed + "\n boundary*0=\"abc\";\n boundary*1=\"def\"\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", "abcdef")},
        {"number order, only extended pieces decoded",
         mixed + " boundary*1*=%41%42; boundary*0*=iso-8859-1''x%2Dy; boundary*2=%41\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", "x-yAB%41")},
        {"piece 10 after piece 9", mixed + " boundary*10=k; boundary*9=j; boundary*0=a\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", "ajk")},
        {"% without two hex digits and %00 stay", mixed + " boundary*=utf-8''%zz%00%4\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", "%zz%00%4")},
        {"first extended piece without charset quotes kept whole", mixed + " boundary*0*=x%41\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", "xA")},
        {"parameter name in any letter case", mixed + " BOUNDARY*0=Ab; Boundary*1*=%43\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", "AbC")},
        {"a plain boundary wins over pieces", mixed + " boundary*=utf-8''a; boundary=b\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", "b")},
        {"another parameter ending in boundary is no piece",
         mixed + " xboundary*0=q; boundary*x=q\n\n",
         type(CTYPE_MULTIPART_MIXED, "multipart/mixed")},
        {"pieces cut to the field", mixed + " boundary*1=" + huge_piece + "; boundary*0=a\n\n",
         with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", cut_boundary.c_str())},
    };
    LogCapture log; // the cut boundary is reported
    for (const FieldCase& c : cases) {
        check(c);
    }
}

TEST_F(MimeHeaders, BoundaryPiecesBeyondTheCapAreDropped) {
    // Five pieces more than the cap, each one letter, so the expected value is simply the first
    // split_parameter_pieces letters of the repeating alphabet. The boundary is still used with
    // what was kept, and the log warns of the loss.
    const int pieces = QV_limits::split_parameter_pieces + 5;
    std::string block = "Content-Type: multipart/mixed";
    for (int i = 0; i < pieces; ++i) {
        block += "; boundary*" + std::to_string(i) + "=" + static_cast<char>('a' + i % 26);
    }
    block += "\n\n";
    std::string kept;
    for (int i = 0; i < QV_limits::split_parameter_pieces; ++i) {
        kept += static_cast<char>('a' + i % 26);
    }
    LogCapture log;
    check({"pieces beyond the cap", block,
           with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", kept.c_str())});
    EXPECT_NE(log.text().find("MIMEH_parse_contenttype:WARNING: "), std::string::npos)
        << log.text();
}

// The file name and the name are given separately because the two fields can differ: they have
// sizes of their own, and some rules fill only one of them.
Expect files(int code, const char* text, const char* filename, const char* name) {
    Expect e = type(code, text);
    e.filename = filename;
    e.name = name;
    return e;
}

Expect disposition(int code, const char* filename, const char* name, int ctype = CTYPE_UNKNOWN,
                   const char* type_text = "text/plain") {
    Expect e = files(ctype, type_text, filename, name);
    e.disposition = code;
    return e;
}

TEST_F(MimeHeaders, FileNames) {
    const std::string long_name(10000, 'n');
    const std::string cut_filename(MIMEH_FILENAME_SIZE - 1, 'n');
    const std::string cut_name(MIMEH_NAME_SIZE - 1, 'n');
    // Four characters go to ".exe" and one to the terminator, so SIZE - 5 letters remain before
    // the extension. A plain cut at the end would turn an .exe file into a name without any
    // extension.
    const std::string kept_filename = std::string(MIMEH_FILENAME_SIZE - 5, 'n') + ".exe";
    const std::string kept_name = std::string(MIMEH_NAME_SIZE - 5, 'n') + ".exe";
    // A Content-Location value is reduced to what follows its last slash or backslash. The blank
    // after the colon goes with the part before the slash, so a value without any slash keeps it:
    // " logo.gif". A disposition without a filename leaves the name taken from the Content-Type in
    // place.
    const FieldCase cases[] = {
        {"type name first, disposition filename later: the filename wins",
         "Content-Type: text/plain; name=a.txt\nContent-Disposition: attachment; "
         "filename=b.txt\n\n",
         disposition(DISPOSITION_ATTACHMENT, "b.txt", "b.txt", CTYPE_TEXT_PLAIN, "text/plain")},
        {"filename parameter inside Content-Type counts as name",
         "Content-Type: image/gif; filename=\"x.gif\"\n\n",
         files(CTYPE_IMAGE_GIF, "image/gif", "x.gif", "x.gif")},
        {"split filename pieces are joined",
         "Content-Disposition: attachment; filename*0=\"long \"; filename*1=\"name.txt\"\n\n",
         disposition(DISPOSITION_ATTACHMENT, "long name.txt", "long name.txt")},
        {"split pieces followed by blanks",
         "Content-Disposition: attachment; filename*0=\"long \" ; filename*1=name.txt \n\n",
         disposition(DISPOSITION_ATTACHMENT, "long name.txt", "long name.txt")},
        {"inline inside a filename wins over attachment",
         "Content-Disposition: attachment; filename=\"inline.txt\"\n\n",
         disposition(DISPOSITION_INLINE, "inline.txt", "inline.txt")},
        {"form-data", "Content-Disposition: form-data; name=\"f\"\n\n",
         disposition(DISPOSITION_FORMDATA, "", "")},
        {"disposition without parameters keeps the type's name",
         "Content-Type: text/plain; name=a.txt\nContent-Disposition: attachment\n\n",
         disposition(DISPOSITION_ATTACHMENT, "a.txt", "a.txt", CTYPE_TEXT_PLAIN, "text/plain")},
        {"content-location takes the file part",
         "Content-Location: http://x.example/images/logo.gif\n\n",
         files(0, "text/plain", "logo.gif", "logo.gif")},
        {"content-location with backslashes", "Content-Location: C:\\dir\\file.doc\n\n",
         files(0, "text/plain", "file.doc", "file.doc")},
        {"content-location without a slash keeps its blank", "Content-Location: logo.gif\n\n",
         files(0, "text/plain", " logo.gif", " logo.gif")},
        {"content-location is ignored once a filename is set",
         "Content-Type: image/gif; name=a.gif\nContent-Location: x/b.gif\n\n",
         files(CTYPE_IMAGE_GIF, "image/gif", "a.gif", "a.gif")},
        {"an empty last word in a quoted name leaves no quote",
         "Content-Type: text/plain; name=\"=?UTF-8?Q?b?= =?UTF-8?Q?\?=\"\n\n",
         files(CTYPE_TEXT_PLAIN, "text/plain", "b", "b")},
        {"encoded filename is decoded",
         "Content-Disposition: attachment; filename=\"=?utf-8?B?cmVwb3J0LnBkZg==?=\"\n\n",
         disposition(DISPOSITION_ATTACHMENT, "report.pdf", "report.pdf")},
        {"10000-character name is cut to the fields",
         "Content-Type: text/plain; name=" + long_name + "\n\n",
         files(CTYPE_TEXT_PLAIN, "text/plain", cut_filename.c_str(), cut_name.c_str())},
        {"long name keeps its extension in both fields",
         "Content-Type: text/plain; name=\"" + long_name + ".exe\"\n\n",
         files(CTYPE_TEXT_PLAIN, "text/plain", kept_filename.c_str(), kept_name.c_str())},
        {"long split filename keeps its extension",
         "Content-Disposition: attachment; filename*0=\"" + long_name.substr(0, 600) +
             "\"; filename*1=\"" + long_name.substr(0, 600) + ".exe\"\n\n",
         disposition(DISPOSITION_ATTACHMENT, kept_filename.c_str(), kept_name.c_str())},
        {"long content-location keeps its extension",
         "Content-Location: http://x.example/" + long_name + ".exe\n\n",
         files(0, "text/plain", kept_filename.c_str(), kept_name.c_str())},
        {"name without = is not taken", "Content-Type: text/plain; name\n\n",
         files(CTYPE_TEXT_PLAIN, "text/plain", "", "")},
    };
    for (const FieldCase& c : cases) {
        check(c);
    }
}

Expect encoding(int code, const char* text) {
    Expect e;
    e.encoding = code;
    e.encoding_text = text;
    return e;
}

TEST_F(MimeHeaders, TransferEncodingTableOrder) {
    // Entries are tried in order and match anywhere in the text before the ";": "7bit-base64" is
    // base64 because that entry comes first, and "gzip; base64" is raw because base64 stands after
    // the semicolon. A field with an unknown value gives raw, whereas a block without the field
    // leaves the code unknown.
    const FieldCase cases[] = {
        {"base64", "Content-Transfer-Encoding: Base64 ; x\n\n",
         encoding(ENCODING_BASE64, "base64")},
        {"7bit", "Content-Transfer-Encoding: 7bit\n\n", encoding(ENCODING_7BIT, "7bit")},
        {"8bit", "Content-Transfer-Encoding: 8BIT\n\n", encoding(ENCODING_8BIT, "8bit")},
        {"qp", "Content-Transfer-Encoding: quoted-printable\n\n",
         encoding(ENCODING_QUOTED_PRINTABLE, "quoted-printable")},
        {"binary", "Content-Transfer-Encoding: binary\n\n", encoding(ENCODING_BINARY, "binary")},
        {"uuencode by substring", "Content-Transfer-Encoding: x-uuencode\n\n",
         encoding(ENCODING_UUENCODE, "x-uuencode")},
        {"base64 before 7bit", "Content-Transfer-Encoding: 7bit-base64\n\n",
         encoding(ENCODING_BASE64, "7bit-base64")},
        {"only the text before ; counts", "Content-Transfer-Encoding: gzip; base64\n\n",
         encoding(ENCODING_RAW, "gzip")},
        {"unknown is raw", "Content-Transfer-Encoding: x-foo\n\n", encoding(ENCODING_RAW, "x-foo")},
    };
    for (const FieldCase& c : cases) {
        check(c);
    }
}

TEST_F(MimeHeaders, SubjectAndLinesWithoutColon) {
    LogCapture log; // the invalid letter is reported
    Expect last;
    // The blank after the colon is part of the stored subject, here and in the other rows.
    last.subject = " Later";
    Expect kept;
    kept.subject = " caf\xC3\xA9 au lait"; // converted from its charset
    kept.content_type = CTYPE_TEXT_HTML;
    kept.type_text = "text/html";
    Expect bad_word;
    // A word with an invalid encoding letter stays in the subject as written, and the Content-Type
    // on the next line is still found. A decoder that gave up on the whole block would lose the
    // type.
    bad_word.subject = " =?utf-8?X?abc?=";
    bad_word.content_type = CTYPE_TEXT_HTML;
    bad_word.type_text = "text/html";
    Expect nul;
    // The explicit length of 15 carries the zero byte in the middle of the text. It comes out as a
    // blank, so the subject is not cut at "a", and 0xFF is kept as it is.
    nul.subject = " a b\xFF";
    const FieldCase cases[] = {
        {"any name holding subject, last one wins", "Subject: first\nX-Resent-Subject: Later\n\n",
         last},
        {"a line without a colon is skipped",
         "stray text line\nSubject: =?iso-8859-1?Q?caf=E9_au_lait?=\nContent-Type: text/html\n\n",
         kept},
        {"invalid encoding letter keeps the rest of the block",
         "Subject: =?utf-8?X?abc?=\nContent-Type: text/html\n\n", bad_word},
        {"NUL and 0xFF bytes", std::string("Subject: a\0b\xFF\n\n", 15), nul},
        {"an empty encoded word keeps the rest of the block",
         "Subject: =?UTF-8?B?\?=\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n",
         [] {
             Expect e = with_boundary(CTYPE_MULTIPART_MIXED, "multipart/mixed", "b1");
             // The empty word decodes to nothing, which leaves just the blank after the colon, and
             // the multipart type with its boundary on the next line must still be read.
             e.subject = " ";
             return e;
         }()},
    };
    for (const FieldCase& c : cases) {
        check(c);
    }
}

// Only fields whose name holds "content-" reach the parsers of the content
// fields; with the debug trace on, every field reaches every parser (the
// plain twin). Both fill the record alike, on random blocks of field names
// near and far from those the parsers take.
TEST_F(MimeHeaders, ContentFieldShortcutMatchesEveryParserOnEveryField) {
    // The list holds real content fields in several letter cases, names that merely contain one,
    // such as "X-Content-Type" and "content-typex", and near misses such as "Content_Type" and
    // "Content -Type". An empty name is included too. A shortcut that is too narrow or too wide
    // shows up as a difference between the twins.
    const std::vector<std::string> names = {"Content-Type",
                                            "content-type",
                                            "X-Content-Type",
                                            "CONTENT-TRANSFER-ENCODING",
                                            "Content-Disposition",
                                            "Content-Location",
                                            "Subject",
                                            "X-Subject",
                                            "Content_Type",
                                            "ContentType",
                                            "Content -Type",
                                            "Content-",
                                            "content-typex",
                                            "From",
                                            "Received",
                                            ""};
    const std::vector<std::string> values = {" text/plain",
                                             " multipart/mixed; boundary=\"b1\"",
                                             " base64",
                                             " quoted-printable",
                                             " attachment; filename=\"a.pdf\"",
                                             " inline; filename*=utf-8''x%20y.txt",
                                             " application/octet-stream; name=\"n.bin\"",
                                             " http://example.com/dir/page.html",
                                             " =?utf-8?B?aGk=?=",
                                             " image/gif; name=z.gif",
                                             " message/rfc822",
                                             " text/html;"};
    // The fixed seed repeats the same sequence on each run, so a failing round number can be
    // looked up again.
    std::mt19937 random(20261225);
    for (int round = 0; round < 2000; ++round) {
        std::string block;
        const int fields = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < fields; ++i) {
            block += names[random() % names.size()] + ":" + values[random() % values.size()];
            block += random() % 4 == 0 ? "\r\n" : "\n";
        }
        block += "\n";
        std::unique_ptr<MIMEH_hinfo> twins[2];
        for (int debug = 0; debug <= 1; ++debug) {
            // The reset comes first and the debug switch after it, for each twin. Without the
            // reset, state left by the first parse could change the second, and the records would
            // differ for a reason that has nothing to do with the shortcut.
            reset_modules();
            MIMEH_set_debug(debug);
            LogCapture log; // the trace, not compared
            twins[debug] = fresh_record();
            // The parser takes writable text, so each twin gets its own copy and the block stays
            // intact for the second run and for the failure message.
            std::string copy = block;
            MIMEH_parse_header_block(twins[debug].get(), copy.data());
        }
        MIMEH_set_debug(0);
        // Compares whole records, so a member added later is covered without a change here. This
        // works because fresh_record() zeroes all bytes first.
        ASSERT_EQ(std::memcmp(twins[0].get(), twins[1].get(), sizeof(MIMEH_hinfo)), 0)
            << "round " << round << ":\n"
            << block << "type " << twins[0]->content_type << "/" << twins[1]->content_type
            << " file '" << twins[0]->filename << "'/'" << twins[1]->filename << "'";
    }
}

TEST_F(MimeHeaders, AppleDoubleNamingAcrossBlocks) {
    // Before any AppleDouble block, an applefile part is called "applefile".
    Mail early("Content-Type: application/applefile\n\n");
    ASSERT_EQ(early.parse(), 0);
    EXPECT_STREQ(early.record().filename, "applefile");

    Mail mail("Content-Type: multipart/appledouble; boundary=ad\n"
              "Content-Disposition: inline; filename=photo.jpg\n\n"
              "--ad\n"
              "Content-Type: application/applefile\n\n"
              "Content-Type: image/jpeg; name=photo.jpg\n\n");
    // The multipart part itself is named "mac-photo.jpg", while "photo.jpg" is remembered for the
    // parts inside it. The applefile part declares no name and takes the remembered one with
    // ".applemeta" added; the image part uses its own declared name without a prefix.
    ASSERT_EQ(mail.parse(), 0);
    EXPECT_EQ(mail.record().content_type, CTYPE_MULTIPART_APPLEDOUBLE);
    EXPECT_STREQ(mail.record().filename, "mac-photo.jpg");
    EXPECT_STREQ(mail.record().name, "mac-photo.jpg");
    // The delimiter line is read by the test, since the header reader expects to start behind it.
    EXPECT_EQ(mail.next_line(), "--ad\n");
    ASSERT_EQ(mail.parse(), 0);
    EXPECT_EQ(mail.record().content_type, CTYPE_APPLEFILE);
    EXPECT_STREQ(mail.record().filename, "photo.jpg.applemeta");
    ASSERT_EQ(mail.parse(), 0);
    EXPECT_STREQ(mail.record().filename, "photo.jpg");

    // The AppleDouble name outlives the message.
    Mail later("Content-Type: application/applefile\n\n");
    // A new Mail does not clear the remembered name; only the module reset does. The first block
    // of this test could be called plain "applefile" because the fixture had just run that reset.
    ASSERT_EQ(later.parse(), 0);
    EXPECT_STREQ(later.record().filename, "photo.jpg.applemeta");
}

TEST_F(MimeHeaders, LongAppleDoubleNamesKeepTheirExtension) {
    // "mac-" and the name are cut to 127 characters, ".applemeta" names to
    // 128, each before its extension.
    const std::string long_name(300, 'p');
    Mail mail("Content-Type: multipart/appledouble; boundary=ad\n"
              "Content-Disposition: inline; filename=" +
              long_name + ".jpg\n\n--ad\nContent-Type: application/applefile\n\n");
    ASSERT_EQ(mail.parse(), 0);
    // 4 + 119 + 4 = 127 characters: the prefix and the extension stay whole and the middle gives
    // way.
    EXPECT_EQ(std::string(mail.record().filename), "mac-" + std::string(119, 'p') + ".jpg");
    EXPECT_EQ(mail.next_line(), "--ad\n");
    ASSERT_EQ(mail.parse(), 0);
    // 118 + 10 = 128 characters. Here ".applemeta" is the extension that is kept, so the ".jpg"
    // before it falls into the part that is cut away.
    EXPECT_EQ(std::string(mail.record().filename), std::string(118, 'p') + ".applemeta");
}

// Which name a part gets, what the manifest is told it declared, and the
// other names it declares: whatever the order of the fields, in UTF-8.
struct NameCase {
    // The name on disk and the declared name are separate because they may differ: for a charset
    // that cannot be converted, the disk name has "_" where the declared name keeps the original
    // byte. With raw_names set, the declared bytes are used for the disk name as well.
    const char* what;
    std::string block;
    std::string filename; // written under (before the filter's cleaning)
    std::string declared; // as the manifest gives it
    std::vector<std::string> others;
    int raw_names = 0;
};

TEST_F(MimeHeaders, DeclaredNames) {
    // The name has 1 + 200 + 4 = 205 bytes. The expected result keeps its first 123 bytes, which
    // are the "a" and 61 characters of two bytes each, and then ".pdf", 127 in all. A cut at any
    // even count would leave half a character.
    const std::string long_utf8 = [] {
        std::string n = "a"; // the cut falls inside a character
        for (int i = 0; i < 100; ++i) {
            n += "\xC3\xA9"; // é
        }
        return n + ".pdf";
    }();
    // The disposition's filename wins over the type's name, and that over Content-Location,
    // wherever the fields stand; within one field the RFC 2231 form beats the plain one. Names
    // that lose are listed as others, except one equal to the winner. In the mixed-pieces row,
    // "a%42" becomes "aB", and "%41.txt" is added undecoded because its piece is not an extended
    // one.
    const NameCase cases[] = {
        {"filename after name wins",
         "Content-Type: application/octet-stream; name=\"invoice.pdf\"\n"
         "Content-Disposition: attachment; filename=\"invoice.exe\"\n\n",
         "invoice.exe", "invoice.exe", {"invoice.pdf"}},
        {"filename before name wins",
         "Content-Disposition: attachment; filename=\"invoice.exe\"\n"
         "Content-Type: application/octet-stream; name=\"invoice.pdf\"\n\n",
         "invoice.exe", "invoice.exe", {"invoice.pdf"}},
        {"same name twice is no other name",
         "Content-Type: application/pdf; name=\"a.pdf\"\n"
         "Content-Disposition: attachment; filename=\"a.pdf\"\n\n",
         "a.pdf", "a.pdf", {}},
        {"name wins over Content-Location",
         "Content-Location: http://x.example/img/b.gif\nContent-Type: image/gif; name=a.gif\n\n",
         "a.gif", "a.gif", {"b.gif"}},
        {"RFC 2231 form before the plain form",
         "Content-Disposition: attachment; filename=\"rates.pdf\"; "
         "filename*=utf-8''%E2%82%AC%20rates.pdf\n\n",
         "\xE2\x82\xAC rates.pdf", "\xE2\x82\xAC rates.pdf", {"rates.pdf"}},
        {"name*= alone names the part",
         "Content-Type: application/pdf; name*=utf-8''%E2%82%AC.pdf\n\n", "\xE2\x82\xAC.pdf",
         "\xE2\x82\xAC.pdf", {}},
        {"pieces joined in number order, %XX decoded in extended pieces only",
         "Content-Disposition: attachment; filename*1=\"%41.txt\"; filename*0*=utf-8'en'a%42\n\n",
         "aB%41.txt", "aB%41.txt", {}},
        {"ISO-8859-1 pieces",
         "Content-Disposition: attachment; filename*0*=iso-8859-1''caf%E9; filename*1=.txt\n\n",
         "caf\xC3\xA9.txt", "caf\xC3\xA9.txt", {}},
        {"ISO-2022-JP word",
         "Content-Type: application/pdf; name=\"=?ISO-2022-JP?B?GyRCO3FOQRsoQi5wZGY=?=\"\n\n",
         "\xE8\xB3\x87\xE6\x96\x99.pdf", "\xE8\xB3\x87\xE6\x96\x99.pdf", {}},
        {"KOI8-R word", "Content-Type: x/y; name=\"=?koi8-r?B?79Teo9QuZG9j?=\"\n\n",
         "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.doc",
         "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.doc", {}},
        {"windows-1251 word", "Content-Type: x/y; name=\"=?windows-1251?B?zvL3uPIuZG9j?=\"\n\n",
         "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.doc",
         "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.doc", {}},
        {"Shift_JIS word", "Content-Type: x/y; name=\"=?shift_jis?B?jpGXvy5wZGY=?=\"\n\n",
         "\xE8\xB3\x87\xE6\x96\x99.pdf", "\xE8\xB3\x87\xE6\x96\x99.pdf", {}},
        {"GB2312 word read as GB18030", "Content-Type: x/y; name=\"=?gb2312?B?18rBzy5wZGY=?=\"\n\n",
         "\xE8\xB5\x84\xE6\x96\x99.pdf", "\xE8\xB5\x84\xE6\x96\x99.pdf", {}},
        {"EUC-KR word", "Content-Type: x/y; name=\"=?ks_c_5601-1987?B?wNq34S5wZGY=?=\"\n\n",
         "\xEC\x9E\x90\xEB\xA3\x8C.pdf", "\xEC\x9E\x90\xEB\xA3\x8C.pdf", {}},
        {"adjacent words lose the blank between them",
         "Content-Type: x/y; name=\"=?utf-8?Q?Report_?= =?utf-8?Q?2.xls?=\"\n\n", "Report 2.xls",
         "Report 2.xls", {}},
        {"a character split between two words",
         "Content-Type: x/y; name=\"=?utf-8?Q?a=C3?=\n =?utf-8?Q?=A9.txt?=\"\n\n", "a\xC3\xA9.txt",
         "a\xC3\xA9.txt", {}},
        {"a blank between a word and plain text stays",
         "Content-Type: x/y; name=\"=?utf-8?Q?big?= file.txt\"\n\n", "big file.txt",
         "big file.txt", {}},
        {"unknown charset: '_' on disk, the bytes for the manifest",
         "Content-Type: x/y; name=\"=?x-nonesuch?Q?caf=E9.txt?=\"\n\n", "caf_.txt",
         "caf\xE9.txt", {}},
        {"undeclared UTF-8 is kept", "Content-Type: x/y; name=\"caf\xC3\xA9.txt\"\n\n",
         "caf\xC3\xA9.txt", "caf\xC3\xA9.txt", {}},
        {"undeclared 8-bit bytes that are no UTF-8",
         "Content-Type: x/y; name=\"caf\xE9.txt\"\n\n", "caf_.txt", "caf\xE9.txt", {}},
        {"raw names keep the declared bytes",
         "Content-Type: x/y; name=\"=?iso-8859-1?Q?caf=E9.txt?=\"\n\n", "caf\xE9.txt",
         "caf\xE9.txt", {}, 1},
        {"a quoted ';' belongs to the value",
         "Content-Disposition: attachment; filename=\"offer;v2;final.pdf\"\n\n",
         "offer;v2;final.pdf", "offer;v2;final.pdf", {}},
        {"other backslashes stay",
         "Content-Type: x/y; name=\"..\\..\\x.exe\"\n\n", "..\\..\\x.exe", "..\\..\\x.exe", {}},
        {"backslash escapes of quote and backslash undone, others kept",
         "Content-Disposition: attachment; filename=\"a\\\"b\\\\c.txt\"\n"
         "Content-Type: image/png; name=\"C:\\TEMP\\x.png\"\n\n",
         "a\"b\\c.txt", "a\"b\\c.txt", {"C:\\TEMP\\x.png"}},
        {"a long UTF-8 name is cut between characters",
         "Content-Type: x/y; name=\"" + long_utf8 + "\"\n\n",
         std::string(long_utf8, 0, 123) + ".pdf", std::string(long_utf8, 0, 123) + ".pdf", {}},
    };
    for (const NameCase& c : cases) {
        reset_modules();
        // Set after the reset and on each row, so the one row that asks for raw names does not
        // change the rows after it.
        MIMEH_set_raw_names(c.raw_names);
        LogCapture log; // cuts are reported
        Mail mail(c.block);
        ASSERT_EQ(mail.parse(), 0) << c.what;
        const MIMEH_hinfo& h = mail.record();
        EXPECT_EQ(std::string(h.filename), c.filename) << c.what;
        EXPECT_EQ(std::string(h.declared_name), c.declared) << c.what;
        // Built from the count in the record, so the comparison covers the number and the order of
        // the other names as well as their text.
        std::vector<std::string> others(h.other_names, h.other_names + h.other_name_count);
        EXPECT_EQ(others, c.others) << c.what;
    }
}

// Encoded words are decoded in each field's value once the block is split
// into fields: a word that decodes to a line end and a field changes nothing
// about the part.
TEST_F(MimeHeaders, DecodedWordsMakeNoField) {
    // "=0D=0A" decodes to CR LF and "_" to a blank, so the decoded value looks like a line end
    // followed by a complete Content-Type field with a boundary.
    const std::string word = "=?utf-8?Q?x=0D=0AContent-Type:_multipart/mixed;_boundary=evil?=";
    // Both orders are needed because the last field of a kind wins. If words were decoded before
    // the block is split, the extra field would come after the real one in the first block and
    // replace it; the second block alone would hide that, since its real field comes last.
    for (const std::string& block :
         {"Content-Type: text/plain\nSubject: " + word + "\n\n",
          "Subject: " + word + "\nContent-Type: text/plain\n\n"}) {
        reset_modules();
        Mail mail(block);
        ASSERT_EQ(mail.parse(), 0);
        EXPECT_EQ(mail.record().content_type, CTYPE_TEXT_PLAIN) << block;
        EXPECT_EQ(mail.record().boundary_located, 0) << block;
        // The decoded text is still all there, line end included, but only as part of the
        // subject's value. Code that prints a subject must therefore expect CR and LF in it.
        EXPECT_EQ(std::string(mail.record().subject),
                  " x\r\nContent-Type: multipart/mixed; boundary=evil")
            << block;
    }
}

} // namespace
