// Files of the output directory, created and read relative to the directory's
// own descriptor: a file is always created afresh (O_CREAT | O_EXCL |
// O_NOFOLLOW), so that nothing planted in the directory beforehand (a
// symbolic link, a FIFO, a device) is ever written through, and a name is
// chosen in the same step that creates its file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "support/input_stream.h"

// An open file descriptor, closed when it goes out of scope.
class OUTDIR_fd {
  public:
    OUTDIR_fd() = default;
    explicit OUTDIR_fd(int fd) : fd_(fd) {}
    ~OUTDIR_fd();
    OUTDIR_fd(OUTDIR_fd&& other) noexcept : fd_(other.release()) {}
    OUTDIR_fd& operator=(OUTDIR_fd&& other) noexcept;
    OUTDIR_fd(const OUTDIR_fd&) = delete;
    OUTDIR_fd& operator=(const OUTDIR_fd&) = delete;

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The file a name was created as, so that the run can tell later whether the
// name still holds that file.
struct OUTDIR_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
};

// Keeps the descriptor of dir open for as long as it lives, unless one is
// open already (a nested run on the same directory uses that one). Every
// file of the run is then created in the directory that was there when the
// run began, whatever happens to its path meanwhile.
class OUTDIR_run {
  public:
    explicit OUTDIR_run(const char* dir);
    ~OUTDIR_run();
    OUTDIR_run(const OUTDIR_run&) = delete;
    OUTDIR_run& operator=(const OUTDIR_run&) = delete;

  private:
    bool owner_ = false;
};

// What happens when the name asked for is taken.
enum class OUTDIR_taken {
    next_name,       // the next candidate name is tried
    replace_regular, // a regular file is replaced by a new one (unlinked, then
                     // created afresh); anything else is left alone, with a
                     // warning, and the next candidate name is tried
};

// Names trial n (1, 2, ...) of a taken name into name; false when no such
// name can be formed.
using OUTDIR_candidate_fn = std::function<bool(int n, std::string& name)>;

struct OUTDIR_created {
    OUTDIR_fd fd;
    std::string name;         // the name created
    int trial = 0;            // 0: the name asked for, else the candidate's n
    OUTDIR_identity identity; // the file created (known when it was asked for)
};

// Whether OUTDIR_create takes the identity of the file it creates. It costs a
// call to the system per file, and only a caller that will later remove the
// file or add to it (which must find the same file again) needs it.
enum class OUTDIR_identify { yes, no };

enum class OUTDIR_result {
    created,     // out holds the open file
    open_failed, // the system refused (errno tells why; not logged)
    no_name,     // no free name within the trials, or none could be formed
                 // (logged as an ERROR; errno is EEXIST or ENAMETOOLONG)
};

// Creates a file for writing (access O_WRONLY or O_RDWR) in dir under name,
// or, when that is taken, under candidate(1), candidate(2), ... up to
// candidate(trials), with permissions 0666 less the umask. Names taken are
// never written through: a candidate is taken only where nothing exists.
// candidate may be empty (no other name is tried). who names the caller in
// the messages. out.identity is known only with identify yes.
// tried_before: candidates of the name the caller knows to be taken already
// (the search starts after them); the message that no free name was found
// counts them among the trials.
OUTDIR_result OUTDIR_create(const char* dir, const char* name, OUTDIR_taken taken,
                            const OUTDIR_candidate_fn& candidate, int trials, int access,
                            OUTDIR_created& out, const char* who,
                            OUTDIR_identify identify = OUTDIR_identify::yes, int tried_before = 0);

// True when something (a file, a link, even a dangling one, anything) has the
// name in dir, or when that cannot be told.
bool OUTDIR_taken_name(const char* dir, const char* name);

// Opens a file for reading. A path that names an entry of the directory of
// the current run (OUTDIR_run), "dir/name", is opened relative to the
// directory's descriptor without following a link, and only a regular file
// is accepted; any other path is opened as it stands. A descriptor, or -1
// with errno set.
int OUTDIR_open_read(const char* path);
// The same as an input stream; nullptr with errno set.
std::unique_ptr<InputStream> OUTDIR_open_input(const char* path, InputStream::Mode mode);

// Opens the file that name held when it was created (identity), for writing
// at its end; -1 with errno set when the name holds another file now.
int OUTDIR_open_append(const char* dir, const char* name, const OUTDIR_identity& identity);

// How many times the current run has created, appended to or removed a file
// of any directory so far. While the count stays the same, a file the run
// closed still holds what the run wrote into it (nothing else writes there
// during a run).
unsigned long OUTDIR_changes();
// How many files the current run has opened to read back (OUTDIR_open_read
// and OUTDIR_open_input), for tests of the paths that need none.
unsigned long OUTDIR_reads();

// Removes name from dir when it still holds the file it was created as; 0,
// or -1 with errno set (ENOENT when it holds another file now).
int OUTDIR_remove(const char* dir, const char* name, const OUTDIR_identity& identity);

// The name of message number n's directory: six digits, more past 999999.
std::string OUTDIR_message_dir_name(int n);

// While it lives, the files of the current run are made in a directory of
// the run's directory instead (a message's own): name is created there with
// mode 0700, or taken when it is a directory already, and opened without
// following a link, as the output directory is. The paths the engine forms
// for it are "<run directory>/<name>". ok() false (errno set) when it cannot
// be made or opened; the run's directory then stays current.
class OUTDIR_subdir {
  public:
    explicit OUTDIR_subdir(const std::string& name);
    ~OUTDIR_subdir();
    OUTDIR_subdir(const OUTDIR_subdir&) = delete;
    OUTDIR_subdir& operator=(const OUTDIR_subdir&) = delete;

    bool ok() const { return fd_ >= 0; }
    // The path of the directory as the engine names it.
    const std::string& path() const { return path_; }

  private:
    std::string saved_path_;
    int saved_fd_ = -1;
    int fd_ = -1;
    std::string path_;
};

// While it lives, the files made belong to message number n of a mailbox
// (0: no message), which the messages about them name.
class OUTDIR_message {
  public:
    explicit OUTDIR_message(int n);
    ~OUTDIR_message();
    OUTDIR_message(const OUTDIR_message&) = delete;
    OUTDIR_message& operator=(const OUTDIR_message&) = delete;

  private:
    int saved_ = 0;
};
