// The header-block reader and the field parsers, block after block.
#include <cstdint>
#include <memory>

#include "fuzz_common.h"
#include "headers/mime_headers.h"
#include "support/ffget.h"
#include "support/input_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = fuzz::output_dir();
    const fuzz::FreshEngine engine;
    MIMEH_set_outputdir(dir.c_str());
    auto in = InputStream::open_memory(data, size, InputStream::Mode::binary);
    auto reader = std::make_unique<FFGET_FILE>();
    FFGET_setstream(reader.get(), in.get());
    auto hinfo = std::make_unique<MIMEH_hinfo>();
    // Alternate the RFC822 test so that both paths of the reader are seen.
    for (int block = 0; block < 64; block++) {
        MIMEH_set_rfc822_search(block & 1);
        if (MIMEH_parse_headers(reader.get(), hinfo.get()) == MIMEH_INPUT_ENDED) {
            break;
        }
    }
    MIMEH_set_rfc822_search(0);
    MIMEH_set_doubleCR(0);
    fuzz::empty_dir(dir);
    return 0;
}
