#include "support/filename_filters.h"

#include <cstring>

#include "log/logger.h"

namespace {

struct FilenameFilterState {
    int debug = 0;
    int verbose = 0;  // recorded only
    int paranoid = 0; // > 0: only letters, digits and "." are kept
};
FilenameFilterState fnfilter;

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
// size - 1 of them; returns the new length.
int keep_tail(char* name, int from, int length, int size) {
    int tail = length - from;
    if (tail > size - 1) {
        tail = size - 1;
    }
    if (tail < 0) {
        tail = 0;
    }
    std::memmove(name, name + from, static_cast<std::size_t>(tail));
    name[tail] = '\0';
    return tail;
}

} // namespace

void FNFILTER_init() {
    fnfilter = FilenameFilterState{};
}
void FNFILTER_set_debug(int level) {
    fnfilter.debug = level;
}
void FNFILTER_set_verbose(int level) {
    fnfilter.verbose = level;
}
void FNFILTER_set_paranoid(int level) {
    fnfilter.paranoid = level;
}

int FNFILTER_filter(char* name, int size) {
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
