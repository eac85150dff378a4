#include "support/line_scan.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_HAVE_X86 1
#endif

namespace {

using FindFn = std::size_t (*)(const char*, std::size_t);

FindFn choose() {
    return LS_have_avx2() ? LS_find_lf_pair_avx2 : LS_find_lf_pair_scalar;
}
const FindFn chosen = choose();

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
    return chosen(data, n);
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

#else

bool LS_have_avx2() {
    return false;
}

std::size_t LS_find_lf_pair_avx2(const char* data, std::size_t n) {
    return LS_find_lf_pair_scalar(data, n);
}

#endif
