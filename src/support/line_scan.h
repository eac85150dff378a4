// Fast searches over the lines of a block.
#pragma once

#include <cstddef>

// The offset of the first LF in data[0, n) that is followed by "F" or "f"
// (a line that may begin with "From "), or n when there is none. The fastest
// path the processor supports is used.
std::size_t LS_find_lf_before_f(const char* data, std::size_t n);

// The offset of the first CR or NUL in data[0, n), or n when there is none.
std::size_t LS_find_cr_or_nul(const char* data, std::size_t n);

// The two paths of each search, for tests: the portable one, and the AVX2 one (which must
// only be called when LS_have_avx2() says so). Both give the same result.
std::size_t LS_find_lf_before_f_scalar(const char* data, std::size_t n);
std::size_t LS_find_lf_before_f_avx2(const char* data, std::size_t n);
std::size_t LS_find_cr_or_nul_scalar(const char* data, std::size_t n);
std::size_t LS_find_cr_or_nul_avx2(const char* data, std::size_t n);
bool LS_have_avx2();
