// Turns a file name proposed by a mail into one that is safe to create inside
// the output directory.
#pragma once

void FNFILTER_init();
void FNFILTER_set_debug(int level);
void FNFILTER_set_verbose(int level);
void FNFILTER_set_paranoid(int level);
// Cleans name in place (size: the capacity of its buffer); always 0.
int FNFILTER_filter(char* name, int size);
// Keeps the last path element and, in paranoid mode, replaces every byte
// outside letters, digits and "." by "_"; always 0.
int FNFILTER_paranoid_filter(char* name, int size);
