// The body decoders: base64, text (quoted-printable or as it stands, with
// the uudecode follow-up) and raw, each writing a part's file up to the next
// delimiter, and the search for the delimiter after a part.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/manifest.h"
#include "engine/mime_base64.h"
#include "engine/mime_internal.h"
#include "formats/tnef.h"
#include "formats/uuencode.h"
#include "headers/libmime_decoders.h"
#include "headers/mime_headers.h"
#include "log/logger.h"
#include "support/boundary_stack.h"
#include "support/ffget.h"
#include "support/line_scan.h"
#include "support/output_dir.h"
#include "support/strutil.h"

using namespace QV_engine;

int MIME_skip_whitespace(FFGET_FILE* f) {
    for (;;) {
        int c = next_char(f);
        if (c == -1 || (c >= 0x21 && c <= 0x7F)) {
            return c;
        }
    }
}

namespace {

// Base64 alphabet values; -1 for every other character.
struct Base64Table {
    signed char value[256];
    constexpr Base64Table() : value() {
        for (int i = 0; i < 256; i++) {
            value[i] = -1;
        }
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; i++) {
            value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        }
    }
};
constexpr Base64Table base64_table;

} // namespace

Outcome MIME_decode_64(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo) {
    PartOutput part;
    if (!create_part_file(dir, hinfo, taken_policy(), part, nullptr, "MIME_decode_64")) {
        return Outcome::failed;
    }
    return decode_64(f, dir, hinfo, part);
}

namespace QV_engine {

Outcome decode_64(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, PartOutput& part) {
    MIME_record& mime = mime_record();
    char path[MIME_TEXT_SIZE];
    if (!make_path(path, sizeof path, dir, hinfo->filename, "MIME_decode_64")) {
        return Outcome::failed;
    }
    errno = part.error;
    OutputPtr out = open_output(part.fd, "wb", false);
    if (!out) {
        LOGGER_log(
            "%s:%d:MIME_decode_64:ERROR: Cannot open output file %s for BASE64 decoding (%s)", FL,
            path, std::strerror(errno));
        return Outcome::failed;
    }
    std::unique_ptr<unsigned char, FreeDeleter> buffer(
        static_cast<unsigned char*>(std::malloc(MIME_B64_BUFFER + MIME_B64_OUTPUT_SLACK)));
    if (!buffer) {
        LOGGER_log("%s:%d:MIME_decode_64:ERROR: cannot allocate 100K of memory for the write "
                   "buffer",
                   FL);
        return Outcome::failed;
    }
    unsigned char* pending = buffer.get();
    PrefixOutput writer(out.get(), path, "MIME_decode_64", part.start_only);

    FFGET_ungetc(f, MIME_skip_whitespace(f));

    int group[4] = {0, 0, 0, 0};
    int pos = 0;
    int stop_count = 0;
    int consecutive_newlines = 0;
    int newline_counter = 0;
    int line_chars = 0;
    bool finish = false;
    bool crash = false;
    long size = 0;
    std::size_t pending_count = 0;
    bool write_ok = true;

    auto flush = [&]() {
        if (write_ok && !writer.write(pending, pending_count)) {
            write_ok = false;
        }
        pending_count = 0;
    };
    // The bytes an unfinished group of 2 or 3 characters determines (1 or 2);
    // unpadded base64 ends this way.
    auto emit_partial = [&]() {
        if (pos >= 2) {
            unsigned char bytes[2] = {
                static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4)),
                static_cast<unsigned char>((group[1] << 4) | (group[2] >> 2))};
            int n = pos - 1;
            if (pending_count > MIME_B64_FLUSH_AT) {
                flush();
            }
            std::memcpy(pending + pending_count, bytes, static_cast<std::size_t>(n));
            pending_count += static_cast<std::size_t>(n);
            size += n;
        }
    };

    for (;;) {
        pos = 0;
        group[2] = group[3] = 0;
        // Bulk path: whole groups of four alphabet characters straight from
        // the reader's block. Anything else (a line end, padding, a dash, an
        // invalid byte, the block's end) is left to the character loop
        // below, which applies every rule; the result is the same.
        if (!f->pushed && !mime.plain_loops) {
            const auto* block = reinterpret_cast<const unsigned char*>(f->block);
            const unsigned char* p = block + f->read_pos;
            const unsigned char* const end = block + f->block_end + 1;
            for (;;) {
                if (pending_count >= MIME_B64_WRITE_BLOCK) {
                    flush();
                }
                MIME_b64_run run = MIME_b64_decode_lines(p, static_cast<std::size_t>(end - p),
                                                         pending + pending_count,
                                                         MIME_B64_WRITE_BLOCK - pending_count);
                p += run.used;
                pending_count += run.written;
                size += static_cast<long>(run.written);
                newline_counter += static_cast<int>(run.lfs);
                if (run.lfs > 0) {
                    // Groups came before each of those line ends.
                    line_chars = static_cast<int>(run.tail);
                    consecutive_newlines = run.tail > 0 ? 0 : 1;
                } else if (run.used > 0) {
                    line_chars += static_cast<int>(run.tail);
                    consecutive_newlines = 0;
                }
                // Stopped because the buffer is full: write it and go on.
                if (run.used > 0 && pending_count + 3 > MIME_B64_WRITE_BLOCK) {
                    continue;
                }
                // A line end between whole groups, as the character loop
                // takes it, unless it is the one that ends the data.
                if (p < end && *p == '\n' && consecutive_newlines < 2) {
                    consecutive_newlines++;
                    newline_counter++;
                    line_chars = 0;
                    p++;
                    continue;
                }
                break;
            }
            f->read_pos = static_cast<int>(p - block);
        }
        bool to_groups = false;
        while (pos < 4) {
            // Runs of characters that the loop below would take one by one
            // (blank lines, short lines, characters outside the alphabet),
            // by the same rules straight from the reader's block. It leaves
            // every character that ends the data or the group loop to the
            // loop below, and a run of whole groups to the bulk path.
            if (!f->pushed && f->read_pos <= f->block_end && !mime.plain_loops) {
                if (pending_count > MIME_B64_FLUSH_AT) {
                    flush();
                }
                const auto* at = reinterpret_cast<const unsigned char*>(f->block) + f->read_pos;
                const auto n = static_cast<std::size_t>(f->block_end + 1 - f->read_pos);
                MIME_b64_chars state;
                std::memcpy(state.group, group, sizeof state.group);
                state.pos = pos;
                state.consecutive_newlines = consecutive_newlines;
                state.newline_counter = newline_counter;
                state.line_chars = line_chars;
                MIME_b64_step step = MIME_b64_chars_run(at, n, pending + pending_count,
                                                        MIME_B64_BUFFER - pending_count, state);
                std::memcpy(group, state.group, sizeof group);
                pos = state.pos;
                consecutive_newlines = state.consecutive_newlines;
                newline_counter = state.newline_counter;
                line_chars = state.line_chars;
                f->read_pos += static_cast<int>(step.used);
                pending_count += step.written;
                size += static_cast<long>(step.written);
                if (step.used < n && pos == 0 && base64_table.value[at[step.used]] >= 0) {
                    to_groups = true;
                    break;
                }
            }
            int c = next_char(f);
            if (c == -1) {
                MIME_DEBUG("MIME_decode_64:DEBUG: input stream broken for base64 "
                           "decoding for file %s. %ld bytes of data in buffer to be written "
                           "out\n",
                           hinfo->filename, static_cast<long>(pending_count));
                // Data that ends on a whole group, where no delimiter of this
                // message is awaited, is a complete body (a single-part mail),
                // also when there was no group at all (only blank lines): a
                // cut group, or the end inside a multipart, is a cut.
                const bool complete = pos == 0 && BS_count() <= mime.walk_stack_base;
                emit_partial();
                flush();
                if (write_ok && !writer.finish()) {
                    write_ok = false;
                }
                bool closed = close_output(out, path, "MIME_decode_64");
                if (!write_ok || !closed) {
                    return Outcome::failed;
                }
                return complete ? Outcome::unpacked : Outcome::base64_cut_short;
            }
            if (c == '\n') {
                consecutive_newlines++;
                newline_counter++;
                if (consecutive_newlines > 2) {
                    MIME_DEBUG("MIME_decode_64:DEBUG: EOF Reached due to two consecutive "
                               "CR's on line %d\n",
                               newline_counter);
                    finish = true;
                    break;
                }
                line_chars = 0;
                continue;
            }
            if (c < 0x20 || c > 0x7F) {
                continue;
            }
            consecutive_newlines = 0;
            int v = base64_table.value[c];
            if (v >= 0) {
                group[pos++] = v;
                line_chars++;
                continue;
            }
            if (c == '=') {
                if (pos == 2) {
                    group[2] = group[3] = 0;
                } else if (pos == 3) {
                    group[3] = 0;
                }
                stop_count = 4 - pos;
                char rest[MIME_LINE_SIZE];
                FFGET_fgets(rest, MIME_LINE_SIZE, f);
                MIME_DEBUG("MIME_decode_64:DEBUG: Stop char detected "
                           "pos=%d...StopCount = %d\n",
                           pos, stop_count);
                pos = 4;
                break;
            }
            if (c == '-' && line_chars == 0) {
                int c2 = next_char(f);
                if (c2 == '-') {
                    crash = true;
                    finish = true;
                    break;
                }
                FFGET_ungetc(f, c2);
            }
        }

        if (to_groups) {
            // The bulk path needs room for a group to make progress.
            if (pending_count + 3 > MIME_B64_WRITE_BLOCK) {
                flush();
            }
            continue;
        }
        if (pos == 4) {
            unsigned char bytes[3] = {static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4)),
                                      static_cast<unsigned char>((group[1] << 4) | (group[2] >> 2)),
                                      static_cast<unsigned char>((group[2] << 6) | group[3])};
            if (pending_count > MIME_B64_FLUSH_AT) {
                flush();
            }
            int n = 3 - stop_count;
            if (n > 0) {
                std::memcpy(pending + pending_count, bytes, static_cast<std::size_t>(n));
                pending_count += static_cast<std::size_t>(n);
            }
            size += n;
        } else {
            MIME_DEBUG("MIME_decode_64:DEBUG: could not attain 4 bytes input\n");
            emit_partial();
        }
        if (finish || stop_count != 0 || crash || pos != 4) {
            break;
        }
    }

    flush();
    if (write_ok && !writer.finish()) {
        write_ok = false;
    }
    bool closed = close_output(out, path, "MIME_decode_64");
    if (!write_ok || !closed) {
        return Outcome::failed;
    }
    Outcome status = size == 0 ? Outcome::empty_base64_part : Outcome::unpacked;
    if (crash) {
        status = Outcome::base64_at_delimiter;
    }
    MIME_DEBUG("MIME_decode_64:DEBUG: File size = %ld bytes, Exit Status = %d, Boundary "
               "Crash = %d\n",
               size, code(status), crash ? 1 : 0);
    return status;
}

} // namespace QV_engine

void MIME_skip_to_boundary(FFGET_FILE* f) {
    MIME_record& mime = mime_record();
    // Each whole line is tested, however many pieces the reader hands it
    // out in, so a long delimiter line is still found. The line is kept in
    // one reused buffer, up to a cap beyond which it cannot be a delimiter.
    char piece[MIME_LINE_SIZE];
    std::string line;
    bool overlong = false;
    for (;;) {
        // Whole lines that lie in the reader's block are tested where they
        // lie, without a copy, and taken all at once up to the delimiter.
        if (line.empty() && !overlong && !mime.plain_loops) {
            const char* data = nullptr;
            const int n = FFGET_whole_lines(f, MIME_LINE_SIZE, &data);
            if (n > 0) {
                int taken = 0;
                bool found = false;
                // A line equal to the one before, which matched nothing,
                // matches nothing either (the test changes nothing then):
                // runs of equal short lines cost a comparison each.
                const char* rejected = nullptr;
                int rejected_length = 0;
                while (taken < n && !found) {
                    const char* at = data + taken;
                    if (rejected_length == 1 && at[0] == '\n') {
                        taken++;
                        continue;
                    }
                    // A short line's end is found without a call.
                    int length = 1;
                    const int near = std::min(16, n - taken);
                    while (length <= near && at[length - 1] != '\n') {
                        length++;
                    }
                    if (length > near) {
                        const void* lf = std::memchr(at, '\n', static_cast<std::size_t>(n - taken));
                        length = static_cast<int>(static_cast<const char*>(lf) - at) + 1;
                    }
                    taken += length;
                    if (length == rejected_length &&
                        std::memcmp(at, rejected, static_cast<std::size_t>(length)) == 0) {
                        continue;
                    }
                    found = BS_boundary_detect(at, length) == 1;
                    if (length <= 64) {
                        rejected = at;
                        rejected_length = length;
                    }
                }
                FFGET_consume(f, taken);
                if (found) {
                    break;
                }
                continue;
            }
        }
        if (FFGET_fgets(piece, MIME_LINE_SIZE, f) == nullptr) {
            break;
        }
        if (FFGET_feof(f)) {
            break;
        }
        std::size_t n = std::strlen(piece);
        if (!overlong) {
            if (line.size() + n > QV_limits::boundary_line_bytes) {
                overlong = true;
            } else {
                line.append(piece, n);
            }
        }
        char last = n > 0 ? piece[n - 1] : '\0';
        bool cr_ends = FFGET_get_line_mode() > 0 || FFGET_get_cr_is_eol();
        if (last != '\n' && !(cr_ends && last == '\r')) {
            continue; // the line goes on in the next piece
        }
        if (!overlong && BS_boundary_detect(line.c_str(), static_cast<int>(line.size())) == 1) {
            break;
        }
        line.clear();
        overlong = false;
    }
}

namespace {

// The number the debug trace gives for why the uudecoder failed: the one
// it has always given, so that a trace reads as before.
int uu_trace_number(Outcome why) {
    switch (why) {
    case Outcome::input_ended:
        return 100;
    case Outcome::cannot_open_input:
    case Outcome::cannot_create_output:
        return 101;
    case Outcome::out_of_memory:
        return 102;
    case Outcome::no_file_name:
        return 103;
    case Outcome::cannot_write_output:
        return 104;
    default:
        return code(why);
    }
}

// The uudecode follow-up of the text and raw decoders: decodes the sections
// of the file just written. Returns -1 when the decoder must fail.
Outcome uudecode_written_file(const char* dir, MIMEH_hinfo* hinfo, int decode_whole_file) {
    char path[MIME_TEXT_SIZE];
    if (!make_path(path, sizeof path, dir, hinfo->filename, "MIME_decode_raw")) {
        return Outcome::unpacked;
    }
    int r = UUENCODE_decode_uu(nullptr, dir, path, hinfo->uuencoded_filename, MIMEH_FILENAME_SIZE,
                               decode_whole_file);
    if (r == -1) {
        const Outcome why = UUENCODE_get_error();
        switch (why) {
        case Outcome::out_of_memory:
            LOGGER_log("%s:%d:MIME_decode_raw:ERROR: Failure to allocate memory for UUdecode "
                       "process",
                       FL);
            return Outcome::failed;
        case Outcome::cannot_write_output:
            // A decoded file could not be written in full (the uudecoder
            // said why): the part fails rather than end with a short file.
            return Outcome::failed;
        case Outcome::input_ended:
        case Outcome::cannot_open_input:
        case Outcome::cannot_create_output:
        case Outcome::no_file_name:
            MIME_DEBUG("MIME_decode_raw:DEBUG: Nullifying uuencode_error result %d",
                       uu_trace_number(why));
            return Outcome::unpacked;
        default:
            LOGGER_log("%s:%d:MIME_decode_raw:ERROR: Unknown return code from UUDecode process "
                       "[%d]",
                       FL, uu_trace_number(why));
            return Outcome::failed;
        }
    }
    return Outcome::unpacked;
}

// The length of the line end (LF, CR LF or CR) that ends a chunk of a raw
// part; a CR LF may be split between the chunk before (which ended with
// before_end bytes of line end) and this one.
std::size_t raw_line_end(const char* chunk, std::size_t n, std::size_t before_end,
                         char before_last) {
    const char last = chunk[n - 1];
    if (last == '\r') {
        return 1;
    }
    if (last != '\n') {
        return 0;
    }
    if (n >= 2 && chunk[n - 2] == '\r') {
        return 2;
    }
    return (n == 1 && before_end == 1 && before_last == '\r') ? 2 : 1;
}

} // namespace

Outcome MIME_decode_text(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo) {
    PartOutput part;
    if (f != nullptr && !create_part_file(dir, hinfo, OUTDIR_taken::replace_regular, part, nullptr,
                                          "MIME_decode_text")) {
        return Outcome::failed;
    }
    return decode_text(f, dir, hinfo, part);
}

namespace QV_engine {

Outcome decode_text(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, PartOutput& part) {
    MIME_record& mime = mime_record();
    char path[MIME_TEXT_SIZE];
    if (!make_path(path, sizeof path, dir, hinfo->filename, "MIME_decode_text")) {
        return Outcome::failed;
    }
    MIME_DEBUG("MIME_decode_text:DEBUG: Decoding TEXT [encoding=%d] to %s\n",
               hinfo->content_transfer_encoding, path);
    if (f == nullptr) {
        LOGGER_log("%s:%d:MIME_decode_text:ERROR: print-quotable input stream broken.", FL);
        return Outcome::failed;
    }
    errno = part.error;
    OutputPtr out = open_output(part.fd, "w");
    if (!out) {
        LOGGER_log("%s:%d:MIME_decode_text:ERROR: cannot open %s for writing (%s)", FL, path,
                   std::strerror(errno));
        return Outcome::failed;
    }

    char line[MIME_LINE_SIZE];
    int lines = 0;
    bool boundary_hit = false;
    bool uuencoded = false;
    bool write_ok = true;
    const bool qp = hinfo->content_transfer_encoding == ENCODING_QUOTED_PRINTABLE;
    // A line longer than a read arrives in pieces. While boundaries are
    // stacked, the pieces of an unfinished line are held back and the line
    // is tested whole once it ends, so that a delimiter line of any length
    // is recognised (and a piece of an ordinary line is never taken for one).
    std::string held_line; // the pieces as read
    std::string held_out;  // the bytes they give
    bool overlong = false; // too long to be a delimiter line: written as it comes
    // The line end that ends the bytes given so far (none when they end
    // without one) is held back until more bytes follow: when a delimiter
    // line follows instead, it belongs to the delimiter and is never
    // written, so the file needs no truncation afterwards.
    char held_end[2] = {'\0', '\0'};
    std::size_t held_end_n = 0;
    auto write_out = [&](const char* data, std::size_t n) {
        if (held_end_n > 0) {
            const std::size_t end_n = held_end_n;
            held_end_n = 0;
            if (write_ok && !write_bytes(out.get(), held_end, end_n, path, "MIME_decode_text")) {
                write_ok = false;
            }
        }
        if (write_ok && !write_bytes(out.get(), data, n, path, "MIME_decode_text")) {
            write_ok = false;
        }
    };
    while (FFGET_fgets(line, MIME_LINE_SIZE - 1, f) != nullptr) {
        lines++;
        int len = static_cast<int>(std::strlen(line));
        MIME_DEBUG("MIME_decode_text:DEBUG: line[len=%d]=%s", len, line);
        char last = len > 0 ? line[len - 1] : '\0';
        bool cr_ends = FFGET_get_line_mode() > 0 || FFGET_get_cr_is_eol();
        bool line_ended = last == '\n' || (cr_ends && last == '\r');
        bool stacked = BS_count() > 0;
        if (stacked && !overlong) {
            if (line_ended) {
                const char* whole = line;
                int whole_len = len;
                if (!held_line.empty()) {
                    held_line.append(line, static_cast<std::size_t>(len));
                    whole = held_line.c_str();
                    whole_len = static_cast<int>(held_line.size());
                }
                if (BS_boundary_detect(whole, whole_len) == 1) {
                    MIME_DEBUG("MIME_DNORMAL:DEBUG: Hit a boundary on the line");
                    boundary_hit = true;
                    break;
                }
            } else if (held_line.size() + static_cast<std::size_t>(len) >
                       QV_limits::boundary_line_bytes) {
                overlong = true;
            } else {
                held_line.append(line, static_cast<std::size_t>(len));
            }
        }
        // The line's own line end: LF, CR LF or (where CR ends lines) CR.
        std::size_t own_end = 0;
        if (line_ended) {
            own_end = (last == '\n' && len >= 2 && line[len - 2] == '\r') ? 2 : 1;
        }
        int n = len;
        if (qp) {
            // A quoted-printable line that ends in "=" is a soft line break
            // and gives no line end of its own; otherwise decoding keeps the
            // line end when the decoded line still ends with it.
            if (own_end > 0 && mime.decode_qp && static_cast<std::size_t>(len) > own_end &&
                line[static_cast<std::size_t>(len) - own_end - 1] == '=') {
                own_end = 0;
            }
            const char end_bytes[2] = {own_end == 2 ? '\r' : last, '\n'};
            n = MDECODE_decode_qp_normal(line);
            if (own_end > 0 && (static_cast<std::size_t>(n) < own_end ||
                                std::memcmp(line + n - own_end, end_bytes, own_end) != 0)) {
                own_end = 0;
            }
        }
        if (stacked && !overlong && !line_ended) {
            held_out.append(line, static_cast<std::size_t>(n));
        } else {
            if (!held_out.empty()) {
                write_out(held_out.data(), held_out.size());
                held_out.clear();
            }
            const std::size_t body = static_cast<std::size_t>(n) - own_end;
            write_out(line, body);
            std::memcpy(held_end, line + body, own_end);
            held_end_n = own_end;
        }
        if (line_ended) {
            held_line.clear();
            overlong = false;
        }
        if (!uuencoded && UUENCODE_is_uuencode_header(line)) {
            MIME_DEBUG("MIME_decode_text:DEBUG: UUENCODED data located in file.\n");
            uuencoded = true;
        }
    }
    // The last line of the input may have no line end: it is whole once the
    // reader has nothing more, and it may be the closing delimiter line.
    if (!boundary_hit && !overlong && !held_line.empty() && BS_count() > 0 &&
        BS_boundary_detect(held_line.c_str(), static_cast<int>(held_line.size())) == 1) {
        MIME_DEBUG("MIME_DNORMAL:DEBUG: Hit a boundary on the line");
        boundary_hit = true;
    }
    if (!boundary_hit) {
        write_out(held_out.data(), held_out.size());
    }
    MIME_DEBUG("MIME_decode_text:DEBUG: Done writing output file '%s'...now attempting "
               "to close.",
               path);
    bool closed = close_output(out, path, "MIME_decode_text");
    if (!write_ok || !closed) {
        return Outcome::failed;
    }
    if (lines == 0) {
        return Outcome::no_data;
    }
    MIME_DEBUG("MIME_decode_text:DEBUG: Closed.");
    Outcome result = Outcome::unpacked;
    if (!boundary_hit) {
        MIME_DEBUG("MIME_decode_text:DEBUG: FFGET module ran out of file data while "
                   "attempting to decode");
        result = Outcome::input_ended;
    }
    if (uuencoded) {
        MIME_DEBUG("MIME_decode_text:DEBUG: Decoding UUencoded data in file '%s'\n",
                   hinfo->filename);
        if (uudecode_written_file(dir, hinfo, 1) == Outcome::failed) {
            return Outcome::failed;
        }
        result = Outcome::unpacked;
        MIME_DEBUG("MIME_decode_text:DEBUG: hinfo = %p\n", static_cast<void*>(hinfo));
        MIME_DEBUG("MIME_decode_text:DEBUG: Done. [ UUName = '%s' ]\n", hinfo->uuencoded_filename);
        if (strncasecmp(UUENCODE_get_last_begin_name(), "winmail.dat", 11) == 0 &&
            hinfo->uuencoded_filename[0] != '\0') {
            MIME_DEBUG("MIME_decode_text:DEBUG: Decoding TNEF format\n");
            STR_strncpy(hinfo->filename, hinfo->uuencoded_filename, sizeof hinfo->filename);
            if (MIME_decode_TNEF(dir, hinfo) == Outcome::cannot_write_output) {
                return Outcome::failed;
            }
        }
        MIME_DEBUG("MIME_decode_text:DEBUG: Completed decoding UUencoded data.\n");
    }
    MIME_DEBUG("MIME_decode_text:DEBUG: result=%d ----------------Done\n", code(result));
    return result;
}

} // namespace QV_engine

Outcome MIME_decode_raw(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo) {
    PartOutput part;
    if (!create_part_file(dir, hinfo, OUTDIR_taken::replace_regular, part, nullptr,
                          "MIME_decode_raw")) {
        return Outcome::failed;
    }
    return decode_raw(f, dir, hinfo, part);
}

namespace QV_engine {

Outcome decode_raw(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, PartOutput& part) {
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::malloc(MIME_RAW_CHUNK + 1)));
    if (!buffer) {
        LOGGER_log("%s:%d:MIME_decode_raw:ERROR: cannot allocate %d bytes of memory for the read "
                   "buffer",
                   FL, MIME_RAW_CHUNK + 1);
        return Outcome::failed;
    }
    MIME_DEBUG("MIME_decode_raw:DEBUG: Start\n");
    char path[MIME_TEXT_SIZE];
    if (!make_path(path, sizeof path, dir, hinfo->filename, "MIME_decode_raw")) {
        return Outcome::failed;
    }
    errno = part.error;
    OutputPtr out = open_output(part.fd, "wb");
    if (!out) {
        LOGGER_log("%s:%d:MIME_decode_raw:ERROR: cannot open file %s for writing. (%s)\n\n", FL,
                   path, std::strerror(errno));
        return Outcome::failed;
    }
    char* chunk = buffer.get();
    bool uuencoded = false;
    bool write_ok = true;
    // The line end that ends the bytes read so far: the one before a
    // delimiter line belongs to the delimiter. It is held back (at most two
    // bytes) until more data follows, so that it never has to be taken off
    // the file again; the plain loop writes it and takes it off at the
    // delimiter.
    const bool hold = !mime_record().plain_loops;
    std::size_t last_end = 0;
    char last_byte = '\0';
    char held[2];
    std::size_t held_n = 0;
    bool boundary_hit = false;
    for (;;) {
        int n = FFGET_raw(f, chunk, MIME_RAW_CHUNK);
        if (n <= 0) {
            break;
        }
        MIME_DEBUG("MIME_decode_raw:DEBUG: BUFFER[%p]= '%s'\n", static_cast<void*>(chunk), chunk);
        if (!uuencoded && UUENCODE_is_uuencode_header(chunk)) {
            MIME_DEBUG("MIME_decode_raw:DEBUG: UUENCODED is YES (buffer=[%p]\n",
                       static_cast<void*>(chunk));
            MIME_DEBUG("MIME_decode_raw:DEBUG: File contains UUENCODED data(%s)\n", chunk);
            uuencoded = true;
        }
        if (BS_boundary_detect(chunk, n) == 1) {
            MIME_DEBUG("MIME_decode_raw:DEBUG: Boundary located - breaking out.\n");
            boundary_hit = true;
            break;
        }
        MIME_DEBUG("MIME_decode_raw:DEBUG: writing: %s\n", chunk);
        last_end = raw_line_end(chunk, static_cast<std::size_t>(n), last_end, last_byte);
        last_byte = chunk[n - 1];
        // The held bytes and the chunk, less the line end that now ends them
        // (which may take in a held CR).
        const std::size_t total = held_n + static_cast<std::size_t>(n);
        const std::size_t keep = hold ? total - last_end : total;
        const std::size_t from_held = std::min(keep, held_n);
        if (write_ok && from_held > 0 &&
            !write_bytes(out.get(), held, from_held, path, "MIME_decode_raw")) {
            write_ok = false;
        }
        if (write_ok && keep > from_held &&
            !write_bytes(out.get(), chunk, keep - from_held, path, "MIME_decode_raw")) {
            write_ok = false;
        }
        char tail[2];
        for (std::size_t i = 0; i < total - keep; ++i) {
            const std::size_t at = keep + i; // position in held + chunk
            tail[i] = at < held_n ? held[at] : chunk[at - held_n];
        }
        held_n = total - keep;
        std::memcpy(held, tail, held_n);
    }
    // Without a delimiter line after it, the last line end is the part's.
    if (!boundary_hit && held_n > 0 && write_ok &&
        !write_bytes(out.get(), held, held_n, path, "MIME_decode_raw")) {
        write_ok = false;
    }
    if (!hold && boundary_hit && last_end > 0 && write_ok &&
        !drop_tail(out.get(), last_end, path, "MIME_decode_raw")) {
        write_ok = false;
    }
    MIME_DEBUG("MIME_decode_raw:DEBUG: Completed reading RAW data\n");
    buffer.reset();
    bool closed = close_output(out, path, "MIME_decode_raw");
    MIME_DEBUG("MIME_decode_raw:DEBUG: Closed file and free'd buffer\n");
    if (!write_ok || !closed) {
        return Outcome::failed;
    }
    Outcome result = Outcome::unpacked;
    if (uuencoded) {
        MIME_DEBUG("MIME_decode_raw:DEBUG: Decoding UUencoded data\n");
        if (uudecode_written_file(dir, hinfo, 0) == Outcome::failed) {
            return Outcome::failed;
        }
        if (hinfo->uuencoded_filename[0] != '\0') {
            if (strcasecmp(UUENCODE_get_last_begin_name(), "winmail.dat") == 0) {
                MIME_DEBUG("MIME_decode_raw:DEBUG: Decoding TNEF format\n");
                STR_strncpy(hinfo->filename, hinfo->uuencoded_filename, sizeof hinfo->filename);
                if (MIME_decode_TNEF(dir, hinfo) == Outcome::cannot_write_output) {
                    return Outcome::failed;
                }
            } else {
                LOGGER_log("%s:%d:MIME_decode_raw:WARNING: hinfo has been clobbered.\n", FL);
            }
        }
    }
    MIME_DEBUG("MIME_decode_raw:DEBUG: End[result = %d]\n", code(result));
    return result;
}

} // namespace QV_engine
