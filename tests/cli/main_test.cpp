/*
 * Checks the command line front end at two levels: what parse_parameters makes of an argument
 * vector, and what a run of QUARVEL_main prints, returns and writes. Apart from the test of the
 * engine settings, which parses in the test process, the work is done in a child whose output and
 * exit status come back as a Result. parsed_options turns one parse into a text that tables can
 * compare. run_main enters a WorkDir before the run, so relative names in the arguments are found
 * and made there, and the test then looks at the files from outside.
 */
#include "cli/main.h"

#include "cli/argv.h"
#include "log/child_capture.h"
#include "log/logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace {

using child_capture::has_diagnostic;
using child_capture::Result;

// A newline at the end of the text closes the last line and adds no empty one: "33\na\nb\n" gives
// three lines, the count the --buildcodes check relies on.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// "Quarvel v<n>.<n>.<n>.<n> - <release date> (C) <notice>\n"
bool is_version_line(const std::string& text) {
    const std::string head = "Quarvel v";
    // The text has to end in its only newline, so a second line of output, or a line left open, is
    // refused.
    if (text.rfind(head, 0) != 0 || text.empty() || text.back() != '\n' ||
        std::count(text.begin(), text.end(), '\n') != 1) {
        return false;
    }
    std::size_t pos = head.size();
    for (int number = 0; number < 4; ++number) {
        std::size_t end = text.find_first_not_of("0123456789", pos);
        if (end == pos || end == std::string::npos) {
            return false;
        }
        char expected = number < 3 ? '.' : ' ';
        if (text[end] != expected) {
            return false;
        }
        pos = end + 1;
    }
    // pos is now just behind the space after the fourth number, so the dash must stand exactly
    // there. The date and the notice may not be empty: the date starts at dash + 2, and " (C) "
    // takes five characters, which leaves notice + 5 for the first character of the notice and a
    // later place for the newline.
    std::size_t dash = text.find("- ", pos);
    std::size_t notice = text.find(" (C) ", pos);
    return dash == pos && notice != std::string::npos && notice > dash + 2 &&
           notice + 6 < text.size();
}

// A fresh working directory for one in-child run of the whole front end.
class WorkDir {
  public:
    WorkDir() {
        std::string tmpl = child_capture::temp_path("cli");
        // mkdir fails on a name that exists, so a file standing at the path is removed first.
        unlink(tmpl.c_str());
        path_ = tmpl;
        mkdir(path_.c_str(), 0700);
    }
    ~WorkDir() {
        std::string command = "rm -rf '" + path_ + "'";
        // A directory that cannot be removed is only mentioned on standard error; it does not fail
        // the test.
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "cannot remove %s\n", path_.c_str());
        }
    }
    const std::string& path() const { return path_; }
    void write(const std::string& name, const std::string& content) const {
        // The stream is a temporary, destroyed at the end of the statement. The content is
        // therefore flushed and the file closed before a child is started to read it.
        std::ofstream(path_ + "/" + name, std::ios::binary) << content;
    }

  private:
    std::string path_;
};

Result run_main(const WorkDir& dir, Argv args) {
    return child_capture::run([&] {
        // Only the child changes its directory; the test process stays where it was. Status 121
        // tells a failed chdir from the results the tests expect of the front end.
        if (chdir(dir.path().c_str()) != 0) {
            return 121;
        }
        return QUARVEL_main(args.argc(), args.argv());
    });
}

const char SIMPLE_MAIL[] = "From: a@example.com\n"
                           "Subject: t\n"
                           "Content-Type: text/plain; name=\"hello.txt\"\n"
                           "\n"
                           "Hello\n";

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// parse_parameters: the run_options it leaves. The child prints the fields.

std::string parsed_options(Argv args, Result* full = nullptr) {
    Result r = child_capture::run([&] {
        // Messages go to standard output from the start, so that they land in r.out with the
        // printed fields. An option such as --stderr can still change the channel during the
        // parse.
        LOGGER_set_output_mode(LOGGER_STDOUT);
        run_options options;
        set_parameter_defaults(&options);
        // The pointer is kept, not the text, because "-d ." names the same directory as the
        // default. Comparing addresses below shows whether the option was given.
        const char* builtin = options.output_dir;
        int status = 0;
        // False means that the run is to end here, with the status the parser has set; the fields
        // are then not printed.
        if (!parse_parameters(&options, args.argc(), args.argv(), &status)) {
            return status;
        }
        std::printf("input=%s dir=%s%s\n",
                    options.input_file != nullptr ? options.input_file : "(none)",
                    options.output_dir, options.output_dir == builtin ? " (built-in)" : "");
        return 0;
    });
    if (full != nullptr) {
        *full = r;
    }
    // A parse that ended with another status is given as "exit 1: " and its output. Such a text
    // cannot equal an expected "input=..." line, and a failed comparison shows what the child
    // said.
    return r.exited && r.status == 0 ? r.out : "exit " + std::to_string(r.status) + ": " + r.out;
}

struct OptionsCase {
    Argv args;
    const char* printed;
};

// A value may be attached to its letter or follow as the next argument, and the last of several -i
// options wins. A bare word such as "m.eml" is passed over and does not become the input.
TEST(ParseParameters, SetsInputAndOutputFromTheArguments) {
    OptionsCase cases[] = {
        {{}, "input=(none) dir=. (built-in)\n"},
        {{"-i", "m.eml"}, "input=m.eml dir=. (built-in)\n"},
        {{"-im.eml", "-dout"}, "input=m.eml dir=out\n"},
        {{"-d", "out"}, "input=(none) dir=out\n"},
        {{"-d", "."}, "input=(none) dir=.\n"}, // given, so not the built-in
        {{"-i", "-"}, "input=- dir=. (built-in)\n"},
        {{"-i", "a", "-i", "b"}, "input=b dir=. (built-in)\n"},
        {{"m.eml"}, "input=(none) dir=. (built-in)\n"},
        // -d takes the next argument whatever it begins with.
        {{"-d", "-i", "x"}, "input=(none) dir=-i\n"},
        // -e takes a following argument only when it is not an option...
        {{"-e", "-i", "x"}, "input=x dir=. (built-in)\n"},
        // ...and consumes it when it takes it.
        {{"-e", "hdrs.txt", "-d", "o"}, "input=(none) dir=o\n"},
        // Only the second character selects the option.
        {{"-input", "-dir"}, "input=nput dir=ir\n"},
        // --recursion-max takes the next argument as its value.
        {{"--recursion-max", "7", "-dout"}, "input=(none) dir=out\n"},
        {{"--recursion-max", "3", "-i", "x"}, "input=x dir=. (built-in)\n"},
    };
    for (OptionsCase& c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(parsed_options(c.args), c.printed);
    }
}

// An option that needs a value and comes last ends the process with its
// message, the usage text and status 1: the run_options are never printed.
TEST(ParseParameters, MissingValueIsAUsageError) {
    // The case "--recursion-max=5" belongs here because the parser accepts it as the name with a
    // longer tail and does not read the 5. It still wants a following argument, and there is none.
    struct {
        Argv args;
        const char* option;
    } cases[] = {
        {{"-d", "out", "-i"}, "-i"},
        {{"-i", "m.eml", "-d"}, "-d"},
        {{"-i", "m.eml", "-p"}, "-p"},
        {{"-i", "m.eml", "--recursion-max"}, "--recursion-max"},
        {{"-i", "m.eml", "--recursion-max=5"}, "--recursion-max=5"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.option);
        Result r;
        std::string printed = parsed_options(c.args, &r);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
        // The message must come first, directly followed by the usage text.
        EXPECT_EQ(r.out.rfind(std::string("ERROR: insufficient parameters after '") + c.option +
                                  "'\nQuarvel -i <mime file> -d <directory>\t",
                              0),
                  0u)
            << r.out;
        EXPECT_EQ(printed.find("input="), std::string::npos) << printed;
    }
}

// Each long option name and how the parser takes it: names compared over
// their length accept longer arguments, syslog/stderr/stdout only themselves.
struct LongCase {
    const char* arg;
    // Otherwise 0 for an option that prints something and ends the run, or 1 for one that is not
    // recognised.
    int exit_status;             // -1: parsing returns normally
    const char* value = nullptr; // the next argument, for an option that needs one
};

TEST(ParseParameters, LongOptionsMatchByBoundedComparison) {
    // A longer argument behaves as the name it begins with: "--no-mhtml" is taken as "--no-mht",
    // and "--recursion-max=5" still gets its value from the next argument. "--verbose" is shorter
    // than the names it begins, so it matches none of them.
    const LongCase cases[] = {
        {"--verbose-contenttype", -1},
        {"--verbose-oldstyle", -1},
        {"--paranoid", -1},
        {"--no_paranoid", -1},
        {"--no-paranoid", -1},
        {"--prefix", -1},
        {"--postfix", -1},
        {"--infix", -1},
        {"--overwrite", -1},
        {"--unique_names", -1},
        {"--unique-names", -1},
        {"--name-by-type", -1},
        {"--syslog", -1},
        {"--stderr", -1},
        {"--stdout", -1},
        {"--no_nameless", -1},
        {"--no-nameless", -1},
        {"--debug", -1},
        {"--mailbox", -1},
        {"--no_uudecode", -1},
        {"--no-uudecode", -1},
        {"--no-tnef", -1},
        {"--no-ole", -1},
        {"--no-base64", -1},
        {"--no-quotedprintable", -1},
        {"--no-doublecr", -1},
        {"--no-mht", -1},
        {"--qmail-bounce", -1},
        {"--disable-qmail-bounce", -1},
        {"--recursion-max", -1, "5"},
        {"--buildcodes", 0},
        {"--version", 0},
        // Longer arguments that begin with a name.
        {"--debugx", -1},
        {"--debugging", -1},
        {"--no-mhtml", -1},
        {"--recursion-max=5", -1, "5"},
        {"--versions", 0},
        {"--paranoidx", -1},
        {"--verbose-contenttypes", -1},
        // Not names.
        {"--verbose", 1},
        {"--syslogx", 1},
        {"--stderrx", 1},
        {"--stdoutx", 1},
        {"--stdou", 1},
        {"--", 1},
        {"--Debug", 1},
        {"--unique", 1},
        {"--no", 1},
        {"-", 1},
        {"-x", 1},
        {"-I", 1},
    };
    for (const LongCase& c : cases) {
        SCOPED_TRACE(c.arg);
        Result r;
        std::string printed =
            parsed_options(c.value != nullptr ? Argv{c.arg, c.value} : Argv{c.arg}, &r);
        // A child killed by a signal has no exit status to compare, so this is settled first.
        ASSERT_TRUE(r.exited);
        if (c.exit_status < 0) {
            EXPECT_EQ(r.status, 0);
            EXPECT_NE(printed.find("input=(none)"), std::string::npos) << printed;
            EXPECT_EQ(printed.find("Cannot interpret"), std::string::npos) << printed;
        } else {
            EXPECT_EQ(r.status, c.exit_status);
            EXPECT_EQ(printed.find("input="), std::string::npos) << printed;
        }
        // Compared in both directions: status 1 must come with the message naming the argument,
        // and an accepted or printing option must not produce it.
        bool rejected =
            r.out.rfind(std::string("Cannot interpret option \"") + c.arg + "\"\n", 0) == 0;
        EXPECT_EQ(rejected, c.exit_status == 1) << r.out;
    }
}

// Each option's setting in the library's options, and the settings that
// depend on the order of the options.
TEST(ParseParameters, OptionsMapOntoTheLibrarysSettings) {
    using Check = bool (*)(const quarvel::Options&);
    struct {
        Argv args;
        Check check;
        const char* what;
    } cases[] = {
        {{},
         [](const quarvel::Options& o) {
             // These defaults are what the cases below are measured against; for example,
             // --overwrite and --postfix count as working because unique_names starts true and the
             // method starts as infix.
             return o.unique_names && o.qmail_bounce && !o.paranoid && o.report_lines &&
                    o.rename_method == quarvel::RenameMethod::infix && o.recursion_max == 20 &&
                    !o.blank_prefix && !o.json_path && !o.dump_headers &&
                    o.headers_file == "_headers_";
         },
         "defaults"},
        {{"-v", "--verbose-contenttype"},
         [](const quarvel::Options& o) { return o.verbosity == 1 && o.verbose_contenttype; },
         "-v"},
        {{"--verbose-oldstyle"},
         [](const quarvel::Options& o) {
             // One option changes three settings: it raises the verbosity to 1 and also turns off
             // report_lines, which is on by default.
             return o.verbose_oldstyle && o.verbosity == 1 && !o.report_lines;
         },
         "--verbose-oldstyle"},
        {{"-v", "--debug", "-q"},
         [](const quarvel::Options& o) { return o.quiet && o.verbosity == 0 && o.debug == 0; },
         "-q after"},
        {{"-q", "-v", "--debug"},
         [](const quarvel::Options& o) { return o.quiet && o.verbosity == 1 && o.debug == 1; },
         "-q before"},
        {{"--overwrite", "--postfix", "--paranoid", "--name-by-type", "--no-nameless"},
         [](const quarvel::Options& o) {
             // Each of the five options moves its setting away from the default, so one that was
             // ignored would fail the check.
             return !o.unique_names && o.rename_method == quarvel::RenameMethod::postfix &&
                    o.paranoid && o.name_by_type && o.no_nameless;
         },
         "naming"},
        {{"--mailbox", "--no-tnef", "--no-uudecode", "--no-quotedprintable", "--no-mht",
          "--no-doublecr", "--disable-qmail-bounce", "--no-ole", "--no-base64"},
         [](const quarvel::Options& o) {
             // The settings differ in sense: the decode_ ones must become false, while no_doublecr
             // must become true. --no-ole and --no-base64 are only required to be accepted.
             return o.mailbox && !o.decode_tnef && !o.decode_uu && !o.decode_qp && !o.decode_mht &&
                    o.no_doublecr && !o.qmail_bounce;
         },
         "decoders"},
        {{"-p", "", "-e", "h.txt", "--recursion-max", "3", "--json", "m.json", "--tree"},
         [](const quarvel::Options& o) {
             // The prefix is given but empty. That differs from the default, where blank_prefix
             // holds no value at all, and the comparison with an empty string is true only for the
             // first.
             return o.blank_prefix == std::string() && o.dump_headers &&
                    o.headers_file == "h.txt" && o.recursion_max == 3 && o.json_path == "m.json" &&
                    o.tree;
         },
         "values"},
        {{"--json", "-"},
         [](const quarvel::Options& o) { return o.json_path == "-" && !o.tree; },
         "manifest on standard output"},
        {{"--mailbox", "--message-dirs", "--mboxrd"},
         [](const quarvel::Options& o) { return o.mailbox && o.message_dirs && o.mboxrd; },
         "mailbox forms"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Options are made anew for each case, so a setting from one row cannot satisfy the check
        // of another.
        run_options options;
        set_parameter_defaults(&options);
        int status = 0;
        ASSERT_TRUE(parse_parameters(&options, c.args.argc(), c.args.argv(), &status));
        EXPECT_TRUE(c.check(options.engine));
    }
}

TEST(ParseParameters, UnrecognisedOptionGoesToTheChosenChannel) {
    Result r;
    // The order matters: --stderr has to be parsed before -z is met, or the complaint would go to
    // the standard output chosen by parsed_options.
    parsed_options({"--stderr", "-z"}, &r);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Cannot interpret option \"-z\"\nQuarvel -i <mime file>", 0), 0u)
        << r.err;
}

TEST(ParseParameters, PrintingOptionsEndTheProcess) {
    Result version;
    parsed_options({"-V", "-i", "x"}, &version);
    ASSERT_TRUE(version.exited);
    // -V and --version print the same line but end differently, with 1 and 0. The -i after -V does
    // not bring the run any further.
    EXPECT_EQ(version.status, 1);
    EXPECT_TRUE(is_version_line(version.out)) << version.out;

    Result long_version;
    parsed_options({"--version"}, &long_version);
    EXPECT_EQ(long_version.status, 0);
    EXPECT_EQ(long_version.out, version.out);

    Result build;
    parsed_options({"--buildcodes"}, &build);
    EXPECT_EQ(build.status, 0);
    std::vector<std::string> lines = lines_of(build.out);
    // An assertion and not an expectation, since the lines are indexed next.
    ASSERT_EQ(lines.size(), 3u) << build.out;
    EXPECT_EQ(lines[0], "33");
    EXPECT_FALSE(lines[1].empty());
    EXPECT_FALSE(lines[2].empty());

    Result help;
    parsed_options({"-h"}, &help);
    EXPECT_EQ(help.status, 1);
    EXPECT_EQ(help.out.rfind("Quarvel -i <mime file> -d <directory>\t[-p prefix]", 0), 0u);
    EXPECT_EQ(help.out.substr(help.out.size() - 3), "\n\n\n");
}

// ---------------------------------------------------------------------------
// The whole front end, run in a child inside a fresh directory.

TEST(QuarvelMain, MissingInputFileEndsWithTheEnginesErrorAndMinusOne) {
    WorkDir dir;
    Result r = run_main(dir, {"-i", "nope.eml", "-d", "out"});
    ASSERT_TRUE(r.exited);
    // The front end returns -1, and an exit status keeps only the low eight bits, which makes 255.
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has_diagnostic(r.out,
                               "MIME_unpack_single:ERROR: Cannot open file 'nope.eml' for reading "
                               "(No such file or directory)"))
        << r.out;
    struct stat st;
    EXPECT_EQ(stat((dir.path() + "/out").c_str(), &st), 0) << "the output dir is made first";
}

TEST(QuarvelMain, DebugOptionTurnsOnDebugMessagesUnlessQuietFollows) {
    WorkDir dir;
    dir.write("m.eml", SIMPLE_MAIL);
    const char* debug_line = "MIME_unpack: Unpacking standard mailpack";

    // The longer "--debugx" stands in for --debug here, so the prefix match is seen to have its
    // effect in a full run too. Each of the three runs gets its own output directory, so files of
    // an earlier run cannot influence a later one.
    Result debug = run_main(dir, {"-i", "m.eml", "-d", "a", "--debugx"});
    ASSERT_TRUE(debug.exited);
    EXPECT_EQ(debug.status, 0);
    EXPECT_TRUE(has_diagnostic(debug.out, debug_line)) << debug.out;

    Result quiet = run_main(dir, {"-i", "m.eml", "-d", "b", "--debug", "-q"});
    ASSERT_TRUE(quiet.exited);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");

    Result again = run_main(dir, {"-i", "m.eml", "-d", "c", "-q", "--debug"});
    ASSERT_TRUE(again.exited);
    EXPECT_TRUE(has_diagnostic(again.out, debug_line)) << again.out;
}

TEST(QuarvelMain, OutputDirectoryIsCreatedOwnerOnly) {
    WorkDir dir;
    dir.write("m.eml", SIMPLE_MAIL);
    // The trailing slash is part of the case: the directory must be created under the name without
    // it.
    Result r = run_main(dir, {"-i", "m.eml", "-d", "made/"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 077 keeps the bits of group and others: a mode of 0700 leaves 0, while 0755 would
    // leave 055.
    EXPECT_EQ(st.st_mode & 077, 0u) << "group and others get no access";
}

// Exit status of a child that cannot enter its own root directory.
constexpr int NO_CHROOT = 77;

// Makes dir the root directory of the calling child: directly with the
// privilege for it, else inside a user namespace in which the caller is root.
bool enter_root(const std::string& dir) {
    if (chroot(dir.c_str()) != 0) {
        // The ids are read before unshare, because in the new namespace they are unmapped until
        // the map files are written and would no longer be the caller's own.
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER) != 0) {
            return false;
        }
        auto write_text = [](const char* path, const std::string& text) {
            int fd = open(path, O_WRONLY);
            // The whole text must go out in one write, since the kernel takes an id map only once
            // and as a single write. The descriptor is closed even when that write failed.
            bool ok =
                fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            return (fd < 0 || close(fd) == 0) && ok;
        };
        // The order is fixed by Linux: without privilege, gid_map can be written only after
        // setgroups is denied. A line such as "0 1000 1" makes the outer user 1000 appear as 0
        // inside, for one id. The chroot is then tried again with the rights held in the new
        // namespace.
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
            chroot(dir.c_str()) != 0) {
            return false;
        }
    }
    // chroot leaves the working directory where it was, outside the new root; this step moves it
    // inside.
    return chdir("/") == 0;
}

// -d / unpacks into the root directory: the run takes place in a child whose
// root is a fresh directory, so the real root is never written. Every file,
// the uudecoded one and the header dump too, lands there and is reported.
TEST(QuarvelMain, RootAsOutputDirectoryIsUsable) {
    WorkDir dir;
    // The line "#:&D*" decodes to "hi\n": "#" is 35 - 32 = 3 bytes, and the other four characters
    // give 26, 6, 36 and 10, whose six-bit groups join to the bytes 0x68, 0x69 and 0x0A.
    dir.write("m.eml", "From: a@example.com\n"
                       "Subject: t\n"
                       "Content-Type: text/plain; name=\"msg.txt\"\n"
                       "\n"
                       "See the file.\n"
                       "begin 644 a.txt\n"
                       "#:&D*\n"
                       "`\n"
                       "end\n");
    Result r = child_capture::run([&] {
        if (!enter_root(dir.path())) {
            return NO_CHROOT;
        }
        // The paths are seen from the new root, so "/m.eml" is the file written into dir. -e comes
        // last and has no name to take, which leaves the default "_headers_".
        Argv args{"-i", "/m.eml", "-d", "/", "-v", "-e"};
        return QUARVEL_main(args.argc(), args.argv());
    });
    ASSERT_TRUE(r.exited);
    // A system that allows neither way of changing the root says nothing about the front end, so
    // the test is skipped and not failed.
    if (r.status == NO_CHROOT) {
        GTEST_SKIP() << "cannot give the child a root directory of its own";
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Decoding filename=msg.txt\nDecoding filename=a.txt\n");
    EXPECT_EQ(r.err, "");
    // The test process kept its own root and therefore reads through the full path. A file that is
    // missing reads as empty and fails the comparisons below.
    auto read = [&](const char* name) {
        std::ifstream in(dir.path() + "/" + name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    EXPECT_EQ(read("a.txt"), "hi\n");
    // The text part keeps its uuencoded section; a.txt is made in addition to it and not cut out
    // of it.
    EXPECT_EQ(read("msg.txt").rfind("See the file.\nbegin 644 a.txt\n", 0), 0u);
    EXPECT_EQ(read("_headers_").rfind("From: a@example.com\n", 0), 0u);
}

} // namespace
