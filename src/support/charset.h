// Text of a declared character set turned into UTF-8, for the names and the
// Subject a mail declares (encoded words, RFC 2231 values).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace QV_charset {

// Whether text is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool is_utf8(std::string_view text);

// The length of the valid UTF-8 sequence at the start of text, or 0 when
// text does not begin with one (an ASCII byte is a sequence of 1).
std::size_t utf8_sequence(std::string_view text);

// text converted from charset into UTF-8, or nothing when the charset is
// unknown or a byte sequence does not convert. A charset naming UTF-8 or
// US-ASCII (or none at all) converts text that is already valid UTF-8 as it
// stands; the usual aliases of mail are understood (latin1, cp1252, x-sjis,
// gb2312 read as GB18030, ks_c_5601-1987, ...).
std::optional<std::string> to_utf8(std::string_view charset, std::string_view text);

// text with every byte that is not part of a valid UTF-8 sequence replaced
// by "_": a name that could not be converted, made safe to show and to
// create.
std::string replace_invalid_utf8(std::string_view text);

// The longest prefix of text[0, limit) that does not end inside a UTF-8
// sequence: limit itself when text[limit] begins a character (or lies at the
// end), else the start of the sequence that limit cuts, when that sequence
// is valid UTF-8. Bytes that are not UTF-8 are cut anywhere.
std::size_t utf8_cut(std::string_view text, std::size_t limit);

} // namespace QV_charset
