// Decoding of whole base64 groups, the bulk of every base64 body.
#pragma once

#include <cstddef>

// Slack the output buffer needs beyond out_room: the vector path stores 32
// bytes where it keeps 24 (or fewer, before a line end).
constexpr std::size_t MIME_B64_OUTPUT_SLACK = 8;

// Decodes whole groups of four alphabet characters from in[0..n) into out,
// stopping before the first group that holds any other byte, or when no
// further 3 bytes fit into out_room. Returns the number of input bytes
// consumed (a multiple of 4); 3 bytes were written per 4 consumed. Two
// paths: the portable one, and the AVX2 one (which must only be called when
// MIME_b64_have_avx2() says so). Both give the same result for every input.
std::size_t MIME_b64_decode_groups_scalar(const unsigned char* in, std::size_t n,
                                          unsigned char* out, std::size_t out_room);
std::size_t MIME_b64_decode_groups_avx2(const unsigned char* in, std::size_t n, unsigned char* out,
                                        std::size_t out_room);
bool MIME_b64_have_avx2();

// What MIME_b64_decode_lines consumed.
struct MIME_b64_run {
    std::size_t used = 0;    // input bytes consumed
    std::size_t written = 0; // bytes written to out (3 per group)
    std::size_t lfs = 0;     // line feeds passed over
    std::size_t tail = 0;    // alphabet characters after the last of them (all, when none)
};

// Decodes the lines of a base64 body: whole groups of four alphabet
// characters, passing over each LF that follows at least one group of the
// same call (the first thing of the call is never an LF). Stops before
// anything else (an LF after another LF, padding, a dash, an invalid byte, a
// group cut by a line end), at the end of the input, or when no further 3
// bytes fit into out_room (out needs MIME_B64_OUTPUT_SLACK bytes beyond it).
MIME_b64_run MIME_b64_decode_lines(const unsigned char* in, std::size_t n, unsigned char* out,
                                   std::size_t out_room);
// Its two paths, for tests; both give the same result for every input.
MIME_b64_run MIME_b64_decode_lines_scalar(const unsigned char* in, std::size_t n,
                                          unsigned char* out, std::size_t out_room);
MIME_b64_run MIME_b64_decode_lines_avx2(const unsigned char* in, std::size_t n, unsigned char* out,
                                        std::size_t out_room);

// The character loop of a base64 body, which takes what the whole-group path
// leaves (line ends inside groups, blank lines, characters outside the
// alphabet, a dash at a line's start): the state it carries from one
// character to the next.
struct MIME_b64_chars {
    int group[4] = {0, 0, 0, 0}; // the values of the group being filled
    int pos = 0;                 // how many of them are held (0 to 3)
    int consecutive_newlines = 0;
    int newline_counter = 0;
    int line_chars = 0; // alphabet characters since the last LF
};

// What MIME_b64_chars_run consumed.
struct MIME_b64_step {
    std::size_t used = 0;    // input bytes consumed
    std::size_t written = 0; // bytes written to out (3 per group completed)
};

// Runs the character loop over in[0..n) (a NUL reads as a space), writing the
// 3 bytes of each group it completes into out and leaving the state as the
// loop leaves it. Stops before a byte that the caller's own loop takes: "=",
// a dash at a line's start that another dash follows or that ends in[], the
// LF that ends the data (the third with nothing printable between), an
// alphabet character that completes a group when fewer than 3 bytes of
// out_room are left, and, at a group's start, 8 alphabet characters in a row
// (which the whole-group path decodes faster). The portable path takes one
// byte at a time; the AVX2 one (only when MIME_b64_have_avx2() says so)
// passes over the bytes between those that change the state 32 at a time.
// Both give the same result for every input.
MIME_b64_step MIME_b64_chars_run(const unsigned char* in, std::size_t n, unsigned char* out,
                                 std::size_t out_room, MIME_b64_chars& state);
MIME_b64_step MIME_b64_chars_run_scalar(const unsigned char* in, std::size_t n, unsigned char* out,
                                        std::size_t out_room, MIME_b64_chars& state);
MIME_b64_step MIME_b64_chars_run_avx2(const unsigned char* in, std::size_t n, unsigned char* out,
                                      std::size_t out_room, MIME_b64_chars& state);
