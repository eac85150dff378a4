// Buffered line reader over one input stream.
#pragma once

#include <cstddef>
#include <string>

class InputStream;

constexpr int FFGET_BLOCK_DATA = 65534; // bytes read from the stream per block

// The state of one reader. Large (the block lives inside it): keep it on the
// heap (std::make_unique_for_overwrite<FFGET_FILE>(); FFGET_setstream sets
// every field). The fields after storage are cleared as one run by
// FFGET_setstream: keep new fields after it.
struct FFGET_FILE {
    // The block: up to FFGET_BLOCK_DATA bytes of data plus look-ahead
    // characters. It is either the reader's own buffer (storage), where
    // the data is followed by a NUL and the slack lets look-ahead characters
    // stay inside the buffer (the unread tail is moved to the front when the
    // slack is used up), or, on a stream that can give it, the data where it
    // lies in memory (in_place 1: read only; a look-ahead first copies it
    // into storage).
    static constexpr int block_size = FFGET_BLOCK_DATA + 64;
    char* block;
    char storage[block_size + 1];
    int in_place;
    int read_pos;     // next unread character
    int block_end;    // last valid character; read_pos > block_end: used up
    int source_ended; // the stream reported the end of the data
    int at_end;       // the reader has no data left (FFGET_feof)
    int pushed_char;  // character given back with FFGET_ungetc
    int pushed;       // 1 while pushed_char waits
    int blank_line;   // set by every FFGET_fgets
    char last_char;   // last character of the line last returned by FFGET_fgets
    int line_length;  // characters of the line last returned by FFGET_fgets (0: none)
    InputStream* stream;
    // The line-end search remembers its last result so that a long line read
    // in pieces is not scanned again for every piece: scan_pos is the first
    // terminator at or after read_pos (-1: none up to block_end), found with
    // the terminator set scan_set (1: LF and CR, 0: LF), valid while
    // scan_valid is 1 (the block has not been refilled or moved since).
    int scan_valid;
    int scan_set;
    int scan_pos;
    // FFGET_whole_lines remembers the first CR and the first NUL at or after
    // a position of the block (block_end + 1: none), valid while
    // special_valid is 1.
    int special_valid;
    int first_cr;
    int first_nul;
    // When set, FFGET_fgets appends the bytes of each line it returns to it as
    // they stand (a NUL stays a NUL); the string belongs to whoever set it.
    std::string* capture;
    // Set by a decoder that stopped inside a line (the base64 decoder at a
    // "--" line): what is read next is the rest of that line. The header
    // reader takes it.
    int line_rest;
};

// Module-wide switches shared by every reader.
void FFGET_set_line_mode(int mode);
int FFGET_get_line_mode();
int FFGET_get_cr_is_eol();
void FFGET_set_cr_is_eol(int value);
int FFGET_get_cr_pair_seen();
void FFGET_set_cr_pair_seen(int value);

int FFGET_setstream(FFGET_FILE* reader, InputStream* stream);
int FFGET_getnewblock(FFGET_FILE* reader);
int FFGET_feof(FFGET_FILE* reader);
int FFGET_ungetc(FFGET_FILE* reader, int ch);
// The next byte as 0..255, or -1 at the end of the data.
int FFGET_fgetc(FFGET_FILE* reader);
// The next line (with its line end) in line, or nullptr at the end of the data.
char* FFGET_fgets(char* line, int size, FFGET_FILE* reader);
// Whole lines straight from the reader's block, without copying: the lines
// that FFGET_fgets(line, size, reader) would return one after another from
// here on, as long as each is served the common way (a whole line ending in
// LF that the line-end pair rules do not touch and that does not end the
// block; CR not a line end). They hold no CR and no NUL. Their bytes at
// *data (valid until the next call on the reader, not NUL-terminated) and
// their number of bytes; 0 when the next line needs FFGET_fgets. Reads
// nothing: FFGET_consume takes them.
int FFGET_whole_lines(FFGET_FILE* reader, int size, const char** data);
// Takes n bytes of what FFGET_whole_lines gave, ending at one of its line
// ends, leaving the reader as FFGET_fgets would after those lines
// (line_length, blank_line and last_char of the last of them).
void FFGET_consume(FFGET_FILE* reader, int n);
// Gives bytes taken from the reader back to it: the next reads deliver
// them first, as they stand, then what followed them. last_char is the last
// character of the line taken before them ('\0': none), for the blank-line
// test of the first line read again. False (nothing given back) when the
// reader has no stream.
bool FFGET_push_back(FFGET_FILE* reader, std::string bytes, char last_char);
// Raw bytes, NULs included: returns the number of bytes placed in buffer
// (buffer holds max + 1 bytes and is always terminated).
int FFGET_raw(FFGET_FILE* reader, char* buffer, int max);
