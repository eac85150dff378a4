#include "support/strutil.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

char* STR_strncpy(char* dst, const char* src, std::size_t n) {
    if (dst == nullptr || n == 0) {
        return nullptr;
    }
    if (src == nullptr) {
        dst[0] = '\0';
        return dst;
    }
    std::size_t length = 0;
    while (length + 1 < n && src[length] != '\0') {
        ++length;
    }
    std::memmove(dst, src, length);
    dst[length] = '\0';
    return dst;
}

char* STR_strtok(STR_tokenizer* state, char* text, const char* delimiters) {
    if (state == nullptr) {
        return nullptr;
    }
    if (delimiters == nullptr) {
        delimiters = "";
    }
    if (text != nullptr) {
        state->next_token = text;
    }
    if (state->next_token == nullptr) {
        return nullptr;
    }

    char* token = state->next_token + std::strspn(state->next_token, delimiters);
    char* end = token + std::strcspn(token, delimiters);
    if (*end == '\0') {
        // The token runs to the end of the text (it may be empty).
        state->next_token = nullptr;
        state->last_delimiter = '\0';
        return token;
    }

    state->last_delimiter = *end;
    *end = '\0';
    char* after = end + 1;
    after += std::strspn(after, delimiters);
    state->next_token = (*after != '\0') ? after : nullptr;
    return token;
}

int STR_tolower(char* text) {
    if (text == nullptr) {
        return 0;
    }
    for (char* p = text; *p != '\0'; ++p) {
        if (*p >= 'A' && *p <= 'Z') {
            *p = static_cast<char>(*p - 'A' + 'a');
        }
    }
    return 0;
}

STR_text STR_dsprintf(const char* format, ...) {
    constexpr std::size_t first_size = 1024;
    // A formatter that never reports a length (an encoding error) would make
    // the doubling run until memory is gone; stop at this size instead.
    constexpr std::size_t unreported_limit = 16u * 1024u * 1024u;
    std::size_t size = first_size;
    for (;;) {
        STR_text text(static_cast<char*>(std::malloc(size)));
        if (!text) {
            return nullptr;
        }
        va_list ap;
        va_start(ap, format);
        int needed = std::vsnprintf(text.get(), size, format, ap);
        va_end(ap);
        if (needed >= 0 && static_cast<std::size_t>(needed) < size) {
            return text;
        }
        // The formatter reports the length it needs; without a report the
        // buffer is doubled and the text formatted again.
        std::size_t next = needed >= 0 ? static_cast<std::size_t>(needed) + 1 : size * 2;
        if (next <= size || (needed < 0 && next > unreported_limit)) {
            return nullptr; // the formatter keeps failing: no text
        }
        size = next;
    }
}
