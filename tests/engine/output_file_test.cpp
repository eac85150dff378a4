// The body decoders' output file against its stdio twin: the same bytes on
// disk, the same answers from each write and from the close, and the same
// error at the same call when the file cannot grow past a size; and a run
// that creates and writes its part files without asking the system for a
// file's flags or status. And the paths of output files, joined or refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#endif

#include <cerrno>
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/mime.h"
#include "engine/mime_internal.h"
#include "engine/temp_dir.h"
#include "formats/file_size_limit.h"
#include "log/child_capture.h"
#include "support/log_capture.h"

namespace {

using QV_engine::MIME_OUTPUT_BUFFER;

struct Trace {
    std::vector<int> writes; // each write's answer, with errno when it failed
    bool error = false;
    int close = 0; // close's answer, with errno when it failed
    std::string bytes;
    bool operator==(const Trace&) const = default;
};

// Writes pieces of the given sizes (cycling through a pattern of bytes) into
// a new file, the fast way or through the stdio twin, under a file size
// limit when limit is not 0.
Trace write_pieces(const std::vector<std::size_t>& sizes, bool buffered, bool plain, rlim_t limit) {
    TempDir dir;
    Trace t;
    MIME_set_plain_loops(plain ? 1 : 0);
    {
        OUTDIR_fd fd(::open(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        EXPECT_TRUE(fd);
        std::unique_ptr<FileSizeLimit> cap;
        if (limit > 0) {
            cap = std::make_unique<FileSizeLimit>(limit);
            EXPECT_TRUE(cap->ok());
        }
        QV_engine::OutputPtr out = QV_engine::open_output(fd, "wb", buffered);
        EXPECT_TRUE(out);
        std::string data;
        for (std::size_t size : sizes) {
            data.resize(size);
            for (std::size_t i = 0; i < size; ++i) {
                data[i] = static_cast<char>('a' + (t.bytes.size() + i) % 26);
            }
            t.bytes += data;
            errno = 0;
            const bool ok = out->write(data.data(), data.size());
            t.writes.push_back(ok ? 0 : errno);
        }
        t.error = out->error();
        errno = 0;
        t.close = out->close() == 0 ? 0 : errno;
    }
    MIME_set_plain_loops(0);
    t.bytes = dir.read("f");
    return t;
}

void expect_twins(const std::vector<std::size_t>& sizes, rlim_t limit, const std::string& what) {
    for (bool buffered : {true, false}) {
        const Trace fast = write_pieces(sizes, buffered, false, limit);
        const Trace plain = write_pieces(sizes, buffered, true, limit);
        EXPECT_EQ(fast.writes, plain.writes) << what << " buffered=" << buffered;
        EXPECT_EQ(fast.error, plain.error) << what << " buffered=" << buffered;
        EXPECT_EQ(fast.close, plain.close) << what << " buffered=" << buffered;
        // Compared whole, reported by size: the files run to megabytes.
        EXPECT_TRUE(fast.bytes == plain.bytes)
            << what << " buffered=" << buffered << ": " << fast.bytes.size() << " bytes against "
            << plain.bytes.size();
    }
}

TEST(OutputFile, WritesAndFailsWhereItsStdioTwinDoes) {
    const std::size_t B = MIME_OUTPUT_BUFFER;
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
    };
    const std::vector<Case> cases = {
        {"nothing", {}},
        {"line ends alone", {1, 2, 1, 1, 2}},
        {"a first piece larger than the buffer", {B + 10, 3, 1}},
        {"a first piece of exactly the buffer", {B, 1, B}},
        {"pieces that fill the buffer to the byte", {B - 3, 3, 2, 1, B - 1, 1}},
        {"many buffers' worth at once", {5, 3 * B + 7, 2, 2 * B}},
        {"small pieces across several buffers", std::vector<std::size_t>(700, 300)},
    };
    // No limit, and limits inside, at and beyond the buffer's edges, so the
    // write that fails is each kind of write in turn.
    const std::vector<rlim_t> limits = {0, 1, 100, B - 1, B, B + 1, B + 11, 2 * B + 5, 5 * B};
    for (const Case& c : cases) {
        for (rlim_t limit : limits) {
            expect_twins(c.sizes, limit, std::string(c.what) + " limit=" + std::to_string(limit));
        }
    }
}

TEST(OutputFile, RandomWritesMatchTheStdioTwin) {
    std::mt19937 random(20261225);
    const std::size_t B = MIME_OUTPUT_BUFFER;
    for (int round = 0; round < 60; ++round) {
        std::vector<std::size_t> sizes;
        const int count = 1 + static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) {
            switch (random() % 5) {
            case 0:
                sizes.push_back(random() % 3);
                break;
            case 1:
                sizes.push_back(random() % 200);
                break;
            case 2:
                sizes.push_back(B - 2 + random() % 5);
                break;
            case 3:
                sizes.push_back(random() % (3 * B));
                break;
            default:
                sizes.push_back(random() % 5000);
                break;
            }
        }
        const rlim_t limit = round % 3 == 0 ? 0 : 1 + random() % (4 * B);
        expect_twins(sizes, limit, "round " + std::to_string(round));
    }
}

// A path is "dir/name" when it fits the buffer with its terminator, and an
// error (logged, the buffer emptied) when it would need one byte more: never
// a cut path.
TEST(OutputFile, PathsAreJoinedWhenTheyFitAndRefusedOtherwise) {
    char out[16];
    EXPECT_TRUE(QV_engine::make_path(out, sizeof out, "/dir", "0123456789", "caller"));
    EXPECT_STREQ(out, "/dir/0123456789"); // 15 characters: the most that fit
    EXPECT_TRUE(QV_engine::make_path(out, sizeof out, "", "x", "caller"));
    EXPECT_STREQ(out, "/x");
    LogCapture log;
    EXPECT_FALSE(QV_engine::make_path(out, sizeof out, "/dir", "0123456789a", "caller"));
    EXPECT_STREQ(out, "");
    EXPECT_NE(log.text().find(":caller:ERROR: The path '/dir/0123456789a' is longer than 15 bytes"),
              std::string::npos)
        << log.text();
}

#if defined(__x86_64__)
// Makes the calls that ask for a descriptor's flags (fcntl) or a file's
// status (fstat, fstatat, statx) fail in the calling process from now on.
bool forbid_flag_and_status_calls() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fstat, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_newfstatat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                 filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A run on a mail of a nameless text part and an attachment writes its files
// without those calls: neither the identity of a file it will never remove
// nor the flags of a descriptor it opened itself are asked for.
TEST(OutputFile, PartFilesNeedNoFlagOrStatusCalls) {
    TempDir dir;
    dir.write("in.eml", "From: a@example.com\nMIME-Version: 1.0\n"
                        "Content-Type: multipart/mixed; boundary=\"BB\"\n\npreamble\n"
                        "--BB\nContent-Type: text/plain\n\nhello\n\n"
                        "--BB\nContent-Type: application/pdf; name=\"a.pdf\"\n"
                        "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n\n--BB--\n");
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0700), 0);
    const child_capture::Result r = child_capture::run([&] {
        if (!forbid_flag_and_status_calls()) {
            return 77;
        }
        MIME_init();
        MIME_set_verbosity(1);
        return quarvel::exit_code(
            MIME_unpack(dir.file("out").c_str(), dir.file("in.eml").c_str(), 0));
    });
    ASSERT_TRUE(r.exited);
    if (r.status == 77) {
        GTEST_SKIP() << "no seccomp filter in this environment";
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    EXPECT_EQ(dir.read("out/textfile0"), "preamble");
    EXPECT_EQ(dir.read("out/textfile1"), "hello\n");
    EXPECT_EQ(dir.read("out/a.pdf"), "%PDF-1.4\n");
}
#endif

} // namespace
