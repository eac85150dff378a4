#include "support/filename_filters.h"

#include <cstring>
#include <string_view>

#include "log/logger.h"
#include "support/charset.h"
#include "support/limits.h"
#include "support/run_context.h"

// The filter has settings only.
struct FNFILTER_settings {
    int debug = 0;
    int verbose = 0;  // recorded only
    int paranoid = 0; // > 0: only letters, digits and "." are kept
};
struct FNFILTER_state {};
struct FNFILTER_record : FNFILTER_settings, FNFILTER_state {};
QV_CONTEXT_RECORD(FNFILTER_record, FNFILTER_settings)

namespace {

FNFILTER_record& fnfilter_record() {
    return QV_context::record(&QV_context::Records::fnfilter);
}

bool is_name_safe(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.';
}

// Position of the last ch among the first length bytes, or -1.
int last_of(const char* name, int length, char ch) {
    for (int i = length - 1; i >= 0; --i) {
        if (name[i] == ch) {
            return i;
        }
    }
    return -1;
}

// Replaces the name by its bytes from `from` to `length`, copying at most
// size - 1 of them (a longer tail keeps its extension); returns the new length.
int keep_tail(char* name, int from, int length, int size) {
    std::size_t tail = length > from ? static_cast<std::size_t>(length - from) : 0;
    return static_cast<int>(
        FNFILTER_copy_cut(name, static_cast<std::size_t>(size), name + from, tail));
}

} // namespace

void FNFILTER_init() {
    fnfilter_record() = FNFILTER_record{};
}
void FNFILTER_set_debug(int level) {
    fnfilter_record().debug = level;
}
void FNFILTER_set_verbose(int level) {
    fnfilter_record().verbose = level;
}
void FNFILTER_set_paranoid(int level) {
    fnfilter_record().paranoid = level;
}

int FNFILTER_filter(char* name, int size) {
    FNFILTER_record& fnfilter = fnfilter_record();
    if (name == nullptr || size <= 0) {
        return 0;
    }
    int length = static_cast<int>(std::strlen(name));
    if (fnfilter.debug > 0) {
        LOGGER_log("%s:%d:FNFILTER_filter:DEBUG: fname[%d chars] = '%s'\n", FL, length, name);
    }

    // Surrounding double quotes.
    if (length > 2 && name[0] == '"' && name[length - 1] == '"') {
        if (fnfilter.debug > 0) {
            LOGGER_log("%s:%d:FNFILTER_filter:DEBUG: Trimming quotes off filename\n", FL);
        }
        std::memmove(name, name + 1, static_cast<std::size_t>(length - 2));
        length -= 2;
        name[length] = '\0';
        if (fnfilter.debug > 0) {
            LOGGER_log("%s:%d:FNFILTER_filter:DEBUG: Trimming filename done, fname = '%s'\n", FL,
                       name);
        }
    }

    // Only the last path element. A backslash followed by a double quote is
    // left here (it may escape the quote); the paranoid pass cuts it.
    int slash = last_of(name, length, '/');
    if (slash >= 0) {
        length = keep_tail(name, slash + 1, length, size);
    } else {
        int backslash = last_of(name, length, '\\');
        if (backslash >= 0 && name[backslash + 1] != '"') {
            length = keep_tail(name, backslash + 1, length, size);
        }
    }

    // Query text, unless the "?" follows "=" (an encoded word left as it was).
    char* question = static_cast<char*>(std::memchr(name, '?', static_cast<std::size_t>(length)));
    if (question != nullptr && (question == name || question[-1] != '=')) {
        *question = '\0';
        length = static_cast<int>(question - name);
    }

    FNFILTER_control_filter(name);

    if (fnfilter.debug > 0) {
        LOGGER_log("%s:%d:FNFILTER_filter:DEBUG: Starting paranoia filter\n", FL);
    }
    FNFILTER_paranoid_filter(name, length);
    if (fnfilter.debug > 0) {
        LOGGER_log("%s:%d:FNFILTER_filter:DEBUG: paranoia filter done. Filename='%s'\n", FL, name);
    }
    return 0;
}

int FNFILTER_paranoid_filter(char* name, int size) {
    FNFILTER_record& fnfilter = fnfilter_record();
    if (name == nullptr || size <= 0) {
        return 0;
    }
    // size may be the name's length (its terminator then lies just beyond),
    // so the length is bounded by size without writing at name[size].
    const void* nul = std::memchr(name, '\0', static_cast<std::size_t>(size));
    int length = nul != nullptr ? static_cast<int>(static_cast<const char*>(nul) - name) : size;

    int separator = last_of(name, length, '/');
    if (separator < 0) {
        separator = last_of(name, length, '\\');
    }
    if (separator >= 0) {
        if (separator + 1 < length) {
            length = keep_tail(name, separator + 1, length, size);
        } else {
            name[separator] = '\0';
            length = separator;
        }
    }

    if (fnfilter.paranoid > 0) {
        for (int i = 0; i < length; ++i) {
            if (!is_name_safe(static_cast<unsigned char>(name[i]))) {
                name[i] = '_';
            }
        }
    }
    return 0;
}

int FNFILTER_control_filter(char* name) {
    int replaced = 0;
    if (name == nullptr) {
        return 0;
    }
    for (char* p = name; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            *p = '_';
            ++replaced;
        }
    }
    return replaced;
}

std::size_t FNFILTER_copy_cut(char* dst, std::size_t size, const char* src, std::size_t length,
                              bool warn) {
    if (dst == nullptr || size == 0) {
        return 0;
    }
    if (src == nullptr) {
        length = 0;
    }
    const std::size_t limit = size - 1;
    if (length <= limit) {
        if (length > 0) {
            std::memmove(dst, src, length);
        }
        dst[length] = '\0';
        return length;
    }
    // The extension: the last "." and what follows it, when short enough to
    // stay and shorter than the cut name.
    std::size_t extension = 0;
    for (std::size_t i = length; i > 0; --i) {
        if (src[i - 1] == '.') {
            extension = length - (i - 1);
            break;
        }
    }
    if (extension > static_cast<std::size_t>(QV_limits::kept_extension_chars) ||
        extension >= limit) {
        extension = 0;
    }
    // The stem is cut where a character begins: a UTF-8 name is not left
    // with the first bytes of a character that lost the rest.
    const std::size_t stem = QV_charset::utf8_cut(std::string_view(src, length), limit - extension);
    // dst never lies after src, so moving the stem first leaves the
    // extension, which starts beyond the stem, in place to be moved next.
    std::memmove(dst, src, stem);
    if (extension > 0) {
        std::memmove(dst + stem, src + length - extension, extension);
    }
    const std::size_t kept = stem + extension;
    dst[kept] = '\0';
    if (warn) {
        LOGGER_log(
            "%s:%d:FNFILTER_copy_cut:WARNING: File name of %zu characters cut to %zu: '%s'\n", FL,
            length, kept, dst);
    }
    return kept;
}

char* FNFILTER_copy_name(char* dst, const char* src, std::size_t size, bool warn) {
    if (dst == nullptr || size == 0) {
        return nullptr;
    }
    FNFILTER_copy_cut(dst, size, src, src != nullptr ? std::strlen(src) : 0, warn);
    return dst;
}

bool FNFILTER_is_plain_name(const char* name, bool backslash_separates) {
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return false;
    }
    return std::strchr(name, '/') == nullptr &&
           !(backslash_separates && std::strchr(name, '\\') != nullptr);
}
