// What a run has done so far, for a front end that shows progress. The
// engine only counts and calls back; what is shown, where and how often is
// the front end's business.
#pragma once

#include <cstdint>

struct MIME_progress {
    // Bytes of the run's input read so far, as they lie in the file (before
    // line-end translation), so that they end at the input's size.
    std::uint64_t bytes_read = 0;
    // Messages of the input begun: each message of a mailbox that holds any
    // bytes, or the one mail of a run without --mailbox.
    std::uint64_t messages = 0;
    // Output files created for parts and for what the embedded-format
    // decoders found (temporary mailpacks, header dumps and double-CR files
    // not counted).
    std::uint64_t files_written = 0;
};

// Called with the counts so far after each block of the run's input has
// been read (64 KiB to 2 MiB of it), never per line; nullptr (the default)
// calls nothing.
using MIME_progress_fn = void (*)(const MIME_progress& progress);
int MIME_set_progress_fn(MIME_progress_fn fn);
// The counts of the run under way, or of the last one once it has ended.
// MIME_unpack at level 0 sets them to zero when it starts.
MIME_progress MIME_get_progress();
