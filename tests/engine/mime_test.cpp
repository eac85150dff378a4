// Unit tests of the engine's naming and mail-test steps.
#include "engine/mime.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/base64_text.h"
#include "engine/temp_dir.h"
#include "headers/mime_headers.h"
#include "support/ffget.h"
#include "support/limits.h"
#include "support/log_capture.h"

namespace {

struct UniqueCase {
    int method;
    const char* name;
    std::vector<const char*> present;
    const char* expected;
};

class UniqueName : public ::testing::TestWithParam<UniqueCase> {};

TEST_P(UniqueName, PicksTheFirstFreeCandidate) {
    const UniqueCase& c = GetParam();
    MIME_init();
    TempDir dir;
    for (const char* name : c.present) {
        dir.write(name, "x");
    }
    char filename[MIMEH_FILENAME_SIZE];
    std::strcpy(filename, c.name);
    EXPECT_EQ(MIME_test_uniquename(dir.path().c_str(), filename, c.method), 0);
    EXPECT_STREQ(filename, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, UniqueName,
    ::testing::Values(UniqueCase{1, "report.pdf", {}, "report.pdf"},
                      UniqueCase{1, "report.pdf", {"report.pdf"}, "report_1.pdf"},
                      UniqueCase{1, "report.pdf", {"report.pdf", "report_1.pdf"}, "report_2.pdf"},
                      UniqueCase{1, "archive.tar.gz", {"archive.tar.gz"}, "archive.tar_1.gz"},
                      UniqueCase{1, "README", {"README"}, "README_1"},
                      UniqueCase{1, ".profile", {".profile"}, "_1.profile"},
                      UniqueCase{2, "a.txt", {"a.txt", "1_a.txt"}, "2_a.txt"},
                      UniqueCase{3, "report.pdf", {"report.pdf"}, "report.pdf_1"}));

TEST(UniqueNameLimits, ALongNameIsShortenedBeforeTheNumberNotCutAfterIt) {
    // A 128-character name with its file present: the candidate must still
    // fit the name buffer, and the file tested must be the file named.
    MIME_init();
    TempDir dir;
    std::string name(124, 'n');
    name += ".txt";
    dir.write(name, "x");
    char filename[MIMEH_FILENAME_SIZE];
    std::strcpy(filename, name.c_str());
    MIME_test_uniquename(dir.path().c_str(), filename, 1);
    std::string got = filename;
    EXPECT_LE(got.size(), 128u);
    EXPECT_NE(got, name);
    EXPECT_EQ(got.substr(got.size() - 6), "_1.txt");
    EXPECT_FALSE(dir.exists(got));
}

TEST(RenameMethod, OutOfRangeIsRefused) {
    MIME_init();
    LogCapture log;
    EXPECT_EQ(MIME_set_renamemethod(0), -1);
    EXPECT_EQ(MIME_set_renamemethod(4), -1);
    EXPECT_NE(log.text().find("MIME_set_renamemethod:ERROR: selected method not within 1 > x > 3 "
                              "range"),
              std::string::npos);
    EXPECT_EQ(MIME_set_renamemethod(2), 0);
}

struct SniffCase {
    const char* what;
    std::string content;
    int qmail_bounce;
    int expected;
};

class MailTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(MailTest, CountsTwoHits) {
    const SniffCase& c = GetParam();
    MIME_init();
    MIME_set_qmail_bounce(c.qmail_bounce);
    TempDir dir;
    dir.write("f", c.content);
    EXPECT_EQ(MIME_is_file_mime(dir.file("f").c_str()), c.expected) << c.what;
}

std::string lines_then(int n, const std::string& last) {
    std::string s;
    for (int i = 0; i < n; i++) {
        s += "just text\n";
    }
    return s + last;
}

INSTANTIATE_TEST_SUITE_P(
    Keywords, MailTest,
    ::testing::Values(
        SniffCase{"From: scores twice", "From: a@b\n", 1, 1},
        SniffCase{"one Received: is not enough", "Received: x\nhello\n", 1, 0},
        SniffCase{"two Received: are", "Received: x\nReceived: y\n", 1, 1},
        SniffCase{"CONTENT-TYPE: scores twice", "CONTENT-TYPE: text/plain\n", 1, 1},
        SniffCase{"blank first line stops without bounce search", "\nFrom: a\n", 0, 0},
        SniffCase{"blank first line is passed with bounce search", "\nFrom: a\n", 1, 1},
        SniffCase{"50th line is seen", lines_then(49, "Date: x\n"), 1, 1},
        SniffCase{"101st line is not seen", lines_then(100, "Date: x\n"), 1, 0},
        SniffCase{"CR LF text reads as LF", "Subject: x\r\n", 1, 1},
        // Lines are read 1023 characters at a time: the rest of a longer
        // line is a line of its own.
        SniffCase{"a keyword after 1023 characters starts a line",
                  std::string(1023, 'x') + "From: a\n", 0, 1},
        SniffCase{"a keyword after 1024 characters does not", std::string(1024, 'x') + "From: a\n",
                  0, 0},
        SniffCase{"a line across the read buffer's end",
                  [] {
                      std::string s;
                      for (int i = 0; i < 8; i++) {
                          s += std::string(1022, 'x') + "\n";
                      }
                      return s + "From: a@b\n";
                  }(),
                  0, 1}));

TEST(MailTestFailure, MissingFileIsNoMailAndQuietSilencesIt) {
    MIME_init();
    TempDir dir;
    {
        LogCapture log;
        EXPECT_EQ(MIME_is_file_mime(dir.file("missing").c_str()), 0);
        EXPECT_NE(log.text().find("MIME_is_file_mime:ERROR: cannot open file"), std::string::npos);
    }
    {
        MIME_set_quiet(1);
        LogCapture log;
        EXPECT_EQ(MIME_is_file_mime(dir.file("missing").c_str()), 0);
        EXPECT_EQ(log.text(), "");
    }
}

// Every file of a directory with its content.
std::map<std::string, std::string> files_of(const TempDir& dir, const std::string& sub) {
    std::map<std::string, std::string> files;
    if (DIR* d = opendir(dir.file(sub).c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") {
                files[name] = dir.read(sub + "/" + name);
            }
        }
        closedir(d);
    }
    return files;
}

// Unpacks mailbox in mailbox mode with messages of up to limit bytes held
// in memory; returns the files written, by name.
std::map<std::string, std::string> unpack_mailbox(const std::string& mailbox, std::size_t limit) {
    MIME_init();
    MIME_set_quiet(1);
    MIME_set_mailbox_format(1);
    MIME_set_mailpack_memory(limit);
    TempDir dir;
    dir.write("in.mbox", mailbox);
    EXPECT_EQ(mkdir(dir.file("out").c_str(), 0700), 0);
    EXPECT_EQ(MIME_unpack(dir.file("out").c_str(), dir.file("in.mbox").c_str(), 0),
              Outcome::unpacked);
    std::map<std::string, std::string> files = files_of(dir, "out");
    MIME_set_mailpack_memory(QV_limits::mailpack_memory_bytes);
    MIME_init();
    return files;
}

// A mailbox message is unpacked alike whether it is held in memory or goes
// through its temporary file: the walker reads the same bytes (with the line
// ends of a file read back as text), no temporary file is left, and a part
// named like its message's temporary file is kept.
TEST(MailboxSplit, MessagesInMemoryAndOnDiskUnpackAlike) {
    std::string data;
    for (int i = 0; i < 3000; ++i) {
        data += static_cast<char>((i * 7919) >> 3);
    }
    const std::string mailbox =
        "From a@example.com Tue Dec 22 09:00:00 2026\n"
        "From: a@example.com\n"
        "Content-Type: multipart/mixed; boundary=\"XX\"\n\n"
        "--XX\nContent-Type: text/plain; name=\"doubled.txt\"\n\n"
        "doubled\r\r\nline ends\r\r\n\r\r\n"
        "--XX\nContent-Type: application/octet-stream; name=\"data.bin\"\n"
        "Content-Transfer-Encoding: base64\n\n" +
        base64_text(data) +
        "--XX--\n\n"
        "From b@example.com Tue Dec 22 09:00:01 2026\n"
        "From: b@example.com\n"
        "Content-Type: text/plain; name=\"long.txt\"\n\n"
        "a NUL \0 and a lone \r in a line\n" +
        std::string(1023, 'x') +
        "\n"
        "from c@example.com (after a line of 1023 characters: a separator)\n"
        "From: c@example.com\n"
        "Content-Type: text/plain; name=\"third.txt\"\n\n"
        "third\n\n"
        "From d@example.com Tue Dec 22 09:00:03 2026\n"
        "From: d@example.com\n"
        "Content-Type: text/plain; name=\"tmp.email004.mailpack\"\n\n"
        "named like the temporary file of its own message\n";

    std::map<std::string, std::string> reference;
    for (std::size_t limit : {std::size_t{0}, std::size_t{200}, QV_limits::mailpack_memory_bytes}) {
        SCOPED_TRACE("held in memory up to " + std::to_string(limit) + " bytes");
        std::map<std::string, std::string> files = unpack_mailbox(mailbox, limit);
        EXPECT_EQ(files["data.bin"], data);
        EXPECT_EQ(files["doubled.txt"], "doubled\nline ends\n");
        // The empty line before the next separator belongs to the separator,
        // also when the message went through its temporary file.
        EXPECT_EQ(files["third.txt"], "third\n");
        // Written over nothing (the engine overwrites by default) and not
        // removed with the message: the message has no file of that name.
        EXPECT_EQ(files["tmp.email004.mailpack"],
                  "named like the temporary file of its own message\n");
        for (const auto& [name, content] : files) {
            if (name != "tmp.email004.mailpack") {
                EXPECT_EQ(name.find("mailpack"), std::string::npos) << name << " was left";
            }
        }
        if (reference.empty()) {
            reference = files;
        } else {
            EXPECT_EQ(files, reference);
        }
    }
}

// A mailbox of several megabytes: messages read across many blocks of the
// reader and slabs of the splitter (attachments larger than a slab, lines
// across block ends, lines of 1023 and more characters, lone CRs and NULs
// that take the line-by-line path, separators in every place) unpack the
// same whether held where they were read, copied, or sent through files.
TEST(MailboxSplit, LargeMailboxUnpacksAlikeHeldInPlaceOrThroughFiles) {
    std::string mailbox;
    unsigned seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xffffff;
    };
    for (int m = 0; mailbox.size() < 5u * 1024 * 1024; ++m) {
        mailbox += (m % 3 == 2 ? "\nFrom x@example.com\n" : "From x@example.com\n");
        mailbox += "From: x@example.com\nContent-Type: multipart/mixed; boundary=\"XX\"\n\n";
        mailbox += "--XX\nContent-Type: text/plain; name=\"t" + std::to_string(m) + ".txt\"\n\n";
        for (unsigned lines = next() % 3000; lines > 0; --lines) {
            unsigned kind = next() % 40;
            if (kind == 0) {
                mailbox += std::string(1022 + next() % 4, 'y') + "\n";
            } else if (kind == 1) {
                mailbox += "a lone\rCR\n";
            } else if (kind == 2) {
                mailbox += std::string("a NUL \0 here\n", 14);
            } else if (kind == 3) {
                mailbox += "\n";
            } else {
                mailbox += std::string(next() % 90, static_cast<char>('a' + next() % 26)) + "\n";
            }
        }
        mailbox += "--XX\nContent-Type: application/octet-stream; name=\"b" + std::to_string(m) +
                   ".bin\"\nContent-Transfer-Encoding: base64\n\n";
        std::string data;
        for (unsigned bytes = next() % (m % 4 == 0 ? 1500000 : 60000); bytes > 0; --bytes) {
            data += static_cast<char>(next());
        }
        mailbox += base64_text(data) + "--XX--\n\n";
    }

    std::map<std::string, std::string> reference;
    for (std::size_t limit :
         {std::size_t{0}, std::size_t{200000}, QV_limits::mailpack_memory_bytes}) {
        SCOPED_TRACE("held in memory up to " + std::to_string(limit) + " bytes");
        std::map<std::string, std::string> files = unpack_mailbox(mailbox, limit);
        EXPECT_GT(files.size(), 20u);
        if (reference.empty()) {
            reference = files;
        } else {
            EXPECT_TRUE(files == reference);
        }
    }
}

// A "From " line without an empty line before it separates when the line
// after it is a header field line, also where the reader's blocks end: the
// "From " line the last whole line of a block (the line after it in the
// next), or either line cut by the block's end, each read the fast way or,
// next to a line with a lone CR, line by line.
TEST(MailboxSplit, SeparatorDecidedByTheNextLineAtBlockEnds) {
    const std::string from = "From x@example.com\n"; // no date: the next line decides
    std::string mailbox;
    std::map<std::string, std::string> expected;
    int m = 0;
    std::string name;
    auto begin_message = [&](bool lone_cr) {
        name = "m" + std::to_string(m++) + ".txt";
        mailbox += from + (lone_cr ? "Subject: a lone\rCR\n" : "Subject: s\n") +
                   "Content-Type: text/plain; name=\"" + name + "\"\n\n";
        const std::string first = "body of " + name + "\n";
        mailbox += first;
        expected[name] = first;
    };
    auto body_line = [&](const std::string& line) {
        mailbox += line;
        expected[name] += line;
    };
    begin_message(false);
    const int shifts[] = {-1, -3, -10, 0, 1, 3, 5, 19, 20, 25};
    int k = 1;
    for (bool lone_cr : {false, true}) {
        for (int shift : shifts) {
            // The "From " line of the next message ends at target.
            const std::size_t target =
                static_cast<std::size_t>(k++) * FFGET_BLOCK_DATA + static_cast<std::size_t>(shift);
            while (target - from.size() - mailbox.size() > 200) {
                body_line(std::string(60, 'y') + "\n");
            }
            std::string last(target - from.size() - mailbox.size() - 1, 'z');
            if (lone_cr) {
                last[1] = '\r';
            }
            mailbox += last + "\n";
            expected[name] = lone_cr ? std::string() : expected[name] + last + "\n";
            begin_message(lone_cr);
        }
    }

    std::map<std::string, std::string> reference;
    for (std::size_t limit : {std::size_t{0}, QV_limits::mailpack_memory_bytes}) {
        SCOPED_TRACE("held in memory up to " + std::to_string(limit) + " bytes");
        std::map<std::string, std::string> files = unpack_mailbox(mailbox, limit);
        ASSERT_EQ(files.size(), expected.size());
        for (const auto& [file, content] : expected) {
            ASSERT_EQ(files.count(file), 1u) << file;
            if (!content.empty()) {
                EXPECT_EQ(files[file], content) << file;
            }
        }
        if (reference.empty()) {
            reference = files;
        } else {
            EXPECT_TRUE(files == reference);
        }
    }
}

} // namespace
