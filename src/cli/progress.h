// The progress line of a long run: one line on standard error, drawn again
// in place as the run goes on, for a user watching a large input unpack.
#pragma once

// What the command line asked for; the last of --progress and --no-progress
// counts, and -q anywhere turns the line off.
enum class PROGRESS_mode { automatic, on, off };
int PROGRESS_init();
int PROGRESS_set_mode(PROGRESS_mode mode);
int PROGRESS_set_quiet();

// Before the unpack: decides whether this run shows the line (standard error
// is a terminal, no -q, no --no-progress, and the input is larger than
// PROGRESS_AUTO_BYTES or --progress was given) and, if so, takes the
// engine's progress callback and the logger's line hook. input is the
// run's input name ("-" for standard input).
int PROGRESS_start(const char* input);
// After the unpack: draws the line a last time with the run's totals, ends
// it with a newline and lets go of the hooks. Nothing when no line is shown.
int PROGRESS_finish();
