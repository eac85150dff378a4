// String helpers shared by most modules.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

struct STR_tokenizer {
    char* next_token = nullptr; // where the next token starts, nullptr when used up
    char last_delimiter = '\0'; // delimiter that ended the last token, NUL when none
};

struct STR_free {
    void operator()(char* p) const noexcept { std::free(p); }
};
// A text allocated by STR_dsprintf; released when it goes out of scope.
using STR_text = std::unique_ptr<char, STR_free>;

// Copies at most n - 1 characters of src into dst and always terminates it.
// Returns dst; nullptr (and nothing written) when n is 0 or dst is nullptr.
char* STR_strncpy(char* dst, const char* src, std::size_t n);
// Re-entrant tokenizer; the position lives in the caller's record.
char* STR_strtok(STR_tokenizer* state, char* text, const char* delimiters);
// Lower-cases A-Z in place; returns 0.
int STR_tolower(char* text);
// Formats into a newly allocated text; nullptr when memory runs out.
STR_text STR_dsprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
