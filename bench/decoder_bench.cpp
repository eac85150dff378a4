// Throughput of the hot loops: the line reader, boundary detection, and the
// base64, quoted-printable and uuencode decoders. Each case reports bytes of
// encoded input per second.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/mime.h"
#include "engine/mime_base64.h"
#include "formats/uuencode.h"
#include "headers/libmime_decoders.h"
#include "headers/mime_headers.h"
#include "support/boundary_stack.h"
#include "support/ffget.h"
#include "support/input_stream.h"

namespace {

constexpr int kLineSize = 1024; // the decoders read lines of at most this many bytes

// A scratch directory for the files the decoders write, removed at exit.
const std::string& scratch_dir() {
    static const std::string dir = [] {
        char templ[] = "/tmp/quarvel-decoder-bench-XXXXXX";
        const char* made = mkdtemp(templ);
        if (made == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        std::string d = made;
        static struct Remover {
            std::string path;
            ~Remover() {
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        } remover{d};
        return d;
    }();
    return dir;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(rng() & 0xff);
    }
    return s;
}

std::string base64_lines(const std::string& data, const char* eol) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(data.size() / 57 * (76 + 2) + 80);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t n = data.size();
    int col = 0;
    for (std::size_t i = 0; i < n; i += 3) {
        unsigned v = static_cast<unsigned>(p[i]) << 16;
        if (i + 1 < n)
            v |= static_cast<unsigned>(p[i + 1]) << 8;
        if (i + 2 < n)
            v |= p[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < n ? alphabet[v & 63] : '=';
        col += 4;
        if (col == 76) {
            out += eol;
            col = 0;
        }
    }
    if (col != 0) {
        out += eol;
    }
    return out;
}

// Mail-like text: lines of words, some long, some empty.
std::string text_lines(std::size_t size, unsigned seed) {
    static const char* words[] = {"the",     "quarterly", "report",  "attached", "meeting",
                                  "budget",  "schedule",  "review",  "invoice",  "customer",
                                  "project", "server",    "release", "update",   "thanks"};
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(size + 200);
    while (out.size() < size) {
        std::size_t width = rng() % 8 == 0 ? 200 + rng() % 600 : 60 + rng() % 16;
        std::string line;
        while (line.size() < width) {
            if (!line.empty())
                line += ' ';
            line += words[rng() % (sizeof words / sizeof words[0])];
        }
        out += line;
        out += '\n';
        if (rng() % 6 == 0)
            out += '\n';
    }
    return out;
}

std::string make_dir_file(const std::string& name, const std::string& bytes) {
    std::string path = scratch_dir() + "/" + name;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return path;
}

long file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Keeps a result alive without letting the optimiser drop the work. The value
// is taken by copy: the library's DoNotOptimize on a variable that is read
// again afterwards has been seen to hand back a wrong value under GCC with
// the sanitizers.
void keep(long value) {
    benchmark::DoNotOptimize(value);
}

void engine_setup() {
    MIME_init();
    MIME_set_quiet(1);
    MIME_set_unique_names(0); // each iteration overwrites the same output file
}

// ---------------------------------------------------------------- line reader

// FFGET_fgets over a memory stream: text lines, or base64 lines; LF or CR LF
// line ends (text mode drops the CR of CR LF as the engine's input does).
void BM_LineReader(benchmark::State& state) {
    const bool base64 = state.range(0) == 1;
    const bool crlf = state.range(1) == 1;
    const std::string data =
        base64 ? base64_lines(random_bytes(8 << 20, 1), crlf ? "\r\n" : "\n") : [&] {
            std::string t = text_lines(8 << 20, 2);
            if (!crlf)
                return t;
            std::string c;
            c.reserve(t.size() * 103 / 100);
            for (char ch : t) {
                if (ch == '\n')
                    c += '\r';
                c += ch;
            }
            return c;
        }();
    std::vector<char> line(kLineSize + 1);
    long lines = 0;
    for (auto _ : state) {
        auto in = InputStream::open_memory(data.data(), data.size(), InputStream::Mode::text);
        auto reader = std::make_unique<FFGET_FILE>();
        FFGET_setstream(reader.get(), in.get());
        lines = 0;
        while (FFGET_fgets(line.data(), kLineSize, reader.get()) != nullptr) {
            ++lines;
        }
        keep(lines);
    }
    state.counters["lines"] = static_cast<double>(lines);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
    state.SetLabel(std::string(base64 ? "base64 lines" : "text lines") +
                   (crlf ? ", CRLF" : ", LF"));
}
BENCHMARK(BM_LineReader)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"b64", "crlf"})
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- boundaries

// BS_boundary_detect on every line of a body, with three boundaries stacked,
// as a decoder does; the lines are base64 (no match is possible) or text
// with signature lines "-- " and near-miss "--" lines.
void BM_BoundaryDetect(benchmark::State& state) {
    const bool base64 = state.range(0) == 1;
    std::string body =
        base64 ? base64_lines(random_bytes(4 << 20, 3), "\n") : text_lines(4 << 20, 4);
    if (!base64) {
        // Every 20th line a near miss: starts like a delimiter, is none.
        std::string mixed;
        std::size_t start = 0;
        int n = 0;
        while (start < body.size()) {
            std::size_t end = body.find('\n', start);
            if (end == std::string::npos)
                end = body.size() - 1;
            if (++n % 20 == 0)
                mixed += "------=_NextPart_000_0012_01DA2B7C.3F1A9E40-not\n";
            if (n % 37 == 0)
                mixed += "-- \n";
            mixed.append(body, start, end + 1 - start);
            start = end + 1;
        }
        body.swap(mixed);
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < body.size();) {
        std::size_t end = body.find('\n', start);
        lines.emplace_back(body, start, end + 1 - start);
        start = end + 1;
    }
    BS_init();
    BS_clear();
    BS_push("----=_NextPart_000_0012_01DA2B7C.3F1A9E40");
    BS_push("b1_5f4dcc3b5aa765d61d8327deb882cf99");
    BS_push("===============7412375603219836571==");
    long hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (const auto& l : lines) {
            hits += BS_boundary_detect(l.data(), static_cast<int>(l.size()));
        }
        keep(hits);
    }
    BS_clear();
    if (hits != 0) {
        state.SkipWithError("a line that is no delimiter was taken for one");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(body.size()));
    state.SetLabel(base64 ? "base64 lines" : "text lines with near misses");
}
BENCHMARK(BM_BoundaryDetect)->Arg(0)->Arg(1)->ArgName("b64")->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- base64

// MIME_decode_64 on an 8 MiB attachment inside a multipart body (the closing
// delimiter ends it), written to a file in the scratch directory.
void BM_Base64Decode(benchmark::State& state) {
    const bool crlf = state.range(0) == 1;
    const std::string eol = crlf ? "\r\n" : "\n";
    const std::string raw = random_bytes(8 << 20, 5);
    const std::string body = base64_lines(raw, eol.c_str()) + eol + "--BENCHBOUNDARY--" + eol;
    engine_setup();
    auto hinfo = std::make_unique<MIMEH_hinfo>();
    const std::string out = scratch_dir() + "/b64.bin";
    for (auto _ : state) {
        BS_clear();
        BS_push("BENCHBOUNDARY");
        std::memset(hinfo.get(), 0, sizeof(MIMEH_hinfo));
        std::snprintf(hinfo->filename, sizeof hinfo->filename, "%s", "b64.bin");
        auto in = InputStream::open_memory(body.data(), body.size(), InputStream::Mode::text);
        auto reader = std::make_unique<FFGET_FILE>();
        FFGET_setstream(reader.get(), in.get());
        int r = quarvel::code(MIME_decode_64(reader.get(), scratch_dir().c_str(), hinfo.get()));
        keep(r);
    }
    BS_clear();
    if (file_size(out) != static_cast<long>(raw.size())) {
        state.SkipWithError("decoded file has the wrong size");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(body.size()));
    state.SetLabel(crlf ? "CRLF" : "LF");
}
BENCHMARK(BM_Base64Decode)->Arg(0)->Arg(1)->ArgName("crlf")->Unit(benchmark::kMillisecond);

// MIME_b64_decode_lines alone, as the base64 decoder calls it: 64 KiB of
// lines (alphabet characters, then LF) per call, into a 96 KiB buffer.
// Arguments: the line length (0: each line 4 to 76 characters long, a
// multiple of 4, at random), and the path (1 vector, 0 portable). The vector
// path is only measured where the processor has it.
void BM_Base64Lines(benchmark::State& state) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto line = static_cast<std::size_t>(state.range(0));
    const bool vector_path = state.range(1) == 1;
    if (vector_path && !MIME_b64_have_avx2()) {
        state.SkipWithError("this processor has no AVX2");
        return;
    }
    constexpr std::size_t chunk = 64 << 10;
    constexpr std::size_t room = 96 << 10;
    std::mt19937 rng(9);
    std::string in;
    in.reserve(chunk + 200);
    while (in.size() < chunk) {
        const std::size_t length = line != 0 ? line : 4 + 4 * (rng() % 19);
        for (std::size_t i = 0; i < length; i++) {
            in += alphabet[rng() % 64];
        }
        in += '\n';
    }
    in.resize(chunk);
    std::vector<unsigned char> out(room + MIME_B64_OUTPUT_SLACK);
    const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
    // The whole input but the characters after the last LF that make no
    // whole group; both paths must get there.
    const MIME_b64_run expected = MIME_b64_decode_lines_scalar(bytes, in.size(), out.data(), room);
    const std::size_t last_lf = in.rfind('\n');
    MIME_b64_run run;
    for (auto _ : state) {
        run = vector_path ? MIME_b64_decode_lines_avx2(bytes, in.size(), out.data(), room)
                          : MIME_b64_decode_lines_scalar(bytes, in.size(), out.data(), room);
        keep(static_cast<long>(run.used));
    }
    if (expected.used != in.size() - (in.size() - last_lf - 1) % 4 || run.used != expected.used ||
        run.written != expected.written || run.lfs != expected.lfs || run.tail != expected.tail) {
        state.SkipWithError("the run stopped early, or the paths disagree");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.size()));
    state.SetLabel(std::string(vector_path ? "vector" : "portable") +
                   (line != 0 ? "" : ", lines of random length"));
}
BENCHMARK(BM_Base64Lines)
    ->ArgsProduct({{60, 64, 72, 76, 100, 0}, {1, 0}})
    ->ArgNames({"line", "avx2"});

// ---------------------------------------------------------------- quoted-printable

// A quoted-printable text of UTF-8 words, lines soft-broken at 76 columns.
std::vector<std::string> qp_lines(std::size_t size) {
    std::string text = text_lines(size, 6);
    // Put an accented word on every few lines so that escapes are common.
    std::string accented;
    int n = 0;
    for (char c : text) {
        accented += c;
        if (c == '\n' && ++n % 3 == 0)
            accented += "caf\xc3\xa9 na\xc3\xafve Gr\xc3\xbc\xc3\x9f"
                        "e ";
    }
    std::vector<std::string> lines;
    std::string cur;
    auto put = [&](const std::string& piece) {
        if (cur.size() + piece.size() > 75) {
            lines.push_back(cur + "=\n");
            cur.clear();
        }
        cur += piece;
    };
    for (unsigned char c : accented) {
        if (c == '\n') {
            lines.push_back(cur + "\n");
            cur.clear();
        } else if (c == '=' || c >= 127) {
            char esc[4];
            std::snprintf(esc, sizeof esc, "=%02X", c);
            put(esc);
        } else {
            put(std::string(1, static_cast<char>(c)));
        }
    }
    return lines;
}

// MDECODE_decode_qp_normal on each line in turn (the line is copied into the
// decoder's 1024-byte line buffer first, as the text decoder reads it).
void BM_QuotedPrintable(benchmark::State& state) {
    const std::vector<std::string> lines = qp_lines(4 << 20);
    std::size_t total = 0;
    for (const auto& l : lines)
        total += l.size();
    MDECODE_init();
    std::vector<char> buf(kLineSize + 1);
    long out = 0;
    for (auto _ : state) {
        out = 0;
        for (const auto& l : lines) {
            std::memcpy(buf.data(), l.c_str(), l.size() + 1);
            out += MDECODE_decode_qp_normal(buf.data());
        }
        keep(out);
    }
    if (out <= 0 || static_cast<std::size_t>(out) >= total) {
        state.SkipWithError("decoded length out of range");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_QuotedPrintable)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- uuencode

// UUENCODE_decode_uu on a file holding text and one 4 MiB uuencoded file.
void BM_Uudecode(benchmark::State& state) {
    const std::string raw = random_bytes(4 << 20, 7);
    std::string doc = "Here is the file you asked for.\n\nbegin 644 uu.bin\n";
    for (std::size_t i = 0; i < raw.size(); i += 45) {
        std::size_t n = std::min<std::size_t>(45, raw.size() - i);
        std::string line(1, static_cast<char>(n ? 32 + n : '`'));
        for (std::size_t j = 0; j < n; j += 3) {
            unsigned char a = static_cast<unsigned char>(raw[i + j]);
            unsigned char b = j + 1 < n ? static_cast<unsigned char>(raw[i + j + 1]) : 0;
            unsigned char c = j + 2 < n ? static_cast<unsigned char>(raw[i + j + 2]) : 0;
            const unsigned v[4] = {
                static_cast<unsigned>(a >> 2), static_cast<unsigned>(((a & 3) << 4) | (b >> 4)),
                static_cast<unsigned>(((b & 15) << 2) | (c >> 6)), static_cast<unsigned>(c & 63)};
            for (unsigned x : v)
                line += static_cast<char>(x ? 32 + x : '`');
        }
        doc += line + "\n";
    }
    doc += "`\nend\n\nRegards\n";
    const std::string input = make_dir_file("uu-input.txt", doc);
    engine_setup();
    char name[256] = {0};
    int written = 0;
    for (auto _ : state) {
        written =
            UUENCODE_decode_uu(nullptr, scratch_dir().c_str(), input.c_str(), name, sizeof name, 1);
        keep(written);
    }
    if (written != 1 || file_size(scratch_dir() + "/uu.bin") != static_cast<long>(raw.size())) {
        const std::string why = "uudecoded file missing or of the wrong size (files written " +
                                std::to_string(written) + ", " +
                                quarvel::describe(UUENCODE_get_error()) + ", size " +
                                std::to_string(file_size(scratch_dir() + "/uu.bin")) + ")";
        state.SkipWithError(why.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_Uudecode)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
