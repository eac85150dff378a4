// The mail test of a written file on the bytes kept while writing it, against
// its plain twin that reads the file back: the same answers and the same log
// on chosen and random files, and the same files from whole runs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine/mime.h"
#include "engine/mime_internal.h"
#include "engine/temp_dir.h"
#include "support/limits.h"
#include "support/log_capture.h"
#include "support/output_dir.h"

namespace {

// A log with the source line numbers of its diagnostics taken out (the two
// twins issue the same lines from different places), and the addresses that
// the debug trace shows.
std::string without_lines(const std::string& log) {
    // The dot in the pattern is escaped and the extension is captured, so "mime.cpp:812: text"
    // becomes "mime.cpp:#: text". A number that does not follow ".cpp:" stays in the log and is
    // compared.
    static const std::regex line_number(R"((\.cpp):[0-9]+:)");
    static const std::regex address("0x[0-9a-f]+");
    return std::regex_replace(std::regex_replace(log, line_number, "$1:#:"), address, "0x#");
}

// What one run of the mail test yields. The defaulted comparison covers the verdict and the log
// together, so two answers are equal only if both agree.
struct Answer {
    bool mail = false;
    std::string log;
    bool operator==(const Answer&) const = default;
};

// The capture has to exist before the test runs and be read before it goes out of scope; the log
// text is therefore copied into the answer here, already normalized.
Answer from_file(const std::string& path) {
    LogCapture log;
    Answer a;
    a.mail = QV_engine::read_file_holds_mail(path.c_str());
    a.log = without_lines(log.text());
    return a;
}

// Twin of from_file. The verdict is to come from the bytes passed in, and the path names the file
// they belong to; the keyword shortcut test below passes a path it never writes a file to.
Answer from_bytes(const std::string& path, const std::string& bytes) {
    LogCapture log;
    Answer a;
    a.mail = QV_engine::written_bytes_hold_mail(path.c_str(), bytes.data(), bytes.size());
    a.log = without_lines(log.text());
    return a;
}

// Both tests on content, with the search for returned mail off and on and
// the debug trace on (its lines must match too).
void expect_same(const std::string& content, const char* what) {
    // The file on disk and the bytes in memory come from the same string, so a difference between
    // the two answers can only stem from the way they are read.
    TempDir dir;
    dir.write("f", content);
    for (int bounce = 0; bounce <= 1; ++bounce) {
        // The settings are made again after each MIME_init, so both passes of the loop start alike
        // and differ only in the bounce setting. Both twins then run under the same settings.
        MIME_init();
        MIME_set_debug(10);
        MIME_set_qmail_bounce(bounce);
        const Answer file = from_file(dir.file("f"));
        const Answer bytes = from_bytes(dir.file("f"), content);
        EXPECT_EQ(file.mail, bytes.mail) << what << " bounce=" << bounce;
        EXPECT_EQ(file.log, bytes.log) << what << " bounce=" << bounce;
    }
    MIME_set_debug(0);
    MIME_init();
}

// An input with its expected answers written out by hand. Comparing the twins alone would not
// notice an error that both of them share.
struct SniffCase {
    const char* what;
    std::string content;
    bool mail;        // the answer without the search for returned mail
    bool mail_bounce; // and with it
};

// Joins n copies of s; an n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// The answer with the bounce search is not simply a wider one: a keyword in the second paragraph
// gives false and then true, while keywords behind a line of 3000 bytes give true and then false.
// Contents with NUL bytes carry an explicit length, because a string built from a bare literal
// would end at the first NUL: "From: a" is 7 bytes, and 17 takes in the NUL, the line end and the
// Date line.
std::vector<SniffCase> sniff_cases() {
    return {
        {"empty", "", false, false},
        {"two keywords", "From: a@b\nSubject: s\n\nbody\n", true, true},
        {"CR LF line ends", "From: a@b\r\nSubject: s\r\n\r\nbody\r\n", true, true},
        {"CR CR LF", "From: a@b\r\r\nDate: x\r\r\n", true, true},
        {"lone CRs (one line, whose keyword has a twin)", "From: a@b\rSubject: s\r", true, true},
        {"one keyword twice over (case twins)", "content-type: text/plain\n", true, true},
        {"keyword in the second paragraph", "Hello\n\nFrom: a@b\nSubject: s\n\n", false, true},
        {"bounce text before a header block",
         "This is the mail system.\n\nReceived: by x\nFrom: a@b\nSubject: s\n\nbody\n", false,
         true},
        {"quoted header lines in running text",
         "Text\n\nFrom: a@b said\nand then\nSubject: s wrote\n", false, false},
        {"continuation lines", "From: a@b\n (comment)\nSubject: s\n\tmore\n\n", true, true},
        {"keyword behind an overlong line", std::string(3000, 'x') + "\nFrom: a\nDate: b\n", true,
         false},
        {"keyword at the cut of an overlong line", std::string(1022, 'y') + "From: a\nDate: b\n",
         true, false},
        {"keyword after a CR LF at the cut", std::string(1021, 'y') + "\r\nFrom: a\nDate: b\n",
         true, false},
        {"keywords past the lines read", repeat("line\n", 120) + "From: a\nDate: b\n", false,
         false},
        {"NUL bytes", std::string("From: a\0\nDate: b\n", 17), true, true},
        {"no line end at the end", "From: a\nDate: b", true, true},
        {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), false, false},
    };
}

TEST(WrittenCopy, MailTestOfBytesMatchesTheFileReadBack) {
    for (const SniffCase& c : sniff_cases()) {
        // First the twins are compared with each other, then the answer from the bytes is checked
        // against the table. expect_same leaves debugging at 0, so the second check runs without
        // the trace.
        expect_same(c.content, c.what);
        TempDir dir;
        dir.write("f", c.content);
        for (int bounce = 0; bounce <= 1; ++bounce) {
            MIME_init();
            MIME_set_qmail_bounce(bounce);
            EXPECT_EQ(QV_engine::written_bytes_hold_mail(dir.file("f").c_str(), c.content.data(),
                                                         c.content.size()),
                      bounce ? c.mail_bounce : c.mail)
                << c.what << " bounce=" << bounce;
        }
    }
    MIME_init();
}

TEST(WrittenCopy, MailTestOfRandomBytesMatchesTheFileReadBack) {
    // Pieces that form header lines, near misses and odd line ends when strung together. Two of
    // the 700-byte runs in a row make 1400 bytes without a line end, longer than the 1022 bytes
    // after which the table above places its cut.
    const std::vector<std::string> pieces = {"From: ",
                                             "Subject: ",
                                             "Date: ",
                                             "Received: ",
                                             "content-",
                                             "boundary=",
                                             "X-Field:",
                                             "a@b",
                                             " ",
                                             "\t",
                                             "\n",
                                             "\r\n",
                                             "\r",
                                             "\r\r\n",
                                             "\n\n",
                                             ":",
                                             "word",
                                             std::string(1, '\0'),
                                             std::string(700, 'z')};
    // The seed is fixed and the engine's output is used directly with a remainder. The standard
    // prescribes that sequence, so a round that fails gives the same content again on the next
    // run.
    std::mt19937 random(20261224);
    for (int round = 0; round < 1500; ++round) {
        std::string content;
        // Between 0 and 59 pieces, so empty content can occur too.
        const int n = static_cast<int>(random() % 60);
        for (int i = 0; i < n; ++i) {
            // About one piece in five is a single byte of any value, which brings in NULs and
            // bytes above 0x7f between the keywords.
            if (random() % 5 == 0) {
                content += static_cast<char>(random() % 256);
            } else {
                content += pieces[random() % pieces.size()];
            }
        }
        expect_same(content, ("round " + std::to_string(round)).c_str());
        // The EXPECT checks in expect_same record a failure and carry on, so the loop has to ask
        // for it; otherwise one error could be reported for hundreds of rounds.
        if (HasFailure()) {
            break;
        }
    }
}

// The mail test skips the keyword comparisons for a line whose first byte
// begins no keyword; the plain loops compare every line with every keyword.
// Both give the same answers and the same log, on chosen and random texts
// whose lines begin with keywords in any letter case, their first letters
// alone, and bytes that differ from those letters by one bit.
TEST(WrittenCopy, MailTestKeywordShortcutMatchesThePlainLoop) {
    std::vector<std::string> texts;
    for (const SniffCase& c : sniff_cases()) {
        texts.push_back(c.content);
    }
    // The one-bit neighbours are made from 'R' (0x52) and 'F' (0x46): flipping the top bit gives
    // 0xd2 and 0xc6, flipping bit 6 gives 0x12 and 0x06. A first-byte check that masks off too
    // much would take them for the letters.
    const std::vector<std::string> pieces = {"FROM: ",     "from: ",
                                             "fRoM: ",     "SUBJECT: ",
                                             "sUbJeCt: ",  "DATE: ",
                                             "dAtE: ",     "RECEIVED: ",
                                             "rEcEiVeD: ", "CONTENT-",
                                             "Content-",   "BOUNDARY=",
                                             "bOuNdArY=",  "R",
                                             "f",          "S",
                                             "d",          "C",
                                             "b",          "\xd2",
                                             "\xc6",       "\x12",
                                             "\x06",       "r\n",
                                             "x",          "\n",
                                             "\r\n",       "\r",
                                             "\n\n",       " ",
                                             "\t",         ":",
                                             "word",       std::string(1, '\0')};
    std::mt19937 random(20261225);
    for (int round = 0; round < 800; ++round) {
        std::string text;
        const int n = static_cast<int>(random() % 50);
        for (int i = 0; i < n; ++i) {
            text += pieces[random() % pieces.size()];
        }
        texts.push_back(text);
    }
    TempDir dir;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        for (int debug : {0, 1}) {
            for (int bounce = 0; bounce <= 1; ++bounce) {
                // Indexed by the plain setting: element 0 is the answer with the shortcut, element
                // 1 the one from the plain loops.
                Answer twins[2];
                for (int plain = 0; plain <= 1; ++plain) {
                    MIME_init();
                    MIME_set_debug(debug);
                    MIME_set_qmail_bounce(bounce);
                    MIME_set_plain_loops(plain);
                    twins[plain] = from_bytes(dir.file("f"), text);
                    MIME_set_plain_loops(0);
                }
                // Compares verdict and log in one step. The message names the text by its index;
                // the random texts follow the ones taken from the table.
                EXPECT_EQ(twins[0], twins[1])
                    << "text " << i << " debug=" << debug << " bounce=" << bounce;
            }
        }
        // Checked only after all four debug and bounce combinations of a text, so a failing text
        // shows which of them differ before the loop ends.
        if (HasFailure()) {
            break;
        }
    }
    MIME_set_debug(0);
    MIME_init();
}

// Every file of a directory with its content.
std::map<std::string, std::string> files_in(const std::string& path) {
    // A directory that cannot be opened gives an empty map, which the run test rejects by
    // requiring at least one file.
    std::map<std::string, std::string> files;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // Only the two directory entries are left out; a file whose name begins with a dot is
            // listed, so an unexpected one shows up in the comparison.
            if (name != "." && name != "..") {
                std::FILE* f = std::fopen((path + "/" + name).c_str(), "rb");
                std::string content;
                char buffer[4096];
                std::size_t got;
                // An entry that cannot be opened is still listed, with empty content, so its
                // presence counts in the comparison.
                while (f != nullptr && (got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
                    content.append(buffer, got);
                }
                if (f != nullptr) {
                    std::fclose(f);
                }
                files[name] = content;
            }
        }
        closedir(d);
    }
    return files;
}

// What one whole run leaves behind. Status, files and log must agree between the twins; the read
// count and kept_last tell how the run got there and are expected to differ.
struct RunOutcome {
    int status = 0;
    std::map<std::string, std::string> files;
    std::string log;
    unsigned long reads = 0; // files read back
    bool kept_last = false;  // the bytes of the file written last were still kept
    bool operator==(const RunOutcome& o) const {
        return status == o.status && files == o.files && log == o.log;
    }
};

// Runs the engine on a mail in a directory of its own and collects the results before that
// directory goes away. With overwrite set, unique names are off, so a later file may take the
// place of an earlier one of the same name.
RunOutcome unpack(const std::string& mail, bool plain, bool bounce, bool overwrite) {
    MIME_init();
    MIME_set_debug(1);
    MIME_set_verbosity(1);
    MIME_set_qmail_bounce(bounce ? 1 : 0);
    MIME_set_unique_names(overwrite ? 0 : 1);
    MIME_set_plain_loops(plain ? 1 : 0);
    TempDir dir;
    dir.write("in.eml", mail);
    EXPECT_EQ(mkdir(dir.file("out").c_str(), 0700), 0);
    RunOutcome o;
    {
        LogCapture log;
        // The counter runs on from one run to the next, so the reads of this run are the
        // difference between its values after and before.
        const unsigned long before = OUTDIR_reads();
        o.status =
            quarvel::code(MIME_unpack(dir.file("out").c_str(), dir.file("in.eml").c_str(), 0));
        o.reads = OUTDIR_reads() - before;
        o.log = log.text();
    }
    // The log names the directory of the run, which differs between runs. It
    // is replaced before the addresses are: a directory name drawn with "0x"
    // and hex letters in it would otherwise be taken for an address first.
    for (std::size_t at; (at = o.log.find(dir.path())) != std::string::npos;) {
        o.log.replace(at, dir.path().size(), "DIR");
    }
    o.log = without_lines(o.log);
    o.files = files_in(dir.file("out"));
    // Bytes still kept for the file written last are that file's content.
    for (const auto& [name, content] : o.files) {
        // A null pointer means that no bytes are kept for this path. The question is asked for
        // each output file, and before the settings are put back below, so it sees the state the
        // run left.
        if (const std::string* kept = QV_engine::written_bytes(dir.file("out/" + name).c_str())) {
            EXPECT_EQ(*kept, content) << name;
            o.kept_last = true;
        }
    }
    MIME_set_plain_loops(0);
    MIME_set_debug(0);
    MIME_init();
    return o;
}

// Each part brings its own header lines, blank line and body, and must end with a line end, since
// the next delimiter is appended directly. In MIME the line end before a delimiter belongs to the
// delimiter, so a part ending in "hello\n\n" has the body "hello\n".
std::string multipart(const std::vector<std::string>& parts) {
    std::string mail = "From: a@example.com\nSubject: t\nMIME-Version: 1.0\n"
                       "Content-Type: multipart/mixed; boundary=\"BB\"\n\npreamble\n";
    for (const std::string& part : parts) {
        mail += "--BB\n" + part;
    }
    return mail + "--BB--\n";
}

// A mail, the settings to unpack it with and the exact number of files read back in each mode. For
// a text part that holds a mail these are 1 and 3: the kept bytes spare two reads, and the read
// that unpacks it remains.
struct RunCase {
    const char* what;
    std::string mail;
    bool bounce;
    bool overwrite;
    unsigned long reads;       // files read back with the kept bytes in use
    unsigned long plain_reads; // and without them
};

std::vector<RunCase> run_cases() {
    // Its From and Subject lines are two keywords, enough for the mail test to say yes, so a part
    // with this body is unpacked in turn.
    const std::string nested = "From: b@example.com\nSubject: inner\n\ninner body\n";
    // The section names the file part.txt, the same name its surrounding part carries in the last
    // case. That case turns overwriting on so that the two collide.
    const std::string uu = "begin 644 part.txt\n#86)C\n`\nend\n";
    // The oversized part is built from lines of 100 bytes, one more than the limit divided by 100.
    // Whatever the remainder, this exceeds the limit: a limit of 250 would give 3 lines or 300
    // bytes, one of 200 also 300.
    return {
        {"a text part and an attachment",
         multipart({"Content-Type: text/plain\n\nhello\n\n",
                    "Content-Type: application/pdf; name=\"a.pdf\"\n"
                    "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n\n"}),
         false, false, 0, 2},
        {"a text part that holds a mail (read again to unpack it)",
         multipart({"Content-Type: text/plain\n\n" + nested + "\n"}), false, false, 1, 3},
        {"a raw part whose last line end is taken back",
         multipart({"Content-Type: text/plain\nContent-Transfer-Encoding: binary\n\n" + nested}),
         false, false, 1, 3},
        {"a raw part whose last line end is taken back, written last",
         multipart({"Content-Type: text/plain\nContent-Transfer-Encoding: binary\n\nwords\r\n"}),
         false, false, 0, 1},
        {"binary parts with line ends split between reads",
         multipart({"Content-Transfer-Encoding: binary\n\n" + std::string(1023, 'a') +
                        "\r\nb\r\r\n" + std::string(1022, 'c') + "\r\n" + std::string(1023, 'd') +
                        "\r\n",
                    "Content-Transfer-Encoding: binary\n\nx\r\r" + std::string(1023, 'e') + "\n",
                    "Content-Transfer-Encoding: binary\n\n\n\r\n"}),
         false, false, 0, 3},
        {"a binary part cut off by the end of the input",
         "From: a\nContent-Type: multipart/mixed; boundary=\"BB\"\n\n--BB\n"
         "Content-Transfer-Encoding: binary\n\ndata\r\n",
         false, false, 0, 1},
        {"CR LF line ends",
         "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n"
         "--BB\r\nContent-Type: text/plain\r\n\r\nFrom: x\r\nDate: y\r\n\r\nz\r\n--BB--\r\n",
         false, false, 1, 3},
        {"a bounce report",
         "From: MAILER-DAEMON\nSubject: failure\n\nThe mail could not be "
         "delivered.\n\n" +
             nested,
         true, false, 2, 7},
        {"a part larger than the bytes kept",
         multipart({"Content-Type: text/plain\n\n" +
                    repeat(std::string(99, 'q') + "\n", QV_limits::written_copy_bytes / 100 + 1) +
                    "\n"}),
         false, false, 1, 1},
        // The file replaced the part's: its start is read back too, for the
        // TNEF signature.
        {"a uuencoded section whose file replaces the part",
         multipart(
             {"Content-Type: text/plain; name=\"part.txt\"\n\nFrom: a\nDate: b\n" + uu + "\n"}),
         false, true, 3, 3},
    };
}

TEST(WrittenCopy, RunsGiveTheSameFilesAndLogWithAndWithoutTheKeptBytes) {
    int kept_last = 0;
    for (const RunCase& c : run_cases()) {
        const RunOutcome fast = unpack(c.mail, false, c.bounce, c.overwrite);
        const RunOutcome plain = unpack(c.mail, true, c.bounce, c.overwrite);
        EXPECT_EQ(fast.status, plain.status) << c.what;
        EXPECT_EQ(fast.files, plain.files) << c.what;
        EXPECT_EQ(fast.log, plain.log) << c.what;
        // Two runs that both wrote nothing would pass the comparisons above, so some output is
        // required.
        EXPECT_FALSE(fast.files.empty()) << c.what;
        // The counts are compared exactly: equal files and logs alone would not show whether the
        // kept bytes were used in the fast run and left unused in the plain one.
        EXPECT_EQ(fast.reads, c.reads) << c.what;
        EXPECT_EQ(plain.reads, c.plain_reads) << c.what;
        EXPECT_FALSE(plain.kept_last) << c.what;
        kept_last += fast.kept_last;
    }
    // At least one fast run must end with its bytes still kept; otherwise the check in unpack that
    // they equal the file's content would never have run.
    EXPECT_GT(kept_last, 0);
}

} // namespace
