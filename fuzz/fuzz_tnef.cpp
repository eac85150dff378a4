// The TNEF decoder on one container.
#include <cstdint>

#include "formats/tnef.h"
#include "fuzz_common.h"

// Decodes the input straight from memory, with the decoder's path set first, then empties the
// directory for the next input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = fuzz::output_dir();
    const fuzz::FreshEngine engine;
    TNEF_set_path(dir.c_str());
    TNEF_decode_tnef(data, size);
    fuzz::empty_dir(dir);
    return 0;
}
