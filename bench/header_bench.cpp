// Header parsing on large hostile blocks: each case must stay linear in the
// size of the block.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "headers/libmime_decoders.h"
#include "headers/mime_headers.h"
#include "support/ffget.h"
#include "support/input_stream.h"

namespace {

// One header block read and parsed from bytes in memory.
void parse_block(benchmark::State& state, const std::string& mail, int expect_type) {
    // Callers pass the whole block and the type it must parse to, so a parser that gives up early
    // or misreads the block shows as an error instead of a fast time.
    MIMEH_init();
    MDECODE_init();
    auto record = std::make_unique<MIMEH_hinfo>();
    for (auto _ : state) {
        // The record is reused, so it is zeroed on each pass; otherwise a type left by the
        // previous pass could satisfy the check below.
        std::memset(record.get(), 0, sizeof(MIMEH_hinfo));
        // A pass consumes the stream, so each one opens its own. The stream is declared before the
        // reader that points at it, and so is destroyed after it.
        auto in = InputStream::open_memory(mail.data(), mail.size(), InputStream::Mode::binary);
        auto reader = std::make_unique<FFGET_FILE>();
        FFGET_setstream(reader.get(), in.get());
        int r = MIMEH_parse_headers(reader.get(), record.get());
        if (r != 0 || record->content_type != expect_type) {
            state.SkipWithError("unexpected parse result");
            break;
        }
        benchmark::DoNotOptimize(record->boundary[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(mail.size()));
}

// (a) A 10 MB block of 200,000 short header lines.
void BM_ManyShortLines(benchmark::State& state) {
    // Static, so the block is built once even though the library may call this function several
    // times to settle the iteration count.
    static const std::string mail = [] {
        std::string m;
        // Each filler line is 48 bytes, so 200,000 of them make 9.6 MB, which fits the reservation
        // without regrowth.
        m.reserve(11u << 20);
        m += "Content-Type: multipart/mixed; boundary=\"b\"\n";
        char line[64];
        for (int i = 0; i < 200000; ++i) {
            std::snprintf(line, sizeof line, "X-Filler-%06d: short value of the line %06d\n", i, i);
            m += line;
        }
        m += "\nbody\n";
        return m;
    }();
    parse_block(state, mail, CTYPE_MULTIPART_MIXED);
}
BENCHMARK(BM_ManyShortLines)->Unit(benchmark::kMillisecond);

// (b) A block holding 100,000 encoded words, Q and B mixed.
void BM_ManyEncodedWords(benchmark::State& state) {
    static const std::string mail = [] {
        std::string m = "Content-Type: text/plain\n";
        for (int line = 0; line < 10000; ++line) {
            m += "X-Words:";
            // 10,000 lines of 5 pairs, two words to a pair, give the 100,000 words.
            for (int w = 0; w < 5; ++w) {
                m += " =?iso-8859-1?Q?Caf=E9_au_lait?= =?utf-8?B?SGVsbG8gd29ybGQ=?=";
            }
            m += "\n";
        }
        m += "\n";
        return m;
    }();
    parse_block(state, mail, CTYPE_TEXT_PLAIN);
}
BENCHMARK(BM_ManyEncodedWords)->Unit(benchmark::kMillisecond);

// (c) One 5 MB header folded over many continuation lines.
void BM_OneFoldedHeader(benchmark::State& state) {
    static const std::string mail = [] {
        std::string m = "Content-Type: multipart/mixed;\n";
        char line[64];
        // Bounded by size, not count: at 31 bytes a line this takes about 169,000 continuation
        // lines.
        for (int i = 0; m.size() < (5u << 20); ++i) {
            std::snprintf(line, sizeof line, "\tparam%07d=\"value %07d\";\n", i, i);
            m += line;
        }
        // The boundary comes after all the filler parameters; the second newline is the empty line
        // that ends the headers.
        m += "\tboundary=\"last\"\n\n";
        return m;
    }();
    parse_block(state, mail, CTYPE_MULTIPART_MIXED);
}
BENCHMARK(BM_OneFoldedHeader)->Unit(benchmark::kMillisecond);

// The encoded-word decoder alone on 100,000 adjacent words.
void BM_DecodeIsoOnly(benchmark::State& state) {
    static const std::string text = [] {
        std::string t;
        for (int i = 0; i < 100000; ++i) {
            t += "=?utf-8?Q?a=3Fb_c?= ";
        }
        return t;
    }();
    std::string work;
    for (auto _ : state) {
        // The decoder gets a writable buffer, so the encoded text is restored before each pass;
        // this copy is part of the measured time.
        work = text;
        MDECODE_decode_ISO(work.data(), static_cast<int>(work.size()));
        benchmark::DoNotOptimize(work.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeIsoOnly)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
