// What a run of the unpacker, or one step of it, ends with: one value for
// each way it can end, with a text for each (describe) and the exit status
// the command line gives a run that ends so (exit_code). Included by
// quarvel/quarvel.h; the engine's steps return the same values.
#ifndef QUARVEL_OUTCOME_H
#define QUARVEL_OUTCOME_H

namespace quarvel {

// The values of a run's normal ends and of the steps of a walk keep the
// numbers the --json manifest gives as "result" (code); each failure has its
// own value, which the manifest gives as -1.
enum class Outcome : int {
    // How a run ends when it has unpacked its input.
    unpacked = 0,           // unpacked (exit status 0)
    empty_base64_part = 2,  // the top-level body was base64 that decoded to nothing (2)
    base64_cut_short = 242, // the input ended inside base64 data (242)

    // What a step of the walk ends with; a run that ends so has unpacked
    // its input (exit status 0).
    header_block_discarded = 1, // a walk found no header block
    no_data = 100,              // a body held nothing to decode
    nesting_too_deep = 240,     // the nesting went deeper than the run allows
    input_ended = 241,          // the input ended before the step's end line
    base64_at_delimiter = 243,  // base64 data ran into a "--" line (code 1)
    no_file_name = 244,         // a uuencoded section's begin line gave no usable name

    // A result number that no other value stands for (code -2; where such a
    // number is shown, the number itself is kept beside it).
    unknown = 245,

    // Failures (exit status 255, as for unknown). failed: a step failed, and the messages of
    // the run say why; the others say what failed.
    failed = -1,
    cannot_open_input = 256, // the input cannot be opened
    cannot_create_output,    // an output file cannot be created
    input_unreadable,        // the input cannot be read to its end
    cannot_write_output,     // an output file cannot be written in full, or given a free name
    headers_dump_failed,     // the header dump cannot be opened or written in full
    manifest_failed,         // the manifest cannot be created or written in full
    messages_lost,           // a message or the tree cannot be written in full
    out_of_memory,           // memory ran out
    invalid_options,         // the options do not make a run
    no_input,                // no stream, or no bytes, to unpack
    staging_failed,          // a sink run's staging directory cannot be made
};

// The text of a value: a few words, the same every time ("unpacked",
// "base64 data cut short", "the input cannot be opened").
const char* describe(Outcome outcome);

// The exit status the command line gives a run that ends with outcome: 0, 2,
// 242 or 255.
int exit_code(Outcome outcome);

// Whether outcome is a failure: exit status 255.
bool failed(Outcome outcome);

// The number the --json manifest gives for outcome ("result"): the value's
// own for the normal ends and the steps (1 for base64_at_delimiter), -1 for
// every failure, -2 for unknown.
int code(Outcome outcome);

} // namespace quarvel

#endif // QUARVEL_OUTCOME_H
