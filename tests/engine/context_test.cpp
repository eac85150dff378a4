// Run contexts: two unpacks at once on two threads, each in its own context,
// write what the same unpacks write one after the other; a context used for
// a second run starts it as a new context would.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base64_text.h"
#include "engine/mime.h"
#include "formats/tnef_writer.h"
#include "headers/mime_headers.h"
#include "support/ffget.h"
#include "support/run_context.h"
#include "temp_dir.h"

namespace {

std::string winmail() {
    const tnef_writer::Bytes tnef = tnef_writer::Container()
                                        .version(0x00010000)
                                        .rend_data()
                                        .attach_title("inner.txt")
                                        .attach_data(tnef_writer::bytes("held in the container\n"))
                                        .bytes();
    return std::string(tnef.begin(), tnef.end());
}

// A mail that walks most of the engine: nested multiparts, base64, quoted-
// printable, a uuencoded section in text, a TNEF container and a nameless
// part given a made-up name.
std::string rich_mail(int n) {
    std::string binary;
    for (int i = 0; i < 3000; ++i) {
        binary += static_cast<char>((i * 7 + n) & 0xFF);
    }
    return "From: a@example.org\n"
           "Subject: =?utf-8?q?caf=C3=A9_" + std::to_string(n) + "?=\n"
           "MIME-Version: 1.0\n"
           "Content-Type: multipart/mixed; boundary=\"outer\"\n\n"
           "preamble\n"
           "--outer\n"
           "Content-Type: multipart/alternative; boundary=\"inner\"\n\n"
           "--inner\n"
           "Content-Type: text/plain\n"
           "Content-Transfer-Encoding: quoted-printable\n\n"
           "soft=\nbreak caf=C3=A9\n"
           "--inner\n"
           "Content-Type: text/html\n\n"
           "<p>html " + std::to_string(n) + "</p>\n"
           "--inner--\n"
           "--outer\n"
           "Content-Type: application/octet-stream; name=\"data.bin\"\n"
           "Content-Transfer-Encoding: base64\n\n" +
           base64_text(binary) +
           "--outer\n"
           "Content-Type: text/plain\n\n"
           "see below\n"
           "begin 644 uu.txt\n"
           "#86)C\n"
           "`\n"
           "end\n"
           "--outer\n"
           "Content-Type: application/ms-tnef; name=\"winmail.dat\"\n"
           "Content-Transfer-Encoding: base64\n\n" +
           base64_text(winmail()) +
           "--outer\n"
           "Content-Type: message/rfc822\n\n"
           "Subject: inner\n\n"
           "inner body\n"
           "--outer--\n";
}

using Files = std::map<std::string, std::string>; // name -> content

Files read_dir(const std::string& dir) {
    Files files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                std::ifstream in(dir + "/" + name, std::ios::binary);
                files[name] = std::string((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
            }
        }
        closedir(d);
    }
    return files;
}

struct RunResult {
    int status = 0;
    Files files;
    bool operator==(const RunResult&) const = default;
};

// One unpack in the calling thread's current context, set as the command
// line sets it.
RunResult unpack(const std::string& input, const std::string& out, bool mailbox) {
    mkdir(out.c_str(), 0700);
    MIME_init();
    MIME_set_quiet(1);
    MIME_set_report_fn(nullptr);
    MIME_set_unique_names(1);
    MIME_set_renamemethod(1);
    MIME_set_qmail_bounce(1);
    MIME_set_mailbox_format(mailbox ? 1 : 0);
    MIMEH_set_outputdir(out.c_str());
    RunResult result;
    result.status = quarvel::code(MIME_unpack(out.c_str(), input.c_str(), 0));
    result.files = read_dir(out);
    return result;
}

// The inputs of one worker: its own mails and a mailbox of them.
std::vector<std::pair<std::string, bool>> inputs(const TempDir& dir, int worker) {
    std::vector<std::pair<std::string, bool>> list;
    std::string mailbox;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "w" + std::to_string(worker) + "-" + std::to_string(i) + ".eml";
        const std::string mail = rich_mail(worker * 10 + i);
        dir.write(name, mail);
        list.emplace_back(dir.file(name), false);
        mailbox += "From a@example.org Thu Dec 24 10:00:00 2026\n" + mail + "\n";
    }
    const std::string box = "w" + std::to_string(worker) + ".mbox";
    dir.write(box, mailbox);
    list.emplace_back(dir.file(box), true);
    return list;
}

std::vector<RunResult> run_all(const TempDir& dir, int worker, const std::string& tag) {
    std::vector<RunResult> results;
    QV_context::Context context;
    QV_context::Scope scope(context);
    int n = 0;
    for (const auto& [input, mailbox] : inputs(dir, worker)) {
        const std::string out = dir.file(tag + std::to_string(worker) + "-" + std::to_string(n++));
        results.push_back(unpack(input, out, mailbox));
    }
    return results;
}

TEST(RunContext, TwoThreadsAtOnceWriteWhatOneAfterTheOtherWrites) {
    TempDir dir;
    const std::vector<RunResult> first_alone = run_all(dir, 1, "seq");
    const std::vector<RunResult> second_alone = run_all(dir, 2, "seq");
    ASSERT_GE(first_alone[0].files.size(), 6u) << "the mail should give several files";
    ASSERT_GE(first_alone.back().files.size(), 24u);

    for (int round = 0; round < 3; ++round) {
        std::vector<RunResult> first;
        std::vector<RunResult> second;
        const std::string tag = "par" + std::to_string(round) + "-";
        std::thread a([&] { first = run_all(dir, 1, tag); });
        std::thread b([&] { second = run_all(dir, 2, tag); });
        a.join();
        b.join();
        EXPECT_EQ(first, first_alone) << "round " << round;
        EXPECT_EQ(second, second_alone) << "round " << round;
    }
}

// State a run leaves behind (line-reader switches, stacked boundaries, a
// counter of made-up names) does not reach the next run of a context that
// begins it afresh, nor another context.
TEST(RunContext, BeginRunKeepsSettingsAndDropsRunState) {
    TempDir dir;
    dir.write("in.eml", rich_mail(0));
    RunResult fresh;
    {
        QV_context::Context context;
        QV_context::Scope scope(context);
        fresh = unpack(dir.file("in.eml"), dir.file("fresh"), false);
    }
    QV_context::Context context;
    QV_context::Scope scope(context);
    unpack(dir.file("in.eml"), dir.file("first"), false);
    FFGET_set_cr_is_eol(1); // what a mail with a lone CR leaves set
    context.begin_run();
    EXPECT_EQ(FFGET_get_cr_is_eol(), 0);
    RunResult again;
    mkdir(dir.file("again").c_str(), 0700);
    again.status =
        quarvel::code(MIME_unpack(dir.file("again").c_str(), dir.file("in.eml").c_str(), 0));
    EXPECT_EQ(again.status, 0);
    again.files = read_dir(dir.file("again"));
    // The settings of the first run (quiet, unique names, ...) still hold:
    // the same files as a fresh context set up in full.
    EXPECT_EQ(again.files, fresh.files);
}

} // namespace
