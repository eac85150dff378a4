// Encoded words (RFC 2047) and quoted-printable: small decoders that work in
// place on a terminated text.
#include "headers/libmime_decoders.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"
#include "support/charset.h"
#include "support/limits.h"
#include "support/run_context.h"

// The decoders have settings only.
struct MDECODE_settings {
    int debug = 0;
    int verbose = 0;
    int decode_qp = 1;
};
struct MDECODE_state {};
struct MDECODE_record : MDECODE_settings, MDECODE_state {};
QV_CONTEXT_RECORD(MDECODE_record, MDECODE_settings)

namespace {

MDECODE_record& mdecode_record() {
    return QV_context::record(&QV_context::Records::mdecode);
}

constexpr signed char B64_INVALID = -128;

// Base64 values by byte: the RFC 2045 alphabet gives 0..63, "=" gives 0, every
// other byte (the terminating NUL included) is invalid.
constexpr std::array<signed char, 256> make_b64_table() {
    std::array<signed char, 256> t{};
    for (auto& v : t) {
        v = B64_INVALID;
    }
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
    t[static_cast<unsigned char>('=')] = 0;
    return t;
}
constexpr std::array<signed char, 256> b64_table = make_b64_table();

// Hexadecimal digit values by byte (0 for a byte that is no digit).
constexpr std::array<unsigned char, 256> make_hex_table() {
    std::array<unsigned char, 256> t{};
    for (int c = '0'; c <= '9'; ++c) {
        t[c] = static_cast<unsigned char>(c - '0');
    }
    for (int c = 'A'; c <= 'F'; ++c) {
        t[c] = static_cast<unsigned char>(c - 'A' + 10);
    }
    for (int c = 'a'; c <= 'f'; ++c) {
        t[c] = static_cast<unsigned char>(c - 'a' + 10);
    }
    return t;
}
constexpr std::array<unsigned char, 256> hex_table = make_hex_table();

inline bool is_hex_digit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

inline bool is_line_end(char c) {
    return c == '\r' || c == '\n';
}

// The text still to be examined by the encoded-word decoder, held in a buffer
// with free room at its front: a decoded word is put back in front of the
// text that follows it (so that it is examined again) without moving that
// text. It also keeps the number of "?=" pairs it holds, so the question
// "does a "?=" follow?" costs nothing.
class PendingText {
  public:
    explicit PendingText(const char* text, std::size_t length)
        : buf_(text, length), head_(0), tail_(length) {
        for (std::size_t i = 0; i + 1 < length; ++i) {
            if (is_pair(i)) {
                ++pairs_;
            }
        }
    }

    std::size_t size() const { return tail_ - head_; }
    // The character at index i, or NUL past the end (as in a terminated text).
    char at(std::size_t i) const { return i < size() ? buf_[head_ + i] : '\0'; }
    const char* data() const { return buf_.data() + head_; }

    // Number of "?=" pairs whose "?" stands at index from or later.
    std::size_t pairs_from(std::size_t from) const {
        std::size_t n = pairs_;
        for (std::size_t i = 0; i < from && i + 1 < size(); ++i) {
            if (is_pair(head_ + i)) {
                --n;
            }
        }
        return n;
    }

    void pop_front(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (head_ + i + 1 < tail_ && is_pair(head_ + i)) {
                --pairs_;
            }
        }
        head_ += n;
    }

    // Keeps only the first n characters.
    void truncate(std::size_t n) {
        if (n >= size()) {
            return;
        }
        std::size_t new_tail = head_ + n;
        for (std::size_t i = (new_tail > head_ ? new_tail - 1 : head_); i + 1 < tail_; ++i) {
            if (is_pair(i)) {
                --pairs_;
            }
        }
        tail_ = new_tail;
    }

    void push_front(const char* s, std::size_t n) {
        if (n == 0) {
            return;
        }
        if (head_ < n) {
            // Not enough room in front: move the text to a new buffer with at
            // least as much room in front as the text is long (amortised).
            std::size_t room = n + size() + 64;
            std::string grown(room, '\0');
            grown.append(buf_, head_, size());
            tail_ = room + size();
            head_ = room;
            buf_.swap(grown);
        }
        bool had_text = size() > 0;
        head_ -= n;
        std::memcpy(&buf_[head_], s, n);
        std::size_t last = head_ + n - (had_text ? 0 : 1);
        for (std::size_t i = head_; i < last && i + 1 < tail_; ++i) {
            if (is_pair(i)) {
                ++pairs_;
            }
        }
    }

  private:
    bool is_pair(std::size_t i) const { return buf_[i] == '?' && buf_[i + 1] == '='; }

    std::string buf_;
    std::size_t head_;
    std::size_t tail_;
    std::size_t pairs_ = 0;
};

// Index of the first "=?" in the n bytes at p, or n when there is none.
std::size_t find_opener(const char* p, std::size_t n) {
    std::size_t i = 0;
    while (i + 1 < n) {
        const void* hit = std::memchr(p + i, '=', n - 1 - i);
        if (hit == nullptr) {
            break;
        }
        i = static_cast<std::size_t>(static_cast<const char*>(hit) - p);
        if (p[i + 1] == '?') {
            return i;
        }
        ++i;
    }
    return n;
}

} // namespace

int MDECODE_init() {
    mdecode_record() = MDECODE_record{};
    return 0;
}

void MDECODE_set_debug(int level) {
    mdecode_record().debug = level;
}

void MDECODE_set_verbose(int level) {
    mdecode_record().verbose = level;
}

void MDECODE_set_decode_qp(int flag) {
    mdecode_record().decode_qp = flag;
}

int MDECODE_decode_quoted_printable(char* text, int mode) {
    MDECODE_record& mdecode = mdecode_record();
    if (text == nullptr) {
        return 0;
    }
    std::size_t n = std::strlen(text);
    if (mdecode.debug >= 10) {
        LOGGER_log("%s:%d:MDECODE_decode_quoted_printable:DEBUG: Input length = %d\n", FL,
                   static_cast<int>(n));
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n) {
        char c = text[i];
        if (c == '=') {
            if (i + 1 == n) {
                break; // a lone "=" at the end is dropped
            }
            if (is_line_end(text[i + 1])) {
                // Soft line break: "=" and at most two line-end bytes.
                i += 2;
                if (i < n && is_line_end(text[i])) {
                    ++i;
                }
                continue;
            }
            if (i + 2 == n) {
                LOGGER_log("%s:%d:MIME_decode_quoted_printable:WARNING: Ran out of characters when "
                           "decoding end of '%s'\n",
                           FL, text + i);
                text[j++] = '=';
                ++i;
                continue;
            }
            unsigned char first = static_cast<unsigned char>(text[i + 1]);
            unsigned char second = static_cast<unsigned char>(text[i + 2]);
            if (!is_hex_digit(first) || !is_hex_digit(second)) {
                // Not an encoded byte (an "=" the sender left unencoded, as
                // in href="..."): the "=" is kept and decoding goes on with
                // the byte after it.
                text[j++] = '=';
                ++i;
                continue;
            }
            unsigned hi = hex_table[first];
            unsigned lo = hex_table[second];
            text[j++] = static_cast<char>((hi * 16 + lo) & 0xFF);
            i += 3;
        } else if (c == '_' && mode == 1) {
            text[j++] = ' ';
            ++i;
        } else {
            text[j++] = c;
            ++i;
        }
    }
    text[j] = '\0';
    if (mdecode.debug >= 10) {
        LOGGER_log("%s:%d:MDECODE_decode_quoted_printable:DEBUG: Output length = %d\n", FL,
                   static_cast<int>(std::strlen(text)));
    }
    return static_cast<int>(j);
}

int MDECODE_decode_qp_normal(char* line) {
    MDECODE_record& mdecode = mdecode_record();
    if (line == nullptr) {
        return 0;
    }
    if (mdecode.decode_qp == 0) {
        return static_cast<int>(std::strlen(line));
    }
    return MDECODE_decode_quoted_printable(line, 0);
}

int MDECODE_decode_qp_ISO(char* text) {
    return MDECODE_decode_quoted_printable(text, 1);
}

namespace {

// Decodes base64 in place; returns the number of bytes written (zero bytes
// included), after which the text is terminated.
std::size_t short64_in_place(char* text) {
    std::size_t n = std::strlen(text);
    std::size_t i = 0;
    std::size_t j = 0;
    int pad_count = 0; // "=" read so far in the whole text
    while (i < n) {
        int group[4];
        int k = 0;
        while (k < 4 && i < n) {
            unsigned char c = static_cast<unsigned char>(text[i++]);
            signed char v = b64_table[c];
            if (v == B64_INVALID) {
                continue;
            }
            if (c == '=') {
                ++pad_count;
            }
            group[k++] = v;
        }
        if (k < 4) {
            break; // an incomplete last group gives nothing
        }
        unsigned char out[3] = {
            static_cast<unsigned char>(((group[0] << 2) | (group[1] >> 4)) & 0xFF),
            static_cast<unsigned char>((((group[1] & 0x0F) << 4) | (group[2] >> 2)) & 0xFF),
            static_cast<unsigned char>((((group[2] & 0x03) << 6) | group[3]) & 0xFF),
        };
        int count = 3 - pad_count;
        for (int b = 0; b < count && b < 3; ++b) {
            text[j++] = static_cast<char>(out[b]);
        }
    }
    text[j] = '\0';
    return j;
}

} // namespace

int MDECODE_decode_short64(char* text) {
    if (text != nullptr) {
        short64_in_place(text);
    }
    return 0;
}

// Encoded words.
//
// Each step of the decoding finds the first "=?" of the whole text, cuts the
// word after it into fields at runs of "?", decodes the encoded text and puts
// the decoded bytes (up to a decoded NUL) in place of the word, followed by the
// text from two bytes after the third "?" (up to the first field terminator
// that the split wrote at or after that point); the next step searches again
// from the start of the text, so a decoded word that forms a new "=?...?="
// with what follows is decoded in turn.
//
// Rebuilding the whole text for every word would be quadratic. Instead the
// text is held in two pieces: `done`, a prefix that can never again take part
// in a word, and `pending`, the rest. The prefix before a word's "=?" holds no
// "=?" (it was the first one), so after a replacement the first "=?" of the new
// text begins no earlier than the last character of that prefix. The decoded
// bytes are put in front of `pending` (with that last character, when it is
// an "=" the decoded bytes could complete), and the search goes on at the
// front of `pending`; characters it passes over move to `done`. The result is
// the same text the step-by-step rebuild gives; the cost of each step is that
// of the word it decodes.
//
// A word whose fields are incomplete or whose encoding letter is neither B nor
// Q leaves the text as it stood before that word: the rest of a header block
// stays readable.
//
// Nested words (a decoded word whose output decodes again) could still make
// the same long encoded text be decoded many times over. The work is therefore
// bounded by a fixed multiple of the text's length; past it the decoding stops
// with a warning and the text stands as decoded so far.
int MDECODE_decode_ISO(char* text, int size) {
    MDECODE_record& mdecode = mdecode_record();
    if (text == nullptr) {
        return 0;
    }
    const std::size_t length = std::strlen(text);
    // The rebuilt text holds at most size - 1 characters and, since it is
    // written back into the caller's buffer, never more than the text had.
    std::size_t limit = size > 0 ? static_cast<std::size_t>(size) - 1 : 0;
    if (limit > length) {
        limit = length;
    }

    if (std::strstr(text, "=?") == nullptr) {
        return 0; // nothing to decode
    }
    try {
        std::string done;
        done.reserve(length);
        PendingText pending(text, length);
        bool replaced = false;
        std::size_t work = 0;
        const std::size_t work_limit =
            QV_limits::encoded_word_work_factor * length + QV_limits::encoded_word_work_extra;

        for (;;) {
            // Find the first "=?" in pending; what lies before it is final.
            std::size_t psize = pending.size();
            std::size_t start = find_opener(pending.data(), psize);
            if (start >= psize) {
                break; // no further "=?"
            }
            done.append(pending.data(), start);
            pending.pop_front(start);
            psize = pending.size();

            if (work > work_limit) {
                LOGGER_log("%s:%d:MDECODE_decode_ISO:WARNING: Encoded words decode into further "
                           "encoded words beyond %zu bytes of work, the rest of the text is left "
                           "as it is\n",
                           FL, work_limit);
                break;
            }

            // A "?=" must follow somewhere after the "=?".
            if (pending.pairs_from(2) == 0) {
                break;
            }
            // The three "?" that end the charset, the encoding and the text.
            std::size_t q[3];
            std::size_t pos = 2;
            bool found = true;
            for (auto& qi : q) {
                while (pos < psize && pending.at(pos) != '?') {
                    ++pos;
                }
                if (pos >= psize) {
                    found = false;
                    break;
                }
                qi = pos++;
            }
            if (!found) {
                break;
            }
            // The rest starts two bytes after the third "?" (one "=" assumed
            // there); when the text ends right after that "?", it is empty.
            std::size_t rest = (q[2] + 1 < psize) ? q[2] + 2 : psize;

            // An empty encoded text ("=?UTF-8?B??="): the "?" right after the
            // encoding letter's "?" is the word's own third "?", not part of
            // a run to skip, and the word decodes to nothing. (Skipped as a
            // run, it made the encoded text swallow the rest of the text up
            // to the next "?", a whole header block included.)
            const bool empty_text = q[0] > 2 && q[1] > q[0] + 1 && q[2] == q[1] + 1;

            // Fields cut at runs of "?": "=", charset, encoding, encoded text.
            // cut[k] is where the split writes the terminator after field k.
            std::size_t field_start[4];
            std::size_t cut[4];
            int cuts = 0;
            bool missing = false;
            field_start[0] = 0;
            pos = 0;
            for (int f = 0; f < 4; ++f) {
                if (f == 3 && empty_text) {
                    field_start[3] = q[2];
                    cut[cuts++] = q[2];
                    pos = q[2];
                    break;
                }
                if (f > 0) {
                    // Skip the run of "?" after the previous field.
                    while (pos < psize && pending.at(pos) == '?') {
                        ++pos;
                    }
                    if (pos >= psize) {
                        missing = true;
                        break;
                    }
                    field_start[f] = pos;
                }
                while (pos < psize && pending.at(pos) != '?') {
                    ++pos;
                }
                if (pos < psize) {
                    cut[cuts++] = pos;
                } else if (f < 3) {
                    missing = true; // the text ends inside this field
                    break;
                }
            }
            work += pos + rest;
            if (missing) {
                // The word is left as it stood: nothing after it is lost.
                break;
            }
            const std::size_t text_start = field_start[3];
            const std::size_t text_end = (cuts == 4) ? cut[3] : psize;
            // The encoded text, decoded in place as the split left it: the
            // decoded bytes, a terminator, then what is left of the old bytes.
            std::string encoded(pending.data() + text_start, text_end - text_start);
            if (mdecode.debug > 0) {
                LOGGER_log("%s:%d:MDECODE_decode_ISO:DEBUG: Encoded String = '%s'\n", FL,
                           encoded.c_str());
            }
            char encoding = pending.at(field_start[2]);
            if (encoding == 'B' || encoding == 'b') {
                if (mdecode.debug > 0) {
                    LOGGER_log("%s:%d:MDECODE_decode_ISO:DEBUG: Decoding filename using BASE64 "
                               "(%s)\n",
                               FL, encoded.c_str());
                }
                short64_in_place(encoded.data());
            } else if (encoding == 'Q' || encoding == 'q') {
                if (mdecode.debug > 0) {
                    LOGGER_log("%s:%d:MDECODE_decode_ISO:DEBUG: Decoding filename using "
                               "Quoted-Printable (%s)\n",
                               FL, encoded.c_str());
                }
                MDECODE_decode_qp_ISO(encoded.data());
            } else {
                LOGGER_log("%s:%d:MDECODE_decode_ISO:ERROR: The encoding character '%c' is not a "
                           "valid type of encoding\n",
                           FL, encoding);
                // The faulty word and the text after it stay as they were.
                break;
            }
            if (mdecode.debug > 0) {
                LOGGER_log("%s:%d:MDECODE_decode_ISO:DEBUG: Decoded String = '%s'\n", FL,
                           encoded.c_str());
            }
            // A decoded zero byte ends the decoded text.
            const std::size_t decoded_length = std::strlen(encoded.c_str());
            work += decoded_length;

            // The rest: the terminated text from `rest` on, as the split and
            // the in-place decoding left the buffer. First terminator written
            // by the split at or after `rest`:
            std::size_t rest_end = psize;
            for (int k = 0; k < cuts; ++k) {
                if (cut[k] >= rest) {
                    rest_end = cut[k];
                    break;
                }
            }
            if (rest >= text_end) {
                // The usual case: the rest lies after the encoded text and is
                // the old text up to that terminator.
                pending.truncate(rest_end);
                pending.pop_front(rest);
            } else {
                // Malformed words only (runs of "?" made the encoded text reach
                // past the rest's start): the rest runs into the decoded bytes
                // and ends at the first terminator there.
                std::string tail;
                if (rest < text_start) {
                    std::size_t old_end = rest_end < text_start ? rest_end : text_start;
                    tail.assign(pending.data() + rest, old_end - rest);
                    if (rest_end >= text_start) {
                        tail.append(encoded.c_str(), decoded_length);
                    }
                } else {
                    tail.assign(encoded.c_str() + (rest - text_start));
                }
                work += tail.size();
                pending.truncate(0);
                pending.push_front(tail.data(), tail.size());
            }
            pending.push_front(encoded.data(), decoded_length);
            replaced = true;

            // The rebuilt text is cut to the limit.
            std::size_t total = done.size() + pending.size();
            if (total > limit) {
                std::size_t excess = total - limit;
                if (excess <= pending.size()) {
                    pending.truncate(pending.size() - excess);
                } else {
                    done.resize(limit);
                    pending.truncate(0);
                }
            }
            // The last final character may begin the next "=?".
            if (!done.empty() && done.back() == '=' && pending.at(0) == '?') {
                pending.push_front("=", 1);
                done.pop_back();
            }
        }
        if (!replaced) {
            return 0;
        }
        done.append(pending.data(), pending.size());
        std::memcpy(text, done.data(), done.size());
        text[done.size()] = '\0';
    } catch (const std::bad_alloc&) {
        // No work space: the text stays undecoded.
    }
    return 0;
}

// Encoded words, read as mail readers read them.
//
// A word is "=?", a charset (no "?"; an RFC 2231 language after "*" is
// dropped), "?", B or Q in either case, "?", the encoded text up to the
// first "?=". Words decode one by one, never again: bytes a word decodes to
// are text, even when they look like a word. Adjacent words with the same
// charset are converted together, so that a character split between two
// words (as some mailers split them) comes out whole.

namespace {

struct Word {
    std::size_t begin = 0; // the "=?"
    std::size_t end = 0;   // just after the "?="
    std::string_view charset;
    char encoding = 0;
    std::string_view encoded;
};

bool is_word_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The word that begins at text[at] ("=?" stands there), if it is one; a form
// "=?cs?X?...?=" with another encoding letter is reported.
bool parse_word(std::string_view text, std::size_t at, Word& word) {
    const std::size_t charset_end = text.find('?', at + 2);
    if (charset_end == std::string_view::npos || charset_end + 2 >= text.size() ||
        text[charset_end + 2] != '?') {
        return false;
    }
    for (std::size_t i = at + 2; i < charset_end; ++i) {
        if (is_word_space(text[i])) {
            return false;
        }
    }
    const std::size_t close = text.find("?=", charset_end + 3);
    if (close == std::string_view::npos) {
        return false;
    }
    const char encoding = text[charset_end + 1];
    if (encoding != 'B' && encoding != 'b' && encoding != 'Q' && encoding != 'q') {
        LOGGER_log("%s:%d:MDECODE_decode_ISO:ERROR: The encoding character '%c' is not a "
                   "valid type of encoding\n",
                   FL, encoding);
        return false;
    }
    word.begin = at;
    word.end = close + 2;
    word.charset = text.substr(at + 2, charset_end - at - 2);
    const std::size_t star = word.charset.find('*');
    if (star != std::string_view::npos) {
        word.charset = word.charset.substr(0, star);
    }
    word.encoding = encoding;
    word.encoded = text.substr(charset_end + 3, close - charset_end - 3);
    return true;
}

// The bytes of an encoded text. B: the base64 alphabet only, up to the first
// "=", a last group of two or three characters giving one or two bytes. Q:
// "_" is a blank, "=" and two hexadecimal digits a byte, anything else
// itself. A zero byte ends the decoded text.
std::string decode_word(const Word& word) {
    std::string out;
    if (word.encoding == 'B' || word.encoding == 'b') {
        unsigned int bits = 0;
        int count = 0;
        for (char c : word.encoded) {
            if (c == '=') {
                break;
            }
            const signed char v = b64_table[static_cast<unsigned char>(c)];
            if (v == B64_INVALID) {
                continue;
            }
            bits = (bits << 6) | static_cast<unsigned int>(v);
            count += 6;
            if (count >= 8) {
                count -= 8;
                out += static_cast<char>((bits >> count) & 0xFF);
            }
        }
    } else {
        const std::string_view e = word.encoded;
        for (std::size_t i = 0; i < e.size(); ++i) {
            if (e[i] == '_') {
                out += ' ';
            } else if (e[i] == '=' && i + 2 < e.size() &&
                       is_hex_digit(static_cast<unsigned char>(e[i + 1])) &&
                       is_hex_digit(static_cast<unsigned char>(e[i + 2]))) {
                out += static_cast<char>(hex_table[static_cast<unsigned char>(e[i + 1])] * 16 +
                                         hex_table[static_cast<unsigned char>(e[i + 2])]);
                i += 2;
            } else {
                out += e[i];
            }
        }
    }
    const std::size_t nul = out.find('\0');
    if (nul != std::string::npos) {
        out.resize(nul);
    }
    return out;
}

bool same_charset(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (low(a[i]) != low(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

MDECODE_text MDECODE_decode_words(std::string_view text) {
    MDECODE_text out;
    // A run of adjacent words of one charset, waiting to be converted.
    std::string run_bytes;
    std::string_view run_charset;
    bool run_open = false;
    auto flush_run = [&] {
        if (!run_open) {
            return;
        }
        out.bytes += run_bytes;
        if (std::optional<std::string> converted = QV_charset::to_utf8(run_charset, run_bytes)) {
            out.text += *converted;
        } else {
            out.text += QV_charset::replace_invalid_utf8(run_bytes);
            out.exact = false;
        }
        run_bytes.clear();
        run_open = false;
    };
    auto plain = [&](std::string_view piece) {
        out.bytes.append(piece);
        if (QV_charset::is_utf8(piece)) {
            out.text.append(piece);
        } else {
            out.text += QV_charset::replace_invalid_utf8(piece);
            out.exact = false;
        }
    };

    std::size_t pos = 0;      // text before pos is done
    bool after_word = false;  // the last thing done was a word
    while (pos < text.size()) {
        std::size_t at = text.find("=?", pos);
        Word word;
        while (at != std::string_view::npos && !parse_word(text, at, word)) {
            at = text.find("=?", at + 1);
        }
        if (at == std::string_view::npos) {
            break;
        }
        const std::string_view between = text.substr(pos, at - pos);
        bool only_space = after_word;
        for (char c : between) {
            if (!is_word_space(c)) {
                only_space = false;
                break;
            }
        }
        if (!only_space) {
            flush_run();
            plain(between);
        } else if (run_open && !same_charset(run_charset, word.charset)) {
            flush_run();
        }
        if (!run_open) {
            run_open = true;
            run_charset = word.charset;
        }
        run_bytes += decode_word(word);
        pos = word.end;
        after_word = true;
    }
    flush_run();
    if (pos < text.size()) {
        plain(text.substr(pos));
    }
    return out;
}
