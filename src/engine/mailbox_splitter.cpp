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
        // With a directory per message, the empty start before the first
        // separator line is no message, and nothing of it (an empty header
        // dump, say) goes into the output directory itself.
        if (top_ && total_ == 0 && mime_record().message_dirs) {
            discard();
            return 0;
        }
        // The number names the message in the messages about its files.
        OUTDIR_message message(recorded ? recorded_ : 0);
        const int result = recorded && mime_record().message_dirs ? unpack_in_own_dir(level)
                                                                  : unpack_held(level, list, dir_);
        if (recorded) {
            MANIFEST_message_end(result);
        }
        return result;
    }

    // The message's files go into its own directory, DIR/NNNNNN. One that
    // cannot be made fails the message: none of its files is written.
    int unpack_in_own_dir(int level) {
        const std::string name = OUTDIR_message_dir_name(recorded_);
        OUTDIR_subdir own(name);
        if (!own.ok()) {
            LOGGER_log("%s:%d:MIME_unpack_mailbox:ERROR: Cannot create directory '%s/%s' for "
                       "message %d (%s)",
                       FL, dir_, name.c_str(), recorded_, std::strerror(errno));
            discard();
            return MIME_FAILED;
        }
        MANIFEST_message_dir(name);
        // Each directory gets its own header dump, and the double-CR files
        // of the header reader go there too.
        mime_record().headers_dump_opened = 0;
        MIMEH_set_outputdir(own.path().c_str());
        // The message's files are listed apart, not in the run's list: the
        // nameless ones among them (with no_nameless) are removed from its
        // directory when it ends.
        auto own_list = std::make_unique<SS_stack>();
        SS_init(own_list.get());
        const int result = unpack_held(level, own_list.get(), own.path().c_str());
        if (mime_record().no_nameless) {
            MIME_remove_nameless(own.path().c_str(), own_list.get());
        }
        SS_done(own_list.get());
        MIMEH_set_outputdir(dir_);
        MANIFEST_message_dir(std::string());
        return result;
    }

    // The message is not unpacked: what it holds is let go.
    void discard() {
        file_.reset();
        held_.clear();
        size_ = 0;
        total_ = 0;
        number_++;
    }

    int unpack_held(int level, SS_stack* list, const char* dir) {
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
            mime_record().next_is_input = top_;
            result = code(unpack_single(dir, path_, in.get(), level, list));
        } else if (finish_writing()) {
            auto in = InputStream::open_owned(file_.release(), InputStream::Mode::text);
            mime_record().next_is_input = top_;
            result = code(unpack_single(dir, path_, in.get(), level, list));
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

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether the three letters at p are one of the names (3 letters each,
// letter case ignored).
bool is_name_of(const char* p, const char* names) {
    for (; *names != '\0'; names += 3) {
        if (strncasecmp(p, names, 3) == 0) {
            return true;
        }
    }
    return false;
}

// Whether a "From " line ends in a date of the asctime form, as the
// separator lines of a mailbox do: "Www Mmm dd hh:mm:ss yyyy" (one or more
// blanks between the fields, a day of one or two digits), after a blank.
bool ends_in_asctime(const char* line, int length) {
    int i = length;
    while (i > 0 && (is_blank(line[i - 1]) || line[i - 1] == '\n' || line[i - 1] == '\r')) {
        i--;
    }
    // Steps back over a run of least to most digits that ends at i (and is
    // not part of a longer run).
    auto digits_back = [&](int least, int most) {
        int k = 0;
        while (k < most && i > 0 && is_digit(line[i - 1])) {
            i--;
            k++;
        }
        return k >= least && !(i > 0 && is_digit(line[i - 1]));
    };
    auto blanks_back = [&]() {
        int k = 0;
        while (i > 0 && is_blank(line[i - 1])) {
            i--;
            k++;
        }
        return k > 0;
    };
    auto char_back = [&](char c) {
        if (i > 0 && line[i - 1] == c) {
            i--;
            return true;
        }
        return false;
    };
    auto name_back = [&](const char* names) {
        if (i < 3 || !is_name_of(line + i - 3, names)) {
            return false;
        }
        i -= 3;
        return true;
    };
    return digits_back(4, 4) && blanks_back() && digits_back(2, 2) && char_back(':') &&
           digits_back(2, 2) && char_back(':') && digits_back(1, 2) && blanks_back() &&
           digits_back(1, 2) && blanks_back() &&
           name_back("JanFebMarAprMayJunJulAugSepOctNovDec") && blanks_back() &&
           name_back("MonTueWedThuFriSatSun") && i >= 4 && is_blank(line[i - 1]);
}

// Whether the line at p (length bytes at most) is a header field line: a
// name of printable characters without blanks and ":", then ":" and a
// blank or the line end. A message of a mailbox begins with one.
bool is_field_line(const char* p, int length) {
    int k = 0;
    while (k < length && p[k] > 0x20 && p[k] < 0x7F && p[k] != ':') {
        k++;
    }
    if (k == 0 || k == length || p[k] != ':') {
        return false;
    }
    k++;
    return k == length || is_blank(p[k]) || p[k] == '\n' || p[k] == '\r';
}

// Where a run of whole lines (each ending in LF) holds a separator line.
struct Separator {
    int at = -1;            // where the line starts; -1 when there is none
    bool undecided = false; // a "From " line that ends the run: the next line decides
};

// The first separator line in data[0, n) (whole lines, each ending in LF),
// where at_start says the lines begin at a message start. A line that
// begins with "From " separates at a message start (first of all, or after
// an empty line); elsewhere when it ends in an asctime date, or when the
// line after it is a header field line. Only lines that begin with "F" or
// "f" are looked at.
Separator find_separator(const char* data, int n, bool at_start) {
    const auto size = static_cast<std::size_t>(n);
    std::size_t s = 0;
    if ((data[0] | 0x20) != 'f') {
        s = LS_find_lf_before_f(data, size) + 1;
    }
    while (s < size) {
        const char* lf = static_cast<const char*>(std::memchr(data + s, '\n', size - s));
        const std::size_t end = static_cast<std::size_t>(lf - data) + 1;
        const int length = static_cast<int>(end - s);
        const int at = static_cast<int>(s);
        if (is_separator(data + s, length)) {
            // After an empty line: the line before ends the LF before s.
            const bool start = s == 0 ? at_start : (s == 1 || data[s - 2] == '\n');
            if (start || ends_in_asctime(data + s, length)) {
                return {at, false};
            }
            if (end == size) {
                return {at, true};
            }
            if (is_field_line(data + end, n - static_cast<int>(end))) {
                return {at, false};
            }
        }
        s = end - 1 + LS_find_lf_before_f(data + end - 1, size - end + 1) + 1;
    }
    return {};
}

// Whether the line at p (n bytes at most) is a "From " line quoted as mboxrd
// quotes one: one or more '>' and then "From ".
bool is_quoted_from(const char* p, std::size_t n) {
    std::size_t k = 0;
    while (k < n && p[k] == '>') {
        k++;
    }
    return k > 0 && n - k >= 5 && std::memcmp(p + k, "From ", 5) == 0;
}

// Adds bytes of a message to it (as Mailpack::add does), with the mboxrd
// quoting undone when unquote is set: each quoted "From " line loses its
// first '>'. line_start says whether the bytes begin a line; it is left
// saying whether the bytes that follow do.
bool add_message_bytes(Mailpack& mailpack, const char* p, std::size_t n, bool without_cr,
                       const std::shared_ptr<const char[]>& owner, bool unquote, bool& line_start) {
    if (n == 0) {
        return true;
    }
    const bool starts_line = line_start;
    line_start = p[n - 1] == '\n';
    if (!unquote) {
        return mailpack.add(p, n, without_cr, owner);
    }
    std::size_t from = 0;
    std::size_t at = 0;
    bool at_line_start = starts_line;
    while (at < n) {
        if (at_line_start && p[at] == '>' && is_quoted_from(p + at, n - at)) {
            if (!mailpack.add(p + from, at - from, without_cr, owner)) {
                return false;
            }
            from = at + 1;
        }
        const void* lf = std::memchr(p + at, '\n', n - at);
        at = lf == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1;
        at_line_start = true;
    }
    return mailpack.add(p + from, n - from, without_cr, owner);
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
    // Whether the next bytes added to the message begin a line (for the
    // mboxrd quoting).
    const bool unquote = mime_record().mboxrd;
    bool line_start = true;

    // The line a separator line starts at: the current message ends and the
    // next one begins at offset.
    auto separate = [&](std::uint64_t offset) {
        if (!mailpack.end_at_separator()) {
            return false;
        }
        failed = mailpack.unpack(message_level, list) == MIME_FAILED || failed;
        if (!mailpack.start()) {
            return false;
        }
        mailpack.set_offset(offset);
        line_start = true;
        return true;
    };
    // A "From " line whose message start the line after it decides (whether
    // that is a header field line), held back until that line is read.
    std::string undecided;
    bool have_undecided = false;
    std::uint64_t undecided_at = 0;
    auto decide = [&](bool field_follows) {
        have_undecided = false;
        if (field_follows) {
            return separate(undecided_at);
        }
        return add_message_bytes(mailpack, undecided.data(), undecided.size(), false, nullptr,
                                 unquote, line_start);
    };

    for (;;) {
        // Whole lines straight from the reader's block: everything up to the
        // next separator goes to the message in one piece.
        const char* data = nullptr;
        const int n = FFGET_whole_lines(reader.get(), MIME_LINE_SIZE, &data);
        if (n > 0) {
            if (have_undecided && !decide(is_field_line(data, n))) {
                return MIME_FAILED;
            }
            const Separator found = find_separator(data, n, at_message_start);
            const int at = found.at;
            const int take = (at < 0) ? n : at;
            if (take > 0) {
                const auto bytes = static_cast<std::size_t>(take);
                if (!add_message_bytes(mailpack, data, bytes, true, in->hold(data, bytes), unquote,
                                       line_start)) {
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
                const int length = static_cast<int>(lf - data) + 1 - at;
                const std::uint64_t separator_at = taken;
                if (found.undecided) {
                    undecided.assign(data + at, static_cast<std::size_t>(length));
                    have_undecided = true;
                    undecided_at = offset_of(separator_at);
                }
                FFGET_consume(reader.get(), length);
                taken += static_cast<std::uint64_t>(length);
                if (!found.undecided && !separate(offset_of(separator_at))) {
                    return MIME_FAILED;
                }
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
        if (have_undecided && !decide(is_field_line(line, length))) {
            return MIME_FAILED;
        }
        // The rules that look at the whole line need all of it.
        const bool whole = length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r');
        const bool from_line = is_separator(line, length);
        if (from_line && (at_message_start || (whole && ends_in_asctime(line, length)))) {
            if (!separate(line_at)) {
                return MIME_FAILED;
            }
        } else if (from_line && whole) {
            undecided.assign(line, static_cast<std::size_t>(length));
            have_undecided = true;
            undecided_at = line_at;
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
            if (!add_message_bytes(mailpack, from, bytes, false, owner, unquote, line_start)) {
                return MIME_FAILED;
            }
        }
        at_message_start = line[0] == '\n' || line[0] == '\r';
    }

    // A "From " line at the very end separates nothing.
    if (have_undecided && !decide(false)) {
        return MIME_FAILED;
    }
    // A mailbox that could not be read to its end (the error is logged where
    // the read failed) fails the run, after the messages read so far.
    if (in->read_failed()) {
        note_failure(Outcome::input_unreadable,
                     std::string("cannot read '") + input + "' to its end", in->read_errno());
        failed = true;
    }
    owned.reset();
    failed = mailpack.unpack(message_level, list) == MIME_FAILED || failed;
    return failed ? -1 : 0;
}

} // namespace QV_engine
