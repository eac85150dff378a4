#include "engine/mime_base64.h"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_HAVE_X86 1
#endif

#include "support/cpu_features.h"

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

// The character loop's classes of bytes.
enum CharClass : unsigned char {
    kSkip,     // below 0x20 but LF, or above 0x7F: passed over, nothing changes
    kLf,       // a line end
    kPrint,    // printable, not in the alphabet, not "=" or "-" (NUL reads as a space)
    kAlphabet, // a value of a group
    kDash,     // "-": the start of a delimiter line at a line's start
    kStop,     // "=": ends the data
};

struct CharTables {
    unsigned char cls[256];
    signed char value[256];
    constexpr CharTables() : cls(), value() {
        for (int i = 0; i < 256; i++) {
            std::uint32_t q = quads.d[3][i];
            value[i] = q == Quads::invalid ? -1 : static_cast<signed char>(q);
            if (value[i] >= 0) {
                cls[i] = kAlphabet;
            } else if (i == '\n') {
                cls[i] = kLf;
            } else if (i == '=') {
                cls[i] = kStop;
            } else if (i == '-') {
                cls[i] = kDash;
            } else if (i == 0 || (i >= 0x20 && i <= 0x7F)) {
                cls[i] = kPrint;
            } else {
                cls[i] = kSkip;
            }
        }
    }
};
constexpr CharTables char_tables;

// The character loop over a range, its state held in locals while it runs.
struct CharLoop {
    int group[4];
    int pos;
    int consecutive_newlines;
    int newline_counter;
    int line_chars;
    std::size_t written = 0;

    explicit CharLoop(const MIME_b64_chars& s)
        : group{s.group[0], s.group[1], s.group[2], s.group[3]}, pos(s.pos),
          consecutive_newlines(s.consecutive_newlines), newline_counter(s.newline_counter),
          line_chars(s.line_chars) {}

    void save(MIME_b64_chars& s) const {
        for (int k = 0; k < 4; k++) {
            s.group[k] = group[k];
        }
        s.pos = pos;
        s.consecutive_newlines = consecutive_newlines;
        s.newline_counter = newline_counter;
        s.line_chars = line_chars;
    }

    static bool eight_in_alphabet(const unsigned char* p) {
        int all = 0;
        for (int k = 0; k < 8; k++) {
            all |= char_tables.value[p[k]];
        }
        return all >= 0;
    }

    // Takes in[i] by the loop's rules; false, with nothing changed, when the
    // caller must take it.
    __attribute__((always_inline)) inline bool take(const unsigned char* in, std::size_t n,
                                                    std::size_t i, unsigned char* out,
                                                    std::size_t out_room) {
        const unsigned char c = in[i];
        // Tests in the order of how often the classes come, not a switch:
        // its one indirect jump is mispredicted on lines that mix them.
        const unsigned char cls = char_tables.cls[c];
        if (cls == kAlphabet) {
            if (pos == 0 && n - i >= 8 && eight_in_alphabet(in + i)) {
                return false;
            }
            if (pos == 3 && out_room - written < 3) {
                return false;
            }
            consecutive_newlines = 0;
            group[pos++] = char_tables.value[c];
            line_chars++;
            if (pos == 4) {
                unsigned char* o = out + written;
                o[0] = static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4));
                o[1] = static_cast<unsigned char>((group[1] << 4) | (group[2] >> 2));
                o[2] = static_cast<unsigned char>((group[2] << 6) | group[3]);
                written += 3;
                pos = 0;
                group[2] = group[3] = 0;
            }
            return true;
        }
        if (cls == kLf) {
            if (consecutive_newlines >= 2) {
                return false;
            }
            consecutive_newlines++;
            newline_counter++;
            line_chars = 0;
            return true;
        }
        if (cls == kSkip) {
            return true;
        }
        if (cls == kPrint) {
            consecutive_newlines = 0;
            return true;
        }
        if (cls == kDash) {
            // A dash that no dash follows is passed over at a line's start
            // too; whether one follows must be seen here.
            if (line_chars == 0 && (n - i < 2 || in[i + 1] == '-')) {
                return false;
            }
            consecutive_newlines = 0;
            return true;
        }
        return false; // "="
    }
};

using CharsFn = MIME_b64_step (*)(const unsigned char*, std::size_t, unsigned char*, std::size_t,
                                  MIME_b64_chars&);

CharsFn choose_chars() {
    return MIME_b64_have_avx2() ? MIME_b64_chars_run_avx2 : MIME_b64_chars_run_scalar;
}
const CharsFn chosen_chars = choose_chars();

} // namespace

MIME_b64_step MIME_b64_chars_run_scalar(const unsigned char* in, std::size_t n, unsigned char* out,
                                        std::size_t out_room, MIME_b64_chars& state) {
    CharLoop loop(state);
    std::size_t i = 0;
    while (i < n && loop.take(in, n, i, out, out_room)) {
        i++;
    }
    loop.save(state);
    MIME_b64_step step;
    step.used = i;
    step.written = loop.written;
    return step;
}

MIME_b64_step MIME_b64_chars_run(const unsigned char* in, std::size_t n, unsigned char* out,
                                 std::size_t out_room, MIME_b64_chars& state) {
    return chosen_chars(in, n, out, out_room, state);
}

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
    return CPU_have_avx2();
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

    // The step both decodes share: classifies the 32 characters at in (bad
    // gets a non-zero byte for each one outside the alphabet) and returns
    // their values packed, 12 bytes at the start of each 16-byte lane.
    __attribute__((target("avx2"), always_inline)) __m256i pack(const unsigned char* in,
                                                                __m256i& bad) const {
        __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(s, 4), mask_2f);
        __m256i lo_nibbles = _mm256_and_si256(s, mask_2f);
        __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
        __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
        bad = _mm256_and_si256(lo, hi);
        __m256i eq_2f = _mm256_cmpeq_epi8(s, mask_2f);
        __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
        s = _mm256_add_epi8(s, roll);
        s = _mm256_maddubs_epi16(s, pack_pairs);
        s = _mm256_madd_epi16(s, pack_quads);
        return _mm256_shuffle_epi8(s, order);
    }

    // Decodes the 8 groups at in, storing 32 bytes at out: the 24 decoded
    // bytes and 8 of no use. The bytes of every group before the first byte
    // outside the alphabet are right. Returns a mask with a bit set for each
    // byte outside the alphabet (0: all 24 bytes are right).
    __attribute__((target("avx2"))) std::uint32_t decode(const unsigned char* in,
                                                         unsigned char* out) const {
        __m256i bad;
        __m256i s = _mm256_permutevar8x32_epi32(pack(in, bad), lanes);
        auto invalid = ~static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(bad, _mm256_setzero_si256())));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), s);
        return invalid;
    }

    // As decode, for a caller that only needs to know whether every byte of
    // many vectors is in the alphabet: ORs each byte's classification into
    // bad (non-zero where a byte is outside it) instead of making a mask,
    // and stores each lane's 12 bytes with a 16-byte store (the second
    // after the first, over its 4 bytes of no use), which needs no
    // cross-lane permute. Writes 28 bytes at out: the 24 decoded ones and
    // 4 of no use.
    __attribute__((target("avx2"))) void decode_into(const unsigned char* in, unsigned char* out,
                                                     __m256i& bad) const {
        __m256i here;
        __m256i s = pack(in, here);
        bad = _mm256_or_si256(bad, here);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_extracti128_si256(s, 1));
    }

    // Whether the `count` (>= 32) characters at in are all in the alphabet;
    // reads nothing outside them.
    __attribute__((target("avx2"))) bool all_in_alphabet(const unsigned char* in,
                                                         std::size_t count) const {
        __m256i bad = _mm256_setzero_si256();
        for (std::size_t at = 0; at + 32 < count; at += 32) {
            bad = _mm256_or_si256(bad, classify(in + at));
        }
        bad = _mm256_or_si256(bad, classify(in + count - 32));
        return _mm256_testz_si256(bad, bad) != 0;
    }

    // Non-zero in each byte of the 32 at in that is outside the alphabet.
    __attribute__((target("avx2"))) __m256i classify(const unsigned char* in) const {
        __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(s, 4), mask_2f);
        __m256i lo_nibbles = _mm256_and_si256(s, mask_2f);
        return _mm256_and_si256(_mm256_shuffle_epi8(lut_lo, lo_nibbles),
                                _mm256_shuffle_epi8(lut_hi, hi_nibbles));
    }

    // decode_into for 16 characters (every table holds the same 16 bytes in
    // both lanes, so the low lane of each serves): writes 16 bytes at out,
    // the 12 decoded ones and 4 of no use.
    __attribute__((target("avx2"))) void decode_into16(const unsigned char* in, unsigned char* out,
                                                       __m128i& bad) const {
        const __m128i mask = _mm256_castsi256_si128(mask_2f);
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(s, 4), mask);
        __m128i lo_nibbles = _mm_and_si128(s, mask);
        __m128i lo = _mm_shuffle_epi8(_mm256_castsi256_si128(lut_lo), lo_nibbles);
        __m128i hi = _mm_shuffle_epi8(_mm256_castsi256_si128(lut_hi), hi_nibbles);
        bad = _mm_or_si128(bad, _mm_and_si128(lo, hi));
        __m128i eq_2f = _mm_cmpeq_epi8(s, mask);
        __m128i roll =
            _mm_shuffle_epi8(_mm256_castsi256_si128(lut_roll), _mm_add_epi8(eq_2f, hi_nibbles));
        s = _mm_add_epi8(s, roll);
        s = _mm_maddubs_epi16(s, _mm256_castsi256_si128(pack_pairs));
        s = _mm_madd_epi16(s, _mm256_castsi256_si128(pack_quads));
        s = _mm_shuffle_epi8(s, _mm256_castsi256_si128(order));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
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

namespace {

// Lines tried together once a line length is known; at most this many are
// decoded before one test says whether all of them were what they seemed.
constexpr std::size_t kBatchLines = 8;
static_assert(kBatchLines < 32, "a batch's line ends are bits of one 32-bit mask");
// After a batch that turns out wrong, the exact loop passes this many line
// ends (doubling on each further wrong batch, up to the cap) before the next
// try, so that bodies whose line ends only happen to fall into place cost
// little more than the exact loop alone.
constexpr std::size_t kFirstBackoff = 1;
constexpr std::size_t kMaxBackoff = 256;
// How far ahead of the line being decoded its bytes are asked for. A body
// held in memory for a while (a mailbox message, read whole before it is
// unpacked) is no longer in the cache; asking for the bytes about a page
// ahead, one cache line per line of the body, keeps the loads from waiting
// on memory (on such a body the decoder runs about twice as fast, and on one
// in the cache no slower). Only a hint: it reads nothing and cannot fault.
constexpr std::size_t kPrefetchAhead = 4096;

struct Batches {
    std::size_t lines = 0; // whole lines decoded, each with its LF
    bool failed = false;   // a batch was decoded and turned out wrong
};

// Decodes lines of `line` (>= 32, a multiple of 4) alphabet characters, each
// followed by an LF, from in[0..n) into out (room for out_room bytes, plus
// MIME_B64_OUTPUT_SLACK) while they come in batches: every line's vectors
// are decoded on the assumption that the line is as long as the one before,
// so that no decode waits for another's result, and one test per batch
// checks the assumption. When a batch fails it, the lines before the first
// wrong one are kept, the rest is dropped (its bytes lie past the lines
// returned) and the call returns, saying so.
//
// The lines returned are what the portable path decodes from a state just
// after an LF: each line is `line` alphabet characters (so it starts with no
// LF), of which it decodes all line / 4 groups, as a batch is only tried
// when out_room has room for all of them, and then it passes the LF, as
// groups came before it.
__attribute__((target("avx2"))) Batches
decode_line_batches(const Avx2Decoder& decoder, const unsigned char* in, std::size_t n,
                    unsigned char* out, std::size_t out_room, std::size_t line) {
    const std::size_t stride = line + 1;
    const std::size_t line_out = line / 4 * 3;
    // A line's vectors: 32 characters at 0, 32, ... while a whole one fits,
    // then the rest (4..28 characters) as one vector that ends with the
    // line: 16 characters if the rest needs no more, else 32, overlapping
    // the one before (the overlap decodes to the same bytes). Each store
    // writes 4 bytes of no use past the decoded ones, which the line's next
    // store (or the next line's first) overwrites; the last line's fall
    // into MIME_B64_OUTPUT_SLACK.
    const std::size_t whole = line / 32 * 32;
    const std::size_t rest = line - whole;
    const std::size_t rest_at = rest == 0 ? 0 : (rest <= 16 ? line - 16 : line - 32);
    const std::size_t rest_out = rest_at / 4 * 3;
    Batches done;
    for (;;) {
        const std::size_t used = done.lines * stride;
        const std::size_t written = done.lines * line_out;
        // A whole batch if it lies in the input and its bytes fit into
        // out_room, else as many whole lines as do (near the end only).
        std::size_t lines = kBatchLines;
        if (n - used < lines * stride || out_room - written < lines * line_out) {
            lines = (n - used) / stride;
            if (lines > (out_room - written) / line_out) {
                lines = (out_room - written) / line_out;
            }
        }
        // Where the line ends fall is known before any decode: the batch is
        // cut before the first line whose LF is not in its place, which
        // makes lines of varying length cheap to turn down.
        const unsigned char* p = in + used;
        unsigned char* o = out + written;
        std::uint32_t ends = 0;
        for (std::size_t i = 0; i < lines; i++) {
            ends |= static_cast<std::uint32_t>(p[i * stride + line] == '\n') << i;
        }
        lines = static_cast<std::size_t>(__builtin_ctz(~ends));
        if (lines == 0) {
            return done;
        }
        __m256i bad = _mm256_setzero_si256();
        __m128i bad16 = _mm_setzero_si128();
        for (std::size_t i = 0; i < lines; i++) {
            const unsigned char* lp = p + i * stride;
            __builtin_prefetch(lp + kPrefetchAhead);
            unsigned char* lo = o + i * line_out;
            for (std::size_t at = 0, at_out = 0; at < whole; at += 32, at_out += 24) {
                decoder.decode_into(lp + at, lo + at_out, bad);
            }
            if (rest == 0) {
                continue;
            }
            if (rest <= 16) {
                decoder.decode_into16(lp + rest_at, lo + rest_out, bad16);
            } else {
                decoder.decode_into(lp + rest_at, lo + rest_out, bad);
            }
        }
        bad = _mm256_or_si256(bad, _mm256_castsi128_si256(bad16));
        if (_mm256_testz_si256(bad, bad) == 0) {
            // Some line holds a byte outside the alphabet (where the run
            // stops, or an LF of shorter lines). The lines before it are
            // right: their bytes come before any of the later lines' stores.
            std::size_t right = 0;
            while (right < lines && decoder.all_in_alphabet(p + right * stride, line)) {
                right++;
            }
            done.lines += right;
            done.failed = true;
            return done;
        }
        done.lines += lines;
        if (lines < kBatchLines) {
            return done; // a line of another length, or the end of in or out
        }
    }
}

} // namespace

// Whole vectors as above; a vector whose first byte outside the alphabet is
// an LF at a group boundary (after at least one group) keeps the bytes of the
// groups before the LF and goes on after it. Anything else ends the vector
// path, and the portable path finishes the run from the same state. After
// an LF that ends a line of at least 32 characters, if there is another LF
// as far on (the next line looks as long), the lines that follow are tried
// in batches of that length (see decode_line_batches).
__attribute__((target("avx2"))) MIME_b64_run MIME_b64_decode_lines_avx2(const unsigned char* in,
                                                                        std::size_t n,
                                                                        unsigned char* out,
                                                                        std::size_t out_room) {
    const Avx2Decoder decoder;
    std::size_t used = 0;
    std::size_t written = 0;
    std::size_t lfs = 0;
    std::size_t tail = 0;
    std::size_t wait = 0;                // line ends to pass before the next batch
    std::size_t backoff = kFirstBackoff; // wait after the next failed batch
    while (n - used >= 32 && out_room - written >= 24) {
        std::uint32_t invalid = decoder.decode(in + used, out + written);
        // Marked likely: laid out this way, the branches let lines of
        // varying length (which batches do not help) run as fast as the
        // exact loop alone does.
        if (__builtin_expect(invalid == 0, 1)) {
            used += 32;
            written += 24;
            tail += 32;
            continue;
        }
        auto keep = static_cast<std::size_t>(__builtin_ctz(invalid));
        if (keep % 4 != 0 || in[used + keep] != '\n' || tail + keep == 0) {
            break;
        }
        const std::size_t line = tail + keep;
        written += keep / 4 * 3;
        used += keep + 1;
        lfs++;
        tail = 0;
        if (wait > 0) {
            wait--;
            continue;
        }
        if (line < 32 || n - used <= line || in[used + line] != '\n') {
            continue;
        }
        const Batches batches = decode_line_batches(decoder, in + used, n - used, out + written,
                                                    out_room - written, line);
        used += batches.lines * (line + 1);
        written += batches.lines * (line / 4 * 3);
        lfs += batches.lines;
        // Batches that paid for themselves (all right, or at least half a
        // batch of lines kept before a wrong one) start the backoff anew.
        if (batches.failed ? batches.lines >= kBatchLines / 2 : batches.lines > 0) {
            backoff = kFirstBackoff;
        }
        if (batches.failed) {
            wait = backoff;
            backoff = backoff * 2 > kMaxBackoff ? kMaxBackoff : backoff * 2;
        }
    }
    MIME_b64_run run;
    run.used = used;
    run.written = written;
    run.lfs = lfs;
    run.tail = tail;
    continue_lines_scalar(in, n, out, out_room, run);
    return run;
}

namespace {

// Takes the 32 bytes at in + i whole, from their masks (bit k for byte k:
// alphabet characters, LFs, "=", "-", and every byte that clears the
// consecutive-newline count: 0x20 to 0x7F and NUL), when none of them can be
// where the loop stops: no "=", no dash that a dash follows (nor one at the
// end whose follower is "-" or unknown), no LF that ends the data, no run of
// 8 alphabet characters (nor one at the end that goes on), and room for every
// group completed. False, with nothing changed, otherwise.
__attribute__((target("avx2,popcnt"), always_inline)) inline bool
take_chunk(CharLoop& loop, const unsigned char* in, std::size_t n, std::size_t i,
           unsigned char* out, std::size_t out_room, std::uint32_t alpha, std::uint32_t lfs,
           std::uint32_t stops, std::uint32_t dashes, std::uint32_t clears) {
    if (stops != 0 || (dashes & (dashes >> 1)) != 0) {
        return false;
    }
    const bool more = n - i > 32;
    if ((dashes >> 31) != 0 && (!more || in[i + 32] == '-')) {
        return false;
    }
    std::uint32_t run8 = alpha & (alpha >> 1);
    run8 &= run8 >> 2;
    run8 &= run8 >> 4;
    if (run8 != 0) {
        return false;
    }
    if ((alpha >> 31) != 0 && more) {
        // The run at the end, with the alphabet characters after the chunk.
        std::size_t run = static_cast<std::size_t>(__builtin_clz(~alpha));
        for (std::size_t at = i + 32; run < 8 && at < n && char_tables.value[in[at]] >= 0; at++) {
            run++;
        }
        if (run >= 8) {
            return false;
        }
    }
    const int letters = __builtin_popcount(alpha);
    if (out_room - loop.written < static_cast<std::size_t>((loop.pos + letters) / 4) * 3) {
        return false;
    }
    // The bytes that matter for the count, and for each LF whether the one
    // of them before it is an LF too: carrying a bit from an LF through the
    // run of bytes that do not matter lands it on the next byte that does.
    const std::uint64_t relevant = lfs | clears;
    const std::uint64_t others = ~relevant & 0xFFFFFFFFu;
    auto next_relevant = [others](std::uint64_t m) { return ((m << 1) + others) & ~others; };
    const std::uint64_t first = relevant & (~relevant + 1);
    std::uint64_t after_lf = next_relevant(lfs) & lfs;
    if (loop.consecutive_newlines >= 1) {
        after_lf |= first & lfs;
    }
    std::uint64_t third = next_relevant(after_lf) & lfs;
    if (loop.consecutive_newlines >= 2) {
        third |= first & lfs;
    }
    if (third != 0) {
        return false;
    }
    if (relevant != 0) {
        const int last = 63 - __builtin_clzll(relevant);
        if (((lfs >> last) & 1u) == 0) {
            loop.consecutive_newlines = 0;
        } else {
            loop.consecutive_newlines = ((after_lf >> last) & 1u) != 0 ? 2 : 1;
        }
    }
    loop.newline_counter += __builtin_popcount(lfs);
    if (lfs != 0) {
        const int last_lf = 31 - __builtin_clz(lfs);
        loop.line_chars = __builtin_popcountll(static_cast<std::uint64_t>(alpha) >> (last_lf + 1));
    } else {
        loop.line_chars += letters;
    }
    for (std::uint32_t a = alpha; a != 0; a &= a - 1) {
        loop.group[loop.pos++] = char_tables.value[in[i + static_cast<unsigned>(__builtin_ctz(a))]];
        if (loop.pos == 4) {
            unsigned char* o = out + loop.written;
            o[0] = static_cast<unsigned char>((loop.group[0] << 2) | (loop.group[1] >> 4));
            o[1] = static_cast<unsigned char>((loop.group[1] << 4) | (loop.group[2] >> 2));
            o[2] = static_cast<unsigned char>((loop.group[2] << 6) | loop.group[3]);
            loop.written += 3;
            loop.pos = 0;
            loop.group[2] = loop.group[3] = 0;
        }
    }
    return true;
}

} // namespace

// The portable loop for the bytes that change the state; between them, the
// bytes that change nothing but perhaps clear the consecutive-newline count
// (printable ones) are passed over 32 at a time, from one mask of the bytes
// that matter (LF, alphabet, "=", "-") and one of the printable ones.
__attribute__((target("avx2,popcnt"))) MIME_b64_step
MIME_b64_chars_run_avx2(const unsigned char* in, std::size_t n, unsigned char* out,
                        std::size_t out_room, MIME_b64_chars& state) {
    const Avx2Decoder decoder;
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i stop = _mm256_set1_epi8('=');
    const __m256i dash = _mm256_set1_epi8('-');
    const __m256i below_print = _mm256_set1_epi8(0x1F);
    const __m256i zero = _mm256_setzero_si256();
    CharLoop loop(state);
    std::size_t i = 0;
    bool stopped = false;
    // The run often stops within a few bytes (a group cut by a line end,
    // then whole groups again): those are taken one by one first.
    const std::size_t first = n < 16 ? n : 16;
    while (i < first && loop.take(in, n, i, out, out_room)) {
        i++;
    }
    stopped = i < first;
    while (!stopped && n - i >= 32) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i alphabet = _mm256_cmpeq_epi8(decoder.classify(in + i), zero);
        const __m256i matter = _mm256_or_si256(
            _mm256_or_si256(alphabet, _mm256_cmpeq_epi8(s, lf)),
            _mm256_or_si256(_mm256_cmpeq_epi8(s, stop), _mm256_cmpeq_epi8(s, dash)));
        // 0x20 to 0x7F compare greater than 0x1F as signed bytes; NUL reads
        // as a space.
        const __m256i print =
            _mm256_or_si256(_mm256_cmpgt_epi8(s, below_print), _mm256_cmpeq_epi8(s, zero));
        auto events = static_cast<std::uint32_t>(_mm256_movemask_epi8(matter));
        const auto printable = static_cast<std::uint32_t>(_mm256_movemask_epi8(print));
        if (take_chunk(loop, in, n, i, out, out_room,
                       static_cast<std::uint32_t>(_mm256_movemask_epi8(alphabet)),
                       static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(s, lf))),
                       static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(s, stop))),
                       static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(s, dash))),
                       printable)) {
            i += 32;
            continue;
        }
        auto quiet_print = printable & ~events;
        while (events != 0) {
            const auto k = static_cast<unsigned>(__builtin_ctz(events));
            const std::uint32_t before = k == 0 ? 0u : (0xFFFFFFFFu >> (32 - k));
            if ((quiet_print & before) != 0) {
                loop.consecutive_newlines = 0;
            }
            quiet_print &= ~before;
            if (!loop.take(in, n, i + k, out, out_room)) {
                i += k;
                stopped = true;
                break;
            }
            events &= events - 1;
        }
        if (stopped) {
            break;
        }
        if (quiet_print != 0) {
            loop.consecutive_newlines = 0;
        }
        i += 32;
    }
    while (!stopped && i < n && loop.take(in, n, i, out, out_room)) {
        i++;
    }
    loop.save(state);
    MIME_b64_step step;
    step.used = i;
    step.written = loop.written;
    return step;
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

MIME_b64_step MIME_b64_chars_run_avx2(const unsigned char* in, std::size_t n, unsigned char* out,
                                      std::size_t out_room, MIME_b64_chars& state) {
    return MIME_b64_chars_run_scalar(in, n, out, out_room, state);
}

#endif
