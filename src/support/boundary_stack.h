// Stack of the MIME boundaries of the multipart containers that enclose the
// part being decoded, innermost on top. One stack per process.
#pragma once

void BS_init();
void BS_set_verbose(int level);
// Frees every entry; always 0.
int BS_clear();
// Stacks a copy of the boundary (the bare parameter value, without "--");
// 0 when stacked, 0 as well when refused (the stack is full: logged).
int BS_push(const char* boundary);
// Text of the top entry, nullptr when empty; owned by the stack.
const char* BS_top();
// Number of pushes since the last clear.
int BS_count();
// Number of entries stacked now (detection discards entries: it lowers this).
int BS_depth();
// True when the last delimiter line detected was a closing one ("--b--").
bool BS_last_closing();
// 1 when the line is a delimiter line of a stacked boundary (every entry above
// the matching one is discarded), else 0.
int BS_boundary_detect(const char* line, int length);
