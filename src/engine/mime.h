// The unpacking engine: entry points, settings, part walker, dispatch and
// naming, body decoders, content sniffing and double-CR recovery.
#pragma once

#include <cstddef>
#include <string>

#include "quarvel/outcome.h"
#include "support/report_fn.h"

struct FFGET_FILE;
struct MIMEH_hinfo;
struct SS_stack;
class InputStream;

// What an engine step ends with is a quarvel::Outcome. The steps not yet
// returning one return its number as int: these are those numbers (a
// failure is -1, Outcome::failed, and the reason is noted for the run with
// QV_engine::note_failure where there is one).
using quarvel::Outcome;
constexpr int MIME_OK = static_cast<int>(Outcome::unpacked);
constexpr int MIME_FAILED = static_cast<int>(Outcome::failed);
constexpr int MIME_HEADERS_DISCARDED = static_cast<int>(Outcome::header_block_discarded);
constexpr int MIME_BASE64_EMPTY = static_cast<int>(Outcome::empty_base64_part);
constexpr int MIME_NO_DATA = static_cast<int>(Outcome::no_data);
constexpr int MIME_TOO_DEEP = static_cast<int>(Outcome::nesting_too_deep);
constexpr int MIME_INPUT_ENDED = static_cast<int>(Outcome::input_ended);
constexpr int MIME_BASE64_CUT = static_cast<int>(Outcome::base64_cut_short);

// An int result of a step as the outcome it stands for.
Outcome MIME_outcome_of(int result);

// The failure of the run that said what failed first (its outcome and a text
// with the reason), taken from the run; Outcome::unpacked and empty when none did.
struct MIME_failure {
    Outcome outcome = Outcome::unpacked;
    std::string reason;
};
MIME_failure MIME_take_failure();

// Settings.
int MIME_init();
int MIME_set_debug(int level);
int MIME_set_quiet(int level);
int MIME_set_verbosity(int level);
int MIME_set_verbose_oldstyle(int level);
int MIME_set_verbose_contenttype(int level);
int MIME_set_report_fn(MIME_report_fn fn);
int MIME_set_name_by_type(int level);
int MIME_set_no_nameless(int level);
int MIME_set_unique_names(int level);
int MIME_set_paranoid(int level);
int MIME_set_max_recursion_level(int level);
int MIME_set_mailbox_format(int level);
int MIME_set_decode_tnef(int level);
int MIME_set_decode_uu(int level);
int MIME_set_decode_qp(int level);
int MIME_set_no_doubleCR();
int MIME_set_decode_mht(int level);
int MIME_set_qmail_bounce(int level);
int MIME_set_dump_headers(int level);
int MIME_set_headersname(const char* name);
int MIME_set_blankfileprefix(const char* prefix);
int MIME_set_renamemethod(int method);
// Mailbox mode: a message of up to this many bytes is handed to the walker
// from memory; a larger one through its temporary file.
int MIME_set_mailpack_memory(std::size_t bytes);

// Entry points.
Outcome MIME_unpack(const char* dir, const char* input, int level);
// The outermost run (level 0) on a stream already open, which the caller
// keeps: as MIME_unpack would unpack a file of the stream's content. name
// stands for the input in messages.
Outcome MIME_unpack_stream(const char* dir, InputStream* stream, const char* name);
int MIME_unpack_mailbox(const char* dir, const char* input, int level, SS_stack* list);
Outcome MIME_unpack_single(const char* dir, const char* path, int level, SS_stack* list);
Outcome MIME_unpack_single_fp(const char* dir, InputStream* stream, int level, SS_stack* list);
int MIME_remove_nameless(const char* dir, SS_stack* list);

// Part walker.
Outcome MIME_unpack_stage2(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, int level,
                           SS_stack* written);
Outcome MIME_handle_multipart(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, int level,
                              SS_stack* written);
Outcome MIME_handle_rfc822(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, int level,
                           SS_stack* written);
Outcome MIME_handle_plain(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, int level,
                          SS_stack* written);

// Dispatch and naming.
Outcome MIME_decode_encoding(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, SS_stack* written);
int MIME_test_uniquename(const char* dir, char* filename, int method);

// Body decoders.
Outcome MIME_decode_64(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo);
Outcome MIME_decode_text(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo);
Outcome MIME_decode_raw(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo);
void MIME_skip_to_boundary(FFGET_FILE* f);
int MIME_skip_whitespace(FFGET_FILE* f);
// Tests: 1 makes the base64 decoder and the delimiter search after it run
// their plain loops alone (one character or one line at a time), which give
// the same results as the fast paths; 0 (the default) restores those.
int MIME_set_plain_loops(int on);

// Content sniffing, double-CR recovery, TNEF entry.
int MIME_is_file_mime(const char* path);
Outcome MIME_doubleCR_decode(const char* file, const char* dir, const MIMEH_hinfo* hinfo,
                             int level);
// Outcome::cannot_write_output: an attachment of the container could not be
// written; failed: the container could not be read.
Outcome MIME_decode_TNEF(const char* dir, MIMEH_hinfo* hinfo);
