// Encoded words (RFC 2047) and quoted-printable.
#pragma once

#include <string>
#include <string_view>

int MDECODE_init();
void MDECODE_set_debug(int level);
void MDECODE_set_verbose(int level);
void MDECODE_set_decode_qp(int flag);
// mode 0: body text; mode 1: the text of an encoded word.
int MDECODE_decode_quoted_printable(char* text, int mode);
// One body line, decoded in place; returns the number of bytes to write.
int MDECODE_decode_qp_normal(char* line);
int MDECODE_decode_qp_ISO(char* text);
int MDECODE_decode_short64(char* text);
// Replaces every encoded word of text in place; size bounds the result.
int MDECODE_decode_ISO(char* text, int size);

// A header text with its encoded words decoded, as a mail reader shows it:
// each word "=?charset?B|Q?text?=" is replaced by its bytes, converted from
// its charset into UTF-8; white space between two encoded words is dropped;
// text that is not UTF-8 outside the words, and the bytes of a word whose
// charset does not convert, count as not exact.
struct MDECODE_text {
    // UTF-8: every converted word, and the rest with each byte that is not
    // part of valid UTF-8 replaced by "_".
    std::string text;
    // The decoded bytes without any conversion: the words' bytes as declared.
    std::string bytes;
    // Every word converted and the rest valid UTF-8: text is what was declared.
    bool exact = true;
};
MDECODE_text MDECODE_decode_words(std::string_view text);
