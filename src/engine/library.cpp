// The library interface (include/quarvel/quarvel.h) over the engine: the
// options become the engine's settings, each unpack is one run in an engine
// context, and the manifest's file records become the result's list.
#include "quarvel/quarvel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/library_internal.h"
#include "engine/manifest.h"
#include "engine/mime.h"
#include "engine/mime_internal.h"
#include "engine/progress.h"
#include "headers/mime_headers.h"
#include "log/logger.h"
#include "support/input_stream.h"
#include "support/run_context.h"

namespace {

// The run under way on this thread, for the engine's and the logger's
// callbacks, which are plain functions.
struct LibraryState {
    const quarvel::Options* running = nullptr;
    void (*run_setup)() = nullptr; // see LIBRARY_set_run_setup
};
thread_local LibraryState library;

quarvel::Progress progress_of(const MIME_progress& p) {
    quarvel::Progress out;
    out.bytes_read = p.bytes_read;
    out.messages = p.messages;
    out.files_written = p.files_written;
    return out;
}

void on_progress(const MIME_progress& p) {
    if (library.running != nullptr && library.running->progress) {
        library.running->progress(progress_of(p), false);
    }
}


// The options as the engine's settings, from the engine's defaults. The
// order matters where one setter sets more than its own setting: quiet and
// the old-style reports set the verbosity (and quiet the debug level) too,
// so the verbosity and the debug level are given after those two. The debug
// level raises the TNEF decoder's verbosity as well (with a debug trace every
// attachment is reported), so it comes after the verbosity, and only when it
// is on: a debug level of 0 must not lower what -v set.
void apply_settings(const quarvel::Options& o) {
    MIME_init();
    MIME_set_unique_names(o.unique_names ? 1 : 0);
    MIME_set_paranoid(o.paranoid ? 1 : 0);
    MIMEH_set_raw_names(o.raw_names ? 1 : 0);
    MIME_set_qmail_bounce(o.qmail_bounce ? 1 : 0);
    MIME_set_renamemethod(static_cast<int>(o.rename_method));
    MIME_set_report_fn(o.report_lines ? report_filename_decoded : nullptr);
    MIME_set_verbose_oldstyle(o.verbose_oldstyle ? 1 : 0);
    MIME_set_verbose_contenttype(o.verbose_contenttype ? 1 : 0);
    MIME_set_quiet(o.quiet ? 1 : 0);
    MIME_set_verbosity(o.verbosity);
    if (o.debug != 0) {
        MIME_set_debug(o.debug);
    }
    MIME_set_name_by_type(o.name_by_type ? 1 : 0);
    MIME_set_no_nameless(o.no_nameless ? 1 : 0);
    MIME_set_max_recursion_level(o.recursion_max);
    MIME_set_mailbox_format(o.mailbox ? 1 : 0);
    QV_engine::mime_record().message_dirs = o.message_dirs;
    QV_engine::mime_record().mboxrd = o.mboxrd;
    MIME_set_decode_tnef(o.decode_tnef ? 1 : 0);
    MIME_set_decode_uu(o.decode_uu ? 1 : 0);
    MIME_set_decode_qp(o.decode_qp ? 1 : 0);
    MIME_set_decode_mht(o.decode_mht ? 1 : 0);
    if (o.no_doublecr) {
        MIME_set_no_doubleCR();
    }
    MIME_set_dump_headers(o.dump_headers ? 1 : 0);
    MIME_set_headersname(o.headers_file.c_str());
    if (o.blank_prefix) {
        MIME_set_blankfileprefix(o.blank_prefix->c_str());
    }
}

// A name the options give for files of the output directory (the prefix of
// nameless parts, the header dump): a plain name, which names nothing
// outside it.
bool is_plain_name(const std::string& name) {
    return name.find('/') == std::string::npos && name != "." && name != "..";
}

// The input of one run: what to unpack and how big it is.
struct Input {
    const char* path = nullptr;        // a file ("-": standard input), or
    std::FILE* stream = nullptr;       // an open stream, or
    const void* data = nullptr;        // bytes in memory
    std::size_t size = 0;
    bool stream_given = false;         // a stream was asked for (it may be null)

    static Input file(const std::string& path) {
        Input input;
        input.path = path.c_str();
        return input;
    }
    static Input of_stream(std::FILE* stream) {
        Input input;
        input.stream = stream;
        input.stream_given = true;
        return input;
    }
    static Input buffer(const void* data, std::size_t size) {
        Input input;
        input.data = data;
        input.size = size;
        return input;
    }

    // Its size when it is a regular file (standard input included); -1 when
    // that is not known.
    long long bytes() const {
        struct stat st {};
        if (path != nullptr) {
            const bool from_stdin = std::strcmp(path, "-") == 0;
            if ((from_stdin ? fstat(STDIN_FILENO, &st) : stat(path, &st)) == 0 &&
                S_ISREG(st.st_mode)) {
                return static_cast<long long>(st.st_size);
            }
            return -1;
        }
        if (stream != nullptr) {
            if (fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode)) {
                return static_cast<long long>(st.st_size);
            }
            return -1;
        }
        return static_cast<long long>(size);
    }

    // The input's file status (standard input's for "-"); false for bytes in
    // memory, or when it cannot be had.
    bool status(struct stat& st) const {
        if (path != nullptr) {
            return std::strcmp(path, "-") == 0 ? fstat(STDIN_FILENO, &st) == 0
                                               : stat(path, &st) == 0;
        }
        return stream != nullptr && fstat(fileno(stream), &st) == 0;
    }

    quarvel::Outcome unpack(const char* dir) const {
        if (path != nullptr) {
            return MIME_unpack(dir, path, 0);
        }
        std::unique_ptr<InputStream> in =
            stream != nullptr ? InputStream::open_borrowed(stream, InputStream::Mode::text)
                              : InputStream::open_memory(data, size, InputStream::Mode::text);
        return MIME_unpack_stream(dir, in.get(), stream != nullptr ? "(stream)" : "(buffer)");
    }
};

// A descriptor closed when it goes.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int d) : fd(d) {}
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// The manifest's list as the result's. The manifest leaves out a file whose
// name a later one took; the size is the one the writer reported, or, where
// that may not be what the file holds, read from the directory (where a file
// that is not there at the end is not listed).
std::vector<quarvel::WrittenFile> written_files(const std::string& dir,
                                                std::vector<MANIFEST_file> list,
                                                std::unordered_set<std::uint64_t>& stream_ids) {
    std::vector<quarvel::WrittenFile> files;
    files.reserve(list.size());
    std::optional<Descriptor> directory;
    for (MANIFEST_file& listed : list) {
        quarvel::WrittenFile file = std::move(listed.file);
        if (!listed.size_known) {
            if (!directory) {
                directory.emplace(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            }
            struct stat st {};
            if (directory->fd < 0 ||
                fstatat(directory->fd, file.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode)) {
                continue;
            }
            file.size = static_cast<std::uint64_t>(st.st_size);
        }
        files.push_back(std::move(file));
        if (listed.stream_id != 0) {
            stream_ids.insert(listed.stream_id);
        }
    }
    return files;
}

// The manifest's stream handed to a streaming sink: each file's bytes are
// gathered into chunks of sink_chunk_bytes (a writer reports a line at a
// time); a chunk's worth is passed on without a copy.
class StreamAdapter final : public MANIFEST_stream {
  public:
    StreamAdapter(quarvel::StreamSink& sink, std::string staging)
        : sink_(sink), staging_(std::move(staging)) {}

    void opened(std::uint64_t id, const MANIFEST_file& listed) override {
        open_.try_emplace(id);
        given_.insert(id);
        sink_.open_file(id, listed.file);
    }

    void bytes(std::uint64_t id, const unsigned char* data, std::size_t n) override {
        auto it = open_.find(id);
        if (it == open_.end()) {
            return;
        }
        std::vector<unsigned char>& pending = it->second;
        constexpr std::size_t chunk = quarvel::sink_chunk_bytes;
        while (n > 0) {
            if (pending.empty() && n >= chunk) {
                sink_.write(id, data, chunk);
                data += chunk;
                n -= chunk;
                continue;
            }
            const std::size_t take = std::min(n, chunk - pending.size());
            pending.insert(pending.end(), data, data + take);
            data += take;
            n -= take;
            if (pending.size() == chunk) {
                sink_.write(id, pending.data(), pending.size());
                pending.clear();
            }
        }
    }

    void closed(std::uint64_t id, std::uint64_t size) override {
        auto it = open_.find(id);
        if (it == open_.end()) {
            return;
        }
        if (!it->second.empty()) {
            sink_.write(id, it->second.data(), it->second.size());
        }
        open_.erase(it);
        sink_.close_file(id, size);
    }

    void discarded(std::uint64_t id) override {
        open_.erase(id);
        if (given_.erase(id) != 0) {
            sink_.discard_file(id);
        }
    }

    // The sink has had the file's bytes and the run reads it no more: its
    // staged copy is emptied, so that a mailbox's files do not pile up in
    // the staging directory until the run ends. The name stays taken.
    void released(std::uint64_t id, const std::string& name) override {
        if (given_.count(id) != 0) {
            (void)::truncate((staging_ + "/" + name).c_str(), 0);
        }
    }

    // After the run: a file given that the result does not list (not in the
    // directory at the end) is withdrawn.
    void settle(const std::unordered_set<std::uint64_t>& listed) {
        std::vector<std::uint64_t> gone;
        for (std::uint64_t id : given_) {
            if (listed.count(id) == 0) {
                gone.push_back(id);
            }
        }
        std::sort(gone.begin(), gone.end());
        for (std::uint64_t id : gone) {
            discarded(id);
        }
    }

  private:
    quarvel::StreamSink& sink_;
    std::string staging_; // the staging directory the run writes into
    std::unordered_map<std::uint64_t, std::vector<unsigned char>> open_;
    std::unordered_set<std::uint64_t> given_;
};

// Where the messages of a run go, the run's own from start to end: another
// run on another thread keeps its own hook, sink and channel. mode: the
// channel of the run's messages (0: the process's).
class RunLog {
  public:
    RunLog(const quarvel::Options& o, int mode) {
        LOGGER_run_settings log;
        log.mode = mode;
        if (o.before_log_line || o.after_log_line) {
            log.line_hook = [&o](std::FILE* stream, bool after) {
                if (!after && o.before_log_line) {
                    o.before_log_line(stream);
                } else if (after && o.after_log_line) {
                    o.after_log_line(stream);
                }
            };
        }
        if (o.log) {
            log.sink = [&o](LOGGER_level level, std::string_view text) {
                o.log(static_cast<quarvel::LogLevel>(level), text);
            };
        }
        settings_ = log;
        LOGGER_set_run(std::move(log));
    }
    ~RunLog() { LOGGER_clear_run(); }
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // The unpack is over: the caller's hook is not called again.
    void drop_line_hook() {
        settings_.line_hook = nullptr;
        LOGGER_set_run(settings_);
    }

  private:
    LOGGER_run_settings settings_;
};

// Whether the manifest would be written into the input: the same regular
// file (standard output's for "-"). Creating the manifest would empty the
// mail before it is read, or the run would read back its own records.
bool manifest_is_input(const std::string& json_path, const Input& input) {
    struct stat in {};
    struct stat out {};
    if (!input.status(in) || !S_ISREG(in.st_mode)) {
        return false;
    }
    const bool got = json_path == "-" ? fstat(STDOUT_FILENO, &out) == 0
                                      : stat(json_path.c_str(), &out) == 0;
    return got && S_ISREG(out.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// The channel's name in the message of a log line that could not be written.
const char* stream_name(std::FILE* stream) {
    if (stream == stdout) {
        return "standard output";
    }
    if (stream == stderr) {
        return "standard error";
    }
    return "the log file";
}

// Sets and clears the callbacks of a run.
class Hooks {
  public:
    explicit Hooks(const quarvel::Options& o) : options_(o), previous_(library.running) {
        library.running = &o;
        if (o.progress) {
            MIME_set_progress_fn(on_progress);
        }
    }
    ~Hooks() { release(); }
    Hooks(const Hooks&) = delete;
    Hooks& operator=(const Hooks&) = delete;

    void release() {
        if (released_) {
            return;
        }
        released_ = true;
        if (options_.progress) {
            MIME_set_progress_fn(nullptr);
        }
        library.running = previous_;
    }

  private:
    const quarvel::Options& options_;
    const quarvel::Options* previous_;
    bool released_ = false;
};

// One run, in the calling thread's current engine context. The settings are
// given at every run, also in a context used before: a run may turn one of
// them off for the rest of itself (a header dump that cannot be written).
quarvel::Result run_inside(const quarvel::Options& o, const std::string& dir,
                           const Input& input, StreamAdapter* stream) {
    quarvel::Result result;
    if (o.recursion_max < 1) {
        result.outcome = quarvel::Outcome::invalid_options;
        result.error = "The recursion maximum must be 1 or more";
        return result;
    }
    if (o.blank_prefix && !is_plain_name(*o.blank_prefix)) {
        result.outcome = quarvel::Outcome::invalid_options;
        result.error = "The name prefix '" + *o.blank_prefix + "' is not a plain file name";
        return result;
    }
    if (o.dump_headers && !is_plain_name(o.headers_file)) {
        result.outcome = quarvel::Outcome::invalid_options;
        result.error = "The header dump '" + o.headers_file + "' is not a plain file name";
        return result;
    }
    if (input.stream_given && input.stream == nullptr) {
        result.outcome = quarvel::Outcome::no_input;
        result.error = "No stream to unpack";
        return result;
    }
    if (input.path == nullptr && input.stream == nullptr && input.data == nullptr &&
        input.size > 0) {
        result.outcome = quarvel::Outcome::no_input;
        result.error = "No data to unpack";
        return result;
    }
    apply_settings(o);
    if (library.run_setup != nullptr) {
        library.run_setup();
    }
    MANIFEST_set_list(o.list_files ? 1 : 0);
    MANIFEST_set_stream(stream);
    if (MANIFEST_set_hashes(o.sha256 ? 1 : 0) != 0) {
        const int error = errno;
        result.outcome = quarvel::Outcome::failed;
        result.error =
            std::string("Cannot compute the files' SHA-256 (") + std::strerror(error) + ")";
        MANIFEST_outputs_off();
        return result;
    }
    int log_mode = 0; // the process's channel
    if (o.json_path) {
        if (manifest_is_input(*o.json_path, input)) {
            result.outcome = quarvel::Outcome::manifest_failed;
            result.error = *o.json_path == "-"
                               ? std::string("Cannot write the manifest to standard output (it is "
                                             "the input file)")
                               : "Cannot create the manifest '" + *o.json_path +
                                     "' (it is the input file)";
            MANIFEST_outputs_off();
            return result;
        }
        if (MANIFEST_set_json(o.json_path->c_str()) != 0) {
            const int error = errno;
            result.outcome = quarvel::Outcome::manifest_failed;
            result.error = "Cannot create the manifest '" + *o.json_path + "' (" +
                           std::strerror(error) + ")";
            MANIFEST_outputs_off();
            return result;
        }
        // Standard output carries the manifest: the messages go to standard
        // error for the run, unless they go to the system log.
        if (*o.json_path == "-" && LOGGER_get_output_mode() == LOGGER_STDOUT) {
            log_mode = LOGGER_STDERR;
        }
    }
    RunLog run_log(o, log_mode);
    MANIFEST_set_tree(o.tree ? 1 : 0);
    // A message of this thread that could not be written before the run is
    // not the run's.
    (void)LOGGER_take_write_error(nullptr);

    MIMEH_set_outputdir(dir.c_str());
    Hooks hooks(o);
    const quarvel::Outcome outcome = input.unpack(dir.c_str());
    hooks.release();
    run_log.drop_line_hook();
    if (o.progress) {
        o.progress(progress_of(MIME_get_progress()), true);
    }
    if (MANIFEST_on()) {
        // With --tree after the report lines of the run on standard output.
        std::fflush(stdout);
    }
    // What the run was to tell and could not (a report line or a message,
    // the manifest, the tree) fails it: a reader of the output would take
    // what is missing for what the mail holds. A lost message is known
    // before the manifest's run record, which then gives the failure.
    std::FILE* log_stream = nullptr;
    const int log_error = LOGGER_take_write_error(&log_stream);
    MANIFEST_run_end(log_error != 0 ? -1 : quarvel::code(outcome),
                     MANIFEST_on() ? input.bytes() : -1);
    std::string lost = MANIFEST_output_error();
    quarvel::Outcome lost_outcome = quarvel::Outcome::manifest_failed;
    if (lost.empty() && log_error != 0) {
        lost = std::string("Cannot write the messages to ") + stream_name(log_stream) + " (" +
               std::strerror(log_error) + ")";
        lost_outcome = quarvel::Outcome::messages_lost;
    }
    if (o.list_files) {
        std::unordered_set<std::uint64_t> stream_ids;
        result.files = written_files(dir, MANIFEST_take_list(), stream_ids);
        result.messages = MANIFEST_take_messages();
        if (stream != nullptr) {
            stream->settle(stream_ids);
        }
    }
    MANIFEST_outputs_off();
    result.outcome = outcome;
    if (quarvel::failed(outcome)) {
        // The engine noted what failed where it knew it; a failure it did
        // not note is told by the run's messages alone.
        MIME_failure noted = MIME_take_failure();
        if (noted.outcome != quarvel::Outcome::unpacked) {
            result.outcome = noted.outcome;
            result.error = std::move(noted.reason);
        } else {
            result.error = "a step of the run failed (its messages tell which)";
        }
        result.error_logged = true;
    }
    if (!lost.empty()) {
        result.outcome = lost_outcome;
        result.error = std::move(lost);
        result.error_logged = false;
    }
    return result;
}

// One run, as run_inside; memory that runs out ends it with status 255
// instead of ending the process. What the run wrote so far stays; the
// manifest and the tree stop where they were.
quarvel::Result run(const quarvel::Options& o, const std::string& dir, const Input& input,
                    StreamAdapter* stream = nullptr) {
    try {
        return run_inside(o, dir, input, stream);
    } catch (const std::bad_alloc&) {
        MANIFEST_outputs_off();
        quarvel::Result result;
        result.outcome = quarvel::Outcome::out_of_memory;
        result.error = quarvel::describe(result.outcome);
        return result;
    }
}

// A sink run's staging directory: made inside the parent the options name
// (else /dev/shm, $TMPDIR or /tmp), removed with its files when it goes.
class Staging {
  public:
    explicit Staging(const std::string& parent_dir) {
        std::string parent = parent_dir;
        struct stat st {};
        if (parent.empty()) {
            const char* tmp = std::getenv("TMPDIR");
            parent = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm"
                     : tmp != nullptr && tmp[0] != '\0'                ? tmp
                                                                        : "/tmp";
        }
        std::string pattern = parent + "/quarvel-sink-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) != nullptr) {
            path_ = buffer.data();
        } else {
            error_ = "Cannot make a staging directory in '" + parent + "' (" +
                     std::strerror(errno) + ")";
        }
    }
    ~Staging() {
        if (!path_.empty()) {
            empty_out();
            ::rmdir(path_.c_str());
        }
    }

    // Removes what a run left in it (files, and the messages' directories of
    // files that Options::message_dirs makes); true when it is empty
    // afterwards, ready for another run.
    bool empty_out() {
        return empty_dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), 1);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

  private:
    // Empties the directory open as fd (taken and closed), going down at
    // most depth levels of directories (a link is removed, not followed).
    static bool empty_dir(int fd, int depth) {
        if (fd < 0) {
            return false;
        }
        DIR* d = ::fdopendir(fd);
        if (d == nullptr) {
            ::close(fd);
            return false;
        }
        bool emptied = true;
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
                continue;
            }
            if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) {
                continue;
            }
            if (errno == EISDIR && depth > 0 &&
                empty_dir(::openat(::dirfd(d), e->d_name,
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                          depth - 1) &&
                ::unlinkat(::dirfd(d), e->d_name, AT_REMOVEDIR) == 0) {
                continue;
            }
            emptied = false;
        }
        ::closedir(d);
        return emptied;
    }

  private:
    std::string path_;
    std::string error_;
};

// Hands the files of a finished run, in the result's order, to the sink:
// the bytes of each up to the size its record gives (what the run left on
// disk; the staging directory is the run's own, so nothing else writes to
// it), without the read that would only find its end. A file that cannot be
// read back ends with the bytes read so far.
void deliver(const std::string& dir, const std::vector<quarvel::WrittenFile>& files,
             quarvel::Sink& sink) {
    Descriptor directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<unsigned char> chunk(quarvel::sink_chunk_bytes);
    for (const quarvel::WrittenFile& file : files) {
        sink.begin_file(file);
        Descriptor in(directory.fd >= 0 && file.size > 0
                          ? ::openat(directory.fd, file.path.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                          : -1);
        std::uint64_t left = file.size;
        while (in.fd >= 0 && left > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            const ssize_t n = ::read(in.fd, chunk.data(), want);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            sink.write(chunk.data(), static_cast<std::size_t>(n));
            left -= static_cast<std::uint64_t>(n);
        }
        sink.end_file();
    }
}

// A sink run's staging directory: the one given (a context's, kept from run
// to run), else one for this run alone. Null, with the result to give, when
// it cannot be made.
class StagingFor {
  public:
    StagingFor(const quarvel::Options& o, std::unique_ptr<Staging>* kept) : kept_(kept) {
        std::unique_ptr<Staging>& staging = kept_ != nullptr ? *kept_ : own_;
        if (!staging) {
            staging = std::make_unique<Staging>(o.staging_dir);
        }
        if (staging->path().empty()) {
            failed_.outcome = quarvel::Outcome::staging_failed;
            failed_.error = staging->error();
            staging.reset();
            return;
        }
        staging_ = staging.get();
    }
    // A kept staging directory that could not be emptied is given up: the
    // next run makes another.
    ~StagingFor() {
        if (kept_ != nullptr && staging_ != nullptr && !staging_->empty_out()) {
            kept_->reset();
        }
    }
    StagingFor(const StagingFor&) = delete;
    StagingFor& operator=(const StagingFor&) = delete;

    const Staging* get() const { return staging_; }
    const quarvel::Result& failed() const { return failed_; }

  private:
    std::unique_ptr<Staging>* kept_;
    std::unique_ptr<Staging> own_;
    Staging* staging_ = nullptr;
    quarvel::Result failed_;
};

// A sink run: the run into a staging directory, its files to the sink.
template <class Run>
quarvel::Result run_to_sink(const quarvel::Options& o, std::unique_ptr<Staging>* kept,
                            quarvel::Sink& sink, Run&& run_in) {
    StagingFor staging(o, kept);
    if (staging.get() == nullptr) {
        return staging.failed();
    }
    quarvel::Result result = run_in(staging.get()->path());
    deliver(staging.get()->path(), result.files, sink);
    return result;
}

// A streaming sink run: the run into a staging directory, its files handed
// to the sink as they are written.
template <class Run>
quarvel::Result run_to_stream(const quarvel::Options& o, std::unique_ptr<Staging>* kept,
                              quarvel::StreamSink& sink, Run&& run_in) {
    StagingFor staging(o, kept);
    if (staging.get() == nullptr) {
        return staging.failed();
    }
    StreamAdapter stream(sink, staging.get()->path());
    return run_in(staging.get()->path(), &stream);
}

// The options of a sink run: the list of files is what the sink is given.
quarvel::Options listing(const quarvel::Options& o) {
    quarvel::Options copy = o;
    copy.list_files = true;
    return copy;
}

// A run of the free functions: an engine context of its own.
quarvel::Result run_alone(const quarvel::Options& o, const std::string& dir, const Input& input,
                          StreamAdapter* stream = nullptr) {
    QV_context::Context context;
    QV_context::Scope scope(context);
    return run(o, dir, input, stream);
}

} // namespace

void LIBRARY_set_run_setup(void (*setup)()) {
    library.run_setup = setup;
}

int report_filename_decoded(const char* filename, const char* content_type) {
    const char* name = filename != nullptr ? filename : "";
    if (const char* slash = std::strrchr(name, '/')) {
        name = slash + 1;
    }
    if (content_type != nullptr) {
        LOGGER_log("Decoding content-type=%s filename=%s", content_type, name);
    } else {
        LOGGER_log("Decoding filename=%s", name);
    }
    return 0;
}

namespace quarvel {

Result unpack_file(const std::string& path, const std::string& dir, const Options& options) {
    return run_alone(options, dir, Input::file(path));
}

Result unpack_stream(std::FILE* stream, const std::string& dir, const Options& options) {
    return run_alone(options, dir, Input::of_stream(stream));
}

Result unpack_buffer(const void* data, std::size_t size, const std::string& dir,
                     const Options& options) {
    return run_alone(options, dir, Input::buffer(data, size));
}

namespace {

// A sink run of the free functions.
Result alone_to_sink(const Options& options, Sink& sink, const Input& input) {
    const Options o = listing(options);
    return run_to_sink(o, nullptr, sink,
                       [&](const std::string& dir) { return run_alone(o, dir, input); });
}

} // namespace

Result unpack_file(const std::string& path, Sink& sink, const Options& options) {
    return alone_to_sink(options, sink, Input::file(path));
}

Result unpack_stream(std::FILE* stream, Sink& sink, const Options& options) {
    return alone_to_sink(options, sink, Input::of_stream(stream));
}

Result unpack_buffer(const void* data, std::size_t size, Sink& sink, const Options& options) {
    return alone_to_sink(options, sink, Input::buffer(data, size));
}

namespace {

// A streaming sink run of the free functions.
Result alone_to_stream(const Options& options, StreamSink& sink, const Input& input) {
    const Options o = listing(options);
    return run_to_stream(o, nullptr, sink, [&](const std::string& dir, StreamAdapter* stream) {
        return run_alone(o, dir, input, stream);
    });
}

} // namespace

Result unpack_file(const std::string& path, StreamSink& sink, const Options& options) {
    return alone_to_stream(options, sink, Input::file(path));
}

Result unpack_stream(std::FILE* stream, StreamSink& sink, const Options& options) {
    return alone_to_stream(options, sink, Input::of_stream(stream));
}

Result unpack_buffer(const void* data, std::size_t size, StreamSink& sink,
                     const Options& options) {
    return alone_to_stream(options, sink, Input::buffer(data, size));
}

struct Context::Impl {
    Options options;
    Options sink_options; // the same with the list of files on
    QV_context::Context context;
    // The sink runs' staging directory, made at the first and emptied after
    // each.
    std::unique_ptr<Staging> staging;

    // Each run begins with the run state of every module made afresh.
    Result unpack(const std::string& dir, const Input& input) {
        return unpack_with(options, dir, input);
    }
    Result unpack_with(const Options& o, const std::string& dir, const Input& input,
                       StreamAdapter* stream = nullptr) {
        QV_context::Scope scope(context);
        context.begin_run();
        return run(o, dir, input, stream);
    }
    Result unpack(Sink& sink, const Input& input) {
        return run_to_sink(sink_options, &staging, sink, [&](const std::string& dir) {
            return unpack_with(sink_options, dir, input);
        });
    }
    Result unpack(StreamSink& sink, const Input& input) {
        return run_to_stream(sink_options, &staging, sink,
                             [&](const std::string& dir, StreamAdapter* stream) {
                                 return unpack_with(sink_options, dir, input, stream);
                             });
    }
};

Context::Context(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->sink_options = listing(options);
    impl_->options = std::move(options);
}

Context::~Context() = default;

const Options& Context::options() const {
    return impl_->options;
}

Result Context::unpack_file(const std::string& path, const std::string& dir) {
    return impl_->unpack(dir, Input::file(path));
}

Result Context::unpack_stream(std::FILE* stream, const std::string& dir) {
    return impl_->unpack(dir, Input::of_stream(stream));
}

Result Context::unpack_buffer(const void* data, std::size_t size, const std::string& dir) {
    return impl_->unpack(dir, Input::buffer(data, size));
}

Result Context::unpack_file(const std::string& path, Sink& sink) {
    return impl_->unpack(sink, Input::file(path));
}

Result Context::unpack_stream(std::FILE* stream, Sink& sink) {
    return impl_->unpack(sink, Input::of_stream(stream));
}

Result Context::unpack_buffer(const void* data, std::size_t size, Sink& sink) {
    return impl_->unpack(sink, Input::buffer(data, size));
}

Result Context::unpack_file(const std::string& path, StreamSink& sink) {
    return impl_->unpack(sink, Input::file(path));
}

Result Context::unpack_stream(std::FILE* stream, StreamSink& sink) {
    return impl_->unpack(sink, Input::of_stream(stream));
}

Result Context::unpack_buffer(const void* data, std::size_t size, StreamSink& sink) {
    return impl_->unpack(sink, Input::buffer(data, size));
}

void set_log_channel(LogChannel channel) {
    switch (channel) {
    case LogChannel::standard_output:
        LOGGER_set_output_mode(LOGGER_STDOUT);
        break;
    case LogChannel::standard_error:
        LOGGER_set_output_mode(LOGGER_STDERR);
        break;
    case LogChannel::system_log:
        LOGGER_set_output_mode(LOGGER_SYSLOG);
        break;
    }
}

void set_syslog_priority(int priority) {
    LOGGER_set_syslog_priority(priority);
}

void log(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    LOGGER_vlog(format, ap);
    va_end(ap);
}

} // namespace quarvel
