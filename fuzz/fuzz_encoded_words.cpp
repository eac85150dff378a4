// Encoded words and quoted-printable, on a copy of the input; and the words
// as header values are decoded, converted into UTF-8.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_common.h"
#include "headers/libmime_decoders.h"
#include "support/charset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::FreshEngine engine;
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    MDECODE_decode_ISO(text.data(), static_cast<int>(std::strlen(text.data())));

    std::vector<char> line(data, data + size);
    line.push_back('\0');
    MDECODE_decode_qp_normal(line.data());

    std::vector<char> b64(data, data + size);
    b64.push_back('\0');
    MDECODE_decode_short64(b64.data());

    // The text is UTF-8 whatever the input; the bytes hold at most what the
    // words decode to (never more than the input).
    const MDECODE_text words =
        MDECODE_decode_words(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!QV_charset::is_utf8(words.text) || words.bytes.size() > size) {
        std::abort();
    }
    return 0;
}
