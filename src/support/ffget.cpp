#include "support/ffget.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "log/logger.h"
#include "support/input_stream.h"
#include "support/line_scan.h"
#include "support/run_context.h"

// The line reader has no settings: its switches, which steer the line ends
// of every reader of the run at once, are run state.
struct FFGET_settings {};
struct FFGET_state {
    int line_mode = 0;    // > 0: CR as well as LF ends a line
    int cr_is_eol = 0;    // set on a CR that is not part of CR LF: CR ends lines from then on
    int cr_pair_seen = 0; // set on CR CR: the header reader salvages such messages
};
struct FFGET_record : FFGET_settings, FFGET_state {};
QV_CONTEXT_RECORD(FFGET_record, FFGET_settings)

namespace {

FFGET_record& ffget_record() {
    return QV_context::record(&QV_context::Records::ffget);
}

constexpr int SET_LF = 0;    // terminator set {LF}
constexpr int SET_LF_CR = 1; // terminator set {LF, CR}

bool is_line_end(char c) {
    return c == '\n' || c == '\r';
}

bool used_up(const FFGET_FILE* f) {
    return f->read_pos > f->block_end;
}

// Copies n bytes of the block into dst; a NUL of the data reads as a space.
void copy_text(char* dst, const char* src, int n) {
    std::memcpy(dst, src, static_cast<std::size_t>(n));
    char* end = dst + n;
    char* nul = static_cast<char*>(std::memchr(dst, '\0', static_cast<std::size_t>(n)));
    while (nul != nullptr) {
        *nul = ' ';
        ++nul;
        nul = static_cast<char*>(std::memchr(nul, '\0', static_cast<std::size_t>(end - nul)));
    }
}

// copy_text for a line FFGET_fgets returns: the bytes as they stand go to
// the reader's capture too, when it has one.
void take_text(FFGET_FILE* f, char* dst, const char* src, int n) {
    if (f->capture != nullptr) {
        f->capture->append(src, static_cast<std::size_t>(n));
    }
    copy_text(dst, src, n);
}

// The first character at or after read_pos that belongs to the terminator
// set, or -1 when there is none up to block_end.
int find_terminator(FFGET_FILE* f, int set) {
    if (f->scan_valid && f->scan_set == set) {
        if (f->scan_pos < 0) {
            return -1;
        }
        if (f->scan_pos >= f->read_pos) {
            return f->scan_pos;
        }
    }
    int length = f->block_end - f->read_pos + 1;
    if (length <= 0) {
        return -1;
    }
    const char* start = f->block + f->read_pos;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', length));
    int found = (lf != nullptr) ? static_cast<int>(lf - f->block) : -1;
    if (set == SET_LF_CR) {
        // A CR can only win when it comes before the first LF.
        std::size_t limit = (lf != nullptr) ? static_cast<std::size_t>(lf - start) : length;
        const char* cr = static_cast<const char*>(std::memchr(start, '\r', limit));
        if (cr != nullptr) {
            found = static_cast<int>(cr - f->block);
        }
    }
    f->scan_valid = 1;
    f->scan_set = set;
    f->scan_pos = found;
    return found;
}

// p is a line end on the block's last character: reads more of the stream
// behind the block so that the pair rules can see the next character. The
// read takes as much as the buffer holds, not just that one character: a run
// of empty lines would otherwise find its next line end on the block's last
// character every time and cost one read per line. The unread tail moves to
// the front of the buffer when less than look_ahead_min bytes are free behind
// the data. Returns the (possibly moved) position of p.
constexpr int look_ahead_min = 4096;

int look_ahead(FFGET_FILE* f, int p) {
    if (f->in_place) {
        // The block is read only where it lies: take it into storage.
        std::memcpy(f->storage, f->block, static_cast<std::size_t>(f->block_end + 1));
        f->block = f->storage;
        f->in_place = 0;
    }
    // The buffer holds block_size characters and the NUL after them.
    if (FFGET_FILE::block_size - 1 - f->block_end < look_ahead_min && f->read_pos > 0) {
        int shift = f->read_pos;
        std::memmove(f->block, f->block + shift,
                     static_cast<std::size_t>(f->block_end - f->read_pos + 1));
        f->block_end -= shift;
        f->read_pos = 0;
        f->special_valid = 0;
        p -= shift;
        if (f->scan_valid && f->scan_pos >= 0) {
            f->scan_pos -= shift;
        }
    }
    const int room = FFGET_FILE::block_size - 1 - f->block_end;
    if (room <= 0) {
        // Every fgets consumes at least one character after a look-ahead, so
        // the unread tail never fills the whole buffer; should it ever, the
        // next character stays in the stream and the line ends at p.
        return p;
    }
    std::size_t got = 0;
    if (f->stream != nullptr) {
        got = f->stream->read(f->block + f->block_end + 1, static_cast<std::size_t>(room));
    }
    if (got < static_cast<std::size_t>(room) && (f->stream == nullptr || f->stream->eof())) {
        f->source_ended = 1;
    } else if (f->stream != nullptr && f->stream->error()) {
        LOGGER_log("%s:%d:FFGET_look_ahead:ERROR: File read failed with error:%s", FL,
                   std::strerror(errno));
    }
    if (got == 0) {
        return p;
    }
    f->special_valid = 0;
    f->block_end += static_cast<int>(got);
    f->block[f->block_end + 1] = '\0';
    return p;
}

} // namespace

void FFGET_set_line_mode(int mode) {
    ffget_record().line_mode = mode;
}
int FFGET_get_line_mode() {
    return ffget_record().line_mode;
}
int FFGET_get_cr_is_eol() {
    return ffget_record().cr_is_eol;
}
void FFGET_set_cr_is_eol(int value) {
    ffget_record().cr_is_eol = value;
}
int FFGET_get_cr_pair_seen() {
    return ffget_record().cr_pair_seen;
}
void FFGET_set_cr_pair_seen(int value) {
    ffget_record().cr_pair_seen = value;
}

int FFGET_setstream(FFGET_FILE* reader, InputStream* stream) {
    // Every field starts at zero; the block storage is left as it is (it is
    // only read where a read has filled it), so a reader costs no clearing
    // of its 64 KiB.
    static_assert(offsetof(FFGET_FILE, storage) < offsetof(FFGET_FILE, in_place));
    std::memset(&reader->in_place, 0, sizeof *reader - offsetof(FFGET_FILE, in_place));
    reader->storage[0] = '\0';
    reader->block = reader->storage;
    reader->stream = stream;
    reader->read_pos = 0;
    reader->block_end = -1; // used up: the first read fetches a block
    return 0;
}

int FFGET_getnewblock(FFGET_FILE* reader) {
    FFGET_FILE* f = reader;
    if (f->source_ended || f->stream == nullptr) {
        f->source_ended = 1;
        f->at_end = 1;
        f->read_pos = 0;
        f->block_end = -1;
        f->block = f->storage;
        f->in_place = 0;
        f->block[0] = '\0';
        f->scan_valid = 0;
        f->special_valid = 0;
        return 0;
    }

    const char* in_place = nullptr;
    std::size_t got = f->stream->read_in_place(FFGET_BLOCK_DATA, &in_place);
    if (got == 0) {
        f->block = f->storage;
        f->in_place = 0;
        got = f->stream->read(f->block, FFGET_BLOCK_DATA);
    }
    if (got < static_cast<std::size_t>(FFGET_BLOCK_DATA)) {
        if (f->stream->eof()) {
            f->source_ended = 1;
        } else {
            LOGGER_log("%s:%d:FFGET_getnewblock:ERROR: File read failed with error:%s", FL,
                       std::strerror(errno));
            return 0;
        }
    }
    if (got > 0) {
        if (in_place != nullptr) {
            // Only read from: the block is the stream's memory.
            f->block = const_cast<char*>(in_place);
            f->in_place = 1;
        } else {
            f->block[got] = '\0';
        }
        f->read_pos = 0;
        f->block_end = static_cast<int>(got) - 1;
        f->scan_valid = 0;
        // A block the stream found free of CR and NUL needs no search.
        f->special_valid = f->stream->last_read_plain() ? 1 : 0;
        f->first_cr = f->block_end + 2;
        f->first_nul = f->block_end + 1;
    }
    return static_cast<int>(got);
}

int FFGET_feof(FFGET_FILE* reader) {
    return reader->at_end;
}

int FFGET_ungetc(FFGET_FILE* reader, int ch) {
    // A byte is kept as 0..255 whatever the caller's char signedness; -1
    // given back reads as the end once more.
    reader->pushed_char = (ch == -1) ? -1 : (ch & 0xFF);
    reader->pushed = 1;
    return 0;
}

int FFGET_fgetc(FFGET_FILE* reader) {
    FFGET_FILE* f = reader;
    if (f->pushed) {
        f->pushed = 0;
        return f->pushed_char;
    }
    if (used_up(f) && FFGET_getnewblock(f) == 0) {
        return -1;
    }
    if (f->at_end) {
        return -1;
    }
    unsigned char c = static_cast<unsigned char>(f->block[f->read_pos++]);
    return c == 0 ? ' ' : c;
}

char* FFGET_fgets(char* line, int size, FFGET_FILE* reader) {
    FFGET_record& ffget = ffget_record();
    FFGET_FILE* f = reader;
    f->blank_line = 0;
    f->line_length = 0;
    if (f->at_end || line == nullptr) {
        return nullptr;
    }
    if (size < 3) {
        // Too small for a character and its line end: nothing can be read.
        if (size > 0) {
            line[0] = '\0';
        }
        return nullptr;
    }

    const int set = (ffget.line_mode > 0 || ffget.cr_is_eol) ? SET_LF_CR : SET_LF;

    if (used_up(f) && FFGET_getnewblock(f) == 0) {
        line[0] = '\0';
        return nullptr;
    }

    int room = size - 2; // the line holds at most size - 1 characters
    int length = 0;
    while (room > 0 && !f->at_end) {
        int p = find_terminator(f, set);
        if (p >= 0) {
            if (!f->source_ended && !f->at_end && p == f->block_end) {
                p = look_ahead(f, p);
            }
            if (p < f->block_end) {
                const char* b = f->block;
                if (b[p] == '\n' && b[p + 1] == '\r') {
                    ++p;
                }
                if (b[p] == '\r') {
                    // At the block's end the next character is neither CR nor LF.
                    char after = (p < f->block_end) ? b[p + 1] : '\0';
                    if (after == '\r') {
                        ffget.cr_pair_seen = 1;
                        ffget.cr_is_eol = 1;
                        ++p;
                    } else if (after == '\n') {
                        if (!ffget.cr_is_eol) {
                            ++p;
                        }
                    } else {
                        ffget.cr_is_eol = 1;
                    }
                }
            }
            int d = p - f->read_pos;
            if (d < room) {
                room = d;
            }
        }

        int avail = f->block_end - f->read_pos;
        if (avail >= room) {
            take_text(f, line + length, f->block + f->read_pos, room + 1);
            length += room + 1;
            f->read_pos += room + 1;
            break;
        }
        if (avail >= 0) {
            take_text(f, line + length, f->block + f->read_pos, avail + 1);
            length += avail + 1;
        }
        f->read_pos = f->block_end + 1;
        room -= avail + 1;
        if (room < 0) {
            room = 0;
        }
        if (room > 0 && FFGET_getnewblock(f) == 0 && !f->source_ended) {
            break; // read error: the line so far is delivered
        }
    }
    line[length] = '\0';
    if (length == 0) {
        return nullptr;
    }

    f->blank_line = (is_line_end(f->last_char) && is_line_end(line[0])) ? 1 : 0;
    f->last_char = line[length - 1];
    f->line_length = length;
    return line;
}

namespace {

// Where the lines that FFGET_whole_lines may serve end: the run of whole lines
// from read_pos must end with an LF before this position. -1 when the
// reader's state leaves every line to FFGET_fgets.
int fast_lines_end(FFGET_FILE* f, int size) {
    FFGET_record& ffget = ffget_record();
    if (f->pushed || f->at_end || used_up(f) || size < 3 || ffget.line_mode > 0 ||
        ffget.cr_is_eol) {
        return -1;
    }
    const int pos = f->read_pos;
    if (!f->special_valid || f->first_cr < pos || f->first_nul < pos) {
        const std::size_t n = static_cast<std::size_t>(f->block_end - pos + 1);
        const char* start = f->block + pos;
        // One search for both: only the first of them limits the lines, so
        // the other is recorded as lying no earlier than the byte after it
        // (the search is made again once read_pos passes the one found).
        const int at = pos + static_cast<int>(LS_find_cr_or_nul(start, n));
        const bool cr = at <= f->block_end && f->block[at] == '\r';
        f->first_cr = cr ? at : at + 1;
        f->first_nul = cr ? at + 1 : at;
        f->special_valid = 1;
    }
    // An LF on the block's last character needs the look-ahead; a CR in the
    // line or right after its LF needs the pair rules; a NUL reads as a space.
    return std::min({f->block_end, f->first_cr - 1, f->first_nul});
}

} // namespace

int FFGET_whole_lines(FFGET_FILE* reader, int size, const char** data) {
    FFGET_FILE* f = reader;
    const int end = fast_lines_end(f, size);
    const int pos = f->read_pos;
    // Every line must end within size - 1 characters: from each line start,
    // the last LF among the next size - 1 characters ends a run of whole
    // lines, and the next window begins after it.
    int p = pos;
    while (p < end) {
        int window = std::min(size - 1, end - p);
        const void* lf = memrchr(f->block + p, '\n', static_cast<std::size_t>(window));
        if (lf == nullptr) {
            break;
        }
        p = static_cast<int>(static_cast<const char*>(lf) - f->block) + 1;
    }
    *data = f->block + pos;
    return p - pos;
}

void FFGET_consume(FFGET_FILE* reader, int n) {
    FFGET_FILE* f = reader;
    if (n <= 0) {
        return;
    }
    const int pos = f->read_pos;
    // The last line taken begins after the LF before its own.
    const void* lf = memrchr(f->block + pos, '\n', static_cast<std::size_t>(n - 1));
    const int start =
        (lf != nullptr) ? static_cast<int>(static_cast<const char*>(lf) - f->block) + 1 : pos;
    const char before = (start > pos) ? '\n' : f->last_char;
    f->blank_line = (is_line_end(before) && f->block[start] == '\n') ? 1 : 0;
    f->last_char = '\n';
    f->line_length = pos + n - start;
    f->read_pos = pos + n;
}

bool FFGET_push_back(FFGET_FILE* reader, std::string bytes, char last_char) {
    FFGET_FILE* f = reader;
    if (f->stream == nullptr) {
        return false;
    }
    // What the reader holds unread follows the bytes given back.
    if (f->pushed) {
        if (f->pushed_char >= 0) {
            bytes.push_back(static_cast<char>(f->pushed_char));
        }
        f->pushed = 0;
    }
    if (!used_up(f) && !f->at_end) {
        bytes.append(f->block + f->read_pos,
                     static_cast<std::size_t>(f->block_end - f->read_pos + 1));
    }
    f->stream->unread(std::move(bytes));
    f->block = f->storage;
    f->in_place = 0;
    f->read_pos = 0;
    f->block_end = -1; // used up: the next read fetches the bytes given back
    f->source_ended = 0;
    f->at_end = 0;
    f->scan_valid = 0;
    f->special_valid = 0;
    f->blank_line = 0;
    f->line_length = 0;
    f->last_char = last_char;
    return true;
}

int FFGET_raw(FFGET_FILE* reader, char* buffer, int max) {
    FFGET_FILE* f = reader;
    int n = used_up(f) ? FFGET_getnewblock(f) : f->block_end - f->read_pos + 1;
    if (buffer == nullptr) {
        return 0;
    }
    if (max <= 0) {
        buffer[0] = '\0';
        return 0;
    }

    int taken = 0;
    while (taken < max) {
        if (n == 0) {
            n = FFGET_getnewblock(f);
            if (n == 0 || f->at_end) {
                break;
            }
        }
        int limit = (n < max - taken) ? n : max - taken;
        const char* start = f->block + f->read_pos;
        const char* lf = static_cast<const char*>(std::memchr(start, '\n', limit));
        std::size_t before_lf = (lf != nullptr) ? static_cast<std::size_t>(lf - start) : limit;
        const char* cr = static_cast<const char*>(std::memchr(start, '\r', before_lf));
        const char* eol = (cr != nullptr) ? cr : lf;
        if (eol == nullptr) {
            std::memcpy(buffer + taken, start, static_cast<std::size_t>(limit));
            taken += limit;
            f->read_pos += limit;
            n -= limit;
            continue;
        }
        // A line end: take it with every CR and LF that follows it in the
        // block, then stop.
        int k = static_cast<int>(eol - start) + 1;
        while (k < limit && is_line_end(start[k])) {
            ++k;
        }
        std::memcpy(buffer + taken, start, static_cast<std::size_t>(k));
        taken += k;
        f->read_pos += k;
        n -= k;
        break;
    }
    buffer[taken] = '\0';
    return taken;
}
