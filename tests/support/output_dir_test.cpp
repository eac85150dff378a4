// Creating, reading back and removing files of the output directory.
#include "support/output_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/temp_dir.h"
#include "support/log_capture.h"

namespace {

// Candidates "name.1", "name.2", ...
OUTDIR_candidate_fn numbered(const std::string& name) {
    // The lambda holds its own copy of name, so it stays valid after numbered returns. For "x" and
    // n = 4 it forms "x.4", and it never reports failure.
    return [name](int n, std::string& out) {
        out = name + "." + std::to_string(n);
        return true;
    };
}

// Reads from the descriptor's current position until read returns 0 or an error; an error
// therefore shows up only as a shorter text. The descriptor stays open and the caller closes it.
std::string read_fd(int fd) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

TEST(OutputDir, NoFreeNameWithinTheTrialsIsAnErrorAndCreatesNothing) {
    TempDir dir;
    // The wanted name and the candidates of trials 1 to 3 are all occupied, so a limit of three
    // trials runs out just before the free x.4.
    for (const char* name : {"x", "x.1", "x.2", "x.3"}) {
        dir.write(name, "taken");
    }
    LogCapture log;
    OUTDIR_created out;
    // Cleared first, so that the EEXIST checked below cannot be left over from an earlier call.
    errno = 0;
    EXPECT_EQ(OUTDIR_create(dir.path().c_str(), "x", OUTDIR_taken::next_name, numbered("x"), 3,
                            O_WRONLY, out, "caller"),
              OUTDIR_result::no_name);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(out.fd);
    EXPECT_FALSE(dir.exists("x.4"));
    EXPECT_NE(log.text().find(":caller:ERROR: No free name for 'x' after 3 trials, the file is not "
                              "written"),
              std::string::npos)
        << log.text();
    for (const char* name : {"x", "x.1", "x.2", "x.3"}) {
        EXPECT_EQ(dir.read(name), "taken") << name;
    }

    // One more trial finds x.4.
    EXPECT_EQ(OUTDIR_create(dir.path().c_str(), "x", OUTDIR_taken::next_name, numbered("x"), 4,
                            O_WRONLY, out, "caller"),
              OUTDIR_result::created);
    EXPECT_EQ(out.name, "x.4");
    // The trial reported is the number that was passed to the candidate function for the name that
    // succeeded.
    EXPECT_EQ(out.trial, 4);
}

// A search that resumes past candidates known to be taken counts them: the
// error gives the whole number of trials, and the message the file is of.
TEST(OutputDir, NoFreeNameGivesEveryTrialAndTheMessage) {
    TempDir dir;
    for (const char* name : {"x", "x.3", "x.4"}) {
        dir.write(name, "taken");
    }
    auto from_three = [](int n, std::string& out) {
        out = "x." + std::to_string(n + 2);
        return true;
    };
    struct Case {
        int message;
        const char* expected;
    };
    for (const Case& c : {Case{0, ":caller:ERROR: No free name for 'x' after 4 trials, the file "
                                  "is not written"},
                          Case{100005, ":caller:ERROR: No free name for 'x' of message 100005 "
                                       "after 4 trials, the file is not written"}}) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        OUTDIR_message message(c.message);
        OUTDIR_created out;
        EXPECT_EQ(OUTDIR_create(dir.path().c_str(), "x", OUTDIR_taken::next_name, from_three, 2,
                                O_WRONLY, out, "caller", OUTDIR_identify::no, 2),
                  OUTDIR_result::no_name);
        EXPECT_NE(log.text().find(c.expected), std::string::npos) << log.text();
    }
}

// A message's directory is made owner-only inside the run's directory and
// is where the run's files go while it lives; an existing directory is
// taken, while a link (even to a directory) or a file of that name is not.
TEST(OutputDir, AMessageDirectoryIsMadeAsTheOutputDirectoryIs) {
    TempDir dir;
    TempDir elsewhere;
    const std::string path = dir.path();
    ASSERT_EQ(::mkdir((path + "/000002").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (path + "/000003").c_str()), 0);
    dir.write("000004", "a file");
    OUTDIR_run run(path.c_str());
    struct Case {
        const char* name;
        bool usable;
        int error;
    };
    for (const Case& c : {Case{"000001", true, 0}, Case{"000002", true, 0},
                          Case{"000003", false, ENOTDIR}, Case{"000004", false, ENOTDIR}}) {
        SCOPED_TRACE(c.name);
        errno = 0;
        OUTDIR_subdir own(c.name);
        ASSERT_EQ(own.ok(), c.usable);
        if (!c.usable) {
            EXPECT_EQ(errno, c.error);
            continue;
        }
        EXPECT_EQ(own.path(), path + "/" + c.name);
        OUTDIR_created out;
        ASSERT_EQ(OUTDIR_create(own.path().c_str(), "f", OUTDIR_taken::next_name, nullptr, 0,
                                O_WRONLY, out, "caller"),
                  OUTDIR_result::created);
        EXPECT_TRUE(dir.exists(std::string(c.name) + "/f"));
    }
    struct stat st {};
    ASSERT_EQ(::stat((path + "/000001").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nothing went through the link.
    EXPECT_FALSE(elsewhere.exists("f"));
    EXPECT_EQ(OUTDIR_message_dir_name(7), "000007");
    EXPECT_EQ(OUTDIR_message_dir_name(1234567), "1234567");
}

TEST(OutputDir, ACandidateThatCannotBeFormedIsAnError) {
    TempDir dir;
    dir.write("x", "taken");
    LogCapture log;
    OUTDIR_created out;
    // A candidate function that returns false ends the search with its own message, although ten
    // trials are allowed and none of them met a taken name.
    auto none = [](int, std::string&) { return false; };
    EXPECT_EQ(OUTDIR_create(dir.path().c_str(), "x", OUTDIR_taken::next_name, none, 10, O_WRONLY,
                            out, "caller"),
              OUTDIR_result::no_name);
    EXPECT_NE(log.text().find(":caller:ERROR: Cannot form a free name for 'x'"), std::string::npos);
    EXPECT_EQ(dir.read("x"), "taken");
}

TEST(OutputDir, ReplacingMakesANewFileAndKeepsTheUmaskMode) {
    TempDir dir;
    dir.write("victim", "outside");
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0700), 0);
    // out/x and victim are two names of one inode. Writing into the existing file would change
    // victim as well, so the replacement has to be a new file under the name out/x.
    ASSERT_EQ(link(dir.file("victim").c_str(), dir.file("out/x").c_str()), 0);
    // The umask belongs to the whole process, so it is put back right after the creation, before
    // an ASSERT can leave the test early. Under 027 a mode of 0666 becomes 0640, the value
    // expected below.
    mode_t saved = umask(027);
    OUTDIR_created out;
    OUTDIR_result r = OUTDIR_create(dir.file("out").c_str(), "x", OUTDIR_taken::replace_regular,
                                    nullptr, 0, O_WRONLY, out, "caller");
    umask(saved);
    ASSERT_EQ(r, OUTDIR_result::created);
    ASSERT_EQ(write(out.fd.get(), "new", 3), 3);
    struct stat st {};
    ASSERT_EQ(fstat(out.fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A single link shows that the descriptor refers to a new inode and not to the one shared with
    // victim.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(dir.read("out/x"), "new");
    EXPECT_EQ(dir.read("victim"), "outside");
}

TEST(OutputDir, ReadingBackInARunFollowsNoLinkAndOpensOnlyRegularFiles) {
    TempDir dir;
    dir.write("secret", "outside");
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0700), 0);
    dir.write("out/part", "inside");
    ASSERT_EQ(symlink(dir.file("secret").c_str(), dir.file("out/link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("out/fifo").c_str(), 0600), 0);
    const std::string out = dir.file("out");

    // Without a run a path is opened as it stands (the user's input).
    int fd = OUTDIR_open_read((out + "/link").c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_fd(fd), "outside");
    close(fd);

    // The run lasts until the end of the test, so the opens below are made within it, while the
    // one above had to come before it. The same link that was followed there is now refused.
    OUTDIR_run run(out.c_str());
    fd = OUTDIR_open_read((out + "/part").c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_fd(fd), "inside");
    close(fd);
    errno = 0;
    EXPECT_EQ(OUTDIR_open_read((out + "/link").c_str()), -1);
    // ELOOP is also what open reports for a symbolic link under O_NOFOLLOW, which tells this
    // refusal from a missing file.
    EXPECT_EQ(errno, ELOOP);
    // A FIFO is refused at once instead of waiting for a writer.
    EXPECT_EQ(OUTDIR_open_read((out + "/fifo").c_str()), -1);
    // A path outside the run's directory is opened as it stands.
    fd = OUTDIR_open_read(dir.file("secret").c_str());
    ASSERT_GE(fd, 0);
    close(fd);
}

TEST(OutputDir, RemovalAndAppendingTakeOnlyTheFileCreated) {
    TempDir dir;
    OUTDIR_created out;
    ASSERT_EQ(OUTDIR_create(dir.path().c_str(), "made", OUTDIR_taken::next_name, nullptr, 0,
                            O_WRONLY, out, "caller"),
              OUTDIR_result::created);
    // The identity outlives the descriptor: the calls below get the directory, the name and this
    // record, and must compare it with whatever file has the name by then.
    const OUTDIR_identity first = out.identity;
    out.fd = OUTDIR_fd();

    // The name now holds another file (the one created is kept under
    // another name, so the new one cannot reuse its inode): neither appended
    // to nor removed.
    ASSERT_EQ(rename(dir.file("made").c_str(), dir.file("moved").c_str()), 0);
    dir.write("made", "the user's");
    errno = 0;
    EXPECT_EQ(OUTDIR_open_append(dir.path().c_str(), "made", first), -1);
    EXPECT_EQ(OUTDIR_remove(dir.path().c_str(), "made", first), -1);
    // A file with a different identity is reported as if the name did not exist, although "made"
    // is there.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(dir.read("made"), "the user's");

    // The name has to be free again, because the creation below passes no candidate function and
    // zero trials and so can only succeed with "made" itself.
    ASSERT_EQ(unlink(dir.file("made").c_str()), 0);
    ASSERT_EQ(unlink(dir.file("moved").c_str()), 0);
    ASSERT_EQ(OUTDIR_create(dir.path().c_str(), "made", OUTDIR_taken::next_name, nullptr, 0,
                            O_WRONLY, out, "caller"),
              OUTDIR_result::created);
    out.fd = OUTDIR_fd();
    // With the identity of the file that now has the name, the append and then the removal go
    // through; this is the counterpart to the two refusals above.
    int fd = OUTDIR_open_append(dir.path().c_str(), "made", out.identity);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "more", 4), 4);
    close(fd);
    EXPECT_EQ(dir.read("made"), "more");
    EXPECT_EQ(OUTDIR_remove(dir.path().c_str(), "made", out.identity), 0);
    EXPECT_FALSE(dir.exists("made"));
}

TEST(OutputDir, AFileCreatedWithoutItsIdentityIsNeverTakenForTheOneCreated) {
    TempDir dir;
    OUTDIR_created out;
    // OUTDIR_identify::no leaves identity.known false, while the file itself is created and open
    // as usual.
    ASSERT_EQ(OUTDIR_create(dir.path().c_str(), "plain", OUTDIR_taken::next_name, nullptr, 0,
                            O_WRONLY, out, "caller", OUTDIR_identify::no),
              OUTDIR_result::created);
    EXPECT_TRUE(out.fd);
    EXPECT_FALSE(out.identity.known);
    out.fd = OUTDIR_fd();
    // Without an identity neither a removal nor an append can make sure of
    // the file, so both refuse, even on the very file created.
    errno = 0;
    EXPECT_EQ(OUTDIR_remove(dir.path().c_str(), "plain", out.identity), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(OUTDIR_open_append(dir.path().c_str(), "plain", out.identity), -1);
    EXPECT_TRUE(dir.exists("plain"));

    // "plain" still exists because the removal was refused, so the first trial yields plain.1.
    // Here the last argument is left to its default, which records the identity, and known changes
    // to true in the reused out.
    ASSERT_EQ(OUTDIR_create(dir.path().c_str(), "plain", OUTDIR_taken::next_name, numbered("plain"),
                            1, O_WRONLY, out, "caller"),
              OUTDIR_result::created);
    EXPECT_EQ(out.name, "plain.1");
    EXPECT_TRUE(out.identity.known);
}

} // namespace
