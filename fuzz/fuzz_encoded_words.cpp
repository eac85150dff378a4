// Encoded words and quoted-printable, on a copy of the input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "headers/libmime_decoders.h"

// Runs three decoders over the same input, each on its own zero-terminated copy, so that what one
// decoder writes into its buffer does not reach the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::FreshEngine engine;
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    // The length passed stops at the first zero byte.
    MDECODE_decode_ISO(text.data(), static_cast<int>(std::strlen(text.data())));

    std::vector<char> line(data, data + size);
    line.push_back('\0');
    MDECODE_decode_qp_normal(line.data());

    std::vector<char> b64(data, data + size);
    b64.push_back('\0');
    MDECODE_decode_short64(b64.data());
    return 0;
}
