// The uudecoder, on a file of its own and on a caller's stream.
#include <cstdint>
#include <memory>

#include "formats/uuencode.h"
#include "fuzz_common.h"
#include "headers/mime_headers.h"
#include "support/boundary_stack.h"
#include "support/ffget.h"
#include "support/input_stream.h"

// Runs the uudecoder twice over the same bytes, first from a file in the output directory, then
// from a memory stream. Both decodes share the name buffer and the directory, which is emptied
// once at the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = fuzz::output_dir();
    const fuzz::FreshEngine engine;
    char name[MIMEH_FILENAME_SIZE] = {};
    std::string input = fuzz::write_input(data, size, "input.uue");
    UUENCODE_is_file_uuencoded(input.c_str());
    UUENCODE_decode_uu(nullptr, dir.c_str(), input.c_str(), name, sizeof name, 1);

    // Only the stream decode runs with a boundary stacked, as it would inside a multipart mail.
    BS_push("fuzz-boundary");
    auto in = InputStream::open_memory(data, size, InputStream::Mode::text);
    auto reader = std::make_unique<FFGET_FILE>();
    FFGET_setstream(reader.get(), in.get());
    UUENCODE_decode_uu(reader.get(), dir.c_str(), "part", name, sizeof name, 0);
    BS_clear();
    fuzz::empty_dir(dir);
    return 0;
}
