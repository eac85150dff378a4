// Decoding of whole base64 groups, the bulk of every base64 body.
#pragma once

#include <cstddef>

// Slack the output buffer needs beyond out_room: the vector path stores 32
// bytes where it keeps 24.
constexpr std::size_t MIME_B64_OUTPUT_SLACK = 8;

// Decodes whole groups of four alphabet characters from in[0..n) into out,
// stopping before the first group that holds any other byte, or when no
// further 3 bytes fit into out_room. Returns the number of input bytes
// consumed (a multiple of 4); 3 bytes were written per 4 consumed. The
// fastest path the processor supports is used.
std::size_t MIME_b64_decode_groups(const unsigned char* in, std::size_t n, unsigned char* out,
                                   std::size_t out_room);

// The two paths, for tests: the portable one, and the AVX2 one (which must
// only be called when MIME_b64_have_avx2() says so). Both give the same
// result for every input.
std::size_t MIME_b64_decode_groups_scalar(const unsigned char* in, std::size_t n,
                                          unsigned char* out, std::size_t out_room);
std::size_t MIME_b64_decode_groups_avx2(const unsigned char* in, std::size_t n, unsigned char* out,
                                        std::size_t out_room);
bool MIME_b64_have_avx2();
