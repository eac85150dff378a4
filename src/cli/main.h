// The command-line front end.
#pragma once

struct run_options {
    const char* input_file; // "-" is standard input; nullptr until -i
    const char* output_dir; // "." (the built-in constant) until -d
};

int set_parameter_defaults(run_options* options);
int parse_parameters(run_options* options, int argc, char** argv);
int report_filename_decoded(const char* filename, const char* content_type);
// The whole run: what main() returns.
int QUARVEL_main(int argc, char** argv);
