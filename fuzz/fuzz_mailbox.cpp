// Mailbox splitting and the unpack of every message in it.
#include <cstdint>

#include "fuzz_common.h"

// Unpacks the input as a mailbox, by way of a file. The target is declared ahead because the
// initializer hands it to warm_up.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::warm_up(LLVMFuzzerTestOneInput);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = fuzz::output_dir();
    const fuzz::FreshEngine engine;
    MIME_set_mailbox_format(1);
    std::string input = fuzz::write_input(data, size, "input.mbox");
    MIME_unpack(dir.c_str(), input.c_str(), 0);
    // The input file lies in this directory too, so it goes with the output.
    fuzz::empty_dir(dir);
    return 0;
}
