#include "support/charset.h"

#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "support/limits.h"

namespace QV_charset {

namespace {

// An iconv descriptor, closed when it goes.
class Converter {
public:
    explicit Converter(const char* from) : cd_(iconv_open("UTF-8", from)) {}
    ~Converter() {
        if (ok()) {
            iconv_close(cd_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The charset's name as the C library knows it: lower case, without the
// blanks and quotes around it, with the aliases of mail mapped onto the
// converter that reads what mailers write under them (Shift_JIS and EUC-KR
// as labelled by Windows mailers are their Microsoft supersets, GB2312 text
// is read as GB18030, its superset). An empty result: a name with bytes that
// no charset name holds (the C library's converter names take options after
// "/", which a mail must not choose).
std::string system_name(std::string_view charset) {
    std::string name;
    for (char c : charset) {
        if (c == ' ' || c == '\t' || c == '"') {
            continue;
        }
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                             c == ':' || c == '+';
        if (!allowed || name.size() >= QV_limits::charset_name_chars) {
            return {};
        }
        name += lower(c);
    }
    struct Alias {
        const char* mail;
        const char* system;
    };
    static constexpr Alias aliases[] = {
        {"latin1", "ISO-8859-1"},
        {"latin-1", "ISO-8859-1"},
        {"iso8859-1", "ISO-8859-1"},
        {"iso-8859-1", "ISO-8859-1"},
        {"cp1252", "CP1252"},
        {"windows-1252", "CP1252"},
        {"x-sjis", "CP932"},
        {"sjis", "CP932"},
        {"shift_jis", "CP932"},
        {"shift-jis", "CP932"},
        {"x-shift_jis", "CP932"},
        {"windows-31j", "CP932"},
        {"ms_kanji", "CP932"},
        {"gb2312", "GB18030"},
        {"gbk", "GB18030"},
        {"x-gbk", "GB18030"},
        {"cp936", "GB18030"},
        {"euc-cn", "GB18030"},
        {"ks_c_5601-1987", "CP949"},
        {"ks_c_5601", "CP949"},
        {"euc-kr", "CP949"},
        {"x-euc-kr", "CP949"},
        {"iso-2022-jp", "ISO-2022-JP-2"},
        {"unicode-1-1-utf-7", "UTF-7"},
        {"x-mac-roman", "MACINTOSH"},
        {"macintosh", "MACINTOSH"},
    };
    for (const Alias& alias : aliases) {
        if (name == alias.mail) {
            return alias.system;
        }
    }
    return name;
}

std::string_view trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '"')) {
        v.remove_prefix(1);
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '"')) {
        v.remove_suffix(1);
    }
    return v;
}

bool names_utf8(const std::string& name) {
    return name.empty() || name == "utf-8" || name == "utf8" || name == "us-ascii" ||
           name == "ascii" || name == "ansi_x3.4-1968" || name == "x-unknown" ||
           name == "unknown-8bit";
}

} // namespace

std::size_t utf8_sequence(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) {
            low = 0xA0; // no overlong form
        } else if (b0 == 0xED) {
            high = 0x9F; // no surrogate
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) {
            low = 0x90;
        } else if (b0 == 0xF4) {
            high = 0x8F; // nothing above U+10FFFF
        }
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) {
            return 0;
        }
    }
    return length;
}

bool is_utf8(std::string_view text) {
    while (!text.empty()) {
        std::size_t n = utf8_sequence(text);
        if (n == 0) {
            return false;
        }
        text.remove_prefix(n);
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t n = utf8_sequence(text);
        if (n == 0) {
            out += '_';
            n = 1;
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return out;
}

std::size_t utf8_cut(std::string_view text, std::size_t limit) {
    if (limit >= text.size()) {
        return text.size();
    }
    // Back over at most three continuation bytes to the sequence's first.
    std::size_t start = limit;
    for (int back = 0; back < 3 && start > 0; ++back) {
        const auto b = static_cast<unsigned char>(text[start]);
        if ((b & 0xC0) != 0x80) {
            break;
        }
        --start;
    }
    const std::size_t n = utf8_sequence(text.substr(start));
    if (n != 0 && start < limit && start + n > limit) {
        return start;
    }
    return limit;
}

std::optional<std::string> to_utf8(std::string_view charset, std::string_view text) {
    const std::string name = system_name(charset);
    if (name.empty() && !trim(charset).empty()) {
        return std::nullopt; // a name no charset has
    }
    if (names_utf8(name)) {
        if (is_utf8(text)) {
            return std::string(text);
        }
        return std::nullopt;
    }
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\x1b' || c == '+' || c == '~') {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        // Plain ASCII reads the same in every charset mail uses, but for
        // the escape- and shift-based ones, which the check above leaves
        // to the converter.
        return std::string(text);
    }
    Converter converter(name.c_str());
    if (!converter.ok()) {
        return std::nullopt;
    }
    std::string out;
    char* in = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char buffer[1024];
    for (;;) {
        char* put = buffer;
        std::size_t room = sizeof buffer;
        const std::size_t r = iconv(converter.get(), in_left > 0 ? &in : nullptr, &in_left, &put,
                                    &room);
        out.append(buffer, static_cast<std::size_t>(put - buffer));
        if (r == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) {
                continue;
            }
            return std::nullopt; // a sequence that does not convert, or one cut short
        }
        if (in_left == 0) {
            // Flush the shift state (ISO-2022-JP ends in ASCII anyway).
            put = buffer;
            room = sizeof buffer;
            iconv(converter.get(), nullptr, nullptr, &put, &room);
            out.append(buffer, static_cast<std::size_t>(put - buffer));
            break;
        }
    }
    if (!is_utf8(out)) {
        return std::nullopt;
    }
    return out;
}

} // namespace QV_charset
