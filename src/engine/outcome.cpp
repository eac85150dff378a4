// The texts and exit statuses of the outcomes (include/quarvel/outcome.h).
#include "quarvel/outcome.h"

namespace quarvel {

// Maps an Outcome to a text, a process exit status, a failure flag and a signed number. The flag
// and the number are not tables of their own: failed() tests the status from exit_code(), and
// code() asks failed(), so moving an outcome to another status there can change all three.
const char* describe(Outcome outcome) {
    switch (outcome) {
    case Outcome::unpacked:
        return "unpacked";
    case Outcome::empty_base64_part:
        return "empty base64 part";
    case Outcome::base64_cut_short:
        return "base64 data cut short";
    case Outcome::header_block_discarded:
        return "header block discarded";
    case Outcome::no_data:
        return "no data";
    case Outcome::nesting_too_deep:
        return "nesting too deep";
    case Outcome::input_ended:
        return "input ended";
    case Outcome::base64_at_delimiter:
        return "base64 data ended at a delimiter line";
    case Outcome::no_file_name:
        return "no file name";
    case Outcome::unknown:
        return "unknown";
    case Outcome::failed:
        return "failed";
    case Outcome::cannot_open_input:
        return "the input cannot be opened";
    case Outcome::cannot_create_output:
        return "an output file cannot be created";
    case Outcome::input_unreadable:
        return "the input cannot be read to its end";
    case Outcome::cannot_write_output:
        return "an output file cannot be written";
    case Outcome::headers_dump_failed:
        return "the header dump cannot be written";
    case Outcome::manifest_failed:
        return "the manifest cannot be written";
    case Outcome::messages_lost:
        return "the run's messages cannot be written";
    case Outcome::out_of_memory:
        return "Out of memory";
    case Outcome::invalid_options:
        return "the options do not make a run";
    case Outcome::no_input:
        return "nothing to unpack";
    case Outcome::staging_failed:
        return "the staging directory cannot be made";
    }
    // Reached just for a value that no case names, such as an integer cast to Outcome.
    return "unknown";
}

int exit_code(Outcome outcome) {
    switch (outcome) {
    case Outcome::unpacked:
    case Outcome::header_block_discarded:
    case Outcome::no_data:
    case Outcome::nesting_too_deep:
    case Outcome::input_ended:
    case Outcome::base64_at_delimiter:
    case Outcome::no_file_name:
        return 0;
    // Non-zero, yet not 255: failed() stays false for this outcome and for base64_cut_short, and
    // code() gives their enumerator values.
    case Outcome::empty_base64_part:
        return 2;
    case Outcome::base64_cut_short:
        return 242;
    // An outcome not listed above counts as a failure, so a new one that is harmless needs its own
    // case.
    default:
        return 255;
    }
}

bool failed(Outcome outcome) {
    return exit_code(outcome) == 255;
}

int code(Outcome outcome) {
    if (outcome == Outcome::base64_at_delimiter) {
        return 1;
    }
    // Must come before the last line: exit_code() gives 255 for unknown, so failed() is true and
    // the result would be -1 instead of -2.
    if (outcome == Outcome::unknown) {
        return -2;
    }
    return failed(outcome) ? -1 : static_cast<int>(outcome);
}

} // namespace quarvel
