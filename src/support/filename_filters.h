// Turns a file name proposed by a mail into one that is safe to create inside
// the output directory.
#pragma once

#include <cstddef>

void FNFILTER_init();
void FNFILTER_set_debug(int level);
void FNFILTER_set_verbose(int level);
void FNFILTER_set_paranoid(int level);
// Cleans name in place (size: the capacity of its buffer); always 0.
int FNFILTER_filter(char* name, int size);
// Keeps the last path element and, in paranoid mode, replaces every byte
// outside letters, digits and "." by "_"; always 0.
int FNFILTER_paranoid_filter(char* name, int size);
// Replaces every control byte of the name (0x01-0x1F and 0x7F) by "_", so
// that no written file name holds one; returns the number replaced.
int FNFILTER_control_filter(char* name);
// Copies the first length bytes of src (which hold no NUL) into dst, a buffer
// of size bytes, and terminates it; src may also lie inside dst, at or after
// its start. When the bytes do not fit in size - 1 characters the name is cut
// before its extension: the last "." and what follows it stay at the end when
// they are at most QV_limits::kept_extension_chars characters; a cut is
// logged as a warning unless warn is false. Returns the length written.
std::size_t FNFILTER_copy_cut(char* dst, std::size_t size, const char* src, std::size_t length,
                              bool warn = true);
// FNFILTER_copy_cut of a terminated name; returns dst (nullptr and nothing
// written when dst is nullptr or size is 0; an absent src gives "").
char* FNFILTER_copy_name(char* dst, const char* src, std::size_t size, bool warn = true);
// Whether a name the decoders of embedded formats are about to write under
// is a plain name inside the output directory: not empty, not "." or "..",
// without "/", and, when backslash_separates, without "\" either. A TNEF
// title comes from Windows, where "\" separates path elements; a uuencode
// begin line's name is a Unix file name, in which "\" is an ordinary byte.
bool FNFILTER_is_plain_name(const char* name, bool backslash_separates);
