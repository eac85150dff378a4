// Content sniffing and recovery: whether a file holds mail (a part the walk
// wrote that is itself a message, a file of the double-CR recovery) and the
// decoders run on a file already written (double-CR recovery, TNEF).

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "engine/manifest.h"
#include "engine/mime_internal.h"
#include "formats/tnef.h"
#include "formats/uuencode.h"
#include "headers/mime_headers.h"
#include "log/logger.h"
#include "support/input_stream.h"
#include "support/output_dir.h"
#include "support/strutil.h"

using namespace QV_engine;

namespace {

// Lines of a text stream as fgets would give them (at most size - 1 bytes
// each), read through a buffer of its own: the mail test reads only the
// first lines of a file, so it must not read byte by byte.
class SniffReader {
  public:
    explicit SniffReader(InputStream& in) : in_(in) {}
    // length, when given, receives the number of bytes read (NULs included).
    bool next(char* line, int size, std::size_t* length = nullptr) {
        std::size_t n = 0;
        const std::size_t most = size > 1 ? static_cast<std::size_t>(size) - 1 : 0;
        while (n < most) {
            if (pos_ == len_) {
                len_ = in_.read(buffer_, sizeof buffer_);
                pos_ = 0;
                if (len_ == 0) {
                    break;
                }
            }
            // Up to and with the next LF, as much as the line has room for.
            const std::size_t take = std::min(most - n, len_ - pos_);
            const char* from = buffer_ + pos_;
            const void* lf = std::memchr(from, '\n', take);
            const std::size_t count =
                lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) + 1
                              : take;
            std::memcpy(line + n, from, count);
            n += count;
            pos_ += count;
            if (lf != nullptr) {
                break;
            }
        }
        line[n] = '\0';
        if (length != nullptr) {
            *length = n;
        }
        return n > 0;
    }

  private:
    InputStream& in_;
    char buffer_[8192];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

int mail_test(InputStream& in);

// The words whose presence at the start of a line makes a text look like mail.
constexpr const char* mail_keywords[] = {
    "Received: ", "From: ",    "Subject: ", "Date: ",    "Content-", "content-",
    "from: ",     "subject: ", "date: ",    "boundary=", "Boundary="};

// Whether a line whose first byte is c may begin with one of mail_keywords:
// their first letters are those below, in either case. The test spares the
// comparisons with every keyword for the lines (most of a text) that begin
// otherwise.
bool may_begin_keyword(char c) {
    const char lower = static_cast<char>(c | 0x20); // 'R' and 'r' give 'r', and so on
    return lower == 'r' || lower == 'f' || lower == 's' || lower == 'd' || lower == 'c' ||
           lower == 'b';
}

// The hits of one line against mail_keywords (letter case ignored, so a line
// that begins with a keyword that has a twin in the table scores two).
int keyword_hits(const char* line) {
    int hits = 0;
    for (const char* keyword : mail_keywords) {
        if (starts_with_nocase(line, keyword)) {
            hits++;
        }
    }
    return hits;
}

// A header field line: a name of printable characters other than ":" and
// blanks, then ":".
bool is_field_line(const char* line) {
    const char* p = line;
    while (*p > 0x20 && *p < 0x7F && *p != ':') {
        p++;
    }
    return p != line && *p == ':';
}

// Whether the first lines of a file (those the mail test reads) hold a
// paragraph that is a mail's header block: every line a header field or its
// continuation, and mail keywords enough to count as mail. Only then can the
// search for a returned mail behind a bounce report's text find one; without
// it the search would only write the text again, one paragraph shorter, at
// every level.
bool holds_header_paragraph(InputStream* in) {
    if (in == nullptr) {
        return false;
    }
    char line[MIME_SNIFF_LINE_SIZE + 1];
    auto reader = std::make_unique<SniffReader>(*in);
    bool headers = true; // the paragraph read so far is all header lines
    bool fields = false; // it has a field line, which a continuation may follow
    int hits = 0;
    for (int lines = 0; lines < MIME_SNIFF_LINES; lines++) {
        if (!reader->next(line, MIME_SNIFF_LINE_SIZE)) {
            break;
        }
        if (line[0] == '\n' || line[0] == '\r') {
            if (headers && hits >= 2) {
                return true;
            }
            headers = true;
            fields = false;
            hits = 0;
            continue;
        }
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        if (is_field_line(line)) {
            fields = true;
        } else if (!(continuation && fields)) {
            headers = false;
        }
        hits += keyword_hits(line);
    }
    return headers && hits >= 2;
}

// Whether the search for the returned mail of a bounce report takes a text,
// and where it starts. It takes the text when holds_header_paragraph would
// (a paragraph among the first lines, those the mail test reads, is a mail's
// header block). The returned mail's header block is the first paragraph
// there that is a header block (here after a "From " line too, as a mail of
// a mailbox begins) and that the header reader keeps (it names a mail header
// keyword, letter case as written). The search starts at the paragraph just
// before it, the last of the explanatory text, which the header reader then
// drops, so that the rest it writes begins with the returned mail; when no
// paragraph comes before it, at the text's start. False when the text is
// not taken or has no such header block.
bool find_returned_mail(InputStream* in, std::uint64_t& start) {
    if (in == nullptr) {
        return false;
    }
    char line[MIME_SNIFF_LINE_SIZE + 1];
    auto reader = std::make_unique<SniffReader>(*in);
    std::uint64_t at = 0;     // bytes read so far
    std::uint64_t begins = 0; // where the paragraph read so far begins
    std::uint64_t before = 0; // where the paragraph before it begins
    bool any_before = false;  // there is one
    bool taken = false;       // a paragraph was a header block
    bool found = false;       // the returned mail's header block was found
    // The paragraph read so far:
    bool headers = true;      // all header lines so far
    bool from_headers = true; // the same, its first line may be a "From " line
    bool fields = false;      // it has a field line, which a continuation may follow
    bool named = false;       // it names a keyword as written
    bool empty = true;        // it has no line yet
    int hits = 0;
    auto paragraph_ends = [&]() {
        if (empty) {
            return;
        }
        taken = taken || (headers && hits >= 2);
        if (!found && from_headers && hits >= 2 && named) {
            found = true;
            start = any_before ? before : 0;
        }
        before = begins;
        any_before = true;
    };
    for (int lines = 0; lines < MIME_SNIFF_LINES && !(taken && found); lines++) {
        std::size_t length = 0;
        if (!reader->next(line, MIME_SNIFF_LINE_SIZE, &length)) {
            break;
        }
        at += length;
        if (line[0] == '\n' || line[0] == '\r') {
            paragraph_ends();
            begins = at;
            headers = true;
            from_headers = true;
            fields = false;
            named = false;
            empty = true;
            hits = 0;
            continue;
        }
        const bool from_line = empty && starts_with_nocase(line, "From ");
        empty = false;
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        if (is_field_line(line)) {
            fields = true;
        } else if (!(continuation && fields)) {
            headers = false;
            from_headers = from_headers && from_line;
        }
        hits += keyword_hits(line);
        for (const char* keyword : mail_keywords) {
            named = named || std::strstr(line, keyword) != nullptr;
        }
    }
    paragraph_ends();
    return taken && found;
}

} // namespace

namespace QV_engine {

bool written_file_holds_returned_mail(const char* path, std::uint64_t& start) {
    if (const std::string* bytes = written_bytes(path)) {
        MIME_DEBUG("MIME_is_file_RFC822:DEBUG: Testing %s for RFC822 headers", path);
        const char* data = bytes->data();
        const std::size_t n = bytes->size();
        return mail_test(*InputStream::open_memory(data, n, InputStream::Mode::text)) == 1 &&
               find_returned_mail(InputStream::open_memory(data, n, InputStream::Mode::text).get(),
                                  start);
    }
    return MIME_is_file_mime(path) == 1 &&
           find_returned_mail(OUTDIR_open_input(path, InputStream::Mode::text).get(), start);
}

Outcome unpack_returned_mail(const char* dir, const char* path, std::uint64_t start, int level,
                             SS_stack* written) {
    std::unique_ptr<InputStream> in = OUTDIR_open_input(path, InputStream::Mode::text);
    if (!in) {
        LOGGER_log("%s:%d:MIME_unpack_single:ERROR: Cannot open file '%s' for reading (%s)\n", FL,
                   path, std::strerror(errno));
        return Outcome::failed;
    }
    char skipped[4096];
    for (std::uint64_t left = start; left > 0;) {
        const std::size_t n = in->read(skipped, std::min<std::uint64_t>(left, sizeof skipped));
        if (n == 0) {
            break;
        }
        left -= n;
    }
    return unpack_single(dir, path, in.get(), level, written);
}

// Whether a file the walk wrote holds a mail to unpack. When the search for
// returned mail is on, the mail test reads past empty lines, and a text that
// merely quotes a header line deep inside would pass it; unpacking such a
// text only writes it again, one paragraph shorter at every level. So the
// file must then also hold a header block to find.
bool written_file_holds_mail(const char* path) {
    if (const std::string* bytes = written_bytes(path)) {
        return written_bytes_hold_mail(path, bytes->data(), bytes->size());
    }
    return read_file_holds_mail(path);
}

bool read_file_holds_mail(const char* path) {
    MIME_record& mime = mime_record();
    if (MIME_is_file_mime(path) != 1) {
        return false;
    }
    return !mime.qmail_bounce ||
           holds_header_paragraph(OUTDIR_open_input(path, InputStream::Mode::text).get());
}

// The file's bytes read as the file would be, through a text-mode stream
// over them: the same lines, the same log.
bool written_bytes_hold_mail(const char* path, const char* data, std::size_t n) {
    MIME_record& mime = mime_record();
    MIME_DEBUG("MIME_is_file_RFC822:DEBUG: Testing %s for RFC822 headers", path);
    if (mail_test(*InputStream::open_memory(data, n, InputStream::Mode::text)) != 1) {
        return false;
    }
    return !mime.qmail_bounce ||
           holds_header_paragraph(InputStream::open_memory(data, n, InputStream::Mode::text).get());
}

} // namespace QV_engine

int MIME_is_file_mime(const char* path) {
    MIME_record& mime = mime_record();
    MIME_DEBUG("MIME_is_file_RFC822:DEBUG: Testing %s for RFC822 headers", path);
    // A file of the output directory is read back without following a link.
    std::unique_ptr<InputStream> in = OUTDIR_open_input(path, InputStream::Mode::text);
    if (!in) {
        if (!mime.quiet) {
            LOGGER_log("%s:%d:MIME_is_file_mime:ERROR: cannot open file '%s' for reading (%s)", FL,
                       path, std::strerror(errno));
        }
        return 0;
    }
    return mail_test(*in);
}

namespace {

// The mail test on the lines of a stream: mail keywords at the start of two
// of the first lines (those of the first paragraph only, unless the search
// for returned mail is on).
int mail_test(InputStream& in) {
    MIME_record& mime = mime_record();
    const auto& keywords = mail_keywords;
    int hits = 0;
    char line[MIME_SNIFF_LINE_SIZE + 1];
    auto reader = std::make_unique<SniffReader>(in);
    for (int lines = 0; lines < MIME_SNIFF_LINES; lines++) {
        if (!reader->next(line, MIME_SNIFF_LINE_SIZE)) {
            break;
        }
        if (!mime.qmail_bounce && (line[0] == '\n' || line[0] == '\r')) {
            break;
        }
        // The plain loop (tests) and the trace of every comparison see every
        // line; otherwise a line that cannot begin with a keyword scores
        // nothing without a comparison.
        if (!mime.plain_loops && mime.debug < 10 && !may_begin_keyword(line[0])) {
            continue;
        }
        for (const char* keyword : keywords) {
            if (mime.debug >= 10) {
                LOGGER_log("%s:%d:MIME_is_file_mime:DEBUG: Testing for '%s' in '%s'", FL, line,
                           keyword);
            }
            if (starts_with_nocase(line, keyword)) {
                hits++;
                MIME_DEBUG("MIME_is_file_RFC822:DEBUG: Hit on %s", keyword);
            }
        }
        if (hits >= 2) {
            break;
        }
    }
    int result = hits >= 2 ? 1 : 0;
    MIME_DEBUG("MIME_is_file_RFC822:DEBUG: Hit count = %d, result = %d", hits, result);
    return result;
}

} // namespace

Outcome MIME_doubleCR_decode(const char* file, const char* dir, const MIMEH_hinfo* hinfo,
                             int level) {
    MIME_record& mime = mime_record();
    MIME_DEBUG("MIME_doubleCR_decode:DEBUG: filename=%s, path=%s, recursion=%d", file, dir, level);
    auto copy = std::make_unique<MIMEH_hinfo>(*hinfo);
    STR_strncpy(copy->filename, file, MIME_FILENAME_LIMIT);
    MIME_DEBUG("MIME_doubleCR_decode:DEBUG: header.filename = %s", copy->filename);
    if (MIME_is_file_mime(file) == 1) {
        if (mime.verbosity > 0) {
            LOGGER_log("Attempting to decode Double-CR delimeted MIME attachment '%s'\n", file);
        }
        MANIFEST_found_begin(MANIFEST_found::double_cr);
        const Outcome r = MIME_unpack(dir, file, level);
        MANIFEST_found_end();
        return r;
    }
    if (UUENCODE_is_file_uuencoded(file) == 1) {
        if (mime.verbosity > 0) {
            LOGGER_log("Attempting to decode UUENCODED attachment from Double-CR delimeted "
                       "attachment '%s'\n",
                       file);
        }
        UUENCODE_set_doubleCR_mode(1);
        UUENCODE_decode_uu(nullptr, dir, file, copy->uuencoded_filename, MIMEH_FILENAME_SIZE, 1);
        UUENCODE_set_doubleCR_mode(0);
    }
    return Outcome::unpacked;
}

namespace QV_engine {

// The signature 0x223E9F78, little-endian, that every TNEF container begins
// with, whatever the type or the name it is sent under.
bool begins_with_tnef_signature(std::string_view bytes) {
    return bytes.substr(0, 4) == std::string_view("\x78\x9f\x3e\x22", 4);
}

bool file_begins_with_tnef_signature(const char* path) {
    if (const std::string* start = written_start(path)) {
        return begins_with_tnef_signature(*start);
    }
    std::unique_ptr<InputStream> in = OUTDIR_open_input(path, InputStream::Mode::binary);
    if (!in) {
        return false;
    }
    char start[4];
    const std::size_t got = in->read(start, sizeof start);
    return begins_with_tnef_signature(std::string_view(start, got));
}

} // namespace QV_engine

Outcome MIME_decode_TNEF(const char* dir, MIMEH_hinfo* hinfo) {
    char path[MIME_TEXT_SIZE];
    if (!make_path(path, sizeof path, dir, hinfo->filename, "MIME_decode_TNEF")) {
        return Outcome::failed;
    }
    TNEF_set_path(dir);
    if (TNEF_main(path) != -1) {
        return Outcome::unpacked;
    }
    return TNEF_get_save_failed() ? Outcome::cannot_write_output : Outcome::failed;
}
