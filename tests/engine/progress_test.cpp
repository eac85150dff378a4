// Unit tests of the counts the engine hands to a progress display.
#include "engine/progress.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/mime.h"
#include "engine/temp_dir.h"

namespace {

std::vector<MIME_progress> calls;
void record(const MIME_progress& p) {
    calls.push_back(p);
}

std::uint64_t files_in(const std::string& dir) {
    std::uint64_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                ++n;
            }
        }
        closedir(d);
    }
    return n;
}

struct Unpacked {
    MIME_progress last;
    std::uint64_t files;
};

// Unpacks content (as a mailbox with mailbox set) with the progress callback
// recording every call.
Unpacked unpack(const std::string& content, bool mailbox) {
    MIME_init();
    MIME_set_quiet(1);
    MIME_set_mailbox_format(mailbox ? 1 : 0);
    calls.clear();
    MIME_set_progress_fn(record);
    TempDir dir;
    dir.write("in", content);
    EXPECT_EQ(mkdir(dir.file("out").c_str(), 0700), 0);
    EXPECT_EQ(MIME_unpack(dir.file("out").c_str(), dir.file("in").c_str(), 0), Outcome::unpacked);
    MIME_set_progress_fn(nullptr);
    Unpacked run{MIME_get_progress(), files_in(dir.file("out"))};
    MIME_init();
    return run;
}

const std::string ATTACHED = "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
                             "--XX\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
                             "--XX\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\nAAECAw==\r\n"
                             "--XX\r\nContent-Type: message/rfc822; name=\"fw.eml\"\r\n\r\n"
                             "Subject: inner\r\nContent-Type: text/plain\r\n\r\ninner text\r\n"
                             "--XX--\r\n";

// The bytes are counted as they lie in the file (CR LF line ends included,
// although they are read as LF), messages are the input's own (a forwarded
// message inside one does not count), files are those the run created.
TEST(Progress, CountsTheInputsBytesMessagesAndFiles) {
    Unpacked single = unpack("Subject: one\r\n" + ATTACHED, false);
    EXPECT_EQ(single.last.bytes_read, 14 + ATTACHED.size());
    EXPECT_EQ(single.last.messages, 1u);
    EXPECT_EQ(single.last.files_written, single.files);
    EXPECT_GE(single.files, 3u);

    const std::string mailbox = "From a@example.org Tue Dec 22 09:00:00 2026\n" + ATTACHED +
                                "\nFrom b@example.org Tue Dec 22 09:00:00 2026\nSubject: b\n\nb\n"
                                "\nFrom c@example.org Tue Dec 22 09:00:00 2026\nSubject: c\n\nc\n";
    Unpacked box = unpack(mailbox, true);
    EXPECT_EQ(box.last.bytes_read, mailbox.size());
    EXPECT_EQ(box.last.messages, 3u);
    EXPECT_EQ(box.last.files_written, box.files);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().bytes_read, mailbox.size());
}

// The callback comes per block read, not per line, with counts that only
// grow; the last one has read the whole input.
TEST(Progress, IsCalledPerBlockWithGrowingCounts) {
    std::string mail = "Subject: many lines\n\n";
    while (mail.size() < 1024 * 1024) {
        mail += "a short line of text\n";
    }
    Unpacked run = unpack(mail, false);
    EXPECT_EQ(run.last.bytes_read, mail.size());
    ASSERT_GE(calls.size(), 2u);
    EXPECT_LE(calls.size(), mail.size() / 32768 + 2); // the file has 50000 lines
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_GT(calls[i].bytes_read, calls[i - 1].bytes_read);
        EXPECT_GE(calls[i].files_written, calls[i - 1].files_written);
    }
    EXPECT_EQ(calls.back().bytes_read, mail.size());
}

// Without a callback the counts are still kept, and a new run starts them
// from zero.
TEST(Progress, CountsStartAfreshWithEachRun) {
    Unpacked first = unpack("Subject: x\n\nx\n", false);
    MIME_init();
    MIME_set_quiet(1);
    TempDir dir;
    dir.write("in", "Subject: y\n\ny\n");
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0700), 0);
    ASSERT_EQ(MIME_unpack(dir.file("out").c_str(), dir.file("in").c_str(), 0), Outcome::unpacked);
    EXPECT_EQ(first.last.bytes_read, 14u);
    EXPECT_EQ(MIME_get_progress().bytes_read, 14u);
    EXPECT_EQ(MIME_get_progress().messages, 1u);
    EXPECT_EQ(MIME_get_progress().files_written, 1u);
    MIME_init();
}

} // namespace
