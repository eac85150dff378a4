#include "support/boundary_stack.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "log/logger.h"
#include "support/limits.h"
#include "support/run_context.h"

// Every body line of every part is tested against the stack, and a hostile
// message can stack tens of thousands of boundaries, so a line must not cost
// a walk over all of them. The entries are indexed twice:
//
//  - by letter-and-digit count, each count with the lengths of its entries: a
//    line can only match an entry of its own count, and the usual answer is
//    that no entry has it, so the line is rejected after one count;
//  - by text, as (length, hash): a hash table whose slot names the highest
//    entry with that text, each entry naming the next lower one with the same.
//
// For a line that passes the count, the hashes of its prefixes are computed
// once; then every length of that count and every offset 0 to 3 is one table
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
    int same_below = -1;    // next lower entry with the same length and hash
};

// The entries of one letter-and-digit count having one length.
struct LengthSlot {
    int length = 0;
    int entries = 0;
    std::uint64_t base_pow = 0; // hash base to the power of the length
};

// Slot of the text table; length 0 marks a free slot.
struct TextSlot {
    std::uint64_t hash = 0;
    int length = 0;
    int top = -1; // highest entry with this length and hash
};

// A hash hit waiting to be verified: the entry at the position, read at the
// line offset.
struct Candidate {
    int position;
    int offset;
};

constexpr std::size_t pair_count = std::size_t{1} << 16;

// One bit per pair of first bytes: whether an indexed text begins with it.
struct PairBits {
    std::uint64_t words[pair_count / 64];
};

// Memory from calloc, given back with free.
struct FreeMemory {
    void operator()(PairBits* memory) const { std::free(memory); }
};
using PairBitsPtr = std::unique_ptr<PairBits, FreeMemory>;

} // namespace

struct BS_settings {
    int verbose = 0;
};
struct BS_state {
    // Bottom first. A deque keeps every text in place while entries are pushed
    // and popped at the top, so a text handed out by BS_top stays valid until
    // its own entry is discarded.
    std::deque<BS_node> entries;
    int count = 0;           // pushes since the last clear; detection never lowers it
    bool last_closing = false; // the last delimiter line detected or passed closed ("--b--")
    // Positions of the entries whose multipart is open, ascending: not closed
    // by its closing delimiter line, nor passed by a delimiter line of an
    // outer one. Kept for the manifest's part numbers; the walk itself goes by
    // the entries.
    std::vector<int> open;
    int smallest_length = 0; // least length pushed since the last clear; 0: none
    int offsets_tried = 4;   // a boundary may start at line offsets 0 to 3
    std::size_t held_bytes = 0; // text bytes of the entries held now

    // Indexed entries by letter-and-digit count: their lengths, shortest first.
    // A count has at most a few thousand distinct lengths (their sum is within
    // the byte cap), so sorted vectors suit.
    std::map<int, std::vector<LengthSlot>> by_alnum;
    // Open addressing with linear probing; the size is a power of two, at
    // least twice the number of texts held.
    std::vector<TextSlot> by_text;
    std::size_t texts = 0;

    std::uint64_t base = 0; // the process's hash base, once the run needs it

    // Which pairs of bytes (first_pair) begin an indexed text, and how many
    // texts are a single byte: a line none of whose first offsets begins
    // with such a pair matches no entry, which most lines show at once.
    // The bits (8 KiB) are made once per context from zeroed memory and
    // emptied by clearing the pairs of the entries dropped, never as a
    // whole: one mail or a mailbox of many small ones pays for what it
    // stacks, not for the table's size. How many texts begin with each pair
    // in use is counted beside them, so that a pop knows when a pair's last
    // text goes.
    PairBitsPtr first_pairs;
    std::unordered_map<std::size_t, std::uint32_t> pair_texts;
    int one_byte_texts = 0;

    // Reused from line to line, so that detection allocates nothing once grown.
    std::vector<std::uint64_t> prefix; // prefix[j]: hash of the first j line bytes
    std::vector<Candidate> candidates;
};
struct BS_record : BS_settings, BS_state {};

namespace {
void reset_record(BS_record& bs);
} // namespace

// A new run keeps the settings, the hash base and the pair table (emptied
// entry by entry as the stack is). BS_init keeps the same and resets the
// settings too.
template <> void QV_context::RecordOps<BS_record>::destroy(BS_record* record) noexcept {
    std::default_delete<BS_record>{}(record);
}
template <> void QV_context::RecordOps<BS_record>::begin_run(Slot<BS_record>& slot) {
    if (slot) {
        reset_record(*slot);
    }
}

namespace {

BS_record& bs_record() {
    return QV_context::record(&QV_context::Records::bs);
}

constexpr std::size_t initial_table_slots = 64;
// The most entries of the detection's scratch vectors kept from one run to
// the next.
constexpr std::size_t kept_scratch_entries = 4096;

// The first two bytes of a text as one index.
std::size_t first_pair(const char* text) {
    return static_cast<std::size_t>(static_cast<unsigned char>(text[0])) << 8 |
           static_cast<unsigned char>(text[1]);
}

bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::uint64_t reduce(std::uint64_t x) {
    x = (x & hash_modulus) + (x >> 61);
    return x >= hash_modulus ? x - hash_modulus : x;
}

// a * b modulo 2^61-1, for a and b below the modulus.
std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 wide;
    const wide p = static_cast<wide>(a) * b;
    return reduce(static_cast<std::uint64_t>(p & hash_modulus) +
                  static_cast<std::uint64_t>(p >> 61));
#else
    constexpr std::uint64_t mask30 = (std::uint64_t{1} << 30) - 1;
    constexpr std::uint64_t mask31 = (std::uint64_t{1} << 31) - 1;
    const std::uint64_t a_hi = a >> 31, a_lo = a & mask31;
    const std::uint64_t b_hi = b >> 31, b_lo = b & mask31;
    const std::uint64_t mid = a_lo * b_hi + a_hi * b_lo;
    // a_hi * b_hi * 2^62 = a_hi * b_hi * 2 (mod), mid * 2^31 folds likewise.
    return reduce(a_hi * b_hi * 2 + (mid >> 30) + ((mid & mask30) << 31) + a_lo * b_lo);
#endif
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
std::uint64_t hash_step(std::uint64_t h, unsigned char c, std::uint64_t base) {
    const std::uint64_t s = mul_mod(h, base) + c + 1;
    return s >= hash_modulus ? s - hash_modulus : s;
}

// The hash base: drawn once per process, the first time a run needs it, and
// never changed after, so every context uses it without sharing anything
// that changes. Fuzzing builds (QUARVEL_FUZZ_FIXED_HASH_BASE) use one fixed
// base instead: a fuzzer runs the same input in many processes and counts
// every table probe that differs between them as unstable coverage.
std::uint64_t draw_hash_base() {
#ifdef QUARVEL_FUZZ_FIXED_HASH_BASE
    return 0x1f3d5b79a2c4e6f1ull;
#else
    // The kernel's entropy, asked directly: std::random_device first probes
    // the processor (CPUID, a trap to the hypervisor on a virtual machine)
    // at every start.
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        seed = 0; // no entropy yet: the clock and a stack address still differ per run
    }
    int local = 0;
    seed ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local));
    seed ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::mt19937_64 mix(seed);
    // A base well away from 0 and 1, below the modulus.
    return (mix() % (hash_modulus - (std::uint64_t{1} << 20))) + (std::uint64_t{1} << 20);
#endif
}

void choose_base() {
    BS_record& bs = bs_record();
    if (bs.base == 0) {
        static const std::uint64_t process_base = draw_hash_base();
        bs.base = process_base;
    }
}

// ---- the text table ----

std::size_t home_slot(std::uint64_t hash, int length, std::size_t slots) {
    const std::uint64_t mixed =
        (hash + static_cast<std::uint64_t>(length) * 0x9E3779B97F4A7C15ull) * 0xD6E8FEB86659FD93ull;
    return static_cast<std::size_t>(mixed >> 32) & (slots - 1);
}

// Slot holding (hash, length), or the free slot where it would go.
std::size_t find_slot(std::uint64_t hash, int length) {
    BS_record& bs = bs_record();
    const std::size_t mask = bs.by_text.size() - 1;
    std::size_t i = home_slot(hash, length, bs.by_text.size());
    while (bs.by_text[i].length != 0 &&
           (bs.by_text[i].hash != hash || bs.by_text[i].length != length)) {
        i = (i + 1) & mask;
    }
    return i;
}

// Makes room for one more text; throws bad_alloc with the table unchanged.
void reserve_text() {
    BS_record& bs = bs_record();
    if (!bs.by_text.empty() && (bs.texts + 1) * 2 <= bs.by_text.size()) {
        return;
    }
    std::vector<TextSlot> old(std::max(initial_table_slots, bs.by_text.size() * 2));
    old.swap(bs.by_text);
    for (const TextSlot& slot : old) {
        if (slot.length != 0) {
            bs.by_text[find_slot(slot.hash, slot.length)] = slot;
        }
    }
}

// Frees a slot, moving later slots of the same probe run back so that every
// text stays reachable from its home slot.
void erase_slot(std::size_t hole) {
    BS_record& bs = bs_record();
    const std::size_t mask = bs.by_text.size() - 1;
    std::size_t next = hole;
    for (;;) {
        next = (next + 1) & mask;
        const TextSlot& slot = bs.by_text[next];
        if (slot.length == 0) {
            break;
        }
        const std::size_t home = home_slot(slot.hash, slot.length, bs.by_text.size());
        // The slot may move into the hole unless its home lies after the hole,
        // cyclically, up to the slot itself.
        const bool stays =
            hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!stays) {
            bs.by_text[hole] = slot;
            hole = next;
        }
    }
    bs.by_text[hole] = TextSlot{};
    --bs.texts;
}

// ---- the count index ----

// First slot of the lengths not shorter than the length.
template <typename Lengths> auto find_length(Lengths& lengths, int length) {
    return std::lower_bound(lengths.begin(), lengths.end(), length,
                            [](const LengthSlot& s, int l) { return s.length < l; });
}

// Adds the top entry to both indexes. On an allocation failure both are left
// as they were and bad_alloc is passed on.
void index_top() {
    BS_record& bs = bs_record();
    const int position = static_cast<int>(bs.entries.size()) - 1;
    BS_node& node = bs.entries.back();

    if (!bs.first_pairs) {
        bs.first_pairs.reset(static_cast<PairBits*>(std::calloc(1, sizeof(PairBits))));
        if (!bs.first_pairs) {
            throw std::bad_alloc();
        }
    }
    reserve_text();
    // The pair's count is made before any index changes (a new one is 0
    // until the end, which is what no entry at all means).
    const std::size_t pair = node.length >= 2 ? first_pair(node.text.data()) : 0;
    std::uint32_t* pair_texts = node.length >= 2 ? &bs.pair_texts[pair] : nullptr;
    auto by_count = bs.by_alnum.find(node.alnum_count);
    const bool new_count = by_count == bs.by_alnum.end();
    if (new_count) {
        by_count = bs.by_alnum.emplace(node.alnum_count, std::vector<LengthSlot>{}).first;
    }
    std::vector<LengthSlot>& lengths = by_count->second;
    auto at = find_length(lengths, node.length);
    if (at == lengths.end() || at->length != node.length) {
        try {
            at = lengths.insert(at, LengthSlot{node.length, 0, pow_mod(bs.base, node.length)});
        } catch (const std::bad_alloc&) {
            if (new_count) {
                bs.by_alnum.erase(by_count);
            }
            throw;
        }
    }
    ++at->entries;

    TextSlot& slot = bs.by_text[find_slot(node.hash, node.length)];
    if (slot.length == 0) {
        slot = TextSlot{node.hash, node.length, position};
        ++bs.texts;
    } else {
        node.same_below = slot.top;
        slot.top = position;
    }
    if (node.length == 1) {
        ++bs.one_byte_texts;
    } else {
        if ((*pair_texts)++ == 0) {
            bs.first_pairs->words[pair / 64] |= std::uint64_t{1} << (pair % 64);
        }
    }
}

// Removes the top entry from both indexes; it is the highest entry of its text.
void unindex_top() {
    BS_record& bs = bs_record();
    const BS_node& node = bs.entries.back();
    if (node.length <= 0) {
        return;
    }
    auto by_count = bs.by_alnum.find(node.alnum_count);
    std::vector<LengthSlot>& lengths = by_count->second;
    auto at = find_length(lengths, node.length);
    if (--at->entries == 0) {
        lengths.erase(at);
        if (lengths.empty()) {
            bs.by_alnum.erase(by_count);
        }
    }
    if (node.length == 1) {
        --bs.one_byte_texts;
    } else {
        const std::size_t pair = first_pair(node.text.data());
        auto texts = bs.pair_texts.find(pair);
        if (--texts->second == 0) {
            bs.pair_texts.erase(texts);
            bs.first_pairs->words[pair / 64] &= ~(std::uint64_t{1} << (pair % 64));
        }
    }
    const std::size_t i = find_slot(node.hash, node.length);
    if (node.same_below >= 0) {
        bs.by_text[i].top = node.same_below;
    } else {
        erase_slot(i);
    }
}

// The entries above keep are closed.
void close_above(int keep) {
    BS_record& bs = bs_record();
    while (!bs.open.empty() && bs.open.back() > keep) {
        bs.open.pop_back();
    }
}

// A delimiter line of the entry at position has been read: what is above it
// is closed, and it is closed too (closing) or open.
void mark_delimiter(int position, bool closing) {
    BS_record& bs = bs_record();
    close_above(position);
    const bool is_open = !bs.open.empty() && bs.open.back() == position;
    if (closing && is_open) {
        bs.open.pop_back();
    } else if (!closing && !is_open) {
        bs.open.push_back(position);
    }
    bs.last_closing = closing;
}

void drop_entries_above(int keep) {
    BS_record& bs = bs_record();
    close_above(keep);
    while (static_cast<int>(bs.entries.size()) > keep + 1) {
        unindex_top();
        bs.held_bytes -= static_cast<std::size_t>(bs.entries.back().length);
        bs.entries.pop_back();
    }
}

void drop_all(BS_record& bs) {
    if (bs.first_pairs) {
        for (const BS_node& node : bs.entries) {
            if (node.length >= 2) {
                const std::size_t pair = first_pair(node.text.data());
                bs.first_pairs->words[pair / 64] &= ~(std::uint64_t{1} << (pair % 64));
            }
        }
    }
    bs.pair_texts.clear();
    bs.entries.clear();
    bs.open.clear();
    bs.by_alnum.clear();
    if (bs.by_text.size() > initial_table_slots) {
        std::vector<TextSlot>().swap(bs.by_text);
    } else {
        std::fill(bs.by_text.begin(), bs.by_text.end(), TextSlot{});
    }
    bs.texts = 0;
    bs.held_bytes = 0;
    bs.one_byte_texts = 0;
}

// Empties the record; the settings, the hash base and the (now empty) pair
// table stay. The containers are emptied in place and keep their memory (as
// BS_clear leaves them): a run of one small mail would otherwise make them
// all anew, twice. Every other field of the run state is set to its first
// value here: a new field needs its line.
void reset_record(BS_record& bs) {
    drop_all(bs);
    bs.count = 0;
    bs.last_closing = false;
    bs.smallest_length = 0;
    // The detection's scratch memory is kept for ordinary lines; what a long
    // line made it grow to is given back.
    if (bs.prefix.capacity() > kept_scratch_entries) {
        std::vector<std::uint64_t>().swap(bs.prefix);
    }
    if (bs.candidates.capacity() > kept_scratch_entries) {
        std::vector<Candidate>().swap(bs.candidates);
    }
    bs.prefix.clear();
    bs.candidates.clear();
}

} // namespace

void BS_init() {
    BS_record& bs = bs_record();
    reset_record(bs);
    static_cast<BS_settings&>(bs) = BS_settings{};
}

void BS_set_verbose(int level) {
    bs_record().verbose = level;
}

int BS_clear() {
    BS_record& bs = bs_record();
    drop_all(bs);
    bs.count = 0;
    bs.last_closing = false;
    bs.smallest_length = 0;
    return 0;
}

int BS_push(const char* boundary) {
    BS_record& bs = bs_record();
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
        hash = hash_step(hash, c, bs.base);
    }
    node.length = static_cast<int>(length);
    node.alnum_count = alnum;
    node.hash = hash;
    try {
        node.text.assign(boundary, length);
        if (bs.open.size() == bs.open.capacity()) {
            bs.open.reserve(std::max<std::size_t>(16, bs.open.capacity() * 2));
        }
        bs.entries.push_back(std::move(node));
        if (length > 0) {
            try {
                index_top();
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
    bs.open.push_back(static_cast<int>(bs.entries.size()) - 1);

    const int pushed = static_cast<int>(length);
    if (bs.smallest_length == 0 || pushed < bs.smallest_length) {
        bs.smallest_length = pushed;
    }
    return 0;
}

const char* BS_top() {
    BS_record& bs = bs_record();
    return bs.entries.empty() ? nullptr : bs.entries.back().text.c_str();
}

int BS_count() {
    return bs_record().count;
}

bool BS_last_closing() {
    return bs_record().last_closing;
}

int BS_depth() {
    return static_cast<int>(bs_record().entries.size());
}

int BS_open_depth() {
    return static_cast<int>(bs_record().open.size());
}

namespace {

// The highest entry that the line is a delimiter line of: its position, and
// in closing whether the line closes its multipart; -1 when there is none.
int find_delimiter(const char* line, int length, bool& closing) {
    BS_record& bs = bs_record();
    if (line == nullptr || bs.count == 0 || bs.entries.empty() || length < bs.smallest_length) {
        return -1;
    }
    if (length < 0) {
        length = 0;
    }
    if (bs.by_alnum.empty()) {
        return -1; // only empty boundaries are held, and those never match
    }
    if (bs.one_byte_texts == 0) {
        // Every indexed text has two bytes or more and starts at one of the
        // first offsets of the line.
        bool possible = false;
        const int offsets = std::min(bs.offsets_tried, length - 1);
        for (int offset = 0; offset < offsets && !possible; ++offset) {
            const std::size_t pair = first_pair(line + offset);
            possible = (bs.first_pairs->words[pair / 64] >> (pair % 64) & 1) != 0;
        }
        if (!possible) {
            return -1;
        }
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
                return -1;
            }
            if (first_alnum < 0) {
                first_alnum = i;
            }
            last_alnum = i;
        }
    }
    auto by_count = bs.by_alnum.find(alnum);
    if (by_count == bs.by_alnum.end()) {
        return -1;
    }
    const std::vector<LengthSlot>& lengths = by_count->second;

    // An entry of the line's count matching at offset i holds every letter and
    // digit of the line, so it starts at or before the first and ends at or
    // after the last; lengths and offsets outside that need no look-up.
    const int last_offset = std::min(bs.offsets_tried - 1, alnum > 0 ? first_alnum : length);
    const int hashed = std::min(length, lengths.back().length + last_offset);
    if (bs.prefix.size() < static_cast<std::size_t>(hashed) + 1) {
        bs.prefix.resize(static_cast<std::size_t>(hashed) + 1);
    }
    std::uint64_t* prefix = bs.prefix.data();
    const std::uint64_t base = bs.base;
    prefix[0] = 0;
    for (int j = 0; j < hashed; ++j) {
        prefix[j + 1] = hash_step(prefix[j], bytes[j], base);
    }

    bs.candidates.clear();
    for (int offset = 0; offset <= last_offset; ++offset) {
        const int shortest = alnum > 0 ? std::max(1, last_alnum + 1 - offset) : 1;
        const int room = hashed - offset;
        for (auto it = find_length(lengths, shortest); it != lengths.end() && it->length <= room;
             ++it) {
            const std::uint64_t hash =
                sub_mod(prefix[offset + it->length], mul_mod(prefix[offset], it->base_pow));
            const TextSlot& slot = bs.by_text[find_slot(hash, it->length)];
            if (slot.length != 0) {
                bs.candidates.push_back(Candidate{slot.top, offset});
            }
        }
    }

    // The highest position that verifies wins. Hits are almost always true
    // matches, so the first one verified settles it; after a collision the
    // next lower entry with the same text key is tried.
    while (!bs.candidates.empty()) {
        std::size_t best = 0;
        for (std::size_t c = 1; c < bs.candidates.size(); ++c) {
            if (bs.candidates[c].position > bs.candidates[best].position) {
                best = c;
            }
        }
        const int position = bs.candidates[best].position;
        const int offset = bs.candidates[best].offset;
        const BS_node& node = bs.entries[static_cast<std::size_t>(position)];
        if (node.alnum_count == alnum && node.length > 0 && offset + node.length <= length &&
            std::memcmp(line + offset, node.text.data(), static_cast<std::size_t>(node.length)) ==
                0) {
            const int end = offset + node.length;
            closing = end + 1 < length && line[end] == '-' && line[end + 1] == '-';
            return position;
        }
        if (node.same_below >= 0) {
            bs.candidates[best].position = node.same_below;
        } else {
            bs.candidates[best] = bs.candidates.back();
            bs.candidates.pop_back();
        }
    }
    return -1;
}

} // namespace

int BS_boundary_detect(const char* line, int length) {
    bool closing = false;
    const int position = find_delimiter(line, length, closing);
    if (position < 0) {
        return 0;
    }
    drop_entries_above(position);
    mark_delimiter(position, closing);
    return 1;
}

int BS_is_delimiter(const char* line, int length) {
    bool closing = false;
    if (find_delimiter(line, length, closing) < 0) {
        return 0;
    }
    return closing ? 2 : 1;
}

int BS_pass(const char* line, int length) {
    bool closing = false;
    const int position = find_delimiter(line, length, closing);
    if (position < 0) {
        return 0;
    }
    mark_delimiter(position, closing);
    return closing ? 2 : 1;
}
