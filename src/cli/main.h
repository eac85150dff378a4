// The command-line front end.
#pragma once

#include "quarvel/quarvel.h"

struct run_options {
    const char* input_file; // "-" is standard input; nullptr until -i
    const char* output_dir; // "." (the built-in constant) until -d
    quarvel::Options engine; // every other setting of the run
};

int set_parameter_defaults(run_options* options);
// Reads the arguments into options. True when the run goes ahead; false when
// an option ended it (a usage error, -h, -V, --version, --buildcodes: its
// text printed and both standard streams flushed), with *status the exit
// status.
bool parse_parameters(run_options* options, int argc, char** argv, int* status);
// The whole run: what main() returns.
int QUARVEL_main(int argc, char** argv);
