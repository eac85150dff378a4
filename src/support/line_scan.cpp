#include "support/line_scan.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_HAVE_X86 1
#endif

namespace {

using FindFn = std::size_t (*)(const char*, std::size_t);

const FindFn chosen_lf_pair = LS_have_avx2() ? LS_find_lf_pair_avx2 : LS_find_lf_pair_scalar;
const FindFn chosen_cr_or_nul =
    LS_have_avx2() ? LS_find_cr_or_nul_avx2 : LS_find_cr_or_nul_scalar;

} // namespace

std::size_t LS_find_lf_pair_scalar(const char* data, std::size_t n) {
    const char* const end = data + n;
    for (const char* lf = data; n > 1; ++lf) {
        lf = static_cast<const char*>(std::memchr(lf, '\n', static_cast<std::size_t>(end - lf) - 1));
        if (lf == nullptr) {
            break;
        }
        if (lf[1] == '\n') {
            return static_cast<std::size_t>(lf - data);
        }
    }
    return n;
}

std::size_t LS_find_lf_pair(const char* data, std::size_t n) {
    return chosen_lf_pair(data, n);
}

std::size_t LS_find_cr_or_nul_scalar(const char* data, std::size_t n) {
    const void* cr = std::memchr(data, '\r', n);
    std::size_t limit = (cr != nullptr) ? static_cast<std::size_t>(static_cast<const char*>(cr) - data) : n;
    const void* nul = std::memchr(data, '\0', limit);
    return (nul != nullptr) ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : limit;
}

std::size_t LS_find_cr_or_nul(const char* data, std::size_t n) {
    return chosen_cr_or_nul(data, n);
}

#ifdef QV_HAVE_X86

bool LS_have_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// 32 positions at a time: a byte that is LF and whose next byte is LF too.
__attribute__((target("avx2"))) std::size_t LS_find_lf_pair_avx2(const char* data,
                                                                 std::size_t n) {
    const __m256i lf = _mm256_set1_epi8('\n');
    std::size_t i = 0;
    for (; n > 32 && i < n - 32; i += 32) {
        __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
        auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(here, lf), _mm256_cmpeq_epi8(next, lf))));
        if (mask != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
        }
    }
    std::size_t rest = LS_find_lf_pair_scalar(data + i, n - i);
    return i + rest;
}

// 64 bytes at a time: one pass for both bytes instead of a search for each.
__attribute__((target("avx2"))) std::size_t LS_find_cr_or_nul_avx2(const char* data,
                                                                   std::size_t n) {
    const __m256i cr = _mm256_set1_epi8('\r');
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; n >= 64 && i <= n - 64; i += 64) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
        __m256i hit_a = _mm256_or_si256(_mm256_cmpeq_epi8(a, cr), _mm256_cmpeq_epi8(a, zero));
        __m256i hit_b = _mm256_or_si256(_mm256_cmpeq_epi8(b, cr), _mm256_cmpeq_epi8(b, zero));
        if (!_mm256_testz_si256(_mm256_or_si256(hit_a, hit_b), _mm256_or_si256(hit_a, hit_b))) {
            std::uint64_t mask =
                static_cast<std::uint32_t>(_mm256_movemask_epi8(hit_a)) |
                (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hit_b)))
                 << 32);
            return i + static_cast<std::size_t>(__builtin_ctzll(mask));
        }
    }
    return i + LS_find_cr_or_nul_scalar(data + i, n - i);
}

#else

bool LS_have_avx2() {
    return false;
}

std::size_t LS_find_lf_pair_avx2(const char* data, std::size_t n) {
    return LS_find_lf_pair_scalar(data, n);
}

std::size_t LS_find_cr_or_nul_avx2(const char* data, std::size_t n) {
    return LS_find_cr_or_nul_scalar(data, n);
}

#endif
