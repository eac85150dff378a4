// Base64 of a test's bytes as a mail carries it: lines of 76 characters
// (19 groups), padded at the end, the last line ended too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

inline std::string base64_text(std::string_view data) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(data.size() / 57 * 78 + 80);
    std::size_t groups = 0;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, data.size() - i);
        unsigned v = static_cast<unsigned>(static_cast<unsigned char>(data[i])) << 16;
        if (n > 1) {
            v |= static_cast<unsigned>(static_cast<unsigned char>(data[i + 1])) << 8;
        }
        if (n > 2) {
            v |= static_cast<unsigned char>(data[i + 2]);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= n ? alphabet[(v >> (6 * (3 - k))) & 63] : '=';
        }
        if (++groups == 19) {
            out += '\n';
            groups = 0;
        }
    }
    return out + "\n";
}
