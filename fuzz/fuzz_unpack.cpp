// The whole unpack of one message held in memory.
#include <cstdint>
#include <memory>

#include "engine/strstack.h"
#include "fuzz_common.h"
#include "support/boundary_stack.h"
#include "support/input_stream.h"

// Unpacks the input from a memory stream, with no input file written. The list is set up before
// the unpack and released after it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::warm_up(LLVMFuzzerTestOneInput);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = fuzz::output_dir();
    const fuzz::FreshEngine engine;
    auto in = InputStream::open_memory(data, size, InputStream::Mode::text);
    SS_stack list;
    SS_init(&list);
    MIME_unpack_single_fp(dir.c_str(), in.get(), 1, &list);
    SS_done(&list);
    // A mail can end before its closing boundary, so the stack is cleared whatever the input held.
    BS_clear();
    fuzz::empty_dir(dir);
    return 0;
}
