#include "support/boundary_stack.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "log/logger.h"
#include "support/limits.h"

// Every body line of every part is tested against the stack, and a hostile
// message can stack tens of thousands of boundaries, so a line must not cost
// a walk over all of them. The entries are indexed twice:
//
//  - by letter-and-digit count, each count with the lengths of its entries: a
//    line can only match an entry of its own count (the usual answer is that no
//    entry has it, and the line is rejected after one count);
//  - by (length, hash of text), listing the positions of the entries with that
//    text, lowest first.
//
// For a line that passes the count, the hashes of its prefixes are computed
// once; then every length of that count and every offset 0 to 3 is one hash
// look-up of the piece of line there. The hits are verified byte for byte and
// the highest position verified wins, which is the first match walking down
// from the top. The hash is polynomial modulo 2^61-1 with a base drawn at
// start, so the pieces that collide cannot be known in advance; a collision
// only costs one extra comparison.

namespace {

constexpr std::uint64_t hash_modulus = (std::uint64_t{1} << 61) - 1;

struct BS_node {
    std::string text;       // the boundary as pushed, without the leading "--"
    int length = 0;         // bytes of text
    int alnum_count = 0;    // ASCII letters and digits in text
    std::uint64_t hash = 0; // hash of text (entries of length 0 are not indexed)
};

struct LengthSlot {
    int entries = 0;            // entries of this length (within one count)
    std::uint64_t base_pow = 0; // hash base to the power of the length
};

// Entries of one letter-and-digit count: their lengths, shortest first.
using LengthMap = std::map<int, LengthSlot>;

struct TextKey {
    std::uint64_t hash;
    int length;
    bool operator==(const TextKey&) const = default;
};

struct TextKeyHash {
    std::size_t operator()(const TextKey& key) const {
        return static_cast<std::size_t>(
            key.hash ^ (static_cast<std::uint64_t>(key.length) * 0x9E3779B97F4A7C15ull));
    }
};

// A hash hit waiting to be verified: the entry at positions->at(index), read
// at the given line offset.
struct Candidate {
    const std::vector<int>* positions;
    int index;
    int offset;
};

struct BoundaryStackState {
    // Bottom first. A deque keeps every text in place while entries are pushed
    // and popped at the top, so a text handed out by BS_top stays valid until
    // its own entry is discarded.
    std::deque<BS_node> entries;
    int count = 0;           // pushes since the last clear; detection never lowers it
    int smallest_length = 0; // least length pushed since the last clear; 0: none
    int offsets_tried = 4;   // a boundary may start at line offsets 0 to 3
    int verbose = 0;
    std::size_t held_bytes = 0; // text bytes of the entries held now

    std::map<int, LengthMap> by_alnum; // indexed entries by letter-and-digit count
    std::unordered_map<TextKey, std::vector<int>, TextKeyHash> by_text;

    std::uint64_t base = 0; // hash base, drawn once per process

    // Reused from line to line, so that detection allocates nothing once grown.
    std::vector<std::uint64_t> prefix; // prefix[j]: hash of the first j line bytes
    std::vector<Candidate> candidates;
};
BoundaryStackState bs;

bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::uint64_t reduce(std::uint64_t x) {
    x = (x & hash_modulus) + (x >> 61);
    return x >= hash_modulus ? x - hash_modulus : x;
}

// a * b modulo 2^61-1, for a and b below the modulus, in 64-bit pieces.
std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t mask30 = (std::uint64_t{1} << 30) - 1;
    constexpr std::uint64_t mask31 = (std::uint64_t{1} << 31) - 1;
    const std::uint64_t a_hi = a >> 31, a_lo = a & mask31;
    const std::uint64_t b_hi = b >> 31, b_lo = b & mask31;
    const std::uint64_t mid = a_lo * b_hi + a_hi * b_lo;
    // a_hi * b_hi * 2^62 = a_hi * b_hi * 2 (mod), mid * 2^31 folds likewise.
    return reduce(a_hi * b_hi * 2 + (mid >> 30) + ((mid & mask30) << 31) + a_lo * b_lo);
}

std::uint64_t add_mod(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    return s >= hash_modulus ? s - hash_modulus : s;
}

std::uint64_t sub_mod(std::uint64_t a, std::uint64_t b) {
    return a >= b ? a - b : a + hash_modulus - b;
}

std::uint64_t pow_mod(std::uint64_t base, int exponent) {
    std::uint64_t result = 1;
    while (exponent > 0) {
        if (exponent & 1) {
            result = mul_mod(result, base);
        }
        base = mul_mod(base, base);
        exponent >>= 1;
    }
    return result;
}

// One step of the polynomial hash; bytes count from 1 so that NUL bytes weigh.
std::uint64_t hash_step(std::uint64_t h, unsigned char c) {
    return add_mod(mul_mod(h, bs.base), std::uint64_t{c} + 1);
}

void choose_base() {
    if (bs.base != 0) {
        return;
    }
    std::uint64_t seed = 0;
    try {
        std::random_device device;
        seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
        // No entropy source: the clock and a stack address still differ per run.
    }
    int local = 0;
    seed ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local));
    seed ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::mt19937_64 mix(seed);
    // A base well away from 0 and 1, below the modulus.
    bs.base = (mix() % (hash_modulus - (std::uint64_t{1} << 20))) + (std::uint64_t{1} << 20);
}

// Adds the entry at the position to both indexes. On an allocation failure
// both are left as they were and bad_alloc is passed on.
void index_entry(int position) {
    const BS_node& node = bs.entries[static_cast<std::size_t>(position)];
    const TextKey key{node.hash, node.length};
    std::vector<int>& same_text = bs.by_text[key];
    try {
        same_text.push_back(position);
        LengthMap& lengths = bs.by_alnum[node.alnum_count];
        try {
            LengthSlot& slot = lengths[node.length];
            if (slot.entries++ == 0) {
                slot.base_pow = pow_mod(bs.base, node.length);
            }
        } catch (const std::bad_alloc&) {
            if (lengths.empty()) {
                bs.by_alnum.erase(node.alnum_count);
            }
            throw;
        }
    } catch (const std::bad_alloc&) {
        if (!same_text.empty() && same_text.back() == position) {
            same_text.pop_back();
        }
        if (same_text.empty()) {
            bs.by_text.erase(key);
        }
        throw;
    }
}

// Removes the top entry from the index; it holds the highest position in each
// of its lists.
void unindex_top() {
    const BS_node& node = bs.entries.back();
    if (node.length <= 0) {
        return;
    }
    auto by_count = bs.by_alnum.find(node.alnum_count);
    auto slot = by_count->second.find(node.length);
    if (--slot->second.entries == 0) {
        by_count->second.erase(slot);
        if (by_count->second.empty()) {
            bs.by_alnum.erase(by_count);
        }
    }
    // Positions are added in rising order and only the top is ever removed,
    // so the top entry is the last of its list.
    auto text = bs.by_text.find(TextKey{node.hash, node.length});
    text->second.pop_back();
    if (text->second.empty()) {
        bs.by_text.erase(text);
    }
}

void drop_entries_above(int keep) {
    while (static_cast<int>(bs.entries.size()) > keep + 1) {
        unindex_top();
        bs.held_bytes -= static_cast<std::size_t>(bs.entries.back().length);
        bs.entries.pop_back();
    }
}

void drop_all() {
    bs.entries.clear();
    bs.by_alnum.clear();
    bs.by_text.clear();
    bs.held_bytes = 0;
}

} // namespace

void BS_init() {
    drop_all();
    const std::uint64_t base = bs.base;
    bs = BoundaryStackState{};
    bs.base = base;
}

void BS_set_verbose(int level) {
    bs.verbose = level;
}

int BS_clear() {
    drop_all();
    bs.count = 0;
    bs.smallest_length = 0;
    return 0;
}

int BS_push(const char* boundary) {
    if (boundary == nullptr) {
        return 0;
    }
    const std::size_t length = std::strlen(boundary);
    if (bs.entries.size() >= static_cast<std::size_t>(QV_limits::boundary_stack_entries)) {
        LOGGER_log("%s:%d:BS_push:WARNING: Boundary stack full (%d entries), boundary not stacked",
                   FL, QV_limits::boundary_stack_entries);
        return 0;
    }
    if (length > QV_limits::boundary_stack_bytes - bs.held_bytes) {
        LOGGER_log("%s:%d:BS_push:WARNING: Boundary stack full (%zu bytes), boundary not stacked",
                   FL, QV_limits::boundary_stack_bytes);
        return 0;
    }
    choose_base();

    BS_node node;
    int alnum = 0;
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(boundary[i]);
        alnum += is_alnum(c) ? 1 : 0;
        hash = hash_step(hash, c);
    }
    node.length = static_cast<int>(length);
    node.alnum_count = alnum;
    node.hash = hash;
    try {
        node.text.assign(boundary, length);
        bs.entries.push_back(std::move(node));
        if (length > 0) {
            try {
                index_entry(static_cast<int>(bs.entries.size()) - 1);
            } catch (const std::bad_alloc&) {
                bs.entries.pop_back();
                throw;
            }
        }
    } catch (const std::bad_alloc&) {
        LOGGER_log("%s:%d:BS_push:ERROR: Cannot allocate memory for boundary stack PUSH, %s", FL,
                   std::strerror(ENOMEM));
        return 0;
    }
    bs.held_bytes += length;
    ++bs.count;

    const int pushed = static_cast<int>(length);
    if (bs.smallest_length == 0 || pushed < bs.smallest_length) {
        bs.smallest_length = pushed;
    }
    return 0;
}

const char* BS_top() {
    return bs.entries.empty() ? nullptr : bs.entries.back().text.c_str();
}

int BS_count() {
    return bs.count;
}

int BS_boundary_detect(const char* line, int length) {
    if (line == nullptr || bs.count == 0 || bs.entries.empty() || length < bs.smallest_length) {
        return 0;
    }
    if (length < 0) {
        length = 0;
    }
    if (bs.by_alnum.empty()) {
        return 0; // only empty boundaries are held, and those never match
    }

    // Letters and digits of the whole line, and where the first and last are.
    // A line with more of them than any stacked boundary matches none, so the
    // count stops there.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(line);
    const int most_alnum = bs.by_alnum.rbegin()->first;
    int alnum = 0;
    int first_alnum = -1;
    int last_alnum = -1;
    for (int i = 0; i < length; ++i) {
        if (is_alnum(bytes[i])) {
            if (++alnum > most_alnum) {
                return 0;
            }
            if (first_alnum < 0) {
                first_alnum = i;
            }
            last_alnum = i;
        }
    }
    auto by_count = bs.by_alnum.find(alnum);
    if (by_count == bs.by_alnum.end()) {
        return 0;
    }
    const LengthMap& lengths = by_count->second;

    // An entry of the line's count matching at offset i holds every letter and
    // digit of the line, so it starts at or before the first and ends at or
    // after the last; lengths and offsets outside that need no look-up.
    const int last_offset = std::min(bs.offsets_tried - 1, alnum > 0 ? first_alnum : length);
    const int longest = lengths.rbegin()->first;
    const int hashed = std::min(length, longest + last_offset);
    if (bs.prefix.size() < static_cast<std::size_t>(hashed) + 1) {
        bs.prefix.resize(static_cast<std::size_t>(hashed) + 1);
    }
    std::uint64_t* prefix = bs.prefix.data();
    prefix[0] = 0;
    for (int j = 0; j < hashed; ++j) {
        prefix[j + 1] = hash_step(prefix[j], bytes[j]);
    }

    bs.candidates.clear();
    for (int offset = 0; offset <= last_offset; ++offset) {
        const int shortest = alnum > 0 ? std::max(1, last_alnum + 1 - offset) : 1;
        const int room = hashed - offset;
        for (auto it = lengths.lower_bound(shortest); it != lengths.end() && it->first <= room;
             ++it) {
            const int piece = it->first;
            const std::uint64_t hash =
                sub_mod(prefix[offset + piece], mul_mod(prefix[offset], it->second.base_pow));
            auto hit = bs.by_text.find(TextKey{hash, piece});
            if (hit != bs.by_text.end()) {
                bs.candidates.push_back(
                    Candidate{&hit->second, static_cast<int>(hit->second.size()) - 1, offset});
            }
        }
    }

    // The highest position that verifies wins. Hits are almost always true
    // matches, so the first one verified settles it; a collision is skipped and
    // the next position of its list tried.
    while (!bs.candidates.empty()) {
        std::size_t best = 0;
        int best_position = -1;
        for (std::size_t c = 0; c < bs.candidates.size(); ++c) {
            const Candidate& cand = bs.candidates[c];
            const int position = (*cand.positions)[static_cast<std::size_t>(cand.index)];
            if (position > best_position) {
                best_position = position;
                best = c;
            }
        }
        const BS_node& node = bs.entries[static_cast<std::size_t>(best_position)];
        const int offset = bs.candidates[best].offset;
        if (node.alnum_count == alnum && node.length > 0 && offset + node.length <= length &&
            std::memcmp(line + offset, node.text.data(), static_cast<std::size_t>(node.length)) ==
                0) {
            drop_entries_above(best_position);
            return 1;
        }
        if (--bs.candidates[best].index < 0) {
            bs.candidates[best] = bs.candidates.back();
            bs.candidates.pop_back();
        }
    }
    return 0;
}
