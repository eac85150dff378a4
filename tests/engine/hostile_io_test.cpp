// Output that cannot be written: a full file system and a read-only output
// directory. Each run is the whole front end (QUARVEL_main with an argument
// vector) in a forked child. The child makes a mount namespace of its own and
// mounts a small tmpfs where the output goes, so nothing outside the test's
// temporary directory is touched and the mount vanishes with the child. A failed
// open, write or close of an output file must be reported with the system's
// text, and the run must end with a failure status: a file cut short by a full
// disk is never left behind as if all had gone well.
#include "cli/argv.h"
#include "cli/main.h"
#include "engine/base64_text.h"
#include "engine/library_internal.h"
#include "engine/mime.h"
#include "engine/temp_dir.h"
#include "log/child_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using child_capture::has_diagnostic;
using child_capture::Result;

// Exit status of a child that could not set up the output file system; its
// standard error then holds the reason, which the test reports as its skip.
constexpr int SETUP_FAILED = 77;
constexpr const char* SETUP_PREFIX = "setup: ";

// The size of the small file system, which the files of the full-disk runs
// do not fit.
constexpr const char* SMALL_FS = "size=64k";

int setup_failed(const std::string& what) {
    std::fprintf(stderr, "%s%s (%s)\n", SETUP_PREFIX, what.c_str(), std::strerror(errno));
    std::fflush(stderr);
    return SETUP_FAILED;
}

bool write_text(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// A mount namespace of the child's own, with mounts that do not reach the
// parent's. As root (or with CAP_SYS_ADMIN) a plain new namespace will do;
// otherwise a user namespace in which the caller is root is tried instead.
bool private_mount_namespace(std::string& why) {
    if (unshare(CLONE_NEWNS) != 0) {
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            why = "cannot create a mount namespace";
            return false;
        }
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            why = "cannot map the user into the user namespace";
            return false;
        }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = "cannot make the mount tree private";
        return false;
    }
    return true;
}

// Runs the front end in a child whose directory mount_point is a fresh tmpfs
// mounted with the given flags and options.
Result run_on_tmpfs(const std::string& mount_point, unsigned long flags, const char* options,
                    const std::vector<std::string>& args, bool spill = false) {
    return child_capture::run([&]() {
        if (spill) {
            LIBRARY_set_run_setup([] { MIME_set_mailpack_memory(0); });
        }
        std::string why;
        if (!private_mount_namespace(why)) {
            return setup_failed(why);
        }
        if (mount("tmpfs", mount_point.c_str(), "tmpfs", flags, options) != 0) {
            return setup_failed("cannot mount a tmpfs on " + mount_point);
        }
        Argv argv(args);
        return QUARVEL_main(argv.argc(), argv.argv());
    });
}

bool setup_failed_in(const Result& r, std::string& reason) {
    if (!r.exited || r.status != SETUP_FAILED || r.err.rfind(SETUP_PREFIX, 0) != 0) {
        return false;
    }
    reason = r.err.substr(std::strlen(SETUP_PREFIX));
    return true;
}

// Whether a log line holds every one of the pieces.
bool has_line_with(const std::string& text, const std::vector<std::string>& pieces) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const std::string& piece : pieces) {
            all = all && line.find(piece) != std::string::npos;
        }
        if (all) {
            return true;
        }
    }
    return false;
}

// Bytes of every value, n of them.
std::string binary_data(std::size_t n) {
    std::string data(n, '\0');
    for (std::size_t i = 0; i < n; i++) {
        data[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    }
    return data;
}

std::string text_lines(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; text.size() < n; i++) {
        text += "line " + std::to_string(i) + " of a large text part\n";
    }
    return text;
}

// One single-part message (no preamble, so the attachment is the first file
// written) or a mailbox of one such message.
struct Attachment {
    const char* what;
    std::string name;         // the file the run writes first
    std::string mail;         // the input
    bool mailbox;             // unpack with --mailbox
    const char* open_message; // the error of a failed open, after "<source>:<line>:"
    bool spill = false;       // mailbox messages go through their temporary files
};

std::string single_part(const std::string& headers, const std::string& body) {
    return "From: sender@example.com\nSubject: output test\n" + headers + "\n" + body;
}

std::vector<Attachment> large_attachments() {
    const std::string b64 = base64_text(binary_data(200 * 1024));
    return {
        {"base64", "big.bin",
         single_part("Content-Type: application/octet-stream; name=\"big.bin\"\n"
                     "Content-Transfer-Encoding: base64\n",
                     b64),
         false, "MIME_decode_64:ERROR: Cannot open output file %s for BASE64 decoding (%e)"},
        {"text", "big.txt",
         single_part("Content-Type: text/plain; name=\"big.txt\"\n", text_lines(200 * 1024)), false,
         "MIME_decode_text:ERROR: cannot open %s for writing (%e)"},
        {"binary", "big.raw",
         single_part("Content-Type: application/octet-stream; name=\"big.raw\"\n"
                     "Content-Transfer-Encoding: binary\n",
                     binary_data(200 * 1024)),
         false, "MIME_decode_raw:ERROR: cannot open file %s for writing. (%e)"},
        // A mailbox message held in memory meets the full disk or the
        // read-only directory with the part written from it; one larger than
        // the memory for messages, already with its temporary file.
        {"mailbox message in memory", "big.txt",
         single_part("Content-Type: text/plain; name=\"big.txt\"\n", text_lines(200 * 1024)), true,
         "MIME_decode_text:ERROR: cannot open %s for writing (%e)"},
        {"mailbox message on disk", "tmp.email000.mailpack",
         single_part("Content-Type: text/plain; name=\"big.txt\"\n", text_lines(200 * 1024)), true,
         "MIME_unpack_mailbox:ERROR: Cannot open '%s' for writing  (%e)", true},
    };
}

std::vector<std::string> arguments(const Attachment& a, const std::string& input,
                                   const std::string& out) {
    std::vector<std::string> args = {"-i", input, "-d", out};
    if (a.mailbox) {
        args.push_back("--mailbox");
    }
    return args;
}

std::string filled(const char* format, const std::string& path, int error) {
    std::string text = format;
    std::size_t at = text.find("%s");
    if (at != std::string::npos) {
        text.replace(at, 2, path);
    }
    at = text.find("%e");
    if (at != std::string::npos) {
        text.replace(at, 2, std::strerror(error));
    }
    return text;
}

TEST(HostileOutput, FullDiskFailsTheRunWithTheSystemsText) {
    for (const Attachment& a : large_attachments()) {
        SCOPED_TRACE(a.what);
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        dir.write("in.eml", a.mail);
        ASSERT_EQ(mkdir(dir.file("fs").c_str(), 0700), 0);
        const std::string out = dir.file("fs") + "/out";

        Result r = run_on_tmpfs(dir.file("fs"), 0, SMALL_FS, arguments(a, dir.file("in.eml"), out),
                                a.spill);
        std::string reason;
        if (setup_failed_in(r, reason)) {
            GTEST_SKIP() << "no small file system to fill: " << reason;
        }
        ASSERT_TRUE(r.exited) << r.out << r.err;
        // The failed write is reported with the file and the system's text, and
        // the run fails with -1.
        EXPECT_TRUE(has_line_with(r.out, {":ERROR: ", out + "/" + a.name, std::strerror(ENOSPC)}))
            << r.out;
        EXPECT_EQ(r.status, 255) << r.out;
    }
}

TEST(HostileOutput, ReadOnlyDirectoryFailsTheRunWithTheOpenError) {
    for (const Attachment& a : large_attachments()) {
        SCOPED_TRACE(a.what);
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        dir.write("in.eml", a.mail);
        const std::string out = dir.file("ro");
        ASSERT_EQ(mkdir(out.c_str(), 0700), 0);

        // A read-only tmpfs on the existing output directory; without a mount
        // namespace a directory without write permission does as well, except
        // for root, whom permissions do not stop.
        Result r = run_on_tmpfs(out, MS_RDONLY, SMALL_FS, arguments(a, dir.file("in.eml"), out),
                                a.spill);
        int error = EROFS;
        std::string reason;
        if (setup_failed_in(r, reason)) {
            if (geteuid() == 0) {
                GTEST_SKIP() << "no read-only file system for root: " << reason;
            }
            ASSERT_EQ(chmod(out.c_str(), 0555), 0);
            Argv argv(arguments(a, dir.file("in.eml"), out));
            r = child_capture::run([&]() {
                if (a.spill) {
                    LIBRARY_set_run_setup([] { MIME_set_mailpack_memory(0); });
                }
                return QUARVEL_main(argv.argc(), argv.argv());
            });
            chmod(out.c_str(), 0700);
            error = EACCES;
        }
        ASSERT_TRUE(r.exited) << r.out << r.err;
        const std::string path = out + "/" + a.name;
        EXPECT_TRUE(has_diagnostic(r.out, filled(a.open_message, path, error))) << r.out;
        EXPECT_EQ(r.status, 255) << r.out;
    }
}

// Files written by the uudecoder and the TNEF decoder, after the part that
// holds them was written whole: the part fits the small file system, the file
// decoded from it does not. The failed write is reported with the file and the
// system's text, and the run does not end as a success, since a cut-short
// inner.bin is left in the output directory.
TEST(HostileOutput, FullDiskReportsTheDecodedFilesThatDoNotFit) {
    const std::string data = binary_data(40 * 1024);
    std::string uu = "begin 644 inner.bin\n";
    for (std::size_t i = 0; i < data.size(); i += 45) {
        std::size_t n = std::min<std::size_t>(45, data.size() - i);
        std::string line(1, static_cast<char>(0x20 + n));
        for (std::size_t j = 0; j < n; j += 3) {
            unsigned char b[3] = {0, 0, 0};
            for (std::size_t k = 0; k < 3 && j + k < n; k++) {
                b[k] = static_cast<unsigned char>(data[i + j + k]);
            }
            unsigned v[4] = {static_cast<unsigned>(b[0] >> 2),
                             static_cast<unsigned>(((b[0] << 4) | (b[1] >> 4)) & 63),
                             static_cast<unsigned>(((b[1] << 2) | (b[2] >> 6)) & 63),
                             static_cast<unsigned>(b[2] & 63)};
            for (unsigned x : v) {
                line += static_cast<char>(x == 0 ? 0x60 : 0x20 + x);
            }
        }
        uu += line + "\n";
    }
    uu += "`\nend\n";

    // A TNEF container: signature, key, a title record and a data record.
    auto record = [](unsigned attribute, const std::string& bytes) {
        std::string r(1, '\x02');
        for (unsigned v : {attribute, static_cast<unsigned>(bytes.size())}) {
            for (int k = 0; k < 4; k++) {
                r += static_cast<char>((v >> (8 * k)) & 0xFF);
            }
        }
        unsigned sum = 0;
        for (unsigned char c : bytes) {
            sum += c;
        }
        return r + bytes + static_cast<char>(sum & 0xFF) + static_cast<char>((sum >> 8) & 0xFF);
    };
    std::string tnef = std::string("\x78\x9f\x3e\x22\x01\x00", 6);
    tnef += record(0x00069002, std::string(14, '\0'));
    tnef += record(0x00018010, std::string("inner.bin\0", 10));
    tnef += record(0x0006800F, data);

    struct Decoded {
        const char* what;
        std::string mail;
    };
    const std::vector<Decoded> cases = {
        {"uuencoded", single_part("Content-Type: text/plain; name=\"uu.txt\"\n", uu)},
        {"tnef", single_part("Content-Type: application/ms-tnef; name=\"winmail.dat\"\n"
                             "Content-Transfer-Encoding: base64\n",
                             base64_text(tnef))},
    };
    for (const Decoded& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        dir.write("in.eml", c.mail);
        ASSERT_EQ(mkdir(dir.file("fs").c_str(), 0700), 0);
        const std::string out = dir.file("fs") + "/out";

        Result r = run_on_tmpfs(dir.file("fs"), 0, SMALL_FS, {"-i", dir.file("in.eml"), "-d", out});
        std::string reason;
        if (setup_failed_in(r, reason)) {
            GTEST_SKIP() << "no small file system to fill: " << reason;
        }
        ASSERT_TRUE(r.exited) << r.out << r.err;
        EXPECT_TRUE(has_line_with(r.out, {":ERROR: ", out + "/inner.bin", std::strerror(ENOSPC)}))
            << r.out;
        EXPECT_NE(r.status, 0) << r.out;
    }
}

// A header dump that cannot be written in full: the child may write files of
// at most DUMP_LIMIT bytes (RLIMIT_FSIZE, with SIGXFSZ ignored, so that a
// write past it fails with EFBIG), and the mail's header block is larger than
// that while its part is small. The part is still written whole, the failed
// dump is reported with the system's text, and the run ends with -1, for a
// plain message and for a mailbox.
TEST(HostileOutput, HeaderDumpCutShortFailsTheRun) {
    constexpr rlim_t DUMP_LIMIT = 4096;
    std::string headers;
    for (int i = 0; headers.size() < 3 * DUMP_LIMIT; i++) {
        headers += "X-Padding-" + std::to_string(i) + ": " + std::string(60, 'p') + "\n";
    }
    const std::string mail =
        single_part(headers + "Content-Type: text/plain; name=\"hello.txt\"\n", "Hello\n");
    struct Run {
        const char* what;
        std::string input;
        bool mailbox;
    };
    const std::vector<Run> runs = {
        {"plain message", mail, false},
        {"mailbox", "From a@example.com Thu Dec 24 10:00:00 2026\n" + mail, true},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        dir.write("in.eml", run.input);
        const std::string out = dir.file("out");
        std::vector<std::string> args = {"-i", dir.file("in.eml"), "-d", out, "-e"};
        if (run.mailbox) {
            args.push_back("--mailbox");
        }
        Argv argv(args);
        Result r = child_capture::run([&]() {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{DUMP_LIMIT, DUMP_LIMIT};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                return setup_failed("cannot limit the file size");
            }
            return QUARVEL_main(argv.argc(), argv.argv());
        });
        ASSERT_TRUE(r.exited) << r.out << r.err;
        EXPECT_TRUE(has_line_with(r.out, {":ERROR: ", "header dump file", std::strerror(EFBIG)}))
            << r.out;
        EXPECT_TRUE(has_line_with(r.out, {":ERROR: Cannot write to '_headers_'"})) << r.out;
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_EQ(dir.read("out/hello.txt"), "Hello\n");
        EXPECT_TRUE(dir.exists("out/_headers_"));
        EXPECT_LE(dir.read("out/_headers_").size(), DUMP_LIMIT);
    }
}

} // namespace
