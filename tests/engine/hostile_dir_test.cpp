// A hostile output directory: before the run, the name a file of the run will
// take is already there as a link (dangling, or to a file outside), a hard
// link to a file outside, a FIFO, a directory or a file of the user's. Each
// run is the whole front end (QUARVEL_main) in a forked child. Nothing outside
// the output directory may change (the tree beside it is compared byte for
// byte before and after), the planted entry is never written through nor
// removed, and the files and report lines are those expected.
#include "cli/argv.h"
#include "cli/main.h"
#include "engine/base64_text.h"
#include "engine/library_internal.h"
#include "engine/mime.h"
#include "engine/temp_dir.h"
#include "formats/tnef_writer.h"
#include "log/child_capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using child_capture::Result;

// What stands at the contested name when the run starts. The test's switch creates each kind, and
// all but hardlink_outside must be found unchanged afterwards: a hard link is a regular file, so
// its row runs with --overwrite and expects the name to hold the new content.
enum class Planted {
    dangling_link,    // a link to a path outside that does not exist
    link_outside,     // a link to an existing file outside
    hardlink_outside, // a second name of an existing file outside
    fifo,
    directory,
    users_file, // a regular file of the user's, "mine"
};

// One row of the table. Rows are filled by position, so a field added or moved here shifts the
// meaning of every row; spill comes last with a default so that rows can leave it out.
struct HostileCase {
    const char* what;
    std::string mail;
    std::vector<std::string> options; // besides -i in.eml -d out -v
    Planted planted;
    // The planted entry has to sit at exactly the name the run would choose first, or the case
    // tests no collision at all. For a part without a name that is the made-up one, such as
    // textfile0.
    std::string name; // of the planted entry in out
    // Regular files in out after the run, other than the planted entry, with
    // their contents ("*": any).
    std::map<std::string, std::string> files;
    // Compared as whole lines and as a whole list, so an extra, missing or reordered report fails
    // the case. An empty list means no such line may appear.
    std::vector<std::string> reports; // the "Decoding ..." lines, in order
    // Checked both ways: with false, the message must not appear in the output at all.
    bool warning;                     // the entry is reported as not a regular file
    // Set for the mailpack row, where the contested name is that of the temporary file itself. A
    // message held in memory would not use that name.
    bool spill = false;               // mailbox messages go through their files
};

std::string base64(const std::vector<unsigned char>& data) {
    return base64_text(std::string(data.begin(), data.end()));
}

// The headers must end with their own line break. The one added after them is then the empty line
// that ends the header block; without it the body would be read as more headers.
std::string single_part(const std::string& headers, const std::string& body) {
    return "From: sender@example.com\nSubject: hostile directory\n" + headers + "\n" + body;
}

// An attachment "evil" holding ABC, base64.
std::string base64_part(const std::string& name) {
    // ABC is the bytes 41 42 43 in hex, which split into the 6-bit values 16, 20, 9 and 3: the
    // letters Q, U, J and D. Three bytes fill one group, so no padding is needed.
    return single_part("Content-Type: application/octet-stream; name=\"" + name +
                           "\"\nContent-Transfer-Encoding: base64\n",
                       "QUJD\n\n\n");
}

std::string text_part(const std::string& name) {
    return single_part("Content-Type: text/plain; name=\"" + name + "\"\n", "hello\n");
}

// A text part carrier.txt holding a uuencoded file of the name, holding ABC.
std::string uuencoded_part(const std::string& name) {
    // In the data line, # is 32 + 3 and gives the length, three bytes. The characters 0, 4, ) and
    // # less 32 are 16, 20, 9 and 3, the same 6-bit values as QUJD in base64, so they give ABC.
    // The lone backquote is a line of length zero, which ends the data.
    return single_part("Content-Type: text/plain; name=\"carrier.txt\"\n",
                       "begin 644 " + name + "\n#04)#\n`\nend\n");
}

// The carrier is named winmail.dat and is itself written to the output directory, so the TNEF rows
// list it among the files, with any content, beside the file taken out of it.
std::string tnef_part(const tnef_writer::Container& c) {
    return single_part("Content-Type: application/ms-tnef; name=\"winmail.dat\"\n"
                       "Content-Transfer-Encoding: base64\n",
                       base64(c.bytes()) + "\n\n");
}

tnef_writer::Container tnef_attachment(const std::string& title) {
    tnef_writer::Container c;
    c.rend_data().attach_title(title).attach_data(tnef_writer::bytes("ABC"));
    return c;
}

// The body has no title to be named by, so its row plants the made-up name XAM_0.rtf. The three
// bytes RTF are expected in the written file just as they stand here.
tnef_writer::Container tnef_rtf_body() {
    tnef_writer::PropList list;
    list.counted(tnef_writer::kRtfCompressedTag, tnef_writer::bytes("RTF"));
    tnef_writer::Container c;
    c.msg_props(list.bytes());
    return c;
}

// A header line broken by CR CR; its rest is a uuencoded x.txt.
const std::string double_cr_mail =
    "From: a@example.com\nSubject: broken relay\nContent-Type: text/plain; name=\"body.txt\"\n"
    "X-Relay: gw\r\rbegin 644 x.txt\r6<F5C;W9E<F5D(&)Y('5U9&5C;V1E\"@``\r`\rend\r\n"
    "\nOuter body\n";

// There is no name parameter, so the run has to make up a name, textfile0 in the rows that use
// this mail. With --no-nameless they expect no new file and no report.
const std::string nameless_mail = single_part("Content-Type: text/plain\n", "no name\n");

// A taken name is normally avoided by a number put before the extension: evil becomes evil_1,
// evil.txt becomes evil_1.txt. The double-CR files count on instead, from doubleCR.1 to
// doubleCR.2. The mailpack row lists a.txt alone, so a temporary file left behind under another
// name fails it.
std::vector<HostileCase> cases() {
    const std::string abc = "ABC";
    return {
        {"base64 part, dangling link",
         base64_part("evil"),
         {},
         Planted::dangling_link,
         "evil",
         {{"evil_1", abc}},
         {"Decoding filename=evil_1"},
         false},
        {"base64 part, dangling link, --overwrite",
         base64_part("evil"),
         {"--overwrite"},
         Planted::dangling_link,
         "evil",
         {{"evil_1", abc}},
         {"Decoding filename=evil_1"},
         true},
        {"base64 part, link to a file outside",
         base64_part("evil"),
         {},
         Planted::link_outside,
         "evil",
         {{"evil_1", abc}},
         {"Decoding filename=evil_1"},
         false},
        {"base64 part, link to a file outside, --overwrite",
         base64_part("evil"),
         {"--overwrite"},
         Planted::link_outside,
         "evil",
         {{"evil_1", abc}},
         {"Decoding filename=evil_1"},
         true},
        {"base64 part, hard link to a file outside, --overwrite",
         base64_part("evil"),
         {"--overwrite"},
         Planted::hardlink_outside,
         "evil",
         {{"evil", abc}},
         {"Decoding filename=evil"},
         false},
        {"base64 part, FIFO, --overwrite",
         base64_part("evil"),
         {"--overwrite"},
         Planted::fifo,
         "evil",
         {{"evil_1", abc}},
         {"Decoding filename=evil_1"},
         true},
        {"base64 part, directory, --overwrite",
         base64_part("evil"),
         {"--overwrite"},
         Planted::directory,
         "evil",
         {{"evil_1", abc}},
         {"Decoding filename=evil_1"},
         true},
        {"text part, dangling link",
         text_part("evil.txt"),
         {},
         Planted::dangling_link,
         "evil.txt",
         {{"evil_1.txt", "hello\n"}},
         {"Decoding filename=evil_1.txt"},
         false},
        {"text part, FIFO, --overwrite",
         text_part("evil.txt"),
         {"--overwrite"},
         Planted::fifo,
         "evil.txt",
         {{"evil_1.txt", "hello\n"}},
         {"Decoding filename=evil_1.txt"},
         true},
        {"uudecoded file, dangling link",
         uuencoded_part("evil"),
         {},
         Planted::dangling_link,
         "evil",
         {{"carrier.txt", "*"}, {"evil_1", abc}},
         {"Decoding filename=carrier.txt", "Decoding filename=evil_1"},
         false},
        {"uudecoded file, link to a file outside, --overwrite",
         uuencoded_part("evil"),
         {"--overwrite"},
         Planted::link_outside,
         "evil",
         {{"carrier.txt", "*"}, {"evil_1", abc}},
         {"Decoding filename=carrier.txt", "Decoding filename=evil_1"},
         true},
        {"TNEF attachment, dangling link",
         tnef_part(tnef_attachment("evil")),
         {},
         Planted::dangling_link,
         "evil",
         {{"winmail.dat", "*"}, {"evil_1", abc}},
         {"Decoding filename=winmail.dat", "Decoding filename=evil_1"},
         false},
        {"TNEF attachment, link to a file outside, --overwrite",
         tnef_part(tnef_attachment("evil")),
         {"--overwrite"},
         Planted::link_outside,
         "evil",
         {{"winmail.dat", "*"}, {"evil_1", abc}},
         {"Decoding filename=winmail.dat", "Decoding filename=evil_1"},
         true},
        {"TNEF RTF body, link to a file outside",
         tnef_part(tnef_rtf_body()),
         {},
         Planted::link_outside,
         "XAM_0.rtf",
         {{"winmail.dat", "*"}, {"XAM_0_1.rtf", "RTF"}},
         {"Decoding filename=winmail.dat", "Decoding filename=XAM_0_1.rtf"},
         false},
        {"header dump, link to a file outside",
         text_part("a.txt"),
         {"-e", "evil"},
         Planted::link_outside,
         "evil",
         {{"a.txt", "hello\n"}, {"evil_1", "*"}},
         {"Decoding filename=a.txt"},
         true},
        {"header dump, FIFO",
         text_part("a.txt"),
         {"-e", "evil"},
         Planted::fifo,
         "evil",
         {{"a.txt", "hello\n"}, {"evil_1", "*"}},
         {"Decoding filename=a.txt"},
         true},
        {"double-CR file, dangling link",
         double_cr_mail,
         {},
         Planted::dangling_link,
         "doubleCR.1",
         {{"body.txt", "Outer body\n"}, {"doubleCR.2", "*"}, {"x.txt", "recovered by uudecode\n"}},
         {"Decoding filename=x.txt", "Decoding filename=body.txt"},
         false},
        {"mailpack, link to a file outside",
         text_part("a.txt"),
         {"--mailbox"},
         Planted::link_outside,
         "tmp.email000.mailpack",
         {{"a.txt", "hello\n"}},
         {"Decoding filename=a.txt"},
         false,
         true},
        {"nameless part, --no-nameless, link to a file outside",
         nameless_mail,
         {"--no-nameless"},
         Planted::link_outside,
         "textfile0",
         {},
         {},
         false},
        {"nameless part, --no-nameless, the user's textfile0",
         nameless_mail,
         {"--no-nameless"},
         Planted::users_file,
         "textfile0",
         {},
         {},
         false},
        {"nameless part, --no-nameless --overwrite, the user's textfile0",
         nameless_mail,
         {"--no-nameless", "--overwrite"},
         Planted::users_file,
         "textfile0",
         {},
         {},
         false},
        {"nameless part, --no-nameless --overwrite, FIFO",
         nameless_mail,
         {"--no-nameless", "--overwrite"},
         Planted::fifo,
         "textfile0",
         {},
         {},
         false},
    };
}

// Every entry below root except those under out: its kind and its content
// or link target.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& out) {
    std::map<std::string, std::string> seen;
    // The iterator does not follow links to directories by default, so the walk stays below root.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& p = it->path();
        if (p == out) {
            // Skipping the entry alone would not be enough: the iterator would still go down into
            // out on its next step and record the files the run is meant to write.
            it.disable_recursion_pending();
            continue;
        }
        const fs::path rel = fs::relative(p, root);
        // Links are tested first because is_regular_file follows them: a link to a file would
        // otherwise be recorded as that file's content and a changed target path could go unseen.
        if (it->is_symlink()) {
            seen[rel] = "link " + fs::read_symlink(p).string();
        } else if (it->is_regular_file()) {
            std::ifstream in(p, std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            seen[rel] = "file " + content.str();
        } else {
            // Directories and FIFOs are noted by their presence and not opened, as reading a FIFO
            // with no writer would block.
            seen[rel] = "other";
        }
    }
    return seen;
}

// Gives the planted entry's kind and content as one string, so that comparing two strings shows
// whether it was removed, replaced by another kind or written to. For a directory the kind alone
// is compared.
std::string describe(const fs::path& p) {
    struct stat st {};
    // lstat looks at the entry itself. With stat a dangling link would seem absent, and a link to
    // the victim would look like a regular file.
    if (lstat(p.c_str(), &st) != 0) {
        return "absent";
    }
    if (S_ISLNK(st.st_mode)) {
        return "link " + fs::read_symlink(p).string();
    }
    // This has to come before the file is opened below, since opening a FIFO for reading waits for
    // a writer.
    if (S_ISFIFO(st.st_mode)) {
        return "fifo";
    }
    if (S_ISDIR(st.st_mode)) {
        return "directory";
    }
    std::ifstream in(p, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return "file " + content.str();
}

std::vector<std::string> report_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // Searching backwards from position 0 can match at the start of the line alone, so a line
        // that has the word further in is not taken.
        if (line.rfind("Decoding ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Each case gets a fresh tree: in.eml, the victim under elsewhere, and out with the planted entry.
// The run is then judged by four things: the tree outside, the planted entry, the new files, and
// the messages.
TEST(HostileDirectory, NothingOutsideChangesAndPlantedEntriesStay) {
    for (const HostileCase& c : cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        const fs::path root = dir.path();
        const fs::path out = root / "out";
        fs::create_directories(out);
        fs::create_directories(root / "elsewhere");
        dir.write("elsewhere/victim", "victim's data\n");
        dir.write("in.eml", c.mail);
        const fs::path planted = out / c.name;
        switch (c.planted) {
        case Planted::dangling_link:
            // The target is not created. A write through the link would create elsewhere/absent,
            // which the second snapshot would show as an extra entry.
            fs::create_symlink(root / "elsewhere" / "absent", planted);
            break;
        case Planted::link_outside:
            fs::create_symlink(root / "elsewhere" / "victim", planted);
            break;
        case Planted::hardlink_outside:
            // Both names share one inode, so truncating or writing the planted file in place would
            // change the victim too. The case passes when the name gets a new file and the victim
            // keeps its text.
            fs::create_hard_link(root / "elsewhere" / "victim", planted);
            break;
        case Planted::fifo:
            ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
            break;
        case Planted::directory:
            fs::create_directory(planted);
            break;
        case Planted::users_file:
            dir.write("out/" + c.name, "mine");
            break;
        }
        // Taken after the input, the victim and the planted entry are all in place, so that any
        // difference found later comes from the run.
        const auto outside_before = snapshot(root, out);
        const std::string planted_before = describe(planted);

        std::vector<std::string> args = {"-i", (root / "in.eml").string(), "-d", out.string(),
                                         "-v"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Argv argv(args);
        Result r = child_capture::run([&]() {
            alarm(20); // a FIFO written through would block the run for good
            if (c.spill) {
                // This is set inside the forked child, so it does not carry over to the parent or
                // to later cases. A memory of 0 sends the message through its temporary file.
                LIBRARY_set_run_setup([] { MIME_set_mailpack_memory(0); });
            }
            return QUARVEL_main(argv.argc(), argv.argv());
        });
        EXPECT_TRUE(r.exited) << "the run did not end" << r.out;
        EXPECT_EQ(r.status, 0) << r.out;

        EXPECT_EQ(snapshot(root, out), outside_before);
        // The hard link is left out because its name is meant to be given new content; the victim
        // behind it is covered by the snapshot above.
        if (c.planted != Planted::hardlink_outside) {
            EXPECT_EQ(describe(planted), planted_before);
        }
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(out)) {
            const std::string name = entry.path().filename();
            // The link test is needed because is_regular_file follows links and would accept one
            // that leads to the victim. The user's file is a regular file and is skipped by name,
            // while the hard link's name stays in, so that its new content ABC is checked.
            if (entry.is_symlink() || !entry.is_regular_file() ||
                (name == c.name && c.planted != Planted::hardlink_outside)) {
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            auto expected = c.files.find(name);
            // Where the case expects "*", the real content is replaced by the same mark: the file
            // must exist, but may hold anything. A file the case does not list keeps its content
            // here and makes the maps differ.
            files[name] =
                expected != c.files.end() && expected->second == "*" ? "*" : content.str();
        }
        EXPECT_EQ(files, c.files) << r.out;
        EXPECT_EQ(report_lines(r.out), c.reports) << r.out;
        EXPECT_EQ(r.out.find("is not a regular file: it is left as it is") != std::string::npos,
                  c.warning)
            << r.out;
    }
}

} // namespace
