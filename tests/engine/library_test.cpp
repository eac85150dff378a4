// The library interface: unpack from a buffer, a file and a stream, the
// written-file list against the output directory, the options, a reused
// context, and the callbacks.
#include "quarvel/quarvel.h"

#include "engine/library_internal.h"
#include "engine/temp_dir.h"
#include "log/child_capture.h"
#include "log/logger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quarvel {
// An outcome in a failed expectation: its text.
void PrintTo(Outcome outcome, std::ostream* os) {
    *os << describe(outcome);
}
} // namespace quarvel

namespace {

using child_capture::Result;

// "name type size" per file, in the list's order.
std::vector<std::string> described(const quarvel::Result& r) {
    std::vector<std::string> lines;
    for (const quarvel::WrittenFile& f : r.files) {
        // A file without a content type shows "-", so that a line has three columns either way:
        // the header dump in OptionsTakeEffect reads "h.txt - 75". The expected lists of the tests
        // are written in this form and depend on the single spaces.
        lines.push_back(f.name + " " + (f.content_type.empty() ? "-" : f.content_type) + " " +
                        std::to_string(f.size));
    }
    return lines;
}

// The list holds exactly the files of the directory, with their sizes, and
// each path is the name in the directory.
void expect_list_matches_disk(const quarvel::Result& r, const std::string& dir) {
    // Collects the paths so that the whole list can be compared with the directory at the end. A
    // file on disk that is not listed fails there, and so does a name listed twice, since a
    // directory holds a name once.
    std::vector<std::string> listed;
    for (const quarvel::WrittenFile& f : r.files) {
        // Paths are relative to the output directory and the runs here make no subdirectories, so
        // path and name must be the same string.
        EXPECT_EQ(f.path, f.name);
        listed.push_back(f.path);
        struct stat st {};
        // ASSERT returns from this helper only, which is why the helper must stay void; the
        // calling test goes on. Without the return, the size check below would read a struct that
        // stat did not fill.
        ASSERT_EQ(stat((dir + "/" + f.path).c_str(), &st), 0) << f.path;
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), f.size) << f.path;
    }
    // The result lists files in the order they were written, for example "textfile0", "textfile1",
    // "r.pdf". Sorting drops that order, as only the set of names matters here; described() is
    // what checks the order.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, names_in(dir));
}

// The three ways a mail can reach the library. The number appears in the trace of a failed case: 0
// is the buffer, 1 the file, 2 the stream.
enum class Source { buffer, file, stream };

// Runs one mail through the chosen entry point, so that a test can expect the same result from all
// three. For the file and the stream the mail is first written to in.eml in the scratch directory,
// beside the output directory and not in it, so it never shows up among the names that
// expect_list_matches_disk reads.
quarvel::Result unpack_from(Source source, const TempDir& tmp, const std::string& mail,
                            const std::string& out, const quarvel::Options& options = {}) {
    // The library does not make the output directory: a run into a missing one ends with
    // cannot_create_output, as RunsEndWithTheirOutcomeAndReason shows. The return value is not
    // looked at, so a directory that is already there is fine.
    mkdir(out.c_str(), 0700);
    switch (source) {
    case Source::buffer:
        return quarvel::unpack_buffer(mail.data(), mail.size(), out, options);
    case Source::file:
        tmp.write("in.eml", mail);
        return quarvel::unpack_file(tmp.file("in.eml"), out, options);
    case Source::stream: {
        tmp.write("in.eml", mail);
        // Binary mode hands the bytes over as they are. The stream belongs to the caller: it is
        // opened here and closed here after the run, so unpack_stream must leave it open.
        std::FILE* in = std::fopen(tmp.file("in.eml").c_str(), "rb");
        quarvel::Result r = quarvel::unpack_stream(in, out, options);
        std::fclose(in);
        return r;
    }
    }
    // Each enumerator returns inside the switch; this line only gives the function a value for the
    // paths the compiler cannot rule out.
    return {};
}

// A single part with a name of its own. Its body "Hello\n" is 6 bytes, the size expected wherever
// this mail is unpacked. Tests that pass it by sizeof subtract 1 to leave out the terminating NUL.
const char NAMED_TEXT[] = "From: a@example.com\n"
                          "Subject: t\n"
                          "Content-Type: text/plain; name=\"hello.txt\"\n"
                          "\n"
                          "Hello\n";

// Mixes CR LF and LF line ends on purpose of the sizes expected below: "preamble" gives 8 bytes
// and "body text" 9, as the line end before a delimiter is not counted, whether it is one byte or
// two. The 12 base64 characters of r.pdf decode to 9 bytes.
const char MULTIPART[] = "Subject: report\n"
                         "Content-Type: multipart/mixed; boundary=\"b\"\n"
                         "\n"
                         "preamble\n"
                         "--b\r\n"
                         "Content-Type: text/plain\r\n"
                         "\r\n"
                         "body text\r\n"
                         "--b\n"
                         "Content-Type: application/pdf; name=\"r.pdf\"\n"
                         "Content-Transfer-Encoding: base64\n"
                         "\n"
                         "JVBERi0xLjQK\n"
                         "--b--\n";

// A text part with a uuencoded section inside. The section stays in the text as well: 14 + 16 + 6
// + 2 + 4 bytes make the 42 expected for msg.txt. The "#" that opens the data line encodes the
// length 3 (35 - 32), which is the size of a.txt.
const char UUENCODED[] = "Subject: u\n"
                         "Content-Type: text/plain; name=\"msg.txt\"\n"
                         "\n"
                         "See the file.\n"
                         "begin 644 a.txt\n"
                         "#:&D*\n"
                         "`\n"
                         "end\n";

// The base64 part has no closing delimiter, so the input ends inside it. "AAEC" is a complete
// group of four and still decodes to 3 bytes, so x.bin is kept with size 3 while the run reports
// exit code 242.
const char BASE64_CUT[] = "Subject: c\n"
                          "Content-Type: multipart/mixed; boundary=\"b\"\n"
                          "\n"
                          "--b\n"
                          "Content-Type: application/octet-stream; name=\"x.bin\"\n"
                          "Content-Transfer-Encoding: base64\n"
                          "\n"
                          "AAEC\n";

// One mail with the exit code and the files it must give, whatever source it is read from.
struct MailCase {
    const char* what;
    const char* mail;
    int status;
    std::vector<std::string> files; // "name type size" in the list's order
};

TEST(Library, UnpacksBufferFileAndStreamAlike) {
    const MailCase cases[] = {
        {"named text", NAMED_TEXT, 0, {"hello.txt text/plain 6"}},
        // CR LF reads as LF in every source; the preamble is the multipart's,
        // and the line end before a delimiter belongs to the delimiter.
        {"multipart",
         MULTIPART,
         0,
         {"textfile0 multipart/mixed 8", "textfile1 text/plain 9", "r.pdf application/pdf 9"}},
        // The uudecoded file is listed after the text it was found in.
        {"uuencoded", UUENCODED, 0, {"msg.txt text/plain 42", "a.txt text/plain 3"}},
        {"base64 cut short",
         BASE64_CUT,
         242,
         {"textfile0 multipart/mixed 0", "x.bin application/octet-stream 3"}},
        {"empty input", "", 0, {}},
    };
    for (const MailCase& c : cases) {
        // Each mail goes through all three sources against the same expected values, so a
        // difference between the entry points fails with the source's number in the trace.
        for (Source source : {Source::buffer, Source::file, Source::stream}) {
            SCOPED_TRACE(std::string(c.what) + ", source " +
                         std::to_string(static_cast<int>(source)));
            // A new scratch directory for each combination: files left by an earlier run would
            // break the comparison of list and directory.
            TempDir tmp;
            const std::string out = tmp.file("out");
            const quarvel::Result r = unpack_from(source, tmp, c.mail, out);
            EXPECT_EQ(r.exit_code(), c.status);
            // The error stays empty even for the case with status 242: a mail cut short is
            // unpacked as far as it goes and is not counted as a failure, which is status 255
            // here.
            EXPECT_EQ(r.error, "");
            EXPECT_EQ(described(r), c.files);
            expect_list_matches_disk(r, out);
        }
    }
}

TEST(Library, MissingInputAndUnusableManifestFailWithTheirReason) {
    TempDir tmp;
    // Nothing creates nope.eml, so the run fails on its input. The files vector must then be
    // empty, not hold an entry for a file that was never written.
    const quarvel::Result missing = quarvel::unpack_file(tmp.file("nope.eml"), tmp.path());
    EXPECT_EQ(missing.exit_code(), 255);
    EXPECT_TRUE(missing.files.empty());

    quarvel::Options options;
    // The parent directories do not exist, so the manifest cannot be created. The mail itself is
    // good, which leaves the manifest as the one reason for the failure.
    options.json_path = tmp.file("no/such/dir/m.jsonl");
    const quarvel::Result manifest = quarvel::unpack_buffer(NAMED_TEXT, sizeof NAMED_TEXT - 1,
                                                            tmp.path(), options);
    EXPECT_EQ(manifest.exit_code(), 255);
    EXPECT_EQ(manifest.outcome, quarvel::Outcome::manifest_failed);
    // error_logged tells the caller whether the engine has already reported the error. Here it has
    // not, so a caller that relies on the log alone would show nothing; the reason is in the
    // result's error.
    EXPECT_FALSE(manifest.error_logged) << "only the result tells it";
    EXPECT_EQ(manifest.error, "Cannot create the manifest '" + *options.json_path +
                                  "' (No such file or directory)");
    EXPECT_FALSE(tmp.exists("hello.txt")) << "the run does not start";

    // A null stream is answered with an outcome of its own, no_input, instead of being read.
    const quarvel::Result no_stream = quarvel::unpack_stream(nullptr, tmp.path());
    EXPECT_EQ(no_stream.exit_code(), 255);
    EXPECT_EQ(no_stream.outcome, quarvel::Outcome::no_input);
    // Resets the options first. The json_path set above would otherwise still be there and could
    // fail the run before the recursion limit of 0 is what decides.
    options = {};
    options.recursion_max = 0;
    const quarvel::Result no_run =
        quarvel::unpack_buffer(NAMED_TEXT, sizeof NAMED_TEXT - 1, tmp.path(), options);
    EXPECT_EQ(no_run.exit_code(), 255);
    EXPECT_EQ(no_run.outcome, quarvel::Outcome::invalid_options);
}

// How a run ends: its outcome, the exit status the command line gives it,
// and for a failure what failed and why.
TEST(Library, RunsEndWithTheirOutcomeAndReason) {
    // One way a run can end. The input is either a path that the case names or, when mail is set,
    // a file written from it; logged says whether the engine must have reported the error itself.
    struct OutcomeCase {
        const char* what;
        const char* input; // a file of the scratch directory ("": the mail below)
        const char* mail;
        const char* out; // the output directory, made unless it is "missing/out"
        quarvel::Outcome outcome;
        int exit_code;
        const char* error; // "{tmp}" stands for the scratch directory
        bool logged;
        bool mailbox = false;
    };
    const OutcomeCase cases[] = {
        {"missing file", "nope.eml", nullptr, "out", quarvel::Outcome::cannot_open_input, 255,
         "cannot open '{tmp}/nope.eml': No such file or directory", true},
        {"directory as input", "out", nullptr, "out", quarvel::Outcome::cannot_open_input, 255,
         "cannot open '{tmp}/out': Is a directory", true},
        {"directory as mailbox", "out", nullptr, "out", quarvel::Outcome::cannot_open_input, 255,
         "cannot open '{tmp}/out': Is a directory", true, true},
        {"output directory missing", "", NAMED_TEXT, "missing/out",
         quarvel::Outcome::cannot_create_output, 255,
         "cannot create '{tmp}/missing/out/hello.txt': No such file or directory", true},
        {"output directory a file", "", NAMED_TEXT, "plain", quarvel::Outcome::cannot_create_output,
         255, "cannot create '{tmp}/plain/hello.txt': Not a directory", true},
        {"base64 cut short", "", BASE64_CUT, "out", quarvel::Outcome::base64_cut_short, 242, "",
         false},
        {"normal end", "", NAMED_TEXT, "out", quarvel::Outcome::unpacked, 0, "", false},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string out = tmp.file(c.out);
        // Prepares the output path in one of three states: a plain file where a directory is
        // expected, nothing at all for "missing/out", or a real directory. The cases that use
        // "out" as input as well read the directory made here.
        if (std::strcmp(c.out, "plain") == 0) {
            tmp.write(c.out, "not a directory\n");
        } else if (std::strcmp(c.out, "missing/out") != 0) {
            ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
        }
        // Only meaningful when the case has no mail. With a mail, the input name is "" and is
        // replaced by in.eml below.
        std::string input = tmp.file(c.input);
        if (c.mail != nullptr) {
            tmp.write("in.eml", c.mail);
            input = tmp.file("in.eml");
        }
        quarvel::Options options;
        options.mailbox = c.mailbox;
        std::vector<std::string> lines; // keeps the engine's messages off standard error
        // The sink captures lines by reference, so lines must outlive the run; both live for one
        // turn of the loop. The text is copied because a string_view does not own its characters.
        options.log = [&lines](quarvel::LogLevel, std::string_view text) {
            lines.emplace_back(text);
        };
        const quarvel::Result r = quarvel::unpack_file(input, out, options);
        std::string error = c.error;
        // The scratch path differs in each run, so the table holds a mark of 5 characters that is
        // replaced here. Just the first mark is replaced, which is enough as no message in the
        // table has two. An empty error has none and stays as it is.
        if (const std::size_t at = error.find("{tmp}"); at != std::string::npos) {
            error.replace(at, 5, tmp.path());
        }
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.exit_code(), c.exit_code);
        EXPECT_EQ(r.error, error);
        EXPECT_EQ(r.error_logged, c.logged);
        // Ties failed() to the exit code: it is true for the outcomes with 255 and false both for
        // 0 and for 242. A caller may thus treat a mail cut short as unpacked.
        EXPECT_EQ(quarvel::failed(r.outcome), c.exit_code == 255);
        // A failure the engine logged was logged once, by the engine.
        EXPECT_EQ(!lines.empty(), c.logged) << (lines.empty() ? "" : lines.front());
    }
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
    // addresses.
    EXPECT_STREQ(quarvel::describe(quarvel::Outcome::base64_cut_short), "base64 data cut short");

    // A stream that opens but cannot be read: a directory's.
    TempDir tmp;
    for (bool mailbox : {false, true}) {
        SCOPED_TRACE(mailbox ? "mailbox" : "single mail");
        // On Linux, opening a directory for reading succeeds and only the read fails, with EISDIR.
        // That gets the run past the opening and makes it fail while reading.
        std::FILE* directory = std::fopen(tmp.path().c_str(), "r");
        ASSERT_NE(directory, nullptr);
        quarvel::Options options;
        options.mailbox = mailbox;
        // An empty sink drops the messages of this failing run, which would otherwise go to the
        // test's own output.
        options.log = [](quarvel::LogLevel, std::string_view) {};
        const quarvel::Result r = quarvel::unpack_stream(directory, tmp.path(), options);
        std::fclose(directory);
        // The same directory given to unpack_file ends with cannot_open_input. Through a stream
        // there is no path to name and the opening has already succeeded, so the outcome is
        // input_unreadable and the text says "(stream)".
        EXPECT_EQ(r.outcome, quarvel::Outcome::input_unreadable);
        EXPECT_EQ(r.exit_code(), 255);
        EXPECT_EQ(r.error, "cannot read '(stream)' to its end: Is a directory");
    }
}

// The names the options give for files of the output directory are plain
// names: one that could lead outside it fails the run before anything is
// written, there or anywhere.
TEST(Library, NamesThatLeaveTheOutputDirectoryAreRefused) {
    // A name prefix, a header dump name or both, with the exact error. An empty error marks the
    // case that must be accepted.
    struct NameCase {
        const char* prefix; // nullptr: none given
        const char* headers;
        const char* error;
    };
    const NameCase cases[] = {
        {"../pfx", nullptr, "The name prefix '../pfx' is not a plain file name"},
        {"..", nullptr, "The name prefix '..' is not a plain file name"},
        {nullptr, "../dump", "The header dump '../dump' is not a plain file name"},
        {nullptr, ".", "The header dump '.' is not a plain file name"},
        {"pfx", "dump", ""},
    };
    // The body has no name, so the engine must make one up and the prefix is put to use: "pfx"
    // gives "pfx0".
    const char mail[] = "Subject: s\n\nbody\n";
    for (const NameCase& c : cases) {
        SCOPED_TRACE(std::string(c.prefix ? c.prefix : "-") + " " + (c.headers ? c.headers : "-"));
        TempDir tmp;
        // The output directory lies two levels down so that "../pfx" and "../dump" would land in
        // "a", still inside the scratch directory, where the test can look for them. mkdir makes
        // one level at a time, hence "a" first.
        const std::string out = tmp.file("a/out");
        ASSERT_EQ(::mkdir(tmp.file("a").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
        quarvel::Options options;
        if (c.prefix != nullptr) {
            options.blank_prefix = c.prefix;
        }
        if (c.headers != nullptr) {
            options.dump_headers = true;
            options.headers_file = c.headers;
        }
        const quarvel::Result r = quarvel::unpack_buffer(mail, sizeof mail - 1, out, options);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.exit_code(), c.error[0] == '\0' ? 0 : 255);
        // The number is part of the made-up name, so an accepted "../pfx" would show as a/pfx0.
        // The error alone would not prove that nothing had been written before the refusal.
        EXPECT_FALSE(tmp.exists("a/pfx0"));
        EXPECT_FALSE(tmp.exists("a/dump"));
        // Shows that the check does not refuse too much: the plain names must give a file inside
        // the output directory, and the refused ones none.
        EXPECT_EQ(tmp.exists("a/out/pfx0"), c.error[0] == '\0');
    }
}

// One part without a name and one with, below a multipart without preamble text. By default the
// empty preamble still gets a file of size 0, so three files are written and the counter reaches 1
// for "first".
const char TWO_NAMELESS[] = "Subject: n\n"
                            "Content-Type: multipart/mixed; boundary=\"b\"\n"
                            "\n"
                            "--b\n"
                            "Content-Type: text/plain\n"
                            "\n"
                            "first\n"
                            "--b\n"
                            "Content-Type: text/plain; name=\"kept.txt\"\n"
                            "\n"
                            "second\n"
                            "--b--\n";

// Two messages in one input. Split as a mailbox, the files hold "first\n" and "second\n", 6 and 7
// bytes, without the blank line before the second "From " line. Read as a single mail, the rest is
// body text: 6 + 1 + 44 + 13 + 41 + 1 + 7 = 113 bytes.
const char MAILBOX[] = "From a@example.com Mon Dec 21 10:00:00 2026\n"
                       "Subject: one\n"
                       "Content-Type: text/plain; name=\"one.txt\"\n"
                       "\n"
                       "first\n"
                       "\n"
                       "From b@example.com Mon Dec 21 11:00:00 2026\n"
                       "Subject: two\n"
                       "Content-Type: text/plain; name=\"two.txt\"\n"
                       "\n"
                       "second\n";

// The same name twice: with --overwrite the second replaces the first.
const char SAME_NAME_TWICE[] = "Subject: s\n"
                               "Content-Type: multipart/mixed; boundary=\"b\"\n"
                               "\n"
                               "--b\n"
                               "Content-Type: text/plain; name=\"a.txt\"\n"
                               "\n"
                               "a longer first text\n"
                               "--b\n"
                               "Content-Type: text/plain; name=\"a.txt\"\n"
                               "\n"
                               "short\n"
                               "--b--\n";

// Sets one option at a time, on a mail where it changes the list. "defaults", "no mailbox" and
// "unique names" leave the options alone, so each shows what the same mail gives without the
// option under test.
TEST(Library, OptionsTakeEffect) {
    struct {
        const char* what;
        const char* mail;
        // A plain function pointer: the lambdas of the table convert to it only as long as they
        // capture nothing.
        void (*set)(quarvel::Options&);
        std::vector<std::string> files;
    } cases[] = {
        {"defaults", TWO_NAMELESS, [](quarvel::Options&) {},
         {"textfile0 multipart/mixed 0", "textfile1 text/plain 5", "kept.txt text/plain 6"}},
        {"no_nameless", TWO_NAMELESS, [](quarvel::Options& o) { o.no_nameless = true; },
         {"kept.txt text/plain 6"}},
        {"blank_prefix", TWO_NAMELESS, [](quarvel::Options& o) { o.blank_prefix = "part"; },
         {"part0 multipart/mixed 0", "part1 text/plain 5", "kept.txt text/plain 6"}},
        {"mailbox", MAILBOX, [](quarvel::Options& o) { o.mailbox = true; },
         {"one.txt text/plain 6", "two.txt text/plain 7"}},
        // Without it the second "From " line is text of the first message.
        {"no mailbox", MAILBOX, [](quarvel::Options&) {}, {"one.txt text/plain 113"}},
        {"unique names", SAME_NAME_TWICE, [](quarvel::Options&) {},
         {"textfile0 multipart/mixed 0", "a.txt text/plain 19", "a_1.txt text/plain 5"}},
        {"overwrite", SAME_NAME_TWICE, [](quarvel::Options& o) { o.unique_names = false; },
         {"textfile0 multipart/mixed 0", "a.txt text/plain 5"}},
        {"no list", TWO_NAMELESS, [](quarvel::Options& o) { o.list_files = false; }, {}},
        {"dump_headers", NAMED_TEXT,
         [](quarvel::Options& o) {
             o.dump_headers = true;
             // The dump has no content type, hence the "-" in its line. Its 75 bytes are the three
             // header lines of 20, 11 and 43 bytes and the blank line after them. It is listed
             // after the mail's own file.
             o.headers_file = "h.txt";
         },
         {"hello.txt text/plain 6", "h.txt - 75"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        quarvel::Options options;
        c.set(options);
        const quarvel::Result r =
            unpack_from(Source::buffer, tmp, c.mail, tmp.file("out"), options);
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_EQ(described(r), c.files);
        // With list_files off the result has nothing to compare, but the files must still be
        // written: the directory has to hold textfile0, textfile1 and kept.txt.
        if (options.list_files) {
            expect_list_matches_disk(r, tmp.file("out"));
        } else {
            EXPECT_EQ(names_in(tmp.file("out")).size(), 3u);
        }
    }
}

TEST(Library, ReusedContextGivesTheSameResultEachTime) {
    TempDir tmp;
    tmp.write("in.eml", MULTIPART);
    quarvel::Options options;
    // With this option a made-up name starts with the content type, "/" turned into "-". The
    // counter is shared by the types, so the names are multipart-mixed0 and then text-plain1;
    // r.pdf keeps its own name.
    options.name_by_type = true;
    quarvel::Context context(options);
    EXPECT_TRUE(context.options().name_by_type);
    std::vector<std::vector<std::string>> seen;
    // Two runs from a file and a third from a buffer, all on one context, so that state left
    // behind by one entry point would show in the other too. Each run has its own directory, as
    // the names must come out the same.
    for (const char* dir : {"a", "b", "c"}) {
        mkdir(tmp.file(dir).c_str(), 0700);
        const quarvel::Result r = std::string(dir) == "c"
                                      ? context.unpack_buffer(MULTIPART, sizeof MULTIPART - 1,
                                                              tmp.file(dir))
                                      : context.unpack_file(tmp.file("in.eml"), tmp.file(dir));
        EXPECT_EQ(r.exit_code(), 0);
        expect_list_matches_disk(r, tmp.file(dir));
        seen.push_back(described(r));
    }
    // Made-up names count from 0 again in every run.
    EXPECT_EQ(seen[0], (std::vector<std::string>{"multipart-mixed0 multipart/mixed 8",
                                                  "text-plain1 text/plain 9",
                                                  "r.pdf application/pdf 9"}));
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
}

// A header dump that cannot be opened fails the run and is turned off for
// the rest of it: the next run of the same context tries it again, and fails
// again, as a fresh context would.
TEST(Library, ReusedContextAfterAFailedHeaderDumpTriesAgain) {
    TempDir tmp;
    quarvel::Options options;
    options.dump_headers = true;
    options.headers_file = std::string(1100, 'h'); // no path can be formed
    quarvel::Context context(options);
    // Two runs on one context: the second one must fail like the first, not pass because the dump
    // is still turned off.
    for (const char* dir : {"a", "b"}) {
        SCOPED_TRACE(dir);
        mkdir(tmp.file(dir).c_str(), 0700);
        const quarvel::Result r =
            context.unpack_buffer(NAMED_TEXT, sizeof NAMED_TEXT - 1, tmp.file(dir));
        EXPECT_EQ(r.exit_code(), 255);
        // Unlike a manifest that cannot be created, a failed dump does not keep the mail from
        // being unpacked: hello.txt is written and listed, the dump is not, and the exit code
        // carries the failure.
        EXPECT_EQ(described(r), std::vector<std::string>{"hello.txt text/plain 6"});
    }
}

// Two threads unpacking at once, with different options, each get what a
// run alone gives.
TEST(Library, RunsOnTwoThreadsAtOnceGiveWhatEachGivesAlone) {
    TempDir tmp;
    quarvel::Options by_type;
    by_type.name_by_type = true;
    quarvel::Options nameless;
    nameless.no_nameless = true;
    // Unpacks one mail into a directory of its own and returns the list as text. It writes to
    // nothing it captures, so both threads can call it at once.
    auto alone = [&](const char* mail, const quarvel::Options& o, const std::string& dir) {
        mkdir(dir.c_str(), 0700);
        return described(quarvel::unpack_buffer(mail, std::strlen(mail), dir, o));
    };
    const auto first = alone(MULTIPART, by_type, tmp.file("alone1"));
    const auto second = alone(TWO_NAMELESS, nameless, tmp.file("alone2"));
    // Checks the two reference lists before they are used. If both the reference and the later
    // runs came out empty, the comparisons at the end would pass without proving anything.
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(second, std::vector<std::string>{"kept.txt text/plain 6"});

    constexpr int RUNS = 20;
    // Sized before the threads start, so neither vector grows while they run. Each thread writes
    // to its own vector, at its own index, and no lock is needed.
    std::vector<std::vector<std::string>> seen1(RUNS);
    std::vector<std::vector<std::string>> seen2(RUNS);
    std::thread one([&] {
        for (int i = 0; i < RUNS; ++i) {
            seen1[i] = alone(MULTIPART, by_type, tmp.file("one" + std::to_string(i)));
        }
    });
    std::thread two([&] {
        for (int i = 0; i < RUNS; ++i) {
            seen2[i] = alone(TWO_NAMELESS, nameless, tmp.file("two" + std::to_string(i)));
        }
    });
    // Joining comes before the lists are read: it ends the writes and makes them visible here. A
    // std::thread destroyed while still joinable would end the program.
    one.join();
    two.join();
    for (int i = 0; i < RUNS; ++i) {
        EXPECT_EQ(seen1[i], first) << i;
        EXPECT_EQ(seen2[i], second) << i;
    }
}

TEST(Library, ProgressIsCalledPerBlockAndOnceFinished) {
    TempDir tmp;
    // A mailbox of a few MiB: read in several blocks.
    std::string mbox;
    // Each message is 44 + 11 + 26 + 100000 + 2 = 100083 bytes, so the mailbox has 4,003,320
    // bytes. The blank line at the end of each one comes before the next "From " line.
    for (int i = 0; i < 40; ++i) {
        mbox += "From a@example.com Mon Dec 21 10:00:00 2026\nSubject: m\n"
                "Content-Type: text/plain\n\n" +
                std::string(100000, 'x') + "\n\n";
    }
    tmp.write("in.mbox", mbox);
    // Counts the two kinds of call apart and keeps the figures of the latest one. Declared before
    // the options, whose callback refers to it.
    struct Seen {
        int blocks = 0;
        int finished = 0;
        quarvel::Progress last;
    } seen;
    quarvel::Options options;
    options.mailbox = true;
    options.progress = [&seen](const quarvel::Progress& p, bool finished) {
        if (finished) {
            seen.finished++;
        } else {
            seen.blocks++;
        }
        // Stored for the finishing call too, so that after the run it holds the final figures,
        // which the checks below compare with the whole mailbox.
        seen.last = p;
    };
    mkdir(tmp.file("out").c_str(), 0700);
    const quarvel::Result r = quarvel::unpack_file(tmp.file("in.mbox"), tmp.file("out"), options);
    EXPECT_EQ(r.exit_code(), 0);
    // Asks only for more than one call, so the test does not depend on the size of a block. The
    // finishing call is different: there must be exactly one.
    EXPECT_GT(seen.blocks, 1);
    EXPECT_EQ(seen.finished, 1);
    EXPECT_EQ(seen.last.bytes_read, mbox.size());
    EXPECT_EQ(seen.last.messages, 40u);
    EXPECT_EQ(seen.last.files_written, 40u);
    EXPECT_EQ(r.files.size(), 40u);
}

// The hook runs before each log line while the run goes, and only then; a
// manifest on standard output moves the log to standard error for the run.
TEST(Library, LogHookAndChannelBelongToTheRun) {
    TempDir tmp;
    // Result without a namespace is the one of child_capture, with the output and exit status of
    // the code run in the child. The library's own is written quarvel::Result throughout.
    Result r = child_capture::run([&] {
        // Chosen before the run so that there is something to depart from and to return to: during
        // the run the log must go to standard error, and afterwards to standard output again.
        quarvel::set_log_channel(quarvel::LogChannel::standard_output);
        quarvel::Options options;
        options.verbosity = 1;
        options.before_log_line = [](std::FILE* stream) {
            // The mark goes to standard output whichever stream the hook is given. So the captured
            // output tells which one it was, and standard error holds the bare log line.
            std::fputs(stream == stdout ? "[out]" : "[err]", stdout);
        };
        options.json_path = "-";
        // A failed run returns 1, which the parent sees as the status; otherwise a failure could
        // only be guessed from the output.
        if (quarvel::unpack_buffer(NAMED_TEXT, sizeof NAMED_TEXT - 1, tmp.path(), options)
                .exit_code() != 0) {
            return 1;
        }
        // Logged outside any run: it must land on standard output and without a mark, as the hook
        // ended with the run.
        quarvel::log("after %s", "the run");
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    // The verbosity of 1 is what makes the run report the file it writes. The line stands here
    // alone, without mark or manifest record.
    EXPECT_EQ(r.err, "Decoding filename=hello.txt\n");
    // The hook's mark, then the manifest's records, then the log line on
    // standard output again, without the hook.
    EXPECT_EQ(r.out.rfind("[err]{\"type\":\"file\"", 0), 0u) << r.out;
    // The mark has no line end, so the first record follows it directly; the run record starts a
    // line of its own.
    EXPECT_NE(r.out.find("\n{\"type\":\"run\""), std::string::npos) << r.out;
    // The last 15 characters are the line end before the message, its 13 characters and its own
    // line end. A hook still active would have put its mark between the two and failed this.
    EXPECT_EQ(r.out.substr(r.out.size() - 15), "\nafter the run\n") << r.out;
}

// A path and content type as the function takes them, with the whole line it must log. A null
// content type leaves that field out of the line.
struct ReportCase {
    const char* filename;
    const char* content_type;
    const char* line;
};

// The name is what follows the last "/", so "a/b/c.pdf" gives "c.pdf" and "out/" gives an empty
// name. The "%" in "50%.txt" must come through unchanged, which fails if the name is ever used as
// a format string.
TEST(ReportFilenameDecoded, LogsTheBareNameAndTheContentType) {
    const ReportCase cases[] = {
        {"out/x.txt", nullptr, "Decoding filename=x.txt\n"},
        {"plain.txt", nullptr, "Decoding filename=plain.txt\n"},
        {"a/b/c.pdf", "application/pdf", "Decoding content-type=application/pdf filename=c.pdf\n"},
        {"out/50%.txt", "uuencoded", "Decoding content-type=uuencoded filename=50%.txt\n"},
        {"out/", nullptr, "Decoding filename=\n"},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.filename);
        Result r = child_capture::run([&] {
            LOGGER_set_output_mode(LOGGER_STDOUT);
            // The function's return value becomes the child's exit status, so the status check
            // below also checks that it returns 0.
            return report_filename_decoded(c.filename, c.content_type);
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.line);
    }
}

// Two threads at once, each running unpack_buffer 200 times with a hook and
// a manifest on standard output of its own: each hook sees exactly its own
// runs' lines, and each run's messages go to standard error, whatever the
// other thread's run is doing (ThreadSanitizer runs this too).
TEST(Library, TwoThreadsKeepTheirOwnLogHooksAndChannels) {
    TempDir tmp;
    Result r = child_capture::run([&] {
        quarvel::set_log_channel(quarvel::LogChannel::standard_output);
        constexpr int runs = 200;
        // One element per thread, indexed by who: the threads never write to the same int, so
        // plain counters do.
        int seen[2] = {0, 0};
        int failed[2] = {0, 0};
        auto threaded = [&](int who) {
            // The two threads unpack different names, left.txt and right.txt, under otherwise
            // equal options.
            const std::string mail = std::string("Subject: t\nContent-Type: text/plain; name=\"") +
                                     (who == 0 ? "left" : "right") + ".txt\"\n\nHello\n";
            quarvel::Options options;
            options.verbosity = 1;
            options.json_path = "-";
            options.before_log_line = [&seen, who](std::FILE* stream) {
                // Counts only lines bound for standard error. A run that used the other thread's
                // channel or hook would leave a count other than 200.
                if (stream == stderr) {
                    ++seen[who];
                }
            };
            for (int i = 0; i < runs; ++i) {
                // Thread and run number together, such as "0-17", keep the directories of the 400
                // runs apart.
                const std::string dir = tmp.file(std::to_string(who) + "-" + std::to_string(i));
                ::mkdir(dir.c_str(), 0700);
                if (quarvel::unpack_buffer(mail.data(), mail.size(), dir, options).exit_code() !=
                    0) {
                    ++failed[who];
                }
            }
        };
        std::thread left(threaded, 0);
        std::thread right(threaded, 1);
        left.join();
        right.join();
        std::fflush(stdout);
        // The line end in front puts the counts on a line of their own after whatever the
        // manifests wrote, so that the search below can match the whole line.
        std::fprintf(stdout, "\nseen %d %d failed %d %d\n", seen[0], seen[1], failed[0],
                     failed[1]);
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\nseen 200 200 failed 0 0\n"), std::string::npos)
        << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
    // Every report line went to standard error, none to standard output.
    EXPECT_EQ(r.out.find("Decoding filename="), std::string::npos);
    std::size_t lines = 0;
    // Starts again one character after the last match, which moves the search on and finds each
    // occurrence once.
    for (std::size_t at = r.err.find("Decoding filename="); at != std::string::npos;
         at = r.err.find("Decoding filename=", at + 1)) {
        ++lines;
    }
    // Two threads with 200 runs of one file each. A lost or doubled line changes the sum, even if
    // the hooks' counts are right.
    EXPECT_EQ(lines, 400u);
}

// With Options::log every message of the run goes to it, on the run's own
// thread, and to no channel; two runs at once each get only their own.
TEST(Library, LogSinkTakesTheRunsOwnMessages) {
    TempDir tmp;
    Result r = child_capture::run([&] {
        // Names a channel although no message should reach it: the sink has to win, and the empty
        // output checked at the end proves that it did.
        quarvel::set_log_channel(quarvel::LogChannel::standard_output);
        // One vector per thread, filled through the thread's own sink. No lock guards them, which
        // holds because a run calls its sink on the thread that runs it.
        std::vector<std::string> got[2];
        auto threaded = [&](int who) {
            const std::string name = who == 0 ? "left.txt" : "right.txt";
            const std::string mail =
                "Subject: t\nContent-Type: text/plain; name=\"" + name + "\"\n\nHello\n";
            quarvel::Options options;
            options.verbosity = 1;
            options.log = [&got, who](quarvel::LogLevel level, std::string_view text) {
                // Level and text are kept in one string, so a single comparison covers both; "0 "
                // is the level of the report line as a number. The text is copied, as it is read
                // again only after the runs.
                got[who].push_back(std::to_string(static_cast<int>(level)) + " " +
                                   std::string(text));
            };
            for (int i = 0; i < 100; ++i) {
                const std::string dir = tmp.file(std::to_string(who) + "-" + std::to_string(i));
                ::mkdir(dir.c_str(), 0700);
                quarvel::unpack_buffer(mail.data(), mail.size(), dir, options);
            }
        };
        std::thread left(threaded, 0);
        std::thread right(threaded, 1);
        left.join();
        right.join();
        for (int who = 0; who < 2; ++who) {
            const std::string want = std::string("0 Decoding filename=") +
                                     (who == 0 ? "left.txt" : "right.txt");
            // Size and count together: 100 equal messages and nothing else. A message from the
            // other thread's run would raise the size or lower the count.
            if (got[who].size() != 100 ||
                std::count(got[who].begin(), got[who].end(), want) != 100) {
                // The status 10 or 11 tells which thread's messages were wrong, since the check
                // runs in the child and the parent sees just the number.
                return 10 + who;
            }
        }
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

} // namespace

namespace {

// Parts of every kind of record: a preamble and epilogues, a body with a
// charset, an inline image with a Content-ID, an attachment with two names
// and a uuencoded section inside a text part.
const char RECORDS_MAIL[] = "From: =?utf-8?q?J=C3=B6rg?= <j@example.com>\n"
                            "Subject: records\n"
                            "Content-Type: multipart/mixed; boundary=\"A\"\n"
                            "\n"
                            "pre\n"
                            "--A\n"
                            "Content-Type: multipart/related; boundary=\"B\"\n"
                            "\n"
                            "--B\n"
                            "Content-Type: text/html; charset=UTF-8\n"
                            "\n"
                            "<img src=\"cid:i@x\">\n"
                            "--B\n"
                            "Content-Type: image/gif\n"
                            "Content-ID: <i@x>\n"
                            "Content-Transfer-Encoding: base64\n"
                            "\n"
                            "R0lGODlh\n"
                            "--B--\n"
                            "inner epilogue\n"
                            "--A\n"
                            "Content-Type: application/pdf; name=\"a.pdf\"\n"
                            "Content-Disposition: attachment; filename=\"b.pdf\"\n"
                            "Content-Transfer-Encoding: base64\n"
                            "\n"
                            "JVBERi0K\n"
                            "--A\n"
                            "Content-Type: text/plain; name=\"notes.txt\"\n"
                            "\n"
                            "See.\n"
                            "begin 644 u.txt\n"
                            "#:&D*\n"
                            "`\n"
                            "end\n"
                            "--A--\n"
                            "outer epilogue\n";

// A text field of a manifest record as the result gives it: null is empty.
std::string text_of(const nlohmann::json& record, const char* key) {
    // Makes a null comparable with the empty string of the result. A key that is absent is another
    // matter: at() throws, so the record must have the key even when there is no value.
    return record.at(key).is_null() ? std::string() : record.at(key).get<std::string>();
}

// Reads the manifest, one JSON object per line, and returns the records of one type in file order.
// The tests rely on that order to match record i with entry i of the result.
std::vector<nlohmann::json> manifest_lines(const std::string& path, const char* type) {
    std::vector<nlohmann::json> records;
    std::FILE* in = std::fopen(path.c_str(), "r");
    EXPECT_NE(in, nullptr);
    // ASSERT needs a void function, so the failure is recorded by EXPECT and the function returns
    // early; the size checks of the callers then stop the test.
    if (in == nullptr) {
        return records;
    }
    char line[16384];
    // fgets ends at a line end or a full buffer, so a record has to fit in 16383 characters. The
    // parser would throw on one cut in two.
    while (std::fgets(line, sizeof line, in) != nullptr) {
        nlohmann::json record = nlohmann::json::parse(line);
        if (record.at("type") == type) {
            records.push_back(std::move(record));
        }
    }
    std::fclose(in);
    return records;
}

} // namespace

// Compares the result with the manifest of the same run, field by field, then spells out the
// expected values once. The two comparisons need each other: the first alone would pass if both
// sides had the same wrong value.
TEST(LibraryRecords, EachFileRecordIsTheManifestsRecord) {
    TempDir tmp;
    quarvel::Options options;
    options.json_path = tmp.file("m.jsonl");
    options.dump_headers = true;
    const quarvel::Result r =
        unpack_from(Source::buffer, tmp, RECORDS_MAIL, tmp.file("out"), options);
    ASSERT_EQ(r.exit_code(), 0) << r.error;
    const std::vector<nlohmann::json> records = manifest_lines(tmp.file("m.jsonl"), "file");
    // Must stop the test when the sizes differ, since the loop uses one index for both lists.
    ASSERT_EQ(r.files.size(), records.size());
    std::vector<std::string> roles;
    for (std::size_t i = 0; i < r.files.size(); ++i) {
        const quarvel::WrittenFile& f = r.files[i];
        const nlohmann::json& m = records[i];
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.name, m.at("name"));
        EXPECT_EQ(f.part, text_of(m, "part"));
        EXPECT_EQ(f.content_type, text_of(m, "content_type"));
        EXPECT_EQ(f.transfer_encoding, text_of(m, "transfer_encoding"));
        EXPECT_EQ(f.declared_name, text_of(m, "declared_name"));
        // This key may be absent, when a file has no further names; value() then gives an empty
        // list where at() would throw.
        EXPECT_EQ(f.other_names, m.value("other_names", std::vector<std::string>()));
        EXPECT_EQ(f.disposition, text_of(m, "disposition"));
        EXPECT_EQ(f.charset, text_of(m, "charset"));
        EXPECT_EQ(f.content_id, text_of(m, "content_id"));
        EXPECT_EQ(quarvel::describe(f.role), m.at("role"));
        EXPECT_EQ(f.depth, m.at("depth"));
        EXPECT_EQ(f.size, m.at("size"));
        // With a manifest the hashes are there; they are the manifest's.
        EXPECT_EQ(f.sha256, text_of(m, "sha256"));
        // A SHA-256 digest is 32 bytes, 64 hex digits. This also rules out that both sides agree
        // on an empty hash.
        EXPECT_EQ(f.sha256.size(), 64u);
        // The header dump belongs to no part, so its line starts with a space: " header-dump
        // _headers_". The uudecoded file has the part number of the text it was found in, 3.
        roles.push_back(f.part + " " + quarvel::describe(f.role) + " " + f.name);
    }
    // What the records say, the one place it is spelled out here.
    EXPECT_EQ(roles, (std::vector<std::string>{
                         "0 preamble textfile0", "1.1 body textfile1", "1.2 inline textfile2",
                         "1.e epilogue textfile3", "2 attachment b.pdf", "3 attachment notes.txt",
                         "3 uudecoded u.txt", "e epilogue textfile4", " header-dump _headers_"}));
    const quarvel::WrittenFile& pdf = r.files[4];
    // The part carries two names. The filename of Content-Disposition wins over the name of
    // Content-Type, and the loser is kept in other_names.
    EXPECT_EQ(pdf.declared_name, "b.pdf");
    EXPECT_EQ(pdf.other_names, std::vector<std::string>{"a.pdf"});
    EXPECT_EQ(pdf.disposition, "attachment");
    EXPECT_EQ(r.files[2].content_id, "<i@x>");
    // The mail says "UTF-8"; the record gives it in lower case. The Content-ID above is kept as
    // written, angle brackets included.
    EXPECT_EQ(r.files[1].charset, "utf-8");
    EXPECT_EQ(r.files[6].found, quarvel::Found::uuencode);
    EXPECT_EQ(r.files[8].found, quarvel::Found::header_dump);
}

// The hash is filled in on request or when a manifest is written, and is empty otherwise. The
// digest expected is the same in both cases, as it is taken from the same 6 bytes.
TEST(LibraryRecords, Sha256OnlyWhenAsked) {
    struct {
        const char* what;
        bool sha256;
        bool manifest;
        const char* expected;
    } cases[] = {
        {"not asked", false, false, ""},
        {"asked", true, false, "66a045b452102c59d840ec097d59d9467e13a3f34f6494e539ffd32c1bb35f18"},
        {"with a manifest", false, true,
         "66a045b452102c59d840ec097d59d9467e13a3f34f6494e539ffd32c1bb35f18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        quarvel::Options options;
        options.sha256 = c.sha256;
        // sha256 stays false in this case, so the manifest alone must bring the hash about.
        if (c.manifest) {
            options.json_path = tmp.file("m.jsonl");
        }
        const quarvel::Result r =
            unpack_from(Source::buffer, tmp, NAMED_TEXT, tmp.file("out"), options);
        ASSERT_EQ(r.exit_code(), 0) << r.error;
        ASSERT_EQ(r.files.size(), 1u);
        EXPECT_EQ(r.files[0].name, "hello.txt");
        EXPECT_EQ(r.files[0].sha256, c.expected);
    }
    // A reused context asked once does not hash the next run it is not asked for.
    TempDir tmp;
    quarvel::Options asked;
    asked.sha256 = true;
    mkdir(tmp.file("a").c_str(), 0700);
    mkdir(tmp.file("b").c_str(), 0700);
    // The context with sha256 set runs first, and then a second one with default options: the
    // request must not carry over to it. at(0) throws if a run lists no file, so an empty list
    // cannot pass as an empty hash.
    quarvel::Context context(asked);
    EXPECT_FALSE(context.unpack_buffer(NAMED_TEXT, std::strlen(NAMED_TEXT), tmp.file("a"))
                     .files.at(0)
                     .sha256.empty());
    quarvel::Context plain;
    EXPECT_TRUE(plain.unpack_buffer(NAMED_TEXT, std::strlen(NAMED_TEXT), tmp.file("b"))
                    .files.at(0)
                    .sha256.empty());
}

TEST(LibraryRecords, MessagesAreListedAsTheManifestGivesThem) {
    const std::string box = std::string("From a@example.com Mon Dec 21 10:00:00 2026\n"
                                        "From: =?iso-8859-1?q?J=F6rg?= <j@example.com>\n"
                                        "To: t@example.org\n"
                                        "Cc: c@example.org\n"
                                        "Date: Mon, 21 Dec 2026 10:00:00 +0000\n"
                                        "Message-ID: <1@x>\n"
                                        "Subject: one\n"
                                        "\n"
                                        "first\n"
                                        "\n") +
                            "From b@example.com Mon Dec 21 11:00:00 2026\n"
                            "In-Reply-To: <1@x>\n"
                            "Subject: two\n"
                            "Content-Type: multipart/mixed; boundary=\"b\"\n"
                            "\n"
                            "--b\n"
                            "Content-Type: application/octet-stream; name=\"x.bin\"\n"
                            "Content-Transfer-Encoding: base64\n"
                            "\n"
                            "AAEC\n";
    // One message as the result must give it. The rows below fill the strings by position, so the
    // order of these fields must not change without them. Numbers start at 1 in a mailbox.
    struct Expected {
        int number;
        std::string subject, from, to, cc, date, message_id, in_reply_to;
        quarvel::Outcome outcome;
    };
    struct {
        const char* what;
        // Affects just the sender here: decoded, the ISO-8859-1 byte F6 becomes the UTF-8 pair C3
        // B6; raw, it stays the single byte F6. Both cases expect the second message to be cut
        // short in its base64 part, while the first, ended by the next "From " line, has
        // input_ended.
        bool raw_names;
        std::vector<Expected> messages;
    } cases[] = {
        {"decoded",
         false,
         {{1, "one", "J\xc3\xb6rg <j@example.com>", "t@example.org", "c@example.org",
           "Mon, 21 Dec 2026 10:00:00 +0000", "<1@x>", "", quarvel::Outcome::input_ended},
          {2, "two", "", "", "", "", "", "<1@x>", quarvel::Outcome::base64_cut_short}}},
        {"raw names",
         true,
         {{1, "one", "J\xf6rg <j@example.com>", "t@example.org", "c@example.org",
           "Mon, 21 Dec 2026 10:00:00 +0000", "<1@x>", "", quarvel::Outcome::input_ended},
          {2, "two", "", "", "", "", "", "<1@x>", quarvel::Outcome::base64_cut_short}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        quarvel::Options options;
        options.mailbox = true;
        options.raw_names = c.raw_names;
        options.json_path = tmp.file("m.jsonl");
        const quarvel::Result r = unpack_from(Source::buffer, tmp, box, tmp.file("out"), options);
        const std::vector<nlohmann::json> records = manifest_lines(tmp.file("m.jsonl"), "message");
        // Both sizes are checked before the loop and before messages[1] is read below, as indexing
        // past the end is undefined.
        ASSERT_EQ(r.messages.size(), c.messages.size());
        ASSERT_EQ(records.size(), c.messages.size());
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            const quarvel::Message& m = r.messages[i];
            const Expected& e = c.messages[i];
            SCOPED_TRACE(e.number);
            EXPECT_EQ(m.number, e.number);
            EXPECT_EQ(m.subject, e.subject);
            EXPECT_EQ(m.from, e.from);
            EXPECT_EQ(m.to, e.to);
            EXPECT_EQ(m.cc, e.cc);
            EXPECT_EQ(m.date, e.date);
            EXPECT_EQ(m.message_id, e.message_id);
            EXPECT_EQ(m.in_reply_to, e.in_reply_to);
            EXPECT_EQ(m.outcome, e.outcome);
            // The manifest's record of the same message.
            EXPECT_EQ(m.offset, records[i].at("offset"));
            EXPECT_EQ(m.result, records[i].at("result"));
            EXPECT_EQ(m.exit_status, records[i].at("exit_status"));
        }
        // The offset counts from the start of the input to the "From " line itself, not to the
        // first header after it.
        EXPECT_EQ(r.messages[1].offset, box.find("From b@"));
    }
    // Without the list, no messages either.
    TempDir tmp;
    quarvel::Options options;
    options.mailbox = true;
    // list_files governs both lists of the result. The mailbox is unpacked as before, with only
    // the return value left empty.
    options.list_files = false;
    EXPECT_TRUE(unpack_from(Source::buffer, tmp, box, tmp.file("out"), options).messages.empty());
}

// A mail read without the mailbox option still gives one message, numbered 0, which tells it apart
// from the first of a mailbox, numbered 1.
TEST(LibraryRecords, SingleMailIsMessageZero) {
    TempDir tmp;
    const quarvel::Result r = unpack_from(Source::buffer, tmp, MULTIPART, tmp.file("out"));
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].number, 0);
    EXPECT_EQ(r.messages[0].subject, "report");
    // A message that ends normally has input_ended and exit status 0, whereas the outcome of a
    // whole run that ends normally is unpacked.
    EXPECT_EQ(r.messages[0].outcome, quarvel::Outcome::input_ended);
    EXPECT_EQ(r.messages[0].exit_status, 0);
}
