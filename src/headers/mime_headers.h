// Header record and header-block reader, and the header field parsers.
#pragma once

#include <cstdio>

#include "support/limits.h"

struct FFGET_FILE;

// Content-type codes: families of a hundred.
constexpr int CTYPE_UNSPECIFIED = -1;
constexpr int CTYPE_UNKNOWN = 0;
constexpr int CTYPE_MULTIPART = 100;
constexpr int CTYPE_MULTIPART_MIXED = 101;
constexpr int CTYPE_MULTIPART_APPLEDOUBLE = 102;
constexpr int CTYPE_MULTIPART_RELATED = 103;
constexpr int CTYPE_MULTIPART_ALTERNATIVE = 104;
constexpr int CTYPE_MULTIPART_REPORT = 105;
constexpr int CTYPE_MULTIPART_SIGNED = 106;
constexpr int CTYPE_TEXT = 200;
constexpr int CTYPE_TEXT_PLAIN = 201;
constexpr int CTYPE_TEXT_HTML = 203;
constexpr int CTYPE_IMAGE = 300;
constexpr int CTYPE_IMAGE_GIF = 301;
constexpr int CTYPE_IMAGE_JPEG = 302;
constexpr int CTYPE_AUDIO = 400;
constexpr int CTYPE_RFC822 = 500;
constexpr int CTYPE_TNEF = 600;
constexpr int CTYPE_APPLEFILE = 701;
constexpr int CTYPE_OCTET_STREAM = 800;

// Transfer-encoding codes.
constexpr int ENCODING_UNSPECIFIED = -1;
constexpr int ENCODING_UNKNOWN = 0;
constexpr int ENCODING_BASE64 = 100;
constexpr int ENCODING_7BIT = 101;
constexpr int ENCODING_8BIT = 102;
constexpr int ENCODING_QUOTED_PRINTABLE = 103;
constexpr int ENCODING_RAW = 104;
constexpr int ENCODING_BINARY = 105;
constexpr int ENCODING_UUENCODE = 106;

// Disposition codes.
constexpr int DISPOSITION_UNSPECIFIED = -1;
constexpr int DISPOSITION_UNKNOWN = 0;
constexpr int DISPOSITION_INLINE = 100;
constexpr int DISPOSITION_ATTACHMENT = 200;
constexpr int DISPOSITION_FORMDATA = 300;

// Field sizes (bytes, terminator included).
constexpr int MIMEH_PATH_SIZE = QV_limits::path_bytes;
constexpr int MIMEH_TYPE_TEXT_SIZE = QV_limits::header_short_text_bytes;
constexpr int MIMEH_BOUNDARY_SIZE = QV_limits::boundary_chars + 1;
constexpr int MIMEH_SUBJECT_SIZE = QV_limits::header_short_text_bytes;
constexpr int MIMEH_FILENAME_SIZE = QV_limits::filename_chars + 1; // a part's file name
constexpr int MIMEH_FIELD_SIZE = QV_limits::header_field_bytes;
constexpr int MIMEH_NAME_SIZE = QV_limits::header_name_bytes;
constexpr int MIMEH_TOKEN_TEXT_SIZE = QV_limits::header_token_bytes;
// The declared names of a part besides the one it is written under: one per
// place a name can come from (Content-Disposition filename in its two forms,
// Content-Type name in its two forms and its filename, Content-Location).
constexpr int MIMEH_OTHER_NAMES = 5;

// The header information of one message. Large: keep it on the heap.
struct MIMEH_hinfo {
    char scratch_path[MIMEH_PATH_SIZE];
    int content_type;
    char content_type_text[MIMEH_TYPE_TEXT_SIZE];
    char boundary[MIMEH_BOUNDARY_SIZE];
    int boundary_located;
    char subject[MIMEH_SUBJECT_SIZE];
    // The block's own fields that say what a mail is, decoded as the Subject
    // is (From, To and Cc have their encoded words decoded; Date, Message-ID
    // and In-Reply-To are kept as written), without the blanks around them;
    // empty when the block has none. A field given twice: the first counts.
    char date[MIMEH_FIELD_SIZE];
    char from[MIMEH_FIELD_SIZE];
    char to[MIMEH_FIELD_SIZE];
    char cc[MIMEH_FIELD_SIZE];
    char message_id[MIMEH_FIELD_SIZE];
    char in_reply_to[MIMEH_FIELD_SIZE];
    // The Content-Type's charset parameter (lower case) and the Content-ID
    // as written; empty when the block gives none.
    char charset[MIMEH_TOKEN_TEXT_SIZE];
    char content_id[MIMEH_TOKEN_TEXT_SIZE];
    char filename[MIMEH_FILENAME_SIZE];
    char name[MIMEH_NAME_SIZE];
    // The name filename comes from as the part declared it: converted into
    // UTF-8 when its charset converts, else its bytes as declared. Cut as
    // filename is cut; empty when the part declares none.
    char declared_name[MIMEH_FILENAME_SIZE];
    // The other names the part declares, each different from declared_name
    // and from the others, in the order of precedence.
    char other_names[MIMEH_OTHER_NAMES][MIMEH_FILENAME_SIZE];
    int other_name_count;
    int content_transfer_encoding;
    char content_transfer_encoding_text[MIMEH_TOKEN_TEXT_SIZE];
    int content_disposition;
    char content_disposition_text[MIMEH_TOKEN_TEXT_SIZE];
    char uuencoded_filename[MIMEH_FILENAME_SIZE];
    int recursion_level;
};

// Makes the record empty: every number zero, every text empty. Only the
// first byte of each text is written (the record is large, and a run resets
// one for every mail it reads).
void MIMEH_clear(MIMEH_hinfo* h);

// Settings and accessors.
void MIMEH_init();
void MIMEH_set_debug(int level);
void MIMEH_set_verbosity(int level);
void MIMEH_set_verbosity_contenttype(int flag);
int MIMEH_get_verbosity_contenttype();
void MIMEH_set_mailbox(int flag);
// 1: names and the Subject keep the bytes their encoded words and RFC 2231
// values declare, in whatever charset; 0 (the default): they are converted
// into UTF-8.
void MIMEH_set_raw_names(int flag);
int MIMEH_set_outputdir(const char* dir);
void MIMEH_set_doubleCR_save(int flag);
int MIMEH_get_doubleCR();
void MIMEH_set_doubleCR(int flag);
const char* MIMEH_get_doubleCR_name();
int MIMEH_set_headers_save(std::FILE* stream);
void MIMEH_set_headers_nosave();
int MIMEH_get_headers_save();
void MIMEH_set_rfc822_search(int flag);
// Whether delimiter lines read inside a header block are passed to the
// boundary stack (BS_pass); the engine's manifest turns it on for its part
// numbers. The walk itself is the same either way.
void MIMEH_set_pass_delimiters(int flag);
// Forgets the name an AppleDouble container gave its pair: the next message
// of a mailbox starts without it.
void MIMEH_forget_appledouble();
int MIMEH_is_contenttype(int family, int code);

// Header-block operations.
// What reading a header block gives (MIMEH_parse_headers, MIMEH_collect_headers,
// MIMEH_read_headers).
enum MIMEH_result : int {
    MIMEH_OK = 0,
    MIMEH_NO_HEADERS = 1,   // no block held: it was empty, or set aside by the returned-mail search
    MIMEH_INPUT_ENDED = -1, // the input ended inside the block, or it could not be held
};
// What the next header block read is, for the lines of it that are not
// header fields (MIMEH_set_next_block):
// - part: a block of the stream being walked. When the input ends, or a
//   delimiter line of a stacked boundary comes, before the empty line that
//   ends a block, the lines from its first line that is not a header field
//   on are given back to the stream: they are the part's body, and the
//   block is the header fields before them.
// - input: the first block of an input (the run's own, or a message of its
//   mailbox). As part; moreover, when its first line is neither empty, nor a
//   header field, nor a "From " line, the input has no header block: the line
//   is given back and the block is empty, so the whole input is its body.
// - again: the first block of a file the engine wrote and unpacks again: read
//   to its empty line whatever its lines are, and nothing when the input
//   ends first.
enum class MIMEH_block { part, input, again };
// Sets what the next block read is; every read sets it back to part.
void MIMEH_set_next_block(MIMEH_block kind);
int MIMEH_parse_headers(FFGET_FILE* stream, MIMEH_hinfo* hinfo);
int MIMEH_collect_headers(MIMEH_hinfo* hinfo, FFGET_FILE* stream);
int MIMEH_read_headers(FFGET_FILE* stream);
int MIMEH_save_doubleCR(FFGET_FILE* stream);
int MIMEH_headers_cleanup();
// The header block held between MIMEH_collect_headers and MIMEH_headers_cleanup,
// or nullptr when none is held (the module keeps ownership).
const char* MIMEH_get_header_block();
// True when the last delimiter line of a stacked boundary in the header block
// last parsed opens a part: the block was read across it (the header block of
// a part), not from a preamble nor after a closing delimiter alone. While the
// manifest is on, each such line also counts as passed for the boundary stack
// (BS_pass); with the manifest off, always false.
bool MIMEH_last_block_delimited();

// Field parsers.
int MIMEH_parse_header_block(MIMEH_hinfo* hinfo, char* block);
int MIMEH_parse_subject(char* name, char* value, MIMEH_hinfo* hinfo);
// Date, From, To, Cc, Message-ID, In-Reply-To and Content-ID (name in lower
// case).
int MIMEH_parse_message_fields(const char* name, const char* value, MIMEH_hinfo* hinfo);
int MIMEH_parse_contenttype(char* name, char* value, MIMEH_hinfo* hinfo);
int MIMEH_parse_contenttransferencoding(char* name, char* value, MIMEH_hinfo* hinfo);
int MIMEH_parse_contentdisposition(char* name, char* value, MIMEH_hinfo* hinfo);
int MIME_parse_contentlocation(char* name, char* value, MIMEH_hinfo* hinfo);
int MIMEH_are_headers_RFC822(const char* block);
