#include "support/output_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "log/logger.h"
#include "support/run_context.h"

// The output directory has no settings: the directory of the current run
// (its path as the engine names it and its descriptor, -1 when no run holds
// one; the OUTDIR_run that opened it closes it) is run state.
struct OUTDIR_settings {};
struct OUTDIR_state {
    std::string path;
    int fd = -1;
    // Calls that may have changed what a name of a directory holds (creates,
    // appends, removals), and files opened to be read back: see
    // OUTDIR_changes and OUTDIR_reads.
    unsigned long changes = 0;
    unsigned long reads = 0;
    // The message of a mailbox whose files are being made (0: none).
    int message = 0;
};
struct OUTDIR_record : OUTDIR_settings, OUTDIR_state {};
QV_CONTEXT_RECORD(OUTDIR_record, OUTDIR_settings)

namespace {

// A message's directory is made as the output directory is: for its owner only.
constexpr mode_t SUBDIR_MODE = 0700;

OUTDIR_record& outdir_record() {
    return QV_context::record(&QV_context::Records::outdir);
}

// The path to open for a directory named dir: paths are formed as
// "dir/name", so the empty text names the root.
const char* directory_path(const char* dir) {
    return dir[0] != '\0' ? dir : "/";
}

int open_directory(const char* dir) {
    return ::open(directory_path(dir), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The descriptor of dir for one operation: the run's when the run is on that
// directory, else one opened for the operation and closed after it.
class DirRef {
  public:
    explicit DirRef(const char* dir) {
        if (outdir_record().fd >= 0 && outdir_record().path == dir) {
            fd_ = outdir_record().fd;
        } else {
            owned_ = OUTDIR_fd(open_directory(dir));
            fd_ = owned_.get();
        }
    }
    int get() const { return fd_; }

  private:
    OUTDIR_fd owned_;
    int fd_ = -1;
};

OUTDIR_identity identity_of(const struct stat& st) {
    OUTDIR_identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.known = true;
    return id;
}

bool same_file(const struct stat& st, const OUTDIR_identity& id) {
    return id.known && st.st_dev == id.dev && st.st_ino == id.ino;
}

// Creates name in the directory, never through an existing entry.
int create_exclusive(int dirfd, const char* name, int access) {
    return ::openat(dirfd, name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool created(int fd, const std::string& name, int trial, OUTDIR_identify identify,
             OUTDIR_created& out) {
    if (identify == OUTDIR_identify::yes) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        out.identity = identity_of(st);
    }
    out.fd = OUTDIR_fd(fd);
    out.name = name;
    out.trial = trial;
    return true;
}

// Opens an existing entry for reading or appending; only a regular file is
// accepted (a FIFO does not block the open: O_NONBLOCK). The flag stays on
// the descriptor: reads and writes of a regular file never wait, with or
// without it, so clearing it would only cost two calls.
int open_regular(int dirfd, const char* name, int flags) {
    int fd = ::openat(dirfd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int saved = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The name part of path when path is "<run directory>/<name>" with a plain
// name; nullptr otherwise.
const char* name_in_run(const char* path) {
    OUTDIR_record& outdir = outdir_record();
    if (outdir.fd < 0 || path == nullptr) {
        return nullptr;
    }
    const std::size_t n = outdir.path.size();
    if (std::strncmp(path, outdir.path.c_str(), n) != 0 || path[n] != '/') {
        return nullptr;
    }
    const char* name = path + n + 1;
    if (name[0] == '\0' || std::strchr(name, '/') != nullptr) {
        return nullptr;
    }
    return name;
}

} // namespace

OUTDIR_fd::~OUTDIR_fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

OUTDIR_fd& OUTDIR_fd::operator=(OUTDIR_fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

OUTDIR_run::OUTDIR_run(const char* dir) {
    OUTDIR_record& outdir = outdir_record();
    if (outdir.fd >= 0) {
        return; // a run is open already; a nested run on it uses its directory
    }
    int fd = open_directory(dir);
    if (fd < 0) {
        return; // every file of the run then fails with the directory's error
    }
    outdir.path = dir;
    outdir.fd = fd;
    owner_ = true;
}

OUTDIR_run::~OUTDIR_run() {
    OUTDIR_record& outdir = outdir_record();
    if (owner_) {
        ::close(outdir.fd);
        outdir.fd = -1;
        outdir.path.clear();
    }
}

OUTDIR_result OUTDIR_create(const char* dir, const char* name, OUTDIR_taken taken,
                            const OUTDIR_candidate_fn& candidate, int trials, int access,
                            OUTDIR_created& out, const char* who, OUTDIR_identify identify,
                            int tried_before) {
    out = OUTDIR_created();
    out.name = name;
    outdir_record().changes++;
    if (name[0] == '\0') {
        errno = EINVAL;
        return OUTDIR_result::open_failed;
    }
    DirRef dirfd(dir);
    if (dirfd.get() < 0) {
        return OUTDIR_result::open_failed;
    }
    int fd = create_exclusive(dirfd.get(), name, access);
    if (fd >= 0) {
        return created(fd, name, 0, identify, out) ? OUTDIR_result::created
                                                   : OUTDIR_result::open_failed;
    }
    if (errno != EEXIST) {
        return OUTDIR_result::open_failed;
    }

    if (taken == OUTDIR_taken::replace_regular) {
        // A few rounds, in case the name is taken again between the removal
        // and the creation.
        for (int round = 0; round < 3; round++) {
            struct stat st {};
            if (::fstatat(dirfd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) {
                    return OUTDIR_result::open_failed;
                }
            } else if (!S_ISREG(st.st_mode)) {
                LOGGER_log("%s:%d:%s:WARNING: '%s' in '%s' is not a regular file: it is left as it "
                           "is and the file gets another name",
                           FL, who, name, dir);
                break;
            } else if (::unlinkat(dirfd.get(), name, 0) != 0 && errno != ENOENT) {
                return OUTDIR_result::open_failed;
            }
            fd = create_exclusive(dirfd.get(), name, access);
            if (fd >= 0) {
                return created(fd, name, 0, identify, out) ? OUTDIR_result::created
                                                           : OUTDIR_result::open_failed;
            }
            if (errno != EEXIST) {
                return OUTDIR_result::open_failed;
            }
        }
    }

    if (!candidate) {
        errno = EEXIST;
        return OUTDIR_result::open_failed;
    }
    std::string next;
    for (int n = 1; n <= trials; n++) {
        if (!candidate(n, next)) {
            LOGGER_log("%s:%d:%s:ERROR: Cannot form a free name for '%s', the file is not written",
                       FL, who, name);
            errno = ENAMETOOLONG;
            return OUTDIR_result::no_name;
        }
        fd = create_exclusive(dirfd.get(), next.c_str(), access);
        if (fd >= 0) {
            return created(fd, next, n, identify, out) ? OUTDIR_result::created
                                                       : OUTDIR_result::open_failed;
        }
        if (errno != EEXIST) {
            out.name = next;
            return OUTDIR_result::open_failed;
        }
    }
    const int tried = (trials < 0 ? 0 : trials) + tried_before;
    if (outdir_record().message > 0) {
        LOGGER_log("%s:%d:%s:ERROR: No free name for '%s' of message %d after %d trials, the file "
                   "is not written",
                   FL, who, name, outdir_record().message, tried);
    } else {
        LOGGER_log("%s:%d:%s:ERROR: No free name for '%s' after %d trials, the file is not written",
                   FL, who, name, tried);
    }
    errno = EEXIST;
    return OUTDIR_result::no_name;
}

bool OUTDIR_taken_name(const char* dir, const char* name) {
    DirRef dirfd(dir);
    struct stat st {};
    return dirfd.get() >= 0 && ::fstatat(dirfd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int OUTDIR_open_read(const char* path) {
    OUTDIR_record& outdir = outdir_record();
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    outdir.reads++;
    if (const char* name = name_in_run(path)) {
        return open_regular(outdir.fd, name, O_RDONLY);
    }
    // Opened without waiting for a writer, should it be a FIFO.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        int status = ::fcntl(fd, F_GETFL);
        if (status >= 0) {
            ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
        }
    }
    return fd;
}

std::unique_ptr<InputStream> OUTDIR_open_input(const char* path, InputStream::Mode mode) {
    if (name_in_run(path) == nullptr) {
        outdir_record().reads++;
        return InputStream::open_file(path, mode);
    }
    int fd = OUTDIR_open_read(path);
    if (fd < 0) {
        return nullptr;
    }
    return InputStream::open_descriptor(fd, mode);
}

int OUTDIR_open_append(const char* dir, const char* name, const OUTDIR_identity& identity) {
    outdir_record().changes++;
    DirRef dirfd(dir);
    if (dirfd.get() < 0) {
        return -1;
    }
    int fd = open_regular(dirfd.get(), name, O_WRONLY | O_APPEND);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !same_file(st, identity)) {
        ::close(fd);
        errno = ENOENT;
        return -1;
    }
    return fd;
}

int OUTDIR_remove(const char* dir, const char* name, const OUTDIR_identity& identity) {
    outdir_record().changes++;
    DirRef dirfd(dir);
    if (dirfd.get() < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstatat(dirfd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return -1;
    }
    if (!same_file(st, identity)) {
        errno = ENOENT;
        return -1;
    }
    return ::unlinkat(dirfd.get(), name, 0);
}

unsigned long OUTDIR_changes() {
    return outdir_record().changes;
}

unsigned long OUTDIR_reads() {
    return outdir_record().reads;
}

std::string OUTDIR_message_dir_name(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "%06d", n);
    return name;
}

OUTDIR_subdir::OUTDIR_subdir(const std::string& name) {
    OUTDIR_record& outdir = outdir_record();
    if (outdir.fd < 0) {
        errno = EBADF;
        return;
    }
    path_ = outdir.path + "/" + name;
    if (::mkdirat(outdir.fd, name.c_str(), SUBDIR_MODE) != 0 && errno != EEXIST) {
        return;
    }
    // O_NOFOLLOW with O_DIRECTORY: a link of that name, even to a directory,
    // is refused (ENOTDIR), and so is anything else that is no directory.
    const int fd = ::openat(outdir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    outdir.changes++;
    saved_path_ = std::exchange(outdir.path, path_);
    saved_fd_ = std::exchange(outdir.fd, fd);
    fd_ = fd;
}

OUTDIR_subdir::~OUTDIR_subdir() {
    if (fd_ < 0) {
        return;
    }
    OUTDIR_record& outdir = outdir_record();
    ::close(fd_);
    outdir.path = std::move(saved_path_);
    outdir.fd = saved_fd_;
}

OUTDIR_message::OUTDIR_message(int n) : saved_(std::exchange(outdir_record().message, n)) {}

OUTDIR_message::~OUTDIR_message() {
    outdir_record().message = saved_;
}
