// UUencode detection and decoding.
#pragma once

#include "quarvel/outcome.h"
#include "support/report_fn.h"

struct FFGET_FILE;

void UUENCODE_init();
void UUENCODE_set_debug(int level);
void UUENCODE_set_verbosity(int level);
void UUENCODE_set_verbosity_contenttype(int level);
void UUENCODE_set_decode(int level);
void UUENCODE_set_doubleCR_mode(int level);
int UUENCODE_set_filename_report_fn(MIME_report_fn fn);
// The engine's step that creates (and names) the files this module writes
// (nullptr: each is created under the begin line's name, replacing a regular
// file of that name).
int UUENCODE_set_create_fn(MIME_create_fn fn);
// Why the last call that returned -1 failed: Outcome::input_ended (the input
// ended inside a section), cannot_open_input (the input cannot be opened),
// cannot_create_output (a decoded file cannot be created, or its path is too
// long), out_of_memory, no_file_name (a begin line without a usable name),
// cannot_write_output (a decoded file could not be written in full, or not
// at all for want of a free name). A call that succeeds leaves it as it was.
quarvel::Outcome UUENCODE_get_error();

int UUENCODE_is_uuencode_header(const char* line);
int UUENCODE_is_file_uuencoded(const char* path);
// Decodes the uuencoded sections of stream (nullptr: the decoder opens
// input_path itself, in text mode, and reads it to its end) into files of dir.
// name_out (name_size bytes) receives the name of the file actually written,
// which differs from the begin line's name when the unique-name step renamed
// it. On a caller's stream a delimiter line of a stacked boundary ends the
// search or the section (the line is consumed). Returns the number of files
// written, or -1 with the error code set.
int UUENCODE_decode_uu(FFGET_FILE* stream, const char* dir, const char* input_path, char* name_out,
                       int name_size, int decode_whole_file);
// The name from the begin line of the last file UUENCODE_decode_uu started,
// after the file-name filter and before the unique-name step; empty when the
// last call started no file (name_out may then still hold an older name).
// Callers test this name, not name_out, for "winmail.dat": a renamed
// container (winmail_1.dat) is still one. Valid until the next call of
// UUENCODE_decode_uu.
const char* UUENCODE_get_last_begin_name();
