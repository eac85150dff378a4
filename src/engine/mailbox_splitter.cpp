// The mailbox splitter: cuts a mailbox into its messages at the separator
// lines and unpacks each one, held in memory or, when larger, in a mailpack
// file.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/manifest.h"
#include "engine/mime_internal.h"
#include "log/logger.h"
#include "support/boundary_stack.h"
#include "support/input_stream.h"
#include "support/limits.h"
#include "support/line_scan.h"
#include "support/output_dir.h"

using namespace QV_engine;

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
        if (!spilled_ &&
            n > mime_record().mailpack_memory - std::min(size_, mime_record().mailpack_memory)) {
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
            mime_record().progress.messages++;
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
                   mime_record().mailpack_memory);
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

int unpack_mailbox(const char* dir, const char* input, int level, SS_stack* list, bool given,
                   InputStream* stream) {
    // A message that failed (a file that could not be written, say) fails
    // the run once every message has been unpacked; other results of the
    // messages do not count.
    bool failed = false;
    // Each message is unpacked at the level a mail given alone is, so that
    // it reaches the same nesting limit.
    const int message_level = level + 1;

    std::unique_ptr<InputStream> owned;
    InputStream* in = stream;
    if (in == nullptr) {
        owned = open_mailbox(input, given);
        if (!owned) {
            return MIME_FAILED;
        }
        in = owned.get();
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
        return MIME_FAILED;
    }
    // Bytes of the mailbox taken so far: where each message starts.
    std::uint64_t taken = 0;
    // The manifest gives each message's offset in the input's bytes: the
    // stream remembers the CRs it drops from CR LF line ends, and each
    // position passed is mapped back (which lets it forget those before).
    const bool raw_offsets = MANIFEST_on() && level == 0;
    if (raw_offsets) {
        in->track_dropped_crs();
    }
    auto offset_of = [&](std::uint64_t at) { return raw_offsets ? in->raw_offset(at) : at; };

    auto reader = std::make_unique_for_overwrite<FFGET_FILE>();
    FFGET_setstream(reader.get(), in);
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
                    return MIME_FAILED;
                }
                FFGET_consume(reader.get(), take);
                taken += bytes;
                offset_of(taken);
                // A message start follows when the last line taken is empty.
                at_message_start = take == 1 || data[take - 2] == '\n';
            }
            if (at >= 0) {
                const char* lf = static_cast<const char*>(std::memchr(data + at, '\n', n - at));
                FFGET_consume(reader.get(), static_cast<int>(lf - data) + 1 - at);
                const std::uint64_t separator_at = taken;
                taken += static_cast<std::uint64_t>(lf - data) + 1 - static_cast<std::uint64_t>(at);
                if (!mailpack.end_at_separator()) {
                    return MIME_FAILED;
                }
                failed = mailpack.unpack(message_level, list) == MIME_FAILED || failed;
                if (!mailpack.start()) {
                    return MIME_FAILED;
                }
                mailpack.set_offset(offset_of(separator_at));
                at_message_start = false;
            }
            continue;
        }

        const char* line = FFGET_fgets(buffer.get(), MIME_LINE_SIZE, reader.get());
        if (line == nullptr) {
            break;
        }
        const int length = reader->line_length;
        const std::uint64_t line_at = offset_of(taken);
        taken += static_cast<std::uint64_t>(length);
        if (at_message_start && is_separator(line, length)) {
            if (!mailpack.end_at_separator()) {
                return MIME_FAILED;
            }
            failed = mailpack.unpack(message_level, list) == MIME_FAILED || failed;
            if (!mailpack.start()) {
                return MIME_FAILED;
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
                return MIME_FAILED;
            }
        }
        at_message_start = line[0] == '\n' || line[0] == '\r';
    }

    // A mailbox that could not be read to its end (the error is logged where
    // the read failed) fails the run, after the messages read so far.
    if (in->read_failed()) {
        failed = true;
    }
    owned.reset();
    failed = mailpack.unpack(message_level, list) == MIME_FAILED || failed;
    return failed ? -1 : 0;
}

} // namespace QV_engine
