// Fast searches over the lines of a block.
#pragma once

#include <cstddef>

// The offset of the first LF that is followed by another LF in data[0, n),
// or n when there is none. The fastest path the processor supports is used.
std::size_t LS_find_lf_pair(const char* data, std::size_t n);

// The offset of the first CR or NUL in data[0, n), or n when there is none.
std::size_t LS_find_cr_or_nul(const char* data, std::size_t n);

// The two paths of each search, for tests: the portable one, and the AVX2 one (which must
// only be called when LS_have_avx2() says so). Both give the same result.
std::size_t LS_find_lf_pair_scalar(const char* data, std::size_t n);
std::size_t LS_find_lf_pair_avx2(const char* data, std::size_t n);
std::size_t LS_find_cr_or_nul_scalar(const char* data, std::size_t n);
std::size_t LS_find_cr_or_nul_avx2(const char* data, std::size_t n);
bool LS_have_avx2();
