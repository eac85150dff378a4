/*
 * Keeps a bounded last-in, first-out list of texts as a chain in which each node owns its text and
 * the node below it. A push hands the old top to the new node; a pop takes it back and leaves the
 * entry's details in the stack's popped fields.
 */
#include "engine/strstack.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "log/logger.h"
#include "support/limits.h"
#include "support/strutil.h"

int SS_init(SS_stack* stack) {
    stack->count = 0;
    stack->top.reset();
    stack->popped[0] = '\0';
    stack->popped_made_up = 0;
    stack->popped_identity = OUTDIR_identity();
    stack->popped_created = false;
    return 0;
}

int SS_done(SS_stack* stack) {
    // Unlink iteratively: a recursive destructor chain could be deep.
    while (stack->top) {
        // The move detaches the successor before the old node is deleted, so each deletion frees
        // one node.
        stack->top = std::move(stack->top->next);
    }
    stack->count = 0;
    return 0;
}

int SS_dump(SS_stack* stack) {
    for (const SS_node* node = stack->top.get(); node != nullptr; node = node->next.get()) {
        LOGGER_log("%s", node->text.get());
    }
    return 0;
}

int SS_push(SS_stack* stack, const char* text, int length, int made_up,
            const OUTDIR_identity& identity, bool created) {
    // A full list drops the entry but returns 0, as a push that stored it does.
    if (stack->count >= QV_limits::written_file_entries) {
        LOGGER_log("%s:%d:SS_push:WARNING: Written-file list full (%d entries), '%s' not listed",
                   FL, QV_limits::written_file_entries, text);
        return 0;
    }
    std::size_t size = std::strlen(text) + 1;
    std::unique_ptr<SS_node> node;
    std::unique_ptr<char[]> copy;
    try {
        // Both allocations come before any change to the stack, so a failure leaves the list as it
        // was.
        node = std::make_unique<SS_node>();
        copy = std::make_unique_for_overwrite<char[]>(size);
    } catch (const std::bad_alloc&) {
        LOGGER_log("%s:%d:SS_push:ERROR: Cannot allocate memory for string stack PUSH, %s", FL,
                   std::strerror(ENOMEM));
        return 0;
    }
    std::memcpy(copy.get(), text, size);
    node->text = std::move(copy);
    node->length = length;
    node->made_up = made_up;
    node->identity = identity;
    node->created = created;
    node->next = std::move(stack->top);
    stack->top = std::move(node);
    stack->count++;
    return 0;
}

char* SS_pop(SS_stack* stack) {
    // On an empty stack the popped fields keep the previous entry's values.
    if (!stack->top || stack->count <= 0) {
        return nullptr;
    }
    std::unique_ptr<SS_node> node = std::move(stack->top);
    stack->top = std::move(node->next);
    STR_strncpy(stack->popped, node->text.get(), sizeof stack->popped);
    stack->popped_made_up = node->made_up;
    stack->popped_identity = node->identity;
    stack->popped_created = node->created;
    stack->count--;
    // The next successful pop overwrites this buffer.
    return stack->popped;
}
