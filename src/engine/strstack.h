// The written-file list: a stack of texts.
#pragma once

#include <memory>

#include "support/limits.h"
#include "support/output_dir.h"

struct SS_node {
    std::unique_ptr<char[]> text; // owned copy of the pushed text
    int length;                   // length given by the pusher
    std::unique_ptr<SS_node> next;
    int made_up; // 1 when the name was made up for a nameless part
    OUTDIR_identity identity; // the file created under the name, when known
    bool created;             // the run created the file under the name
};

struct SS_stack {
    int count = 0;
    std::unique_ptr<SS_node> top;
    char popped[QV_limits::path_bytes] = {}; // the name last popped
    int popped_made_up = 0; // made_up flag of the entry last popped
    OUTDIR_identity popped_identity; // identity of the entry last popped
    bool popped_created = false;     // created flag of the entry last popped

    SS_stack() = default;
    SS_stack(const SS_stack&) = delete;
    SS_stack& operator=(const SS_stack&) = delete;
    // Unlinked a node at a time, as SS_done does, also when a run ends
    // without it (memory ran out): the chain of nodes may be a million long.
    ~SS_stack() {
        while (top) {
            top = std::move(top->next);
        }
    }
};

int SS_init(SS_stack* stack);
int SS_done(SS_stack* stack);
int SS_dump(SS_stack* stack);
int SS_push(SS_stack* stack, const char* text, int length, int made_up = 0,
            const OUTDIR_identity& identity = OUTDIR_identity(), bool created = false);
char* SS_pop(SS_stack* stack);
