#include "engine/mime_base64.h"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_HAVE_X86 1
#endif

namespace {

// The alphabet as four tables holding a character's 6 bits already in place
// in a 24-bit group; any other byte sets a bit above the group.
struct Quads {
    static constexpr std::uint32_t invalid = 0x80000000u;
    std::uint32_t d[4][256];
    constexpr Quads() : d() {
        for (int i = 0; i < 256; i++) {
            int v = -1;
            if (i >= 'A' && i <= 'Z') {
                v = i - 'A';
            } else if (i >= 'a' && i <= 'z') {
                v = i - 'a' + 26;
            } else if (i >= '0' && i <= '9') {
                v = i - '0' + 52;
            } else if (i == '+') {
                v = 62;
            } else if (i == '/') {
                v = 63;
            }
            for (int k = 0; k < 4; k++) {
                d[k][i] = v < 0 ? invalid : static_cast<std::uint32_t>(v) << (6 * (3 - k));
            }
        }
    }
};
constexpr Quads quads;

using LinesFn = MIME_b64_run (*)(const unsigned char*, std::size_t, unsigned char*, std::size_t);

LinesFn choose_lines() {
    return MIME_b64_have_avx2() ? MIME_b64_decode_lines_avx2 : MIME_b64_decode_lines_scalar;
}
const LinesFn chosen_lines = choose_lines();

// Carries on a run from run's state: groups with the portable decoder, and
// an LF whenever groups came since the last one (run.tail > 0).
void continue_lines_scalar(const unsigned char* in, std::size_t n, unsigned char* out,
                           std::size_t out_room, MIME_b64_run& run) {
    for (;;) {
        std::size_t used = MIME_b64_decode_groups_scalar(in + run.used, n - run.used,
                                                         out + run.written, out_room - run.written);
        run.used += used;
        run.written += used / 4 * 3;
        run.tail += used;
        if (run.used < n && in[run.used] == '\n' && run.tail > 0) {
            run.used++;
            run.lfs++;
            run.tail = 0;
            continue;
        }
        return;
    }
}

} // namespace

MIME_b64_run MIME_b64_decode_lines_scalar(const unsigned char* in, std::size_t n,
                                          unsigned char* out, std::size_t out_room) {
    MIME_b64_run run;
    continue_lines_scalar(in, n, out, out_room, run);
    return run;
}

MIME_b64_run MIME_b64_decode_lines(const unsigned char* in, std::size_t n, unsigned char* out,
                                   std::size_t out_room) {
    return chosen_lines(in, n, out, out_room);
}

std::size_t MIME_b64_decode_groups_scalar(const unsigned char* in, std::size_t n,
                                          unsigned char* out, std::size_t out_room) {
    std::size_t groups = n / 4;
    if (groups > out_room / 3) {
        groups = out_room / 3;
    }
    std::size_t g = 0;
    for (; g < groups; g++) {
        const unsigned char* p = in + 4 * g;
        std::uint32_t v = quads.d[0][p[0]] | quads.d[1][p[1]] | quads.d[2][p[2]] | quads.d[3][p[3]];
        if (v & Quads::invalid) {
            break;
        }
        unsigned char* o = out + 3 * g;
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
    }
    return 4 * g;
}

#ifdef QV_HAVE_X86

bool MIME_b64_have_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

namespace {

// 32 characters at a time: classify each byte by its two nibbles, so that
// one test finds any byte outside the alphabet, then turn characters into
// their 6-bit values and pack four values into three bytes.
struct Avx2Decoder {
    __m256i lut_lo, lut_hi, lut_roll, mask_2f, pack_pairs, pack_quads, order, lanes;

    __attribute__((target("avx2"))) Avx2Decoder()
        : lut_lo(_mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                  0x1A, 0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11,
                                  0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A)),
          lut_hi(_mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                  0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08,
                                  0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10)),
          lut_roll(_mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16,
                                    19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0)),
          mask_2f(_mm256_set1_epi8(0x2f)), pack_pairs(_mm256_set1_epi32(0x01400140)),
          pack_quads(_mm256_set1_epi32(0x00011000)),
          order(_mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)),
          lanes(_mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7)) {}

    // Decodes the 8 groups at in, storing 32 bytes at out: the 24 decoded
    // bytes and 8 of no use. The bytes of every group before the first byte
    // outside the alphabet are right. Returns a mask with a bit set for each
    // byte outside the alphabet (0: all 24 bytes are right).
    __attribute__((target("avx2"))) std::uint32_t decode(const unsigned char* in,
                                                         unsigned char* out) const {
        __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(s, 4), mask_2f);
        __m256i lo_nibbles = _mm256_and_si256(s, mask_2f);
        __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
        __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
        __m256i bad = _mm256_and_si256(lo, hi);
        auto invalid = ~static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(bad, _mm256_setzero_si256())));
        __m256i eq_2f = _mm256_cmpeq_epi8(s, mask_2f);
        __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
        s = _mm256_add_epi8(s, roll);
        s = _mm256_maddubs_epi16(s, pack_pairs);
        s = _mm256_madd_epi16(s, pack_quads);
        s = _mm256_shuffle_epi8(s, order);
        s = _mm256_permutevar8x32_epi32(s, lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), s);
        return invalid;
    }
};

} // namespace

// Whole vectors while they hold only alphabet characters; the rest (fewer
// than 32 characters, or a vector with another byte in it) goes to the
// scalar path, which stops at the exact group.
__attribute__((target("avx2"))) std::size_t MIME_b64_decode_groups_avx2(const unsigned char* in,
                                                                        std::size_t n,
                                                                        unsigned char* out,
                                                                        std::size_t out_room) {
    const Avx2Decoder decoder;
    std::size_t used = 0;
    std::size_t written = 0;
    while (n - used >= 32 && out_room - written >= 24) {
        if (decoder.decode(in + used, out + written) != 0) {
            break;
        }
        used += 32;
        written += 24;
    }
    return used +
           MIME_b64_decode_groups_scalar(in + used, n - used, out + written, out_room - written);
}

// Whole vectors as above; a vector whose first byte outside the alphabet is
// an LF at a group boundary (after at least one group) keeps the bytes of the
// groups before the LF and goes on after it. Anything else ends the vector
// path, and the portable path finishes the run from the same state.
__attribute__((target("avx2"))) MIME_b64_run MIME_b64_decode_lines_avx2(const unsigned char* in,
                                                                        std::size_t n,
                                                                        unsigned char* out,
                                                                        std::size_t out_room) {
    const Avx2Decoder decoder;
    MIME_b64_run run;
    while (n - run.used >= 32 && out_room - run.written >= 24) {
        std::uint32_t invalid = decoder.decode(in + run.used, out + run.written);
        if (invalid == 0) {
            run.used += 32;
            run.written += 24;
            run.tail += 32;
            continue;
        }
        auto keep = static_cast<std::size_t>(__builtin_ctz(invalid));
        if (keep % 4 != 0 || in[run.used + keep] != '\n' || run.tail + keep == 0) {
            break;
        }
        run.written += keep / 4 * 3;
        run.used += keep + 1;
        run.lfs++;
        run.tail = 0;
    }
    continue_lines_scalar(in, n, out, out_room, run);
    return run;
}

#else

bool MIME_b64_have_avx2() {
    return false;
}

MIME_b64_run MIME_b64_decode_lines_avx2(const unsigned char* in, std::size_t n, unsigned char* out,
                                        std::size_t out_room) {
    return MIME_b64_decode_lines_scalar(in, n, out, out_room);
}

std::size_t MIME_b64_decode_groups_avx2(const unsigned char* in, std::size_t n, unsigned char* out,
                                        std::size_t out_room) {
    return MIME_b64_decode_groups_scalar(in, n, out, out_room);
}

#endif
