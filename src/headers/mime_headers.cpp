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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "headers/libmime_decoders.h"
#include "log/logger.h"
#include "support/boundary_stack.h"
#include "support/charset.h"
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
    int raw_names = 0;
    char outputdir[MIMEH_OUTPUTDIR_SIZE] = {};
    bool outputdir_unusable = false; // the last directory set did not fit
    int doubleCR_save = 1;
    // Delimiter lines read inside header blocks are passed to the boundary
    // stack, for the manifest's part numbers; set by the manifest, kept by
    // MIMEH_init.
    int pass_delimiters = 0;
};
// A name as a field declares it: as it is written to disk (UTF-8, or
// the declared bytes with --raw-names) and as the manifest gives it.
struct MIMEH_name {
    std::string disk;
    std::string declared;
};
// The names the fields of the block being parsed declare, by where they
// come from; the first of each kind counts.
struct MIMEH_declared_names {
    std::optional<MIMEH_name> disposition_extended; // filename*=
    std::optional<MIMEH_name> disposition_plain;    // filename=
    std::optional<MIMEH_name> type_extended;        // name*=
    std::optional<MIMEH_name> type_plain;           // name=
    std::optional<MIMEH_name> type_filename;        // filename= in Content-Type
    std::optional<MIMEH_name> location;             // the file part of Content-Location
};
struct MIMEH_state {
    MIMEH_declared_names names;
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
    MIMEH_block next_block = MIMEH_block::part; // what the next block read is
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

// Copies the token at the start of src, after its leading blanks and tabs, into
// dst: at most size - 1 characters, cut at the first blank, tab, LF, CR or ";".
void copy_type_token(char* dst, const char* src, std::size_t size) {
    while (is_blank(*src)) {
        ++src;
    }
    STR_strncpy(dst, src, size);
    dst[std::strcspn(dst, " \t\n\r;")] = '\0';
}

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

std::string_view trim_blanks(std::string_view v) {
    while (!v.empty() && is_space(v.front())) {
        v.remove_prefix(1);
    }
    while (!v.empty() && is_space(v.back())) {
        v.remove_suffix(1);
    }
    return v;
}

// One parameter of a structured field (Content-Type, Content-Disposition) as
// written: "attribute=value", the value a token or a quoted string, or one
// RFC 2231 piece of a parameter ("attribute*N=", "attribute*N*=",
// "attribute*=").
struct Parameter {
    std::string attribute;    // lower case, without the piece's "*N" or "*"
    bool piece = false;       // written in the RFC 2231 form
    unsigned long number = 0; // the piece's number (0 for "attribute*=")
    bool extended = false;    // %XX encoded; the first piece begins with charset'language'
    std::string value;        // quotes and escapes undone
};

// The parameters of a field, from the text after its first ";". Parameters
// are separated by ";" outside quoted strings. A quoted string runs to the
// next double quote that no backslash escapes: \" and \\ stand for the quote
// and the backslash, every other backslash stays (so that "C:\TEMP\x.png" and
// "..\..\x.exe" keep theirs, as the mailers that write such names mean them),
// and what follows the closing quote up to the next ";" is no part of the
// value. A token value runs to the next ";", without the
// blanks around it; one enclosed in single quotes loses them. An item without
// "=" is no parameter. At most QV_limits::field_parameters are read.
std::vector<Parameter> read_parameters(std::string_view text, int debug) {
    std::vector<Parameter> out;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        while (i < n && (text[i] == ';' || is_space(text[i]))) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        const std::size_t attribute_start = i;
        while (i < n && text[i] != '=' && text[i] != ';') {
            ++i;
        }
        if (i >= n || text[i] == ';') {
            if (debug > 0) {
                LOGGER_log("%s:%d:MIMEH_read_parameters:DEBUG: No '=' in '%s'", FL,
                           std::string(text.substr(attribute_start, i - attribute_start)).c_str());
            }
            continue;
        }
        std::string_view attribute = trim_blanks(text.substr(attribute_start, i - attribute_start));
        ++i; // the "="
        while (i < n && is_blank(text[i])) {
            ++i;
        }
        Parameter parameter;
        if (i < n && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                const char c = text[i];
                if (c == '\\' && i + 1 < n && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                    parameter.value += text[i + 1];
                    i += 2;
                    continue;
                }
                ++i;
                if (c == '"') {
                    closed = true;
                    break;
                }
                parameter.value += c;
            }
            while (i < n && text[i] != ';') {
                ++i;
            }
            if (!closed) {
                // An unterminated quote is no quoting: the value is kept as
                // written, its quote included.
                // (A lone quote is an empty value.)
                std::string_view rest = trim_blanks(parameter.value);
                parameter.value = rest.empty() ? std::string() : '"' + std::string(rest);
            }
        } else {
            const std::size_t value_start = i;
            while (i < n && text[i] != ';') {
                ++i;
            }
            std::string_view v = trim_blanks(text.substr(value_start, i - value_start));
            if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
                v = v.substr(1, v.size() - 2);
            }
            parameter.value = std::string(v);
        }
        // "attribute*N*", "attribute*N", "attribute*": an RFC 2231 piece.
        const std::size_t star = attribute.find('*');
        if (star != std::string_view::npos) {
            std::string_view suffix = attribute.substr(star + 1);
            bool digits = true;
            unsigned long number = 0;
            std::size_t k = 0;
            constexpr unsigned long saturated = 1000000000UL;
            for (; k < suffix.size() && suffix[k] >= '0' && suffix[k] <= '9'; ++k) {
                if (number < saturated) {
                    number = number * 10 + static_cast<unsigned long>(suffix[k] - '0');
                }
            }
            if (k == 0 && suffix.empty()) {
                parameter.piece = true;
                parameter.extended = true;
            } else if (k > 0 && (k == suffix.size() || (k + 1 == suffix.size() && suffix[k] == '*'))) {
                parameter.piece = true;
                parameter.number = number;
                parameter.extended = k + 1 == suffix.size();
            } else {
                digits = false;
            }
            if (digits) {
                attribute = trim_blanks(attribute.substr(0, star));
            }
        }
        parameter.attribute.reserve(attribute.size());
        for (char c : attribute) {
            parameter.attribute += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (out.size() >= QV_limits::field_parameters) {
            LOGGER_log("%s:%d:MIMEH_read_parameters:WARNING: More than %zu parameters in one "
                       "field; the rest are dropped",
                       FL, QV_limits::field_parameters);
            break;
        }
        out.push_back(std::move(parameter));
    }
    return out;
}

// The first (or, with last, the last) plain value of the attribute.
const Parameter* plain_parameter(const std::vector<Parameter>& parameters,
                                 std::string_view attribute, bool last = false) {
    const Parameter* found = nullptr;
    for (const Parameter& p : parameters) {
        if (!p.piece && p.attribute == attribute) {
            found = &p;
            if (!last) {
                break;
            }
        }
    }
    return found;
}

// An RFC 2231 value put together.
struct JoinedValue {
    std::string value;
    std::string charset;
};

// Joins the RFC 2231 pieces of the attribute: in number order, pieces of one
// number in the order they came; in extended pieces %XX gives its byte ("%"
// without two hex digits, and %00, stay as written); an extended first piece
// gives the charset and loses its charset'language' prefix. Nothing when the
// attribute has no pieces; at most QV_limits::split_parameter_pieces are
// taken.
std::optional<JoinedValue> join_pieces(const std::vector<Parameter>& parameters,
                                       std::string_view attribute) {
    std::vector<const Parameter*> pieces;
    bool dropped = false;
    for (const Parameter& p : parameters) {
        if (!p.piece || p.attribute != attribute) {
            continue;
        }
        if (pieces.size() < static_cast<std::size_t>(QV_limits::split_parameter_pieces)) {
            pieces.push_back(&p);
        } else if (!dropped) {
            dropped = true;
            LOGGER_log("%s:%d:MIMEH_parse_contenttype:WARNING: More than %d pieces of the %s "
                       "parameter; the rest are dropped",
                       FL, QV_limits::split_parameter_pieces, std::string(attribute).c_str());
        }
    }
    if (pieces.empty()) {
        return std::nullopt;
    }
    std::stable_sort(pieces.begin(), pieces.end(), [](const Parameter* a, const Parameter* b) {
        return a->number < b->number;
    });
    JoinedValue joined;
    bool first = true;
    for (const Parameter* piece : pieces) {
        std::string_view v = piece->value;
        if (piece->extended) {
            if (first) {
                const std::size_t charset_end = v.find('\'');
                const std::size_t language_end = charset_end == std::string_view::npos
                                                     ? charset_end
                                                     : v.find('\'', charset_end + 1);
                if (language_end != std::string_view::npos) {
                    joined.charset = std::string(v.substr(0, charset_end));
                    v.remove_prefix(language_end + 1);
                }
            }
            for (std::size_t i = 0; i < v.size(); ++i) {
                const int hi = i + 2 < v.size() && v[i] == '%' ? hex_value(v[i + 1]) : -1;
                const int lo = hi >= 0 ? hex_value(v[i + 2]) : -1;
                if (lo >= 0 && hi * 16 + lo != 0) {
                    joined.value += static_cast<char>(hi * 16 + lo);
                    i += 2;
                } else {
                    joined.value += v[i];
                }
            }
        } else {
            joined.value.append(v);
        }
        first = false;
    }
    return joined;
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

void MIMEH_clear(MIMEH_hinfo* h) {
    h->scratch_path[0] = '\0';
    h->content_type = 0;
    h->content_type_text[0] = '\0';
    h->boundary[0] = '\0';
    h->boundary_located = 0;
    h->subject[0] = '\0';
    h->date[0] = '\0';
    h->from[0] = '\0';
    h->to[0] = '\0';
    h->cc[0] = '\0';
    h->message_id[0] = '\0';
    h->in_reply_to[0] = '\0';
    h->charset[0] = '\0';
    h->content_id[0] = '\0';
    h->filename[0] = '\0';
    h->name[0] = '\0';
    h->declared_name[0] = '\0';
    for (char* other : h->other_names) {
        other[0] = '\0';
    }
    h->other_name_count = 0;
    h->content_transfer_encoding = 0;
    h->content_transfer_encoding_text[0] = '\0';
    h->content_disposition = 0;
    h->content_disposition_text[0] = '\0';
    h->uuencoded_filename[0] = '\0';
    h->recursion_level = 0;
}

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
    mimeh.raw_names = fresh.raw_names;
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

void MIMEH_set_raw_names(int flag) {
    mimeh_record().raw_names = flag;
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

void MIMEH_set_next_block(MIMEH_block kind) {
    mimeh_record().next_block = kind;
}

namespace {

// A header field line: a name of printable characters other than ":", then
// ":", blanks allowed between the two.
bool is_field_line(const char* line) {
    const char* p = line;
    while (*p > 0x20 && *p < 0x7F && *p != ':') {
        ++p;
    }
    if (p == line) {
        return false;
    }
    while (is_blank(*p)) {
        ++p;
    }
    return *p == ':';
}

// Follows the lines of one header block as they are read, for the lines that
// are not header fields (MIMEH_block says what is done with them): from the
// first such line on, the bytes of every line are kept as they stand, so
// that they can be given back to the stream as the part's body when no empty
// line ends the block.
class BodyAfterFields {
  public:
    BodyAfterFields(FFGET_FILE* stream, MIMEH_block kind)
        : stream_(stream), kind_(kind), line_start_(std::exchange(stream->line_rest, 0) == 0) {
        if (kind_ != MIMEH_block::again) {
            stream_->capture = &raw_;
        }
    }
    ~BodyAfterFields() { stream_->capture = nullptr; }
    BodyAfterFields(const BodyAfterFields&) = delete;
    BodyAfterFields& operator=(const BodyAfterFields&) = delete;

    // A piece of a line just read (block: the block before it). True when
    // the block ends before it, the piece being the first of the body to
    // give back: an input without a header block, a delimiter line after
    // body lines (given back too, to end the part), or body lines past the
    // cap of a block.
    bool line(const char* line, std::size_t length, const std::string& block) {
        const bool ends = classify(line, length, block);
        raw_.clear(); // its room is kept for the next piece
        return ends;
    }
    // The input ended without an empty line: true when there are body lines
    // to give back.
    bool at_end() const { return in_body_; }
    // Gives the body lines back to the stream; the block keeps the header
    // fields before them.
    void give_back(std::string& block) {
        block.resize(std::min(block.size(), header_size_));
        FFGET_push_back(stream_, std::move(body_), '\n');
        body_.clear();
        in_body_ = false;
    }

  private:
    bool classify(const char* line, std::size_t length, const std::string& block) {
        const std::string& piece = raw_;
        if (kind_ == MIMEH_block::again) {
            return false;
        }
        const bool begins = line_start_;
        line_start_ = length > 0 && is_line_end(line[length - 1]);
        const bool first = first_;
        first_ = false;
        if (in_body_) {
            const bool delimiter = begins && BS_is_delimiter(line, static_cast<int>(length)) != 0;
            body_.append(piece);
            return delimiter || body_.size() > QV_limits::header_block_bytes;
        }
        if (!begins || stream_->blank_line) {
            return false; // the rest of a long line, or the end of the block
        }
        // A line that begins with a blank continues a field (the first line
        // too, with no field before it, as mail readers take it).
        const bool header = is_line_end(line[0]) || is_blank(line[0]) || is_field_line(line) ||
                            (first && std::strncmp(line, "From ", 5) == 0) ||
                            BS_is_delimiter(line, static_cast<int>(length)) != 0;
        if (header) {
            return false;
        }
        in_body_ = true;
        header_size_ = block.size();
        body_ = piece;
        return first && kind_ == MIMEH_block::input;
    }

    FFGET_FILE* stream_;
    MIMEH_block kind_;
    std::string raw_;             // the bytes of the piece just read
    std::string body_;            // the bytes from the first line that is no header field on
    bool line_start_;             // the next piece begins a line (not the rest of one)
    std::size_t header_size_ = 0; // the block's size before that line
    bool in_body_ = false;
    bool first_ = true; // no piece read yet
};

} // namespace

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
    hinfo->declared_name[0] = '\0';
    hinfo->other_name_count = 0;
    hinfo->subject[0] = '\0';
    for (char* field : {hinfo->date, hinfo->from, hinfo->to, hinfo->cc, hinfo->message_id,
                        hinfo->in_reply_to, hinfo->charset, hinfo->content_id}) {
        field[0] = '\0';
    }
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
    // Where the block stops being header lines, and what follows then if no
    // empty line comes (see BodyAfterFields).
    BodyAfterFields body(stream, std::exchange(s.next_block, MIMEH_block::part));

    try {
        for (;;) {
            bool split = false; // the block ends here: what follows is its body
            if (FFGET_fgets(line, MIMEH_LINE_READ, stream) == nullptr) {
                if (!body.at_end()) {
                    break;
                }
                split = true;
            }
            std::size_t line_length = split ? 0 : std::strlen(line);
            if (!split && s.debug > 0) {
                LOGGER_log("%s:%d:MIMEH_read_headers: Data In=[sz=%d:tb=%d:mem=%p]'%s'", FL,
                           static_cast<int>(line_length), stream->blank_line,
                           static_cast<void*>(block.data()), line);
            }
            if (!split) {
                split = body.line(line, line_length, block);
                if (split) {
                    line_length = 0;
                }
            }

            if (split) {
                // Nothing of this line goes into the block.
            } else if (!over_cap && block.size() + line_length > QV_limits::header_block_bytes) {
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

            if (split || stream->blank_line) {
                // The block is complete; its blank line stays at its end.
                if (s.debug > 0 && !split) {
                    LOGGER_log("%s:%d:MIME_read_headers:DEBUG: Trueblank line detected in header "
                               "reading",
                               FL);
                }
                if (split) {
                    // No blank line ends it: the lines after its fields go
                    // back to the stream.
                    if (s.debug > 0) {
                        LOGGER_log("%s:%d:MIME_read_headers:DEBUG: Header block ends without a "
                                   "blank line; the lines after its fields are the body",
                                   FL);
                    }
                    body.give_back(block);
                }
                s.block_held = true;
                // A zero byte ends the block. Its encoded words are decoded
                // field by field when it is parsed, so that what a word
                // decodes to never makes a field of its own.
                block.resize(std::strlen(block.c_str()));

                if (s.headers_save == 1 && s.headers_save_file != nullptr && !block.empty()) {
                    // The dump holds each block with its encoded words
                    // decoded, as it always has (no charset conversion).
                    std::string dumped = block;
                    MDECODE_decode_ISO(dumped.data(), static_cast<int>(dumped.size()));
                    dumped.resize(std::strlen(dumped.c_str()));
                    if (dumped.empty() || std::fwrite(dumped.data(), 1, dumped.size(),
                                                      s.headers_save_file) == dumped.size()) {
                        WRITTEN_wrote(fileno(s.headers_save_file), dumped.data(), dumped.size());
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

namespace {

// The name a plain parameter value (or a Content-Location) declares: its
// encoded words decoded and converted into UTF-8.
MIMEH_name plain_name(std::string_view value, int raw_names) {
    MDECODE_text decoded = MDECODE_decode_words(value);
    if (raw_names) {
        return {decoded.bytes, decoded.bytes};
    }
    MIMEH_name name{decoded.text, decoded.exact ? decoded.text : decoded.bytes};
    return name;
}

// The name an RFC 2231 value declares: its bytes converted from its charset.
MIMEH_name extended_name(const JoinedValue& joined, int raw_names) {
    if (raw_names) {
        return {joined.value, joined.value};
    }
    if (std::optional<std::string> converted = QV_charset::to_utf8(joined.charset, joined.value)) {
        return {*converted, *converted};
    }
    return {QV_charset::replace_invalid_utf8(joined.value), joined.value};
}

void keep_first(std::optional<MIMEH_name>& slot, MIMEH_name name) {
    if (!slot) {
        slot = std::move(name);
    }
}

// The names of one field's parameters: the attribute in its RFC 2231 form
// and in its plain form.
void collect_names(const std::vector<Parameter>& parameters, std::string_view attribute,
                   std::optional<MIMEH_name>& extended, std::optional<MIMEH_name>& plain,
                   int raw_names) {
    if (std::optional<JoinedValue> joined = join_pieces(parameters, attribute)) {
        keep_first(extended, extended_name(*joined, raw_names));
    }
    if (const Parameter* p = plain_parameter(parameters, attribute)) {
        keep_first(plain, plain_name(p->value, raw_names));
    }
}

// The part's name from what its fields declared, whatever their order: the
// Content-Disposition filename (its RFC 2231 form first), the Content-Type
// name (likewise), a filename given in Content-Type, the file part of
// Content-Location. The other names that differ are kept beside it.
void choose_name(MIMEH_hinfo* hinfo, const MIMEH_declared_names& names) {
    const std::optional<MIMEH_name>* order[] = {
        &names.disposition_extended, &names.disposition_plain, &names.type_extended,
        &names.type_plain,           &names.type_filename,     &names.location,
    };
    const MIMEH_name* chosen = nullptr;
    for (const std::optional<MIMEH_name>* candidate : order) {
        if (*candidate && !(*candidate)->disk.empty()) {
            chosen = &**candidate;
            break;
        }
    }
    if (chosen == nullptr) {
        return;
    }
    keep_name(hinfo->name, sizeof(hinfo->name), chosen->declared.c_str());
    FNFILTER_copy_name(hinfo->filename, chosen->disk.c_str(), sizeof(hinfo->filename));
    FNFILTER_copy_name(hinfo->declared_name, chosen->declared.c_str(),
                       sizeof(hinfo->declared_name), false);
    for (const std::optional<MIMEH_name>* candidate : order) {
        if (!*candidate || (*candidate)->declared.empty() ||
            (*candidate)->declared == chosen->declared ||
            hinfo->other_name_count >= MIMEH_OTHER_NAMES) {
            continue;
        }
        char other[MIMEH_FILENAME_SIZE];
        FNFILTER_copy_name(other, (*candidate)->declared.c_str(), sizeof other, false);
        bool known = false;
        for (int i = 0; i < hinfo->other_name_count; ++i) {
            known = known || std::strcmp(hinfo->other_names[i], other) == 0;
        }
        if (!known && std::strcmp(other, hinfo->declared_name) != 0) {
            STR_strncpy(hinfo->other_names[hinfo->other_name_count++], other, sizeof other);
        }
    }
}

} // namespace

int MIMEH_parse_header_block(MIMEH_hinfo* hinfo, char* block) {
    MIMEH_record& s = mimeh_record();
    if (s.debug > 0) {
        LOGGER_log("%s:%d:MIMEH_parse_headers:DEBUG: Start [hinfo=%p]\n", FL,
                   static_cast<void*>(hinfo));
    }
    s.names = MIMEH_declared_names{};
    hinfo->declared_name[0] = '\0';
    hinfo->other_name_count = 0;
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
            MIMEH_parse_message_fields(name, value, hinfo);
            // The other parsers each take fields whose name holds
            // "content-": a name without it is none of theirs. With the
            // debug trace on every parser is called (the content-type parser
            // logs its start for every field), which is also the plain twin
            // of this test.
            if (s.debug > 0 || std::strstr(name, "content-") != nullptr) {
                MIMEH_parse_contenttype(name, value, hinfo);
                MIMEH_parse_contenttransferencoding(name, value, hinfo);
                MIMEH_parse_contentdisposition(name, value, hinfo);
                MIME_parse_contentlocation(name, value, hinfo);
            }
            cursor = next;
        }
    }

    // Names are chosen once every field is read, so that the order of the
    // fields does not decide which one wins.
    choose_name(hinfo, s.names);
    s.names = MIMEH_declared_names{};
    // The resource half of an AppleDouble pair without a name of its own is
    // named after the pair.
    if (hinfo->content_type == CTYPE_APPLEFILE && hinfo->filename[0] == '\0') {
        if (s.appledouble_filename[0] != '\0') {
            join_cut(hinfo->filename, sizeof(hinfo->filename), s.appledouble_filename,
                     ".applemeta");
        } else {
            STR_strncpy(hinfo->filename, "applefile", sizeof(hinfo->filename));
        }
        STR_strncpy(hinfo->declared_name, hinfo->filename, sizeof(hinfo->declared_name));
    }
    if (hinfo->content_type == CTYPE_MULTIPART_APPLEDOUBLE) {
        STR_strncpy(s.appledouble_filename, hinfo->filename, sizeof(s.appledouble_filename));
        if (s.debug > 0) {
            LOGGER_log("%s:%d:MIMEH_parse_contentdisposition:DEBUG: Setting appledouble filename "
                       "to: '%s'",
                       FL, s.appledouble_filename);
        }
        char mac_name[MIMEH_MAC_NAME_SIZE];
        join_cut(mac_name, sizeof(mac_name), "mac-", hinfo->filename);
        STR_strncpy(hinfo->filename, mac_name, sizeof(hinfo->filename));
        STR_strncpy(hinfo->name, mac_name, sizeof(hinfo->name));
        join_cut(mac_name, sizeof(mac_name), "mac-", hinfo->declared_name);
        STR_strncpy(hinfo->declared_name, mac_name, sizeof(hinfo->declared_name));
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
        const MIMEH_record& s = mimeh_record();
        MDECODE_text decoded = MDECODE_decode_words(value);
        const std::string& text = s.raw_names || !decoded.exact ? decoded.bytes : decoded.text;
        // Cut to the field, and, for UTF-8 text, not inside a character.
        std::size_t keep = std::min(text.size(), sizeof(hinfo->subject) - 1);
        if (!s.raw_names && decoded.exact) {
            keep = QV_charset::utf8_cut(text, keep);
        }
        std::memcpy(hinfo->subject, text.data(), keep);
        hinfo->subject[keep] = '\0';
    }
    return 0;
}

int MIMEH_parse_message_fields(const char* name, const char* value, MIMEH_hinfo* hinfo) {
    struct FieldRow {
        const char* name;
        char* field;
        bool decode; // encoded words decoded (fields of text and addresses)
    };
    const FieldRow rows[] = {
        {"date", hinfo->date, false},
        {"from", hinfo->from, true},
        {"to", hinfo->to, true},
        {"cc", hinfo->cc, true},
        {"message-id", hinfo->message_id, false},
        {"in-reply-to", hinfo->in_reply_to, false},
        {"content-id", hinfo->content_id, false},
    };
    // The field's name as written may have blanks before its colon.
    const std::string_view field_name = trim_blanks(name);
    for (const FieldRow& row : rows) {
        if (field_name != row.name) {
            continue;
        }
        if (row.field[0] != '\0') {
            return 0;
        }
        const std::size_t size =
            row.field == hinfo->content_id ? sizeof hinfo->content_id : MIMEH_FIELD_SIZE;
        const MIMEH_record& s = mimeh_record();
        std::string text(trim_blanks(value));
        bool utf8 = false;
        if (row.decode) {
            MDECODE_text decoded = MDECODE_decode_words(text);
            utf8 = !s.raw_names && decoded.exact;
            text = utf8 ? std::move(decoded.text) : std::move(decoded.bytes);
            text = std::string(trim_blanks(text));
        }
        // Cut to the field, and, for UTF-8 text, not inside a character.
        std::size_t keep = std::min(text.size(), size - 1);
        if (utf8 || QV_charset::is_utf8(text)) {
            keep = QV_charset::utf8_cut(text, keep);
        }
        std::memcpy(row.field, text.data(), keep);
        row.field[keep] = '\0';
        return 0;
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

    copy_type_token(hinfo->content_type_text, value, sizeof(hinfo->content_type_text));

    std::size_t semicolon = original.find(';');
    if (semicolon != std::string::npos) {
        const std::vector<Parameter> parameters =
            read_parameters(std::string_view(original).substr(semicolon + 1), s.debug);
        if (s.debug > 0) {
            for (const Parameter& p : parameters) {
                LOGGER_log("%s:%d:MIMEH_parse_contenttype:DEBUG: Parsing '%s'='%s'", FL,
                           p.attribute.c_str(), p.value.c_str());
            }
        }
        if (const Parameter* charset = plain_parameter(parameters, "charset")) {
            STR_strncpy(hinfo->charset, std::string(trim_blanks(charset->value)).c_str(),
                        sizeof hinfo->charset);
            STR_tolower(hinfo->charset);
        }
        collect_names(parameters, "name", s.names.type_extended, s.names.type_plain, s.raw_names);
        std::optional<MIMEH_name> filename_extended;
        std::optional<MIMEH_name> filename_plain;
        collect_names(parameters, "filename", filename_extended, filename_plain, s.raw_names);
        if (filename_extended) {
            keep_first(s.names.type_filename, std::move(*filename_extended));
        } else if (filename_plain) {
            keep_first(s.names.type_filename, std::move(*filename_plain));
        }

        // A plain boundary wins (the last one, when there are several);
        // else one given only in RFC 2231 pieces (boundary*=, boundary*0=,
        // boundary*1*= ...) is assembled from them.
        const Parameter* plain = plain_parameter(parameters, "boundary", true);
        std::optional<JoinedValue> joined;
        if (plain == nullptr) {
            joined = join_pieces(parameters, "boundary");
        }
        if (plain != nullptr || joined) {
            STR_strncpy(hinfo->boundary, plain != nullptr ? plain->value.c_str()
                                                          : joined->value.c_str(),
                        sizeof(hinfo->boundary));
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
    const std::vector<Parameter> parameters =
        read_parameters(std::string_view(original).substr(semicolon + 1), s.debug);
    if (s.debug > 0) {
        for (const Parameter& p : parameters) {
            LOGGER_log("%s:%d:MIMEH_parse_contentdisposition:DEBUG: Parsing '%s'='%s'", FL,
                       p.attribute.c_str(), p.value.c_str());
        }
    }
    collect_names(parameters, "filename", s.names.disposition_extended, s.names.disposition_plain,
                  s.raw_names);
    return 0;
}

int MIME_parse_contentlocation(char* name, char* value, MIMEH_hinfo* /*hinfo*/) {
    MIMEH_record& mimeh = mimeh_record();
    STR_tolower(name);
    if (std::strstr(name, "content-location") == nullptr || mimeh.names.location) {
        return 0;
    }
    if (mimeh.debug > 0) {
        LOGGER_log("%s:%d:MIME_parse_contentlocation:DEBUG: Content Location line found - '%s'\n",
                   FL, value);
    }
    MIMEH_name location = plain_name(value, mimeh.raw_names);
    auto file_part = [](std::string& text) {
        const std::size_t slash = text.find_last_of("/\\");
        if (slash != std::string::npos) {
            text.erase(0, slash + 1);
        }
    };
    file_part(location.disk);
    file_part(location.declared);
    if (mimeh.debug > 0) {
        LOGGER_log("%s:%d:MIME_parse_contentlocation:DEBUG: filename = %s\n", FL,
                   location.disk.c_str());
    }
    mimeh.names.location = std::move(location);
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
