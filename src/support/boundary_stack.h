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
// True when the last delimiter line detected or passed was a closing one
// ("--b--").
bool BS_last_closing();
// Number of entries whose multipart is open: not closed by its closing
// delimiter line, nor passed by a delimiter line of an outer multipart. The
// manifest's part numbers go by it; nothing else changes with it.
int BS_open_depth();
// 1 when the line is a delimiter line of a stacked boundary (every entry above
// the matching one is discarded), else 0.
int BS_boundary_detect(const char* line, int length);
// Whether the line is a delimiter line of a stacked boundary, changing
// nothing: 1 for an opening one, 2 for a closing one, 0 for any other line.
int BS_is_delimiter(const char* line, int length);
// A line read where the walk does not look for delimiters (inside a header
// block): when it is a delimiter line of a stacked boundary, the multiparts it
// ends count as closed, as for BS_boundary_detect, but no entry is discarded,
// so the decoders still stop at their boundaries. 1 for an opening delimiter
// line, 2 for a closing one, 0 for any other line.
int BS_pass(const char* line, int length);
