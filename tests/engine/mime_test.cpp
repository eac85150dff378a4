// Unit tests of the engine's naming and mail-test steps.
#include "engine/mime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/temp_dir.h"
#include "headers/mime_headers.h"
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
        SniffCase{"CR LF text reads as LF", "Subject: x\r\n", 1, 1}));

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

} // namespace
