// The line reader: a mix of line, character and raw reads chosen by the input,
// and the zero-copy line read checked against the copying one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "support/ffget.h"
#include "support/input_stream.h"

namespace {

// Reads the input twice into lists of Steps, once by copying lines and once by zero-copy runs, and
// aborts when the lists differ. It then reads the input again with line, character and raw reads
// taking turns on one reader. The first byte sets the switches, the stream mode and the line size;
// the bytes after it are what is read. The switches are not held in the FFGET_FILE, so each pass
// sets them before its first read.
struct Step {
    std::string line;
    int blank;
    int cr_is_eol;
    int cr_pair_seen;
    bool operator==(const Step&) const = default;
};

// Every line of the input with the switches after it, read with
// FFGET_fgets alone or with FFGET_whole_lines wherever it serves, taking
// its lines one by one.
std::vector<Step> read_lines(const uint8_t* data, size_t size, uint8_t control, int line_size,
                             bool zero_copy) {
    FFGET_set_line_mode(control & 1);
    FFGET_set_cr_is_eol((control >> 1) & 1);
    FFGET_set_cr_pair_seen(0);
    auto in = InputStream::open_memory(
        data, size, (control & 4) ? InputStream::Mode::text : InputStream::Mode::binary);
    auto reader = std::make_unique<FFGET_FILE>();
    FFGET_setstream(reader.get(), in.get());
    std::vector<char> buffer(static_cast<size_t>(line_size) + 1);
    std::vector<Step> steps;
    for (;;) {
        int length = 0;
        const char* line = nullptr;
        const char* run = nullptr;
        // With no run to give, this round falls back to FFGET_fgets, whose null is also the loop's
        // only way out.
        const int run_length = zero_copy ? FFGET_whole_lines(reader.get(), line_size, &run) : 0;
        if (run_length > 0) {
            line = run;
            // A run can hold several lines and only its first is consumed: for "ab\ncd\n" the
            // length is 3, and the next round starts at "cd".
            length = static_cast<int>(static_cast<const char*>(std::memchr(run, '\n', run_length)) -
                                      run) + 1;
            FFGET_consume(reader.get(), length);
        } else {
            line = FFGET_fgets(buffer.data(), line_size, reader.get());
            if (line == nullptr) {
                break;
            }
            length = reader->line_length;
            // This holds only when the reported length is right and the line has no zero byte
            // inside it.
            if (static_cast<size_t>(length) != std::strlen(line)) {
                std::abort();
            }
        }
        steps.push_back({std::string(line, static_cast<size_t>(length)), reader->blank_line,
                         FFGET_get_cr_is_eol(), FFGET_get_cr_pair_seen()});
    }
    return steps;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const fuzz::FreshEngine engine;
    uint8_t control = data[0];
    {
        // The top five bits pick the size: 0x28 gives 5, so 3 + 5 * 32 = 163.
        int size_for_lines = 3 + (control >> 3) * 32;
        if (read_lines(data + 1, size - 1, control, size_for_lines, false) !=
            read_lines(data + 1, size - 1, control, size_for_lines, true)) {
            std::abort();
        }
    }
    FFGET_set_line_mode(control & 1);
    FFGET_set_cr_is_eol((control >> 1) & 1);
    FFGET_set_cr_pair_seen(0);
    auto in = InputStream::open_memory(
        data + 1, size - 1, (control & 4) ? InputStream::Mode::text : InputStream::Mode::binary);
    auto reader = std::make_unique<FFGET_FILE>();
    FFGET_setstream(reader.get(), in.get());
    char line[1024];
    char raw[1025];
    int line_size = 3 + (control >> 3) * 32; // at most 995: fits the buffer
    for (int step = 0; step < 200000; step++) {
        // The control byte shifts where the rotation starts: with 1, the first reads are a
        // character, a raw block, then a line.
        switch ((step + control) % 3) {
        case 0:
            // A null line ends the run only together with end of input; otherwise the next kind of
            // read carries on.
            if (FFGET_fgets(line, line_size, reader.get()) == nullptr && FFGET_feof(reader.get())) {
                return 0;
            }
            break;
        case 1:
            if (FFGET_fgetc(reader.get()) == -1 && FFGET_feof(reader.get())) {
                return 0;
            }
            break;
        default:
            // Asks for 1 to 1024 bytes, growing with the step, which stays within raw.
            if (FFGET_raw(reader.get(), raw, 1 + step % 1024) <= 0 && FFGET_feof(reader.get())) {
                return 0;
            }
            break;
        }
    }
    FFGET_set_line_mode(0);
    FFGET_set_cr_is_eol(0);
    return 0;
}
