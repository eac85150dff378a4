// The texts and exit statuses of the outcomes (include/quarvel/outcome.h).
#include "quarvel/outcome.h"

namespace quarvel {

const char* describe(Outcome outcome) {
    switch (outcome) {
    case Outcome::ok:
        return "unpacked";
    case Outcome::base64_empty:
        return "empty base64 part";
    case Outcome::base64_cut:
        return "base64 data cut short";
    case Outcome::no_headers:
        return "header block discarded";
    case Outcome::no_data:
        return "no data";
    case Outcome::too_deep:
        return "nesting too deep";
    case Outcome::input_ended:
        return "input ended";
    case Outcome::base64_at_delimiter:
        return "base64 data ended at a delimiter line";
    case Outcome::no_file_name:
        return "no file name";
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
    return "unknown";
}

bool failed(Outcome outcome) {
    const int value = static_cast<int>(outcome);
    return value < 0 || value > 255;
}

int exit_code(Outcome outcome) {
    switch (outcome) {
    case Outcome::ok:
    case Outcome::no_headers:
    case Outcome::no_data:
    case Outcome::too_deep:
    case Outcome::input_ended:
    case Outcome::base64_at_delimiter:
    case Outcome::no_file_name:
        return 0;
    case Outcome::base64_empty:
        return 2;
    case Outcome::base64_cut:
        return 242;
    default:
        return 255;
    }
}

int code(Outcome outcome) {
    if (outcome == Outcome::base64_at_delimiter) {
        return 1;
    }
    return failed(outcome) ? -1 : static_cast<int>(outcome);
}

} // namespace quarvel
