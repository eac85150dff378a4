/*
 * Searches a byte range for a two-byte pattern (LF, then F in either case) or for the first CR or
 * NUL. Each public search jumps through a function pointer set from one processor test, to a
 * portable memchr version or an AVX2 version. The AVX2 versions skip clean blocks of 128 bytes,
 * narrow a hit to 32 bytes and pass the tail to the portable version, so both paths must agree on
 * returning n for no match.
 */
#include "support/line_scan.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_HAVE_X86 1
#endif

#include "support/cpu_features.h"

namespace {

using FindFn = std::size_t (*)(const char*, std::size_t);

// Set during static initialisation, so a call costs one indirect jump and no processor test.
const FindFn chosen_lf_before_f =
    LS_have_avx2() ? LS_find_lf_before_f_avx2 : LS_find_lf_before_f_scalar;
const FindFn chosen_cr_or_nul = LS_have_avx2() ? LS_find_cr_or_nul_avx2 : LS_find_cr_or_nul_scalar;

} // namespace

std::size_t LS_find_lf_before_f_scalar(const char* data, std::size_t n) {
    const char* const end = data + n;
    // With n of 0 or 1 no pair fits, and the guard also keeps the length below from wrapping
    // around.
    for (const char* lf = data; n > 1; ++lf) {
        // The last byte is left out of the search because lf[1] is read next; an LF there counts
        // as no match.
        lf =
            static_cast<const char*>(std::memchr(lf, '\n', static_cast<std::size_t>(end - lf) - 1));
        if (lf == nullptr) {
            break;
        }
        // Setting bit 0x20 turns "F" (0x46) into "f" (0x66); no other byte but "f" itself gives
        // that value.
        if ((lf[1] | 0x20) == 'f') {
            return static_cast<std::size_t>(lf - data);
        }
    }
    return n;
}

std::size_t LS_find_lf_before_f(const char* data, std::size_t n) {
    return chosen_lf_before_f(data, n);
}

std::size_t LS_find_cr_or_nul_scalar(const char* data, std::size_t n) {
    const void* cr = std::memchr(data, '\r', n);
    std::size_t limit =
        (cr != nullptr) ? static_cast<std::size_t>(static_cast<const char*>(cr) - data) : n;
    // Looking only before the CR makes any NUL found here the earlier hit: for a, b, NUL, c, CR
    // the limit is 4 and the result 2.
    const void* nul = std::memchr(data, '\0', limit);
    return (nul != nullptr) ? static_cast<std::size_t>(static_cast<const char*>(nul) - data)
                            : limit;
}

std::size_t LS_find_cr_or_nul(const char* data, std::size_t n) {
    return chosen_cr_or_nul(data, n);
}

#ifdef QV_HAVE_X86

bool LS_have_avx2() {
    return CPU_have_avx2();
}

namespace {

// The positions of data[at, at + 32) that hold an LF followed by "F" or "f".
__attribute__((target("avx2"))) inline __m256i lf_before_f_at(const char* data, std::size_t at) {
    __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
    // Loaded one byte further on, so byte k here is the successor of byte k above. This reads
    // data[at + 32], which the callers' loop bounds must leave inside the range.
    __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at + 1));
    __m256i lower = _mm256_or_si256(next, _mm256_set1_epi8(0x20));
    return _mm256_and_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('\n')),
                            _mm256_cmpeq_epi8(lower, _mm256_set1_epi8('f')));
}

} // namespace

// 128 positions at a time while none matches, then 32 to find which.
__attribute__((target("avx2"))) std::size_t LS_find_lf_before_f_avx2(const char* data,
                                                                     std::size_t n) {
    std::size_t i = 0;
    // The strict bound leaves one byte after the block for the shifted load. Testing n > 128 first
    // keeps the unsigned n - 128 from wrapping.
    for (; n > 128 && i < n - 128; i += 128) {
        __m256i any = _mm256_or_si256(
            _mm256_or_si256(lf_before_f_at(data, i), lf_before_f_at(data, i + 32)),
            _mm256_or_si256(lf_before_f_at(data, i + 64), lf_before_f_at(data, i + 96)));
        if (!_mm256_testz_si256(any, any)) {
            // i stays at the block's start, so the next loop finds the exact position.
            break;
        }
    }
    for (; n > 32 && i < n - 32; i += 32) {
        auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(lf_before_f_at(data, i)));
        if (mask != 0) {
            // Bit k of the mask stands for byte k, so the lowest set bit is the first match; the
            // count is undefined for a zero mask.
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
        }
    }
    // At most 32 bytes remain. With n = 161 and no match, i reaches 160, the scalar search returns
    // 1 and the sum is n.
    std::size_t rest = LS_find_lf_before_f_scalar(data + i, n - i);
    return i + rest;
}

namespace {

// The bytes of data[at, at + 32) that are CR or NUL (0xff each).
__attribute__((target("avx2"))) inline __m256i cr_or_nul_at(const char* data, std::size_t at) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
    return _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')),
                           _mm256_cmpeq_epi8(v, _mm256_setzero_si256()));
}

} // namespace

// 128 bytes at a time: one pass for both bytes instead of a search for
// each; the 32-byte vector that holds the first hit is found afterwards.
__attribute__((target("avx2"))) std::size_t LS_find_cr_or_nul_avx2(const char* data,
                                                                   std::size_t n) {
    std::size_t i = 0;
    // Nothing is read past the block here, so one that ends exactly at n is still taken whole.
    for (; n >= 128 && i <= n - 128; i += 128) {
        __m256i any = _mm256_or_si256(
            _mm256_or_si256(cr_or_nul_at(data, i), cr_or_nul_at(data, i + 32)),
            _mm256_or_si256(cr_or_nul_at(data, i + 64), cr_or_nul_at(data, i + 96)));
        if (!_mm256_testz_si256(any, any)) {
            break;
        }
    }
    for (; n >= 32 && i <= n - 32; i += 32) {
        auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(cr_or_nul_at(data, i)));
        if (mask != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
        }
    }
    return i + LS_find_cr_or_nul_scalar(data + i, n - i);
}

#else

bool LS_have_avx2() {
    return false;
}

// Without x86 the AVX2 names still need definitions, as the pointers above refer to them.
std::size_t LS_find_lf_before_f_avx2(const char* data, std::size_t n) {
    return LS_find_lf_before_f_scalar(data, n);
}

std::size_t LS_find_cr_or_nul_avx2(const char* data, std::size_t n) {
    return LS_find_cr_or_nul_scalar(data, n);
}

#endif
