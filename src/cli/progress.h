// The progress line of a long run: one line on standard error, drawn again
// in place as the run goes on, for a user watching a large input unpack.
#pragma once

#include "quarvel/quarvel.h"

// What the command line asked for; the last of --progress and --no-progress
// counts, and -q anywhere turns the line off.
enum class PROGRESS_mode { automatic, on, off };
int PROGRESS_init();
int PROGRESS_set_mode(PROGRESS_mode mode);
int PROGRESS_set_quiet();

// Before the unpack: decides whether this run shows the line (standard error
// is a terminal, no -q, no --no-progress, and the input is larger than
// PROGRESS_AUTO_BYTES or --progress was given) and, if so, gives the run's
// options the progress callback and the hook before each log line. input is
// the run's input name ("-" for standard input). The callback's last call,
// after the unpack, draws the line a last time with the run's totals and ends
// it with a newline.
int PROGRESS_start(const char* input, quarvel::Options& options);
