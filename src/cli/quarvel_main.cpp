/*
 * Forwards the process arguments unchanged to QUARVEL_main, whose result becomes the exit status.
 */
#include "cli/main.h"

int main(int argc, char** argv) { return QUARVEL_main(argc, argv); }
