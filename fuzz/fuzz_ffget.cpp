// The line reader: a mix of line, character and raw reads chosen by the input.
#include <cstdint>
#include <memory>

#include "fuzz_common.h"
#include "support/ffget.h"
#include "support/input_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    uint8_t control = data[0];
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
        switch ((step + control) % 3) {
        case 0:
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
