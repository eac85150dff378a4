// Header record and header-block reader, and the header field parsers.
// One file over the usual size: the block reader (with its double-CR and
// AppleDouble handling) and the parsers of each field and parameter work on
// one module record and on the block being parsed, and each parser is small;
// apart, they would reach that record through a header of their own.
#include "headers/mime_headers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "headers/libmime_decoders.h"
#include "log/logger.h"
#include "support/boundary_stack.h"
#include "support/ffget.h"
#include "support/filename_filters.h"
#include "support/limits.h"
#include "support/written_files.h"
#include "support/run_context.h"
#include "support/output_dir.h"
#include "support/stdio_file.h"
#include "support/strutil.h"

namespace {

constexpr int MIMEH_LINE_SIZE = QV_limits::line_bytes; // the line buffer of the block reader
constexpr int MIMEH_LINE_READ = QV_limits::line_bytes - 1; // the size handed to the line reader
constexpr int MIMEH_OUTPUTDIR_SIZE = QV_limits::path_bytes;
constexpr int MIMEH_DOUBLECR_NAME_SIZE = QV_limits::path_bytes;
constexpr int MIMEH_APPLEDOUBLE_SIZE = QV_limits::header_name_bytes;
constexpr int MIMEH_MAC_NAME_SIZE = QV_limits::filename_chars; // "mac-" names: at most 127 characters

} // namespace

struct MIMEH_settings {
    int debug = 0;
    int verbosity = 0;
    int verbosity_contenttype = 0;
    int mailbox = 0;
    char outputdir[MIMEH_OUTPUTDIR_SIZE] = {};
    bool outputdir_unusable = false; // the last directory set did not fit
    int doubleCR_save = 1;
    // Delimiter lines read inside header blocks are passed to the boundary
    // stack, for the manifest's part numbers; set by the manifest, kept by
    // MIMEH_init.
    int pass_delimiters = 0;
};
struct MIMEH_state {
    int doubleCR = 0;
    char doubleCR_name[MIMEH_DOUBLECR_NAME_SIZE] = {};
    int doubleCR_count = 0;
    int headers_save = 0;
    std::FILE* headers_save_file = nullptr; // belongs to whoever set it
    int rfc822_search = 0;
    bool block_delimited = false; // the last header block parsed opens a part (manifest only)
    char appledouble_filename[MIMEH_APPLEDOUBLE_SIZE] = {};
    // The header block being read. Grown geometrically; `block_held` tells a
    // block (possibly empty) from none.
    std::string header_block;
    bool block_held = false;
};
struct MIMEH_record : MIMEH_settings, MIMEH_state {};
QV_CONTEXT_RECORD(MIMEH_record, MIMEH_settings)

namespace {

MIMEH_record& mimeh_record() {
    return QV_context::record(&QV_context::Records::mimeh);
}

using FilePtr = StdioFile;

inline bool is_line_end(char c) {
    return c == '\r' || c == '\n';
}
inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The first place in text where needle (lower case) stands once the letters
// A to Z of text are lowered (as STR_tolower lowers them), or nullptr: the
// search on a lowered copy of text, without the copy.
const char* find_lowered(const char* text, const char* needle) {
    if (needle[0] == '\0') {
        return text;
    }
    auto lowered = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    for (const char* at = text; *at != '\0'; ++at) {
        if (lowered(*at) != needle[0]) {
            continue;
        }
        std::size_t k = 1;
        while (needle[k] != '\0' && lowered(at[k]) == needle[k]) {
            ++k;
        }
        if (needle[k] == '\0') {
            return at;
        }
    }
    return nullptr;
}

// Copies the token at the start of src, after its leading blanks and tabs, into
// dst: at most size - 1 characters, cut at the first blank, tab, LF, CR or ";".
void copy_type_token(char* dst, const char* src, std::size_t size) {
    while (is_blank(*src)) {
        ++src;
    }
    STR_strncpy(dst, src, size);
    dst[std::strcspn(dst, " \t\n\r;")] = '\0';
}

// The value of one piece of a split parameter, the text from just after its
// "=" (p) to the first ";" or the end: blanks after it are no part of it, and
// a leading double quote is removed, with the closing one when there is one.
std::string_view split_piece_value(const char* p) {
    std::size_t length = std::strcspn(p, ";");
    while (length > 0 && is_blank(p[length - 1])) {
        --length;
    }
    if (length > 0 && p[0] == '"') {
        ++p;
        --length;
        if (length > 0 && p[length - 1] == '"') {
            --length;
        }
    }
    return {p, length};
}

// One RFC 2231 piece of a parameter: "NAME*N=value", or "NAME*N*=value" and
// "NAME*=value" for an extended piece, whose value is %XX encoded and, in the
// first piece, begins with charset'language'.
struct SplitPiece {
    unsigned long number = 0;
    bool extended = false;
    std::string_view value;
};

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Recognises token as a piece of the parameter param (lower case); the value
// points into token.
bool split_piece(const char* token, const char* param, SplitPiece* piece) {
    const char* p = token;
    while (is_space(*p)) {
        ++p;
    }
    for (const char* q = param; *q != '\0'; ++q, ++p) {
        char c = (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p - 'A' + 'a') : *p;
        if (c != *q) {
            return false;
        }
    }
    if (*p++ != '*') {
        return false;
    }
    SplitPiece found;
    if (*p >= '0' && *p <= '9') {
        constexpr unsigned long saturated = 1000000000UL;
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (found.number < saturated) {
                found.number = found.number * 10 + static_cast<unsigned long>(*p - '0');
            }
        }
        if (*p == '*') {
            found.extended = true;
            ++p;
        }
    } else {
        found.extended = true; // NAME*=: the whole value in one extended piece
    }
    while (is_space(*p)) {
        ++p;
    }
    if (*p != '=') {
        return false;
    }
    found.value = split_piece_value(p + 1);
    *piece = found;
    return true;
}

// Joins the pieces of a split parameter into out (cut to size - 1): in number
// order, pieces of one number in the order they came; in extended pieces %XX
// gives its byte ("%" without two hex digits, and %00, stay as written); an
// extended first piece loses its charset'language' prefix.
void join_split_pieces(std::vector<SplitPiece>& pieces, char* out, std::size_t size) {
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const SplitPiece& a, const SplitPiece& b) { return a.number < b.number; });
    std::string joined;
    const std::size_t room = size > 0 ? size - 1 : 0;
    for (const SplitPiece& piece : pieces) {
        std::string_view v = piece.value;
        if (!piece.extended) {
            joined.append(v.substr(0, room - std::min(room, joined.size())));
        } else {
            if (piece.number == 0) {
                std::size_t charset_end = v.find('\'');
                std::size_t language_end = charset_end == std::string_view::npos
                                               ? charset_end
                                               : v.find('\'', charset_end + 1);
                if (language_end != std::string_view::npos) {
                    v.remove_prefix(language_end + 1);
                }
            }
            for (std::size_t i = 0; i < v.size() && joined.size() < room; ++i) {
                int hi = i + 2 < v.size() && v[i] == '%' ? hex_value(v[i + 1]) : -1;
                int lo = hi >= 0 ? hex_value(v[i + 2]) : -1;
                if (lo >= 0 && hi * 16 + lo != 0) {
                    joined += static_cast<char>(hi * 16 + lo);
                    i += 2;
                } else {
                    joined += v[i];
                }
            }
        }
        if (joined.size() >= room) {
            break;
        }
    }
    STR_strncpy(out, joined.c_str(), size);
}

// dst = a followed by b, a file name cut to size - 1 characters.
void join_cut(char* dst, std::size_t size, const char* a, const char* b) {
    std::string joined(a);
    joined += b;
    FNFILTER_copy_name(dst, joined.c_str(), size);
}

// The raw name field: cut, like the file name, before the extension, but
// without a warning of its own; the file name taken from the same value is
// the one whose cut is reported.
void keep_name(char* dst, std::size_t size, const char* src) {
    FNFILTER_copy_name(dst, src, size, false);
}

} // namespace

// ---------------------------------------------------------------------------
// Settings and accessors

void MIMEH_init() {
    MIMEH_record& mimeh = mimeh_record();
    // The first values, from a record made once (it is never changed).
    static const MIMEH_record fresh;
    mimeh.debug = fresh.debug;
    mimeh.verbosity = fresh.verbosity;
    mimeh.verbosity_contenttype = fresh.verbosity_contenttype;
    mimeh.mailbox = fresh.mailbox;
    mimeh.outputdir[0] = '\0';
    mimeh.outputdir_unusable = false;
    mimeh.doubleCR_save = fresh.doubleCR_save;
    mimeh.doubleCR = fresh.doubleCR;
    mimeh.doubleCR_name[0] = '\0';
    mimeh.doubleCR_count = fresh.doubleCR_count;
    mimeh.headers_save = fresh.headers_save;
    mimeh.headers_save_file = nullptr;
    mimeh.rfc822_search = fresh.rfc822_search;
    mimeh.appledouble_filename[0] = '\0';
    std::string().swap(mimeh.header_block);
    mimeh.block_held = false;
}

void MIMEH_set_debug(int level) {
    mimeh_record().debug = level;
}

void MIMEH_set_verbosity(int level) {
    mimeh_record().verbosity = level;
}

void MIMEH_set_verbosity_contenttype(int flag) {
    mimeh_record().verbosity_contenttype = flag;
}

int MIMEH_get_verbosity_contenttype() {
    return mimeh_record().verbosity_contenttype;
}

void MIMEH_set_mailbox(int flag) {
    mimeh_record().mailbox = flag;
}

int MIMEH_set_outputdir(const char* dir) {
    MIMEH_record& mimeh = mimeh_record();
    if (dir == nullptr) {
        return 0;
    }
    if (std::strlen(dir) >= sizeof(mimeh.outputdir)) {
        // A cut directory would name another directory: no doubleCR file is
        // made until a directory that fits is set.
        LOGGER_log("%s:%d:MIMEH_set_outputdir:ERROR: The directory path '%s' does not fit in %d "
                   "bytes",
                   FL, dir, MIMEH_OUTPUTDIR_SIZE);
        mimeh.outputdir[0] = '\0';
        mimeh.outputdir_unusable = true;
        return -1;
    }
    STR_strncpy(mimeh.outputdir, dir, sizeof(mimeh.outputdir));
    mimeh.outputdir_unusable = false;
    return 0;
}

void MIMEH_set_doubleCR_save(int flag) {
    mimeh_record().doubleCR_save = flag;
}

int MIMEH_get_doubleCR() {
    return mimeh_record().doubleCR;
}

void MIMEH_set_doubleCR(int flag) {
    mimeh_record().doubleCR = flag;
}

const char* MIMEH_get_doubleCR_name() {
    return mimeh_record().doubleCR_name;
}

int MIMEH_set_headers_save(std::FILE* stream) {
    MIMEH_record& mimeh = mimeh_record();
    mimeh.headers_save_file = stream;
    mimeh.headers_save = 1;
    return 0;
}

void MIMEH_set_headers_nosave() {
    MIMEH_record& mimeh = mimeh_record();
    mimeh.headers_save_file = nullptr;
    mimeh.headers_save = 0;
}

int MIMEH_get_headers_save() {
    return mimeh_record().headers_save;
}

void MIMEH_set_pass_delimiters(int flag) {
    mimeh_record().pass_delimiters = flag;
}

void MIMEH_set_rfc822_search(int flag) {
    mimeh_record().rfc822_search = flag;
}

void MIMEH_forget_appledouble() {
    mimeh_record().appledouble_filename[0] = '\0';
}

int MIMEH_is_contenttype(int family, int code) {
    int diff = code - family;
    return (diff > 0 && diff < 99) ? 1 : 0;
}

namespace {
// Hands each line of the block to the boundary stack as a delimiter line read
// inside a header block (BS_pass), so that the multiparts a delimiter line in
// it ends count as closed. True when the last delimiter line in the block
// opens a part: the block was read across it (the header block of a part),
// not from a preamble nor after a closing delimiter alone.
bool pass_delimiter_lines(const std::string& block) {
    bool opens = false;
    const char* const data = block.data();
    const std::size_t size = block.size();
    for (std::size_t at = 0; at < size;) {
        // The line runs to and with its first CR or LF (a scan of its own:
        // find_first_of tests each byte against the set by a call).
        std::size_t end = at;
        while (end < size && !is_line_end(data[end])) {
            ++end;
        }
        end = end == size ? size : end + 1;
        const int kind = BS_pass(data + at, static_cast<int>(end - at));
        if (kind != 0) {
            opens = kind == 1;
        }
        at = end;
    }
    return opens;
}
} // namespace

bool MIMEH_last_block_delimited() {
    return mimeh_record().block_delimited;
}

const char* MIMEH_get_header_block() {
    MIMEH_record& mimeh = mimeh_record();
    return mimeh.block_held ? mimeh.header_block.c_str() : nullptr;
}

// ---------------------------------------------------------------------------
// Header-block reading

int MIMEH_parse_headers(FFGET_FILE* stream, MIMEH_hinfo* hinfo) {
    MIMEH_record& mimeh = mimeh_record();
    if (mimeh.debug > 0) {
        LOGGER_log("%s:%d:MIMEH_parse_headers:DEBUG: Start [F=%p, hinfo=%p]\n", FL,
                   static_cast<void*>(stream), static_cast<void*>(hinfo));
    }
    int result = MIMEH_collect_headers(hinfo, stream);
    // Only the manifest's part numbers use what the delimiter lines close.
    mimeh.block_delimited =
        result == MIMEH_OK && mimeh.pass_delimiters && pass_delimiter_lines(mimeh.header_block);
    if (result == MIMEH_OK) {
        MIMEH_parse_header_block(hinfo, mimeh.header_block.data());
        MIMEH_headers_cleanup();
    }
    if (mimeh.debug > 0) {
        LOGGER_log("%s:%d:MIMEH_parse_headers:DEBUG: END [F=%p, hinfo=%p]\n", FL,
                   static_cast<void*>(stream), static_cast<void*>(hinfo));
    }
    return result;
}

int MIMEH_collect_headers(MIMEH_hinfo* hinfo, FFGET_FILE* stream) {
    MIMEH_record& mimeh = mimeh_record();
    hinfo->filename[0] = '\0';
    hinfo->name[0] = '\0';
    hinfo->subject[0] = '\0';
    hinfo->content_type = CTYPE_UNKNOWN;
    hinfo->content_disposition = DISPOSITION_UNKNOWN;
    hinfo->content_transfer_encoding = ENCODING_UNKNOWN;
    hinfo->boundary_located = 0;
    STR_strncpy(hinfo->content_type_text, "text/plain", sizeof(hinfo->content_type_text));

    FFGET_set_line_mode(1);
    int result = MIMEH_read_headers(stream);
    FFGET_set_line_mode(0);

    if (result == MIMEH_INPUT_ENDED) {
        MIMEH_headers_cleanup();
        return MIMEH_INPUT_ENDED;
    }
    if (!mimeh.block_held) {
        if (mimeh.debug > 0) {
            LOGGER_log("%s:%d:MIME_parse_headers:DEBUG: null headerline\n", FL);
        }
        return MIMEH_NO_HEADERS;
    }
    return MIMEH_OK;
}

int MIMEH_read_headers(FFGET_FILE* stream) {
    MIMEH_record& s = mimeh_record();
    std::string& block = s.header_block;
    block.clear();
    // Room for an ordinary block at once, instead of growth line by line.
    block.reserve(QV_limits::header_block_kept_bytes);
    s.block_held = false;
    bool over_cap = false; // the block reached its cap: the rest is dropped
    char line[MIMEH_LINE_SIZE];

    try {
        for (;;) {
            if (FFGET_fgets(line, MIMEH_LINE_READ, stream) == nullptr) {
                break;
            }
            std::size_t line_length = std::strlen(line);
            if (s.debug > 0) {
                LOGGER_log("%s:%d:MIMEH_read_headers: Data In=[sz=%d:tb=%d:mem=%p]'%s'", FL,
                           static_cast<int>(line_length), stream->blank_line,
                           static_cast<void*>(block.data()), line);
            }

            if (!over_cap && block.size() + line_length > QV_limits::header_block_bytes) {
                over_cap = true;
                LOGGER_log("%s:%d:MIMEH_read_headers:WARNING: Header block exceeds %zu bytes, the "
                           "rest of it is dropped",
                           FL, QV_limits::header_block_bytes);
            }
            if (!over_cap) {
                if (s.debug > 0) {
                    LOGGER_log("%s:%d:MIMEH_read_headers:DEBUG: realloc'ing dataspace", FL);
                }
                if (block.empty()) {
                    block.append(line, line_length);
                    if (s.debug > 0) {
                        LOGGER_log("%s:%d:MIMEH_read_headers:DEBUG: Initial appending of head to "
                                   "dataspace headerline = %p  realloc block = %p linestart = %p "
                                   "linesize = %d",
                                   FL, static_cast<void*>(block.data()),
                                   static_cast<void*>(block.data()), static_cast<void*>(line),
                                   static_cast<int>(line_length));
                    }
                } else {
                    if (s.debug > 0) {
                        LOGGER_log("%s:%d:MIMEH_read_headers:DEBUG: Appending of new data to "
                                   "existing header  existing-headerline = %p  new realloc block "
                                   "= %p linestart = %p linesize = %d",
                                   FL, static_cast<void*>(block.data()),
                                   static_cast<void*>(block.data()), static_cast<void*>(line),
                                   static_cast<int>(line_length));
                    }
                    const char* piece = line;
                    std::size_t piece_length = line_length;
                    if (line_length > 0 && is_blank(line[0])) {
                        // A continuation line: the block loses its trailing
                        // line ends and the line its leading blanks; the two
                        // are joined with nothing in between.
                        if (s.debug > 0) {
                            LOGGER_log("%s:%d:MIMEH_read_headers:DEBUG: unwrapping headers "
                                       "headers=%p, p = %p",
                                       FL, static_cast<void*>(block.data()),
                                       static_cast<void*>(block.data() + block.size()));
                        }
                        while (!block.empty() && is_line_end(block.back())) {
                            if (s.debug > 0) {
                                LOGGER_log("%s:%d:MIMEH_read_headers:DEBUG: Removing trailing "
                                           "space p=[%p]%c",
                                           FL, static_cast<void*>(&block.back()), block.back());
                            }
                            block.pop_back();
                        }
                        while (piece_length > 0 && is_blank(*piece)) {
                            ++piece;
                            --piece_length;
                        }
                        if (s.debug > 0) {
                            LOGGER_log("%s:%d:MIMEH_read_headers:DEBUG: Memcopying line, source "
                                       "= %p, dest = %p, size = %d",
                                       FL, static_cast<const void*>(piece),
                                       static_cast<void*>(block.data() + block.size()),
                                       static_cast<int>(piece_length));
                        }
                    }
                    block.append(piece, piece_length);
                }
                s.block_held = true;
            }

            if (stream->blank_line) {
                // The block is complete; its blank line stays at its end.
                if (s.debug > 0) {
                    LOGGER_log("%s:%d:MIME_read_headers:DEBUG: Trueblank line detected in header "
                               "reading",
                               FL);
                }
                s.block_held = true;
                MDECODE_decode_ISO(block.data(), static_cast<int>(block.size()));
                block.resize(std::strlen(block.c_str()));

                if (s.headers_save == 1 && s.headers_save_file != nullptr && !block.empty()) {
                    if (std::fwrite(block.data(), 1, block.size(), s.headers_save_file) ==
                        block.size()) {
                        WRITTEN_wrote(fileno(s.headers_save_file), block.data(), block.size());
                    } else {
                        // The dump is a by-product: a failed write is reported
                        // and dumping stops, but the mail is still unpacked.
                        const int error = errno;
                        WRITTEN_failed(fileno(s.headers_save_file), error);
                        LOGGER_log("%s:%d:MIMEH_read_headers:ERROR: Cannot write the header "
                                   "block to the header dump file (%s)",
                                   FL, std::strerror(error));
                        s.headers_save = 0;
                    }
                }
                if (s.debug > 0) {
                    LOGGER_log("%s:%d:MIME_read_headers:DEBUG: Final "
                               "Headers------------------\n%s---------------",
                               FL, block.c_str());
                }
                if (s.rfc822_search > 0 && MIMEH_are_headers_RFC822(block.c_str()) == 0) {
                    MIMEH_headers_cleanup();
                }
                if (s.debug > 0) {
                    LOGGER_log("%s:%d:MIMEH_read_headers:DEBUG: Finished.", FL);
                }
                return MIMEH_OK;
            }

            if (FFGET_get_cr_pair_seen()) {
                if (s.doubleCR_save == 1) {
                    MIMEH_save_doubleCR(stream);
                    s.doubleCR = 1;
                }
                FFGET_set_cr_pair_seen(0);
                FFGET_set_cr_is_eol(0);
            }
        }
    } catch (const std::bad_alloc&) {
        LOGGER_log("%s:%d:MIMEH_read_headers:ERROR: Cannot allocate %d bytes to contain new "
                   "headers ",
                   FL, static_cast<int>(block.size() + MIMEH_LINE_SIZE));
        MIMEH_headers_cleanup();
        return MIMEH_INPUT_ENDED;
    }

    if (s.debug > 0) {
        LOGGER_log("%s:%d:MIME_read_headers:ERROR: FFGET module ran out of input while reading "
                   "headers",
                   FL);
        LOGGER_log("%s:%d:MIMEH_read_headers:DEBUG: Finished.", FL);
    }
    return MIMEH_INPUT_ENDED;
}

int MIMEH_save_doubleCR(FFGET_FILE* stream) {
    MIMEH_record& s = mimeh_record();
    if (s.outputdir_unusable) {
        LOGGER_log("%s:%d:MIMEH_save_doubleCR:ERROR: No usable output directory for the doubleCR "
                   "file",
                   FL);
        return -1;
    }
    // Numbers already taken on disk are skipped; the file is created anew
    // inside the output directory, never reused nor written through (an
    // existing name, a dangling link included, is passed by).
    char name[64];
    auto next_name = [&](std::string& out) {
        ++s.doubleCR_count;
        std::snprintf(name, sizeof(name), "doubleCR.%d", s.doubleCR_count);
        int n = std::snprintf(s.doubleCR_name, sizeof(s.doubleCR_name), "%s/%s", s.outputdir, name);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof(s.doubleCR_name)) {
            LOGGER_log("%s:%d:MIMEH_save_doubleCR:ERROR: The path '%s/doubleCR.%d' does not fit "
                       "in %d bytes",
                       FL, s.outputdir, s.doubleCR_count, MIMEH_DOUBLECR_NAME_SIZE);
            s.doubleCR_name[0] = '\0';
            return false;
        }
        out = name;
        return true;
    };
    std::string first;
    if (!next_name(first)) {
        return -1;
    }
    OUTDIR_created created;
    OUTDIR_result r = OUTDIR_create(
        s.outputdir, first.c_str(), OUTDIR_taken::next_name,
        [&](int, std::string& out) { return next_name(out); }, QV_limits::unique_name_trials - 1,
        O_WRONLY, created, "MIMEH_save_doubleCR", OUTDIR_identify::no);
    if (r == OUTDIR_result::no_name && s.doubleCR_name[0] == '\0') {
        return -1; // a path that cannot be formed, logged
    }
    int fd = r == OUTDIR_result::created ? created.fd.release() : -1;
    if (fd < 0) {
        LOGGER_log("%s:%d:MIMEH_save_doubleCR:ERROR: unable to open '%s' to write (%s)", FL,
                   s.doubleCR_name, std::strerror(errno));
        return -1;
    }
    FilePtr file(::fdopen(fd, "w"));
    if (!file) {
        int saved = errno;
        ::close(fd);
        LOGGER_log("%s:%d:MIMEH_save_doubleCR:ERROR: unable to open '%s' to write (%s)", FL,
                   s.doubleCR_name, std::strerror(saved));
        return -1;
    }
    WRITTEN_created(fd, created.name.c_str(), WRITTEN_found::double_cr);
    if (s.debug > 0) {
        LOGGER_log("%s:%d:MIME_save_doubleCR:DEBUG: Saving DoubleCR header: %s\n", FL,
                   s.doubleCR_name);
    }
    bool write_failed = false;
    for (;;) {
        int c = FFGET_fgetc(stream);
        if (c == -1) {
            break;
        }
        if (!write_failed && std::fputc(c, file.get()) == EOF) {
            write_failed = true;
            const int error = errno;
            WRITTEN_failed(fd, error);
            LOGGER_log("%s:%d:MIMEH_save_doubleCR:ERROR: unable to write to '%s' (%s)", FL,
                       s.doubleCR_name, std::strerror(error));
        } else if (!write_failed) {
            const unsigned char byte = static_cast<unsigned char>(c);
            WRITTEN_wrote(fd, &byte, 1);
        }
        if (c == '\n') {
            break;
        }
    }
    // Written out before the file is reported closed, so that a failure is
    // reported with it; it fails the close as the close's own would.
    const bool flushed = write_failed || std::fflush(file.get()) == 0;
    int error = errno;
    if (!flushed) {
        WRITTEN_failed(fd, error);
    }
    WRITTEN_closed(fd);
    if ((std::fclose(file.release()) != 0 || !flushed) && !write_failed) {
        if (flushed) {
            error = errno;
        }
        LOGGER_log("%s:%d:MIMEH_save_doubleCR:ERROR: unable to write to '%s' (%s)", FL,
                   s.doubleCR_name, std::strerror(error));
        return -1;
    }
    return write_failed ? -1 : 0;
}

int MIMEH_headers_cleanup() {
    MIMEH_record& mimeh = mimeh_record();
    // The next block of the run reuses the memory of an ordinary one; a
    // large block's is given back.
    if (mimeh.header_block.capacity() <= QV_limits::header_block_kept_bytes) {
        mimeh.header_block.clear();
    } else {
        std::string().swap(mimeh.header_block);
    }
    mimeh.block_held = false;
    return 0;
}

// ---------------------------------------------------------------------------
// Field parsers

int MIMEH_parse_header_block(MIMEH_hinfo* hinfo, char* block) {
    MIMEH_record& s = mimeh_record();
    if (s.debug > 0) {
        LOGGER_log("%s:%d:MIMEH_parse_headers:DEBUG: Start [hinfo=%p]\n", FL,
                   static_cast<void*>(hinfo));
    }
    if (block != nullptr) {
        std::size_t length = std::strlen(block);
        if (s.debug > 0) {
            LOGGER_log("%s:%d:MIME_parse_headers:DEBUG: Header length = %d\n", FL,
                       static_cast<int>(length));
        }
        char* const end = block + length;
        char* cursor = block;
        while (cursor != nullptr && cursor < end) {
            // The line runs to its first CR or LF; a last line without one is
            // not examined.
            char* eol = cursor + std::strcspn(cursor, "\r\n");
            if (eol >= end) {
                break;
            }
            char* next = eol + 1;
            while (next < end && is_line_end(*next)) {
                ++next;
            }
            // The colon is sought on this line only: a line without one does
            // not make the search run over the rest of the block.
            char* colon = static_cast<char*>(
                std::memchr(cursor, ':', static_cast<std::size_t>(eol - cursor)));
            if (colon == nullptr) {
                if (s.debug > 0) {
                    LOGGER_log("%s:%d:MIMEH_parse_headers:DEBUG: This line contains no "
                               "header:value pair",
                               FL);
                }
                cursor = next;
                continue;
            }
            *colon = '\0';
            *eol = '\0';
            char* name = cursor;
            char* value = colon + 1;
            if (s.debug > 0) {
                LOGGER_log("%s:%d:MIMEH_parse_headers:DEBUG: Header Name ='%s'", FL, name);
                LOGGER_log("%s:%d:MIMEH_parse_headers:DEBUG: Header Value='%s'", FL, value);
            }
            STR_tolower(name);
            MIMEH_parse_subject(name, value, hinfo);
            // The other parsers each take fields whose name holds
            // "content-": a name without it is none of theirs. With the
            // debug trace on every parser is called (the content-type parser
            // logs its start for every field), which is also the plain twin
            // of this test.
            if (s.debug > 0 || std::strstr(name, "content-") != nullptr) {
                MIMEH_parse_contenttype(name, value, hinfo);
                MIMEH_parse_contenttransferencoding(name, value, hinfo);
                MIMEH_parse_contentdisposition(name, value, hinfo);
                if (hinfo->filename[0] == '\0') {
                    MIME_parse_contentlocation(name, value, hinfo);
                }
            }
            cursor = next;
        }
    }

    if (hinfo->content_type == CTYPE_MULTIPART_APPLEDOUBLE) {
        char mac_name[MIMEH_MAC_NAME_SIZE];
        join_cut(mac_name, sizeof(mac_name), "mac-", hinfo->filename);
        STR_strncpy(hinfo->filename, mac_name, sizeof(hinfo->filename));
        STR_strncpy(hinfo->name, mac_name, sizeof(hinfo->name));
    }

    if (hinfo->content_type == CTYPE_OCTET_STREAM &&
        (hinfo->content_transfer_encoding == ENCODING_UNSPECIFIED ||
         hinfo->content_transfer_encoding == ENCODING_UNKNOWN ||
         hinfo->content_transfer_encoding_text[0] == '\0')) {
        hinfo->content_transfer_encoding = ENCODING_RAW;
    }

    if (s.debug > 0) {
        LOGGER_log("%s:%d:MIMEH_parse_headers:DEBUG: END [ hinfo=%p]\n", FL,
                   static_cast<void*>(hinfo));
    }
    return 0;
}

int MIMEH_parse_subject(char* name, char* value, MIMEH_hinfo* hinfo) {
    if (std::strstr(name, "subject") != nullptr) {
        STR_strncpy(hinfo->subject, value, sizeof(hinfo->subject));
    }
    return 0;
}

int MIMEH_parse_contenttype(char* name, char* value, MIMEH_hinfo* hinfo) {
    struct TypeRow {
        const char* text;
        int code;
    };
    static constexpr TypeRow rows[] = {
        {"multipart/appledouble", CTYPE_MULTIPART_APPLEDOUBLE},
        {"multipart/signed", CTYPE_MULTIPART_SIGNED},
        {"multipart/related", CTYPE_MULTIPART_RELATED},
        {"multipart/mixed", CTYPE_MULTIPART_MIXED},
        {"multipart/alternative", CTYPE_MULTIPART_ALTERNATIVE},
        {"multipart/report", CTYPE_MULTIPART_REPORT},
        {"multipart/", CTYPE_MULTIPART},
        {"text/plain", CTYPE_TEXT_PLAIN},
        {"text/html", CTYPE_TEXT_HTML},
        {"text/", CTYPE_TEXT},
        {"image/gif", CTYPE_IMAGE_GIF},
        {"image/jpeg", CTYPE_IMAGE_JPEG},
        {"image/", CTYPE_IMAGE},
        {"audio/", CTYPE_AUDIO},
        {"message/rfc822", CTYPE_RFC822},
        {"/octet-stream", CTYPE_OCTET_STREAM},
        {"/ms-tnef", CTYPE_TNEF},
        {"application/applefile", CTYPE_APPLEFILE},
    };
    MIMEH_record& s = mimeh_record();
    if (s.debug > 0) {
        LOGGER_log("%s:%d:MIMEH_parse_contenttype: Start", FL);
    }
    if (std::strstr(name, "content-type") == nullptr) {
        return 0;
    }
    // The parameters are read from a copy that keeps the letter case.
    std::string original(value);
    if (s.debug > 0) {
        LOGGER_log("%s:%d:MIMEH_parse_contenttype: Content-type string found in header-name", FL);
    }
    STR_tolower(value);

    // The table is matched against the media type only, the text before the
    // first ";": a parameter such as type="multipart/alternative" or a name
    // holding "multipart/" does not decide what the part is.
    const std::string_view media_type(value, std::strcspn(value, ";"));
    hinfo->content_type = CTYPE_UNKNOWN;
    for (const TypeRow& row : rows) {
        if (media_type.find(row.text) != std::string_view::npos) {
            hinfo->content_type = row.code;
            break;
        }
    }
    if (hinfo->content_type == CTYPE_APPLEFILE && hinfo->filename[0] == '\0') {
        if (s.appledouble_filename[0] != '\0') {
            join_cut(hinfo->filename, sizeof(hinfo->filename), s.appledouble_filename,
                     ".applemeta");
        } else {
            STR_strncpy(hinfo->filename, "applefile", sizeof(hinfo->filename));
        }
    }

    copy_type_token(hinfo->content_type_text, value, sizeof(hinfo->content_type_text));

    std::size_t semicolon = original.find(';');
    if (semicolon != std::string::npos) {
        auto boundary_found = [&] {
            hinfo->boundary_located = 1;
            if (std::strlen(hinfo->boundary) == sizeof(hinfo->boundary) - 1) {
                LOGGER_log("%s:%d:MIMEH_parse_contenttype:WARNING: Boundary of %d or more "
                           "characters is cut; its delimiter lines will not be found",
                           FL, QV_limits::boundary_chars);
            }
            if (s.debug > 0) {
                LOGGER_log("%s:%d:MIMEH_parse_contenttype:DEBUG: Setting "
                           "hinfo->boundary_located to %d",
                           FL, hinfo->boundary_located);
            }
        };
        bool plain_boundary = false;
        std::vector<SplitPiece> boundary_pieces; // values point into original
        bool pieces_dropped = false;
        STR_tokenizer tokenizer;
        char* token = STR_strtok(&tokenizer, original.data() + semicolon + 1, ";\n\r");
        while (token != nullptr) {
            if (s.debug > 0) {
                LOGGER_log("%s:%d:MIMEH_parse_contenttype:DEBUG: Parsing '%s'", FL, token);
            }
            // The value is taken whole, so that a name too long for the
            // fields is cut before its extension (in a buffer on the stack
            // when it fits one).
            const std::size_t whole_size = std::strlen(token) + 1;
            char value_small[256] = {};
            std::vector<char> value_large;
            char* value_whole = value_small;
            if (whole_size > sizeof value_small) {
                value_large.assign(whole_size, '\0');
                value_whole = value_large.data();
            }
            if (MIMEH_parse_header_parameter(token, "name", value_whole,
                                             static_cast<int>(whole_size)) == 0) {
                keep_name(hinfo->name, sizeof(hinfo->name), value_whole);
                if (hinfo->filename[0] == '\0') {
                    FNFILTER_copy_name(hinfo->filename, value_whole, sizeof(hinfo->filename));
                }
            }
            if (MIMEH_parse_header_parameter(token, "boundary", hinfo->boundary,
                                             sizeof(hinfo->boundary)) == 0) {
                plain_boundary = true;
                boundary_found();
            } else if (!plain_boundary) {
                SplitPiece piece;
                if (split_piece(token, "boundary", &piece)) {
                    if (boundary_pieces.size() <
                        static_cast<std::size_t>(QV_limits::split_parameter_pieces)) {
                        boundary_pieces.push_back(piece);
                    } else if (!pieces_dropped) {
                        pieces_dropped = true;
                        LOGGER_log("%s:%d:MIMEH_parse_contenttype:WARNING: More than %d pieces "
                                   "of the boundary parameter; the rest are dropped",
                                   FL, QV_limits::split_parameter_pieces);
                    }
                }
            }
            token = STR_strtok(&tokenizer, nullptr, ";\n\r");
        }
        // A boundary given only in RFC 2231 pieces (boundary*=, boundary*0=,
        // boundary*1*= ...) is assembled from them; a plain one wins.
        if (!plain_boundary && !boundary_pieces.empty()) {
            join_split_pieces(boundary_pieces, hinfo->boundary, sizeof(hinfo->boundary));
            boundary_found();
        }
    }
    return 0;
}

int MIMEH_parse_contenttransferencoding(char* name, char* value, MIMEH_hinfo* hinfo) {
    MIMEH_record& mimeh = mimeh_record();
    struct EncodingRow {
        const char* text;
        int code;
        const char* message;
    };
    static constexpr EncodingRow rows[] = {
        {"base64", ENCODING_BASE64,
         "%s:%d:MIMEH_parse_contenttransferencoding: Encoding set to BASE64"},
        {"7bit", ENCODING_7BIT,
         "%s:%d:MIMEH_parse_contenttransferencoding: Encoding set to 7-BIT "},
        {"8bit", ENCODING_8BIT, "%s:%d:MIMEH_parse_contenttransferencoding: Encoding set to 8-BIT"},
        {"quoted-printable", ENCODING_QUOTED_PRINTABLE,
         "%s:%d:MIMEH_parse_contenttransferencoding: Encoding set to Quoted-Printable"},
        {"binary", ENCODING_BINARY,
         "%s:%d:MIMEH_parse_contenttransferencoding: Encoding set to Binary"},
        {"uuencode", ENCODING_UUENCODE,
         "%s:%d:MIMEH_parse_contenttransferencoding: Encoding set to UUENCODE"},
    };
    if (std::strstr(name, "content-transfer-encoding") == nullptr) {
        return 0;
    }
    char* cut = value + std::strcspn(value, "\n\r;");
    char saved = *cut;
    *cut = '\0';
    STR_tolower(value);
    hinfo->content_transfer_encoding = ENCODING_RAW;
    for (const EncodingRow& row : rows) {
        if (std::strstr(value, row.text) != nullptr) {
            hinfo->content_transfer_encoding = row.code;
            if (mimeh.debug > 0) {
                LOGGER_log(row.message, FL);
            }
            break;
        }
    }
    copy_type_token(hinfo->content_transfer_encoding_text, value,
                    sizeof(hinfo->content_transfer_encoding_text));
    *cut = saved;
    return 0;
}

int MIMEH_parse_contentdisposition(char* name, char* value, MIMEH_hinfo* hinfo) {
    MIMEH_record& s = mimeh_record();
    if (std::strstr(name, "content-disposition") == nullptr) {
        return 0;
    }
    std::string original(value);
    STR_tolower(value);
    if (std::strstr(value, "inline") != nullptr) {
        hinfo->content_disposition = DISPOSITION_INLINE;
    } else if (std::strstr(value, "form-data") != nullptr) {
        hinfo->content_disposition = DISPOSITION_FORMDATA;
    } else if (std::strstr(value, "attachment") != nullptr) {
        hinfo->content_disposition = DISPOSITION_ATTACHMENT;
    } else {
        hinfo->content_disposition = DISPOSITION_UNKNOWN;
    }
    copy_type_token(hinfo->content_disposition_text, value,
                    sizeof(hinfo->content_disposition_text));

    std::size_t semicolon = original.find(';');
    if (semicolon == std::string::npos) {
        return 0;
    }
    // The name is put together whole (no piece of it can be longer than the
    // header value), so that a name too long for the fields is cut before
    // its extension.
    std::vector<char> name_whole(original.size() + 1, '\0');
    const int whole_size = static_cast<int>(name_whole.size());
    STR_tokenizer tokenizer;
    char* token = STR_strtok(&tokenizer, original.data() + semicolon + 1, ";\n\r");
    while (token != nullptr) {
        if (s.debug > 0) {
            LOGGER_log("%s:%d:MIMEH_parse_contentdisposition:DEBUG: Parsing '%s'", FL, token);
        }
        if (MIMEH_parse_header_parameter(token, "filename", name_whole.data(), whole_size) == 1) {
            MIMEH_append_parameter(hinfo, "filename", token, name_whole.data(), whole_size);
        }
        token = STR_strtok(&tokenizer, nullptr, ";\n\r");
    }
    keep_name(hinfo->name, sizeof(hinfo->name), name_whole.data());
    if (hinfo->filename[0] == '\0') {
        FNFILTER_copy_name(hinfo->filename, name_whole.data(), sizeof(hinfo->filename));
    }
    if (hinfo->content_type == CTYPE_MULTIPART_APPLEDOUBLE) {
        STR_strncpy(s.appledouble_filename, hinfo->filename, sizeof(s.appledouble_filename));
        if (s.debug > 0) {
            LOGGER_log("%s:%d:MIMEH_parse_contentdisposition:DEBUG: Setting appledouble filename "
                       "to: '%s'",
                       FL, s.appledouble_filename);
        }
    }
    return 0;
}

int MIME_parse_contentlocation(char* name, char* value, MIMEH_hinfo* hinfo) {
    MIMEH_record& mimeh = mimeh_record();
    STR_tolower(name);
    if (std::strstr(name, "content-location") == nullptr) {
        return 0;
    }
    if (mimeh.debug > 0) {
        LOGGER_log("%s:%d:MIME_parse_contentlocation:DEBUG: Content Location line found - '%s'\n",
                   FL, value);
    }
    const char* file_part = value;
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            file_part = p + 1;
        }
    }
    if (mimeh.debug > 0) {
        LOGGER_log("%s:%d:MIME_parse_contentlocation:DEBUG: filename = %s\n", FL, file_part);
    }
    keep_name(hinfo->name, sizeof(hinfo->name), file_part);
    FNFILTER_copy_name(hinfo->filename, file_part, sizeof(hinfo->filename));
    return 0;
}

int MIMEH_parse_header_parameter(char* token, const char* param, char* out, int out_size) {
    MIMEH_record& s = mimeh_record();
    if (s.debug > 0) {
        LOGGER_log("%s:%d:MIMEH_parse_header_paramter:DEBUG: Seeking '%s'", FL, param);
    }
    int result = 1;
    const char* hit = find_lowered(token, param);
    if (hit != nullptr) {
        if (s.debug > 0) {
            LOGGER_log("%s:%d:MIMEH_parse_header_parameter:DEBUG: found %s in %s", FL, param,
                       token);
        }
        const char* p = hit + std::strlen(param);
        while (is_space(*p)) {
            ++p;
        }
        if (*p != '=') {
            if (s.debug > 0) {
                LOGGER_log("%s:%d:MIMEH_parse_header_parameter:DEBUG: In '%s' parsing, was "
                           "expecting a '=' in the start of '%s'\n",
                           FL, token, p);
            }
        } else {
            ++p;
            while (is_space(*p)) {
                ++p;
            }
            std::size_t length = std::strlen(p);
            // Blanks after the value are no part of it (a blank after a
            // boundary would otherwise keep it from matching its lines).
            while (length > 0 && is_blank(p[length - 1])) {
                --length;
            }
            if (length > 0 && ((p[0] == '"' && p[length - 1] == '"') ||
                               (p[0] == '\'' && p[length - 1] == '\''))) {
                if (s.debug > 0) {
                    LOGGER_log("%s:%d:MIMEH_parse-header_parameter:DEBUG: Stripping quotes", FL);
                }
                if (length <= 2) {
                    length = 0;
                } else {
                    ++p;
                    length -= 2;
                }
            }
            if (out != nullptr && out_size > 0) {
                std::size_t room = static_cast<std::size_t>(out_size) - 1;
                std::size_t n = length < room ? length : room;
                std::memmove(out, p, n);
                out[n] = '\0';
                if (s.debug > 0) {
                    LOGGER_log("%s:%d:MIMEH_parse_header_parameter:DEBUG: Final value = '%s'", FL,
                               out);
                }
            }
            result = 0;
        }
    }
    if (s.debug > 0) {
        LOGGER_log("%s:%d:MIMEH_parse_header_parameter:DEBUG: [return=%d] Done seeking for '%s'",
                   FL, result, param);
    }
    return result;
}

int MIMEH_append_parameter(MIMEH_hinfo* /*hinfo*/, const char* param, char* token, char* out,
                           int out_size) {
    const char* hit = std::strstr(token, param);
    if (hit == nullptr || out == nullptr || out_size <= 0) {
        return 0;
    }
    std::size_t used = std::strlen(out);
    std::size_t size = static_cast<std::size_t>(out_size);
    if (used + 1 >= size) {
        return 0; // no room left
    }
    const char* equals = std::strchr(hit + std::strlen(param), '=');
    if (equals == nullptr) {
        return 0;
    }
    const std::string_view value = split_piece_value(equals + 1);
    std::size_t room = size - used - 1;
    std::size_t n = value.size() < room ? value.size() : room;
    std::memcpy(out + used, value.data(), n);
    out[used + n] = '\0';
    return 0;
}

int MIMEH_are_headers_RFC822(const char* block) {
    static constexpr const char* keywords[] = {
        "Received: ", "From: ",    "Subject: ", "Date: ",    "Content-",  "content-",
        "from: ",     "subject: ", "date: ",    "boundary=", "Boundary=",
    };
    MIMEH_record& s = mimeh_record();
    if (s.debug > 0) {
        LOGGER_log("%s:%d:MIMEH_are_headers_RFC822:DEBUG: %s ", FL, block ? block : "(null)");
    }
    if (block == nullptr) {
        return 0;
    }
    if (s.debug > 0) {
        LOGGER_log("%s:%d:MIMEH_are_headers_RFC822:DEBUG: Testing %s for RFC822 headers", FL,
                   block);
    }
    int count = 0;
    for (const char* keyword : keywords) {
        if (std::strstr(block, keyword) != nullptr) {
            ++count;
        }
    }
    return count;
}
