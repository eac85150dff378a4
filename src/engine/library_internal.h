// What the library's implementation shares with its tests. Internal to
// src/engine; not installed.
#pragma once

// The engine's report callback of a run with report lines on: logs the file
// name without its directory ("Decoding filename=NAME"), with its content
// type when there is one ("Decoding content-type=TYPE filename=NAME").
int report_filename_decoded(const char* filename, const char* content_type);

// Tests: setup is called in every run of the library, in the run's engine
// context, after the options are applied, to set what no option sets (the
// mailpack memory of the mailbox splitter, say). nullptr (the default): none.
// For the calling thread.
void LIBRARY_set_run_setup(void (*setup)());
