#include "support/boundary_stack.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "log/logger.h"
#include "support/limits.h"

namespace {

struct BS_node {
    std::string text;              // the boundary as pushed, without the leading "--"
    int length = 0;                // bytes of text
    int alnum_count = 0;           // ASCII letters and digits in text
    std::unique_ptr<BS_node> next; // the entry below
};

struct BoundaryStackState {
    std::unique_ptr<BS_node> top;
    int count = 0;           // pushes since the last clear; detection never lowers it
    int smallest_length = 0; // least length pushed since the last clear; 0: none
    int offsets_tried = 4;   // a boundary may start at line offsets 0 to 3
    int verbose = 0;
    int held = 0;          // entries on the stack now (the cap applies to these)
    int largest_alnum = 0; // most letters and digits of any entry pushed since the last clear
};
BoundaryStackState bs;

bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Unlinks entries one by one so that a deep stack is not freed by recursion.
void drop_entries_above(BS_node* keep) {
    while (bs.top && bs.top.get() != keep) {
        std::unique_ptr<BS_node> below = std::move(bs.top->next);
        bs.top = std::move(below);
        --bs.held;
    }
}

} // namespace

void BS_init() {
    drop_entries_above(nullptr);
    bs = BoundaryStackState{};
}

void BS_set_verbose(int level) {
    bs.verbose = level;
}

int BS_clear() {
    drop_entries_above(nullptr);
    bs.held = 0;
    bs.count = 0;
    bs.smallest_length = 0;
    bs.largest_alnum = 0;
    return 0;
}

int BS_push(const char* boundary) {
    if (boundary == nullptr) {
        return 0;
    }
    if (bs.held >= QV_limits::boundary_stack_entries) {
        LOGGER_log("%s:%d:BS_push:WARNING: Boundary stack full (%d entries), boundary not stacked",
                   FL, QV_limits::boundary_stack_entries);
        return 0;
    }

    std::unique_ptr<BS_node> node;
    try {
        node = std::make_unique<BS_node>();
        node->text = boundary;
    } catch (const std::bad_alloc&) {
        LOGGER_log("%s:%d:BS_push:ERROR: Cannot allocate memory for boundary stack PUSH, %s", FL,
                   std::strerror(ENOMEM));
        return 0;
    }
    node->length = static_cast<int>(node->text.size());
    int alnum = 0;
    for (unsigned char c : node->text) {
        alnum += is_alnum(c) ? 1 : 0;
    }
    node->alnum_count = alnum;

    node->next = std::move(bs.top);
    bs.top = std::move(node);
    ++bs.held;
    ++bs.count;

    int length = bs.top->length;
    if (bs.smallest_length == 0 || length < bs.smallest_length) {
        bs.smallest_length = length;
    }
    if (alnum > bs.largest_alnum) {
        bs.largest_alnum = alnum;
    }
    return 0;
}

const char* BS_top() {
    return bs.top ? bs.top->text.c_str() : nullptr;
}

int BS_count() {
    return bs.count;
}

int BS_boundary_detect(const char* line, int length) {
    if (line == nullptr || bs.count == 0 || !bs.top || length < bs.smallest_length) {
        return 0;
    }
    if (length < 0) {
        length = 0;
    }

    // Letters and digits of the whole line. A line with more of them than any
    // stacked boundary matches none, so the count stops there.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(line);
    int alnum = 0;
    for (int i = 0; i < length; ++i) {
        if (is_alnum(bytes[i]) && ++alnum > bs.largest_alnum) {
            return 0;
        }
    }

    for (BS_node* node = bs.top.get(); node != nullptr; node = node->next.get()) {
        if (node->alnum_count != alnum || node->length <= 0) {
            continue;
        }
        bool match = false;
        for (int offset = 0; offset < bs.offsets_tried && !match; ++offset) {
            match = offset + node->length <= length &&
                    std::memcmp(line + offset, node->text.data(),
                                static_cast<std::size_t>(node->length)) == 0;
        }
        if (match) {
            drop_entries_above(node);
            return 1;
        }
    }
    return 0;
}
