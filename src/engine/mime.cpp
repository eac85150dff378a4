#include "engine/mime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/manifest.h"
#include "engine/mime_base64.h"
#include "engine/mime_internal.h"
#include "engine/progress.h"
#include "engine/strstack.h"
#include "formats/tnef.h"
#include "formats/uuencode.h"
#include "headers/libmime_decoders.h"
#include "headers/mime_headers.h"
#include "log/logger.h"
#include "support/boundary_stack.h"
#include "support/ffget.h"
#include "support/filename_filters.h"
#include "support/input_stream.h"
#include "support/limits.h"
#include "support/line_scan.h"
#include "support/output_dir.h"
#include "support/strutil.h"

using namespace QV_engine;

namespace {

MimeSettings mime;

} // namespace

MimeSettings& QV_engine::mime_record() {
    return mime;
}

namespace QV_engine {

FilePtr open_output(OUTDIR_fd& fd, const char* mode, bool buffered) {
    if (!fd) {
        return FilePtr();
    }
    FilePtr f(::fdopen(fd.get(), mode));
    if (!f) {
        return f;
    }
    fd.release();
    if (!buffered) {
        std::setvbuf(f.get(), nullptr, _IONBF, 0);
    } else {
        // Without a buffer of its own the stream keeps its small default one.
        auto* buffer = static_cast<char*>(std::malloc(MIME_OUTPUT_BUFFER));
        if (buffer != nullptr && std::setvbuf(f.get(), buffer, _IOFBF, MIME_OUTPUT_BUFFER) == 0) {
            f.get_deleter().buffer = buffer;
        } else {
            std::free(buffer);
        }
    }
    return f;
}

bool make_path(char* out, std::size_t size, const char* dir, const char* name, const char* who) {
    int n = std::snprintf(out, size, "%s/%s", dir, name);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        LOGGER_log("%s:%d:%s:ERROR: The path '%s/%s' is longer than %zu bytes", FL, who, dir, name,
                   size - 1);
        out[0] = '\0';
        return false;
    }
    return true;
}

bool close_output(FilePtr& file, const char* path, const char* who) {
    std::FILE* f = file.release();
    MANIFEST_closed(fileno(f));
    bool failed = std::ferror(f) != 0;
    int saved = errno;
    if (std::fclose(f) != 0) {
        failed = true;
        saved = errno;
    }
    std::free(file.get_deleter().buffer);
    file.get_deleter().buffer = nullptr;
    if (failed) {
        LOGGER_log("%s:%d:%s:ERROR: Cannot write to '%s' (%s)", FL, who, path,
                   std::strerror(saved != 0 ? saved : EIO));
    }
    return !failed;
}

bool write_bytes(std::FILE* f, const void* data, std::size_t n, const char* path, const char* who) {
    if (n == 0) {
        return true;
    }
    if (std::fwrite(data, 1, n, f) != n) {
        LOGGER_log("%s:%d:%s:ERROR: Cannot write to '%s' (%s)", FL, who, path,
                   std::strerror(errno));
        return false;
    }
    if (MANIFEST_on()) {
        MANIFEST_wrote(fileno(f), data, n);
    }
    return true;
}

bool drop_tail(std::FILE* f, std::size_t n, const char* path, const char* who) {
    off_t end = -1;
    if (std::fflush(f) == 0) {
        end = ftello(f);
    }
    if (end < static_cast<off_t>(n) || ftruncate(fileno(f), end - static_cast<off_t>(n)) != 0 ||
        fseeko(f, 0, SEEK_END) != 0) {
        LOGGER_log("%s:%d:%s:ERROR: Cannot write to '%s' (%s)", FL, who, path,
                   std::strerror(errno != 0 ? errno : EIO));
        return false;
    }
    MANIFEST_dropped(fileno(f), n);
    return true;
}

} // namespace QV_engine

namespace {

// Resets the per-message fields before the first header block.
void prepare_record(MIMEH_hinfo* h, int level) {
    std::memset(h, 0, sizeof *h);
    h->content_type = CTYPE_UNSPECIFIED;
    h->content_transfer_encoding = ENCODING_UNSPECIFIED;
    h->content_disposition = DISPOSITION_UNSPECIFIED;
    h->recursion_level = level;
}

} // namespace

// ---------------------------------------------------------------------------
// Settings

int MIME_init() {
    BS_init();
    MIMEH_init();
    UUENCODE_init();
    FNFILTER_init();
    MDECODE_init();
    TNEF_init();
    UUENCODE_set_create_fn(create_for_decoders);
    TNEF_set_create_fn(create_for_decoders);

    // verbose_oldstyle, verbose_contenttype, report_fn, the mailpack memory
    // and the progress callback keep their values.
    MimeSettings fresh;
    fresh.verbose_oldstyle = mime.verbose_oldstyle;
    fresh.verbose_contenttype = mime.verbose_contenttype;
    fresh.report_fn = mime.report_fn;
    fresh.mailpack_memory = mime.mailpack_memory;
    fresh.progress_fn = mime.progress_fn;
    mime = fresh;
    return 0;
}

int MIME_set_debug(int level) {
    mime.debug = level;
    TNEF_set_debug(level);
    MIMEH_set_debug(level);
    MDECODE_set_debug(level);
    UUENCODE_set_debug(level);
    FNFILTER_set_debug(level);
    return 0;
}

int MIME_set_quiet(int level) {
    mime.quiet = level;
    MIME_set_debug(0);
    MIME_set_verbosity(0);
    return 0;
}

int MIME_set_verbosity(int level) {
    mime.verbosity = level;
    MIMEH_set_verbosity(level);
    TNEF_set_verbosity(level);
    FNFILTER_set_verbose(level);
    UUENCODE_set_verbosity(level);
    MDECODE_set_verbose(level);
    BS_set_verbose(level);
    return 0;
}

int MIME_set_verbose_oldstyle(int level) {
    mime.verbose_oldstyle = level;
    MIME_set_verbosity(level);
    return 0;
}

int MIME_set_verbose_contenttype(int level) {
    mime.verbose_contenttype = level;
    MIMEH_set_verbosity_contenttype(level);
    UUENCODE_set_verbosity_contenttype(level);
    TNEF_set_verbosity_contenttype(level);
    return 0;
}

int MIME_set_report_fn(MIME_report_fn fn) {
    mime.report_fn = fn;
    UUENCODE_set_filename_report_fn(fn);
    TNEF_set_filename_report_fn(fn);
    return 0;
}

int MIME_set_name_by_type(int level) {
    return mime.name_by_type = level;
}
int MIME_set_no_nameless(int level) {
    return mime.no_nameless = level;
}
int MIME_set_plain_loops(int on) {
    return mime.plain_loops = on;
}

int MIME_set_unique_names(int level) {
    return mime.unique_names = level;
}

int MIME_set_paranoid(int level) {
    FNFILTER_set_paranoid(level);
    return 0;
}

int MIME_set_max_recursion_level(int level) {
    return mime.max_recursion_level = level;
}

int MIME_set_mailbox_format(int level) {
    mime.mailbox_format = level;
    MIMEH_set_mailbox(level);
    return 0;
}

int MIME_set_decode_tnef(int level) {
    mime.decode_tnef = level;
    TNEF_set_decode(level);
    return 0;
}

int MIME_set_decode_ole(int level) {
    return mime.decode_ole = level;
}

int MIME_set_decode_uu(int level) {
    mime.decode_uu = level;
    UUENCODE_set_decode(level);
    return 0;
}

int MIME_set_decode_b64(int level) {
    return mime.decode_b64 = level;
}

int MIME_set_decode_qp(int level) {
    mime.decode_qp = level;
    MDECODE_set_decode_qp(level);
    return 0;
}

int MIME_set_no_doubleCR() {
    MIMEH_set_doubleCR_save(0);
    return 0;
}

int MIME_set_decode_mht(int level) {
    return mime.decode_mht = level;
}
int MIME_set_qmail_bounce(int level) {
    return mime.qmail_bounce = level;
}
int MIME_set_dump_headers(int level) {
    return mime.dump_headers = level;
}

int MIME_set_headersname(const char* name) {
    STR_strncpy(mime.headersname, name, MIME_TEXT_SIZE - 1);
    return 0;
}

int MIME_set_blankfileprefix(const char* prefix) {
    STR_strncpy(mime.blankfileprefix, prefix, MIME_TEXT_SIZE - 1);
    mime.blankfileprefix_given = 1;
    return 0;
}

int MIME_set_progress_fn(MIME_progress_fn fn) {
    mime.progress_fn = fn;
    return 0;
}

MIME_progress MIME_get_progress() {
    return mime.progress;
}

int MIME_set_mailpack_memory(std::size_t bytes) {
    mime.mailpack_memory = bytes;
    return 0;
}

int MIME_set_renamemethod(int method) {
    if (method < 1 || method > 3) {
        LOGGER_log(
            "%s:%d:MIME_set_renamemethod:ERROR: selected method not within %d > x > %d range", FL,
            1, 3);
        return -1;
    }
    mime.rename_method = method;
    return 0;
}

// ---------------------------------------------------------------------------
// Entry points

void QV_engine::count_input(std::size_t bytes) {
    mime.progress.bytes_read += bytes;
    if (mime.progress_fn != nullptr) {
        mime.progress_fn(mime.progress);
    }
}

int MIME_unpack(const char* dir, const char* input, int level) {
    if (level > mime.max_recursion_level) {
        return MIME_TOO_DEEP;
    }
    if (level == 0) {
        mime.progress = MIME_progress{};
    }
    MIME_DEBUG("MIME_unpack: Unpacking %s to %s, recursion level is %d", input, dir, level);
    MIMEH_set_outputdir(dir);
    // The directory is opened once for the run; nested runs use it too.
    OUTDIR_run run_directory(dir);
    auto list = std::make_unique<SS_stack>();
    SS_init(list.get());
    // The input of the outermost run is the user's; the input of a nested
    // run is a file of the output directory, read back without following a
    // link.
    const bool given = level == 0;

    int result;
    if (mime.mailbox_format > 0) {
        MIME_DEBUG("MIME_unpack: Unpacking using mailbox format");
        result = unpack_mailbox(dir, input, level, list.get(), given);
    } else {
        MIME_DEBUG("MIME_unpack: Unpacking standard mailpack");
        if (given) {
            mime.progress.messages++;
        }
        if (level == 0) {
            MANIFEST_message_begin(0, 0);
        }
        result = unpack_single(dir, input, nullptr, level + 1, list.get(), given);
        if (level == 0) {
            MANIFEST_message_end(result);
        }
    }

    if (mime.no_nameless) {
        MIME_remove_nameless(dir, list.get());
    }
    if (mime.debug) {
        LOGGER_log("%s:%d:MIME_unpack: Files unpacked from '%s';", FL, input);
        SS_dump(list.get());
    }
    SS_done(list.get());

    if (result == 1 || result == MIME_NO_DATA || result == MIME_TOO_DEEP ||
        result == MIME_INPUT_ENDED) {
        result = 0;
    }
    if (level == 0) {
        BS_clear();
        // A header dump that was asked for and is missing or cut short fails
        // the run, although every part was unpacked.
        if (mime.headers_dump_failed) {
            result = -1;
            mime.headers_dump_failed = 0;
        }
    }
    MIME_DEBUG("MIME_unpack: Unpacking of %s is done.", input);
    MIME_DEBUG("MIME_unpack: -----------------------------------");
    return result;
}

namespace {

// Forms the name of mailpack number n in path.
bool mailpack_name(char* path, std::size_t size, const char* dir, int n) {
    char name[64];
    std::snprintf(name, sizeof name, n == 0 ? "tmp.email000.mailpack" : "tmp.email%03d.mailpack",
                  n);
    return make_path(path, size, dir, name, "MIME_unpack_mailbox");
}

// Creates mailpack number n for writing and reading back. The mailpack is
// created afresh: a file of that name already in the output directory (an
// attachment of an earlier message, say) is never emptied, nor anything else
// of that name written through; the next free number is taken. On success
// path names it and created holds its name and identity.
FilePtr open_mailpack(char* path, std::size_t size, const char* dir, int& n,
                      OUTDIR_created& created) {
    char name[64];
    auto name_of = [&](int number) {
        std::snprintf(name, sizeof name,
                      number == 0 ? "tmp.email000.mailpack" : "tmp.email%03d.mailpack", number);
        return std::string(name);
    };
    if (!mailpack_name(path, size, dir, n)) {
        return FilePtr();
    }
    const int first = n;
    const std::string first_name = name_of(first);
    auto candidate = [&](int k, std::string& next) {
        next = name_of(first + k);
        return mailpack_name(path, size, dir, first + k);
    };
    OUTDIR_result r =
        OUTDIR_create(dir, first_name.c_str(), OUTDIR_taken::next_name, candidate,
                      QV_limits::unique_name_trials - 1, O_RDWR, created, "MIME_unpack_mailbox");
    if (r == OUTDIR_result::created) {
        n = first + created.trial;
        mailpack_name(path, size, dir, n);
        FilePtr out(::fdopen(created.fd.get(), "w+"));
        if (out) {
            created.fd.release();
            return out;
        }
    }
    LOGGER_log("%s:%d:MIME_unpack_mailbox:ERROR: Cannot open '%s' for writing  (%s)", FL, path,
               std::strerror(errno));
    return FilePtr();
}

} // namespace

namespace QV_engine {

// Opens a run's input file. A directory opens like a file but cannot be read:
// it is refused here as an input that cannot be opened (errno EISDIR).
std::unique_ptr<InputStream> open_input_file(const char* path) {
    std::unique_ptr<InputStream> in = InputStream::open_file(path, InputStream::Mode::text);
    struct stat st {};
    if (in && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        in.reset();
        errno = EISDIR;
    }
    return in;
}

// MIME_unpack_single on a stream already open (stream), or on the file path
// when stream is nullptr; path names the message in the log either way.
// given: path is the user's input, opened as it stands; any other path is a
// file of the output directory, read back without following a link.
int unpack_single(const char* dir, const char* path, InputStream* stream, int level, SS_stack* list,
                  bool given) {
    if (level > mime.max_recursion_level) {
        LOGGER_log("%s:%d:MIME_unpack_single:WARNING: Current recursion level of %d is greater "
                   "than permitted %d",
                   FL, level, mime.max_recursion_level);
        return MIME_TOO_DEEP;
    }
    MIME_DEBUG("MIME_unpack_single:DEBUG: dir=%s packname=%s level=%d (max = %d)\n", dir, path,
               level, mime.max_recursion_level);
    std::unique_ptr<InputStream> in;
    if (stream != nullptr) {
        MIME_DEBUG("MIME_unpack_single:DEBUG: Input file (%s) opened...\n", path);
    } else if (std::strcmp(path, "-") == 0) {
        MIME_DEBUG("MIME_unpack_single:DEBUG: STDIN opened...\n");
        in = InputStream::open_stdin(InputStream::Mode::text);
    } else {
        in = given ? open_input_file(path) : OUTDIR_open_input(path, InputStream::Mode::text);
        if (!in) {
            LOGGER_log("%s:%d:MIME_unpack_single:ERROR: Cannot open file '%s' for reading.\n", FL,
                       path);
            return -1;
        }
        MIME_DEBUG("MIME_unpack_single:DEBUG: Input file (%s) opened...\n", path);
    }
    if (given && in) {
        in->observe_reads(count_input);
    }
    MIME_DEBUG("MIME_unpack_single:DEBUG: Checking input streams...\n");
    return MIME_unpack_single_fp(dir, stream != nullptr ? stream : in.get(), level, list);
}

// Whether a walk at this level goes deeper than the run allows (logged).
// Kept beside the other tests of the recursion limit: the log names the
// source file of each diagnostic, and scripts that read it match this one.
bool walk_too_deep(int level) {
    if (level > mime.max_recursion_level) {
        LOGGER_log("%s:%d:MIME_unpack_stage2:WARNING: Current recursion level of %d is greater "
                   "than permitted %d",
                   FL, level, mime.max_recursion_level);
        return true;
    }
    return false;
}

} // namespace QV_engine

namespace {

// One message of a mailbox between the splitter and the walker, numbered
// from 0 over the mailbox. The message's bytes stay in memory while they fit
// in mime.mailpack_memory; a larger message goes on to its mailpack file,
// which is removed from the output directory as soon as it is created and
// read back through the open stream. Either way no name in the output
// directory belongs to the message while it is unpacked, so a part that
// names itself like a mailpack cannot overwrite the message being read, nor
// be removed with it. The walker reads exactly the bytes it would read from
// the file.
class Mailpack {
  public:
    explicit Mailpack(const char* dir) : dir_(dir) {}
    Mailpack(const Mailpack&) = delete;
    Mailpack& operator=(const Mailpack&) = delete;

    // The mailbox is the run's input (not a file the run wrote).
    void set_top(bool top) { top_ = top; }
    // The message starts at this byte of the mailbox (its separator line).
    void set_offset(std::uint64_t offset) { offset_ = offset; }

    // Starts the next message. False when its name cannot be formed (logged).
    bool start() {
        size_ = 0;
        total_ = 0;
        spilled_ = false;
        has_cr_ = false;
        held_.clear();
        chunk_ = 0;
        chunk_used_ = 0;
        file_.reset();
        return mailpack_name(path_, sizeof path_, dir_, number_);
    }

    // Adds bytes of the message; without_cr says that they hold no CR. With
    // an owner (a handle that keeps the bytes valid) a run of bytes is held
    // where it lies instead of being copied. False on a failed write (logged).
    bool add(const char* data, std::size_t n, bool without_cr = false,
             std::shared_ptr<const char[]> owner = nullptr) {
        if (n == 0) {
            return true;
        }
        total_ += n;
        tail_[0] = n >= 2 ? data[n - 2] : tail_[1];
        tail_[1] = data[n - 1];
        if (!without_cr && !has_cr_) {
            has_cr_ = std::memchr(data, '\r', n) != nullptr;
        }
        if (!spilled_ && n > mime.mailpack_memory - std::min(size_, mime.mailpack_memory)) {
            if (!spill()) {
                return false;
            }
        }
        if (spilled_) {
            return write_bytes(file_.get(), data, n, path_, "MIME_unpack_mailbox");
        }
        size_ += n;
        if (owner) {
            if (!held_.empty() && held_.back().owner == owner &&
                held_.back().data + held_.back().size == data) {
                held_.back().size += n;
                return true;
            }
            if (n >= HOLD_MIN_BYTES) {
                held_.push_back({std::move(owner), data, n});
                return true;
            }
        }
        while (n > 0) {
            if (chunk_used_ == CHUNK_BYTES) {
                chunk_++;
                chunk_used_ = 0;
            }
            if (chunk_ == chunks_.size()) {
                chunks_.push_back(std::make_unique_for_overwrite<char[]>(CHUNK_BYTES));
            }
            char* to = chunks_[chunk_].get() + chunk_used_;
            std::size_t take = std::min(n, CHUNK_BYTES - chunk_used_);
            std::memcpy(to, data, take);
            if (!held_.empty() && !held_.back().owner &&
                held_.back().data + held_.back().size == to) {
                held_.back().size += take;
            } else {
                held_.push_back({nullptr, to, take});
            }
            chunk_used_ += take;
            data += take;
            n -= take;
        }
        return true;
    }

    // A separator line follows: the empty line before it belongs to the
    // separator, not to the message, and is taken off the message's end.
    // False on a failed write (logged).
    bool end_at_separator() {
        const bool ends_with_empty_line =
            (total_ == 1 && tail_[1] == '\n') || (total_ >= 2 && tail_[0] == '\n' && tail_[1] == '\n');
        if (!ends_with_empty_line) {
            return true;
        }
        total_--;
        if (!spilled_) {
            Held& last = held_.back();
            last.size--;
            size_--;
            if (last.size == 0) {
                held_.pop_back();
            }
            return true;
        }
        std::FILE* f = file_.get();
        if (std::fflush(f) != 0 || ftruncate(fileno(f), static_cast<off_t>(total_)) != 0 ||
            std::fseek(f, 0, SEEK_END) != 0) {
            LOGGER_log("%s:%d:MIME_unpack_mailbox:ERROR: Cannot write to '%s' (%s)", FL, path_,
                       std::strerror(errno != 0 ? errno : EIO));
            return false;
        }
        return true;
    }

    // Where the bytes held in the input's memory end, when the message ends
    // with such bytes; nullptr otherwise.
    const char* held_end() const {
        if (spilled_ || held_.empty() || !held_.back().owner) {
            return nullptr;
        }
        return held_.back().data + held_.back().size;
    }

    // Ends the message and unpacks it. Returns the unpack's result, or -1
    // when the message's file could not be written.
    int unpack(int level, SS_stack* list) {
        if (total_ > 0) {
            mime.progress.messages++;
        }
        // Each message is unpacked on its own: no delimiter, line-end switch
        // or AppleDouble name of an earlier message reaches it, and what its
        // walk does to the switches does not change how the splitter reads on.
        const int line_mode = FFGET_get_line_mode();
        const int cr_is_eol = FFGET_get_cr_is_eol();
        const int cr_pair_seen = FFGET_get_cr_pair_seen();
        FFGET_set_line_mode(0);
        FFGET_set_cr_is_eol(0);
        FFGET_set_cr_pair_seen(0);
        BS_clear();
        MIMEH_forget_appledouble();
        const int result = unpack_message(level, list);
        BS_clear();
        FFGET_set_line_mode(line_mode);
        FFGET_set_cr_is_eol(cr_is_eol);
        FFGET_set_cr_pair_seen(cr_pair_seen);
        return result;
    }

  private:
    int unpack_message(int level, SS_stack* list) {
        // The manifest numbers the messages that have bytes: the text before
        // the first separator line is no message when there is none.
        const bool recorded = top_ && total_ > 0;
        if (recorded) {
            MANIFEST_message_begin(++recorded_, offset_);
        }
        const int result = unpack_held(level, list);
        if (recorded) {
            MANIFEST_message_end(result);
        }
        return result;
    }

    int unpack_held(int level, SS_stack* list) {
        int result = -1;
        if (!spilled_) {
            std::vector<InputStream::Piece> pieces;
            pieces.reserve(held_.size());
            for (const Held& piece : held_) {
                pieces.push_back({piece.data, piece.size});
            }
            // Read back as text, as a file would be; bytes without a CR read
            // the same either way, and then the stream need not look for one.
            auto in = InputStream::open_pieces(
                std::move(pieces), has_cr_ ? InputStream::Mode::text : InputStream::Mode::binary);
            result = unpack_single(dir_, path_, in.get(), level, list);
        } else if (finish_writing()) {
            auto in = InputStream::open_owned(file_.release(), InputStream::Mode::text);
            result = unpack_single(dir_, path_, in.get(), level, list);
        }
        file_.reset();
        // Lets go of the input's memory so that it can be read into again.
        held_.clear();
        size_ = 0;
        total_ = 0;
        number_++;
        return result;
    }

    static constexpr std::size_t CHUNK_BYTES = 1024 * 1024;
    // Shorter runs are copied: it bounds the number of pieces a message can
    // be made of, whatever its lines.
    static constexpr std::size_t HOLD_MIN_BYTES = 4096;

    // Bytes of the message in order: runs held in the input's memory (with
    // the handle that keeps them) and runs copied into the chunks.
    struct Held {
        std::shared_ptr<const char[]> owner;
        const char* data;
        std::size_t size;
    };

    // The message outgrew the memory: its file takes what is held and the
    // rest. The chunks are kept for the next message otherwise (returning
    // them to the system and taking them again costs more than the copy).
    bool spill() {
        MIME_DEBUG("MIME_unpack_mailbox:DEBUG: Message larger than %zu bytes, going "
                   "through a temporary file",
                   mime.mailpack_memory);
        OUTDIR_created created;
        file_ = open_mailpack(path_, sizeof path_, dir_, number_, created);
        if (!file_) {
            return false;
        }
        if (OUTDIR_remove(dir_, created.name.c_str(), created.identity) != 0) {
            LOGGER_log("%s:%d:MIME_unpack_mailbox:ERROR: removing temporary mailpack '%s' (%s)", FL,
                       path_, std::strerror(errno));
        }
        forget_unique_names();
        spilled_ = true;
        for (const Held& piece : held_) {
            if (!write_bytes(file_.get(), piece.data, piece.size, path_, "MIME_unpack_mailbox")) {
                return false;
            }
        }
        held_.clear();
        chunks_.clear();
        size_ = 0;
        return true;
    }

    // Writes out what the file's stream holds and goes back to its start.
    bool finish_writing() {
        std::FILE* f = file_.get();
        bool failed = std::fflush(f) != 0 || std::ferror(f) != 0;
        if (failed) {
            LOGGER_log("%s:%d:MIME_unpack_mailbox:ERROR: Cannot write to '%s' (%s)", FL, path_,
                       std::strerror(errno != 0 ? errno : EIO));
            return false;
        }
        std::rewind(f);
        return true;
    }

    const char* dir_;
    bool top_ = false;          // the messages are the run's own (the manifest numbers them)
    std::uint64_t offset_ = 0;  // where the message starts in the mailbox
    int recorded_ = 0;          // messages numbered by the manifest
    int number_ = 0;
    char path_[MIME_TEXT_SIZE] = {};
    FilePtr file_; // the message's file, once it went there
    std::vector<Held> held_;
    std::vector<std::unique_ptr<char[]>> chunks_;
    std::size_t chunk_ = 0;      // the chunk being filled
    std::size_t chunk_used_ = 0; // its bytes in use
    std::size_t size_ = 0;       // bytes held in memory
    std::size_t total_ = 0;      // bytes of the message, held or in the file
    char tail_[2] = {};          // its last two bytes
    bool spilled_ = false;       // the bytes are in the file
    bool has_cr_ = false;        // a CR may be among the bytes
};

// A line that separates two messages when it comes at a message start.
bool is_separator(const char* line, int length) {
    return length >= 5 && strncasecmp(line, "From ", 5) == 0;
}

// The first separator line in data[0, n) (whole lines, each ending in LF):
// a line that begins with "From " after an empty line, or first of all when
// at_start says the lines begin at a message start. -1 when there is none.
int find_separator(const char* data, int n, bool at_start) {
    if (at_start && is_separator(data, n)) {
        return 0;
    }
    // The line after an empty line is at a message start: after an LF at the
    // very start, and after the second LF of every LF LF.
    if (data[0] == '\n' && n > 1 && is_separator(data + 1, n - 1)) {
        return 1;
    }
    for (std::size_t k = 0;; ++k) {
        k += LS_find_lf_pair(data + k, static_cast<std::size_t>(n) - k);
        if (k + 2 >= static_cast<std::size_t>(n)) {
            return -1;
        }
        if (is_separator(data + k + 2, n - static_cast<int>(k) - 2)) {
            return static_cast<int>(k) + 2;
        }
    }
}

} // namespace

int MIME_unpack_mailbox(const char* dir, const char* input, int level, SS_stack* list) {
    return unpack_mailbox(dir, input, level, list, false);
}

namespace QV_engine {

int unpack_mailbox(const char* dir, const char* input, int level, SS_stack* list, bool given) {
    // A message that failed (a file that could not be written, say) fails
    // the run once every message has been unpacked; other results of the
    // messages do not count.
    bool failed = false;
    // Each message is unpacked at the level a mail given alone is, so that
    // it reaches the same nesting limit.
    const int message_level = level + 1;

    std::unique_ptr<InputStream> in;
    if (std::strcmp(input, "-") == 0) {
        in = InputStream::open_stdin(InputStream::Mode::text);
    } else {
        in = given ? open_input_file(input) : OUTDIR_open_input(input, InputStream::Mode::text);
    }
    if (!in) {
        LOGGER_log("%s:%d:MIME_unpack_mailbox:ERROR: Cannot open '%s' for reading (%s)", FL, input,
                   std::strerror(errno));
        return -1;
    }

    // The mailbox is read into memory the splitter keeps, so that the
    // messages' lines are held where they were read instead of copied.
    in->keep_in_memory(MIME_MAILBOX_SLAB);
    if (given) {
        in->observe_reads(count_input);
    }

    Mailpack mailpack(dir);
    mailpack.set_top(level == 0);
    if (!mailpack.start()) {
        return -1;
    }
    // Bytes of the mailbox taken so far: where each message starts.
    std::uint64_t taken = 0;

    auto reader = std::make_unique_for_overwrite<FFGET_FILE>();
    FFGET_setstream(reader.get(), in.get());
    auto buffer = std::make_unique<char[]>(MIME_LINE_SIZE);
    bool at_message_start = true;

    for (;;) {
        // Whole lines straight from the reader's block: everything up to the
        // next separator goes to the message in one piece.
        const char* data = nullptr;
        const int n = FFGET_whole_lines(reader.get(), MIME_LINE_SIZE, &data);
        if (n > 0) {
            const int at = find_separator(data, n, at_message_start);
            const int take = (at < 0) ? n : at;
            if (take > 0) {
                const auto bytes = static_cast<std::size_t>(take);
                if (!mailpack.add(data, bytes, true, in->hold(data, bytes))) {
                    return -1;
                }
                FFGET_consume(reader.get(), take);
                taken += bytes;
                // A message start follows when the last line taken is empty.
                at_message_start = take == 1 || data[take - 2] == '\n';
            }
            if (at >= 0) {
                const char* lf = static_cast<const char*>(std::memchr(data + at, '\n', n - at));
                FFGET_consume(reader.get(), static_cast<int>(lf - data) + 1 - at);
                const std::uint64_t separator_at = taken;
                taken += static_cast<std::uint64_t>(lf - data) + 1 - static_cast<std::uint64_t>(at);
                if (!mailpack.end_at_separator()) {
                    return -1;
                }
                failed = mailpack.unpack(message_level, list) == -1 || failed;
                if (!mailpack.start()) {
                    return -1;
                }
                mailpack.set_offset(separator_at);
                at_message_start = false;
            }
            continue;
        }

        const char* line = FFGET_fgets(buffer.get(), MIME_LINE_SIZE, reader.get());
        if (line == nullptr) {
            break;
        }
        const int length = reader->line_length;
        const std::uint64_t line_at = taken;
        taken += static_cast<std::uint64_t>(length);
        if (at_message_start && is_separator(line, length)) {
            if (!mailpack.end_at_separator()) {
                return -1;
            }
            failed = mailpack.unpack(message_level, list) == -1 || failed;
            if (!mailpack.start()) {
                return -1;
            }
            mailpack.set_offset(line_at);
        } else {
            // A line read across the end of a block usually lies in the
            // input's memory right after the bytes already held: then it is
            // held there too, which keeps the message in few pieces.
            const auto bytes = static_cast<std::size_t>(length);
            const char* next = mailpack.held_end();
            std::shared_ptr<const char[]> owner = in->hold(next, bytes);
            if (owner && std::memcmp(next, line, bytes) != 0) {
                owner.reset();
            }
            const char* from = owner ? next : line;
            if (!mailpack.add(from, bytes, false, std::move(owner))) {
                return -1;
            }
        }
        at_message_start = line[0] == '\n' || line[0] == '\r';
    }

    in.reset();
    failed = mailpack.unpack(message_level, list) == -1 || failed;
    return failed ? -1 : 0;
}

} // namespace QV_engine

int MIME_unpack_single(const char* dir, const char* path, int level, SS_stack* list) {
    return unpack_single(dir, path, nullptr, level, list);
}

int MIME_unpack_single_fp(const char* dir, InputStream* stream, int level, SS_stack* list) {
    MIME_DEBUG("MIME_unpack_single_fp:DEBUG: dir=%s level=%d (max = %d)\n", dir, level,
               mime.max_recursion_level);
    if (level > mime.max_recursion_level) {
        LOGGER_log("%s:%d:MIME_unpack_single_fp:WARNING: Current recursion level of %d is greater "
                   "than permitted %d",
                   FL, level, mime.max_recursion_level);
        return MIME_TOO_DEEP;
    }
    auto hinfo = std::make_unique_for_overwrite<MIMEH_hinfo>();
    prepare_record(hinfo.get(), level);
    MIME_DEBUG("MIME_unpack_single_fp:DEBUG: recursion level checked...%d\n", level);
    MIME_DEBUG("MIME_unpack_single_fp:DEBUG: DumpHeaders = %d\n", mime.dump_headers);

    FilePtr dump;
    if (mime.dump_headers && MIMEH_get_headers_save() == 0) {
        char dump_path[MIME_TEXT_SIZE];
        if (make_path(dump_path, sizeof dump_path, dir, mime.headersname,
                      "MIME_unpack_single_fp")) {
            // The first message of a run creates the dump file afresh (an
            // existing regular file of that name is replaced, nothing else
            // is written through); later messages of the same run (a
            // mailbox) add to the file it created.
            if (mime.headers_dump_opened) {
                int fd = OUTDIR_open_append(dir, mime.headers_dump.name.c_str(),
                                            mime.headers_dump.identity);
                if (fd >= 0) {
                    dump.reset(::fdopen(fd, "a"));
                    if (!dump) {
                        ::close(fd);
                    } else {
                        MANIFEST_reopened(fd, mime.headers_dump.name.c_str());
                    }
                }
            } else {
                OUTDIR_created created;
                char name[MIME_TEXT_SIZE];
                STR_strncpy(name, mime.headersname, sizeof name);
                if (create_named(dir, name, MIME_TEXT_SIZE, OUTDIR_taken::replace_regular, O_WRONLY,
                                 created, "MIME_unpack_single_fp") == OUTDIR_result::created) {
                    dump.reset(::fdopen(created.fd.get(), "w"));
                    if (dump) {
                        created.fd.release();
                        mime.headers_dump.name = created.name;
                        mime.headers_dump.identity = created.identity;
                        MANIFEST_created(fileno(dump.get()), created.name.c_str(),
                                         MANIFEST_found::header_dump);
                    }
                }
            }
            if (!dump) {
                LOGGER_log("%s:%d:MIME_unpack_single_fp:ERROR: Cannot open '%s' for writing  (%s)",
                           FL, mime.headersname, std::strerror(errno));
            }
        }
        if (dump) {
            mime.headers_dump_opened = 1;
            MIMEH_set_headers_save(dump.get());
        } else {
            mime.dump_headers = 0;
            mime.headers_dump_failed = 1;
        }
    }

    MIME_DEBUG("MIME_unpack_single_fp:DEBUG: Setting up streams to decode\n");
    auto reader = std::make_unique_for_overwrite<FFGET_FILE>();
    FFGET_setstream(reader.get(), stream);

    MIME_DEBUG("MIME_unpack_single_fp:DEBUG: preparing to decode, calling stage2...\n");
    // Each message has its own count of in-line walks, and awaits only the
    // delimiters its own walk pushes.
    int saved_inline = mime.inline_depth;
    int saved_base = mime.walk_stack_base;
    mime.inline_depth = 0;
    mime.walk_stack_base = BS_count();
    MANIFEST_frame_begin(open_multiparts());
    int result = unpack_stage2(reader.get(), dir, hinfo.get(), level + 1, list, false);
    MANIFEST_frame_end();
    mime.inline_depth = saved_inline;
    mime.walk_stack_base = saved_base;
    MIME_DEBUG("MIME_unpack_single_fp:DEBUG: done decoding ( in stage2 ) result=%d, to "
               "%s\n",
               result, dir);

    if (dump) {
        MIME_DEBUG("MIME_unpack_single_fp:DEBUG: Closing header file.\n");
        MIMEH_set_headers_nosave();
        MANIFEST_suspended(fileno(dump.get()));
        if (!close_output(dump, mime.headersname, "MIME_unpack_single_fp")) {
            mime.headers_dump_failed = 1;
        }
    }
    MIME_DEBUG("MIME_unpack_single_fp:DEBUG: Done.\n");
    return result;
}

int MIME_remove_nameless(const char* dir, SS_stack* list) {
    // Names of the files created that were popped so far, which were listed
    // later: a file created later under a made-up name replaced the made-up
    // file (--overwrite), and it stays.
    std::unordered_set<std::string> later;
    for (;;) {
        MIME_DEBUG(" Popping file...");
        char* name = SS_pop(list);
        if (name == nullptr) {
            return 0;
        }
        MIME_DEBUG(" Popped file '%s'", name);
        // Only the files that were given a made-up name go; a named
        // attachment that merely starts with the prefix stays. Only the file
        // this run created under the name goes: a file that was there
        // before, or that has replaced it since, stays.
        const bool replaced = later.count(name) != 0;
        if (list->popped_identity.known) {
            later.insert(name);
        }
        if (replaced || !list->popped_made_up || !list->popped_identity.known) {
            continue;
        }
        char path[MIME_TEXT_SIZE];
        if (!make_path(path, sizeof path, dir, name, "MIME_remove_nameless")) {
            continue;
        }
        forget_unique_names();
        int status = OUTDIR_remove(dir, name, list->popped_identity);
        if (mime.verbosity > 0) {
            if (status != 0) {
                LOGGER_log("Error removing '%s'; %s", path, std::strerror(errno));
            } else {
                LOGGER_log("Removed %s [status = %d]\n", path, status);
            }
        }
    }
}

