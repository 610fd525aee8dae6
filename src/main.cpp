/*
 * Forwards the arguments to cli_main, whose result becomes the exit status.
 */
#include "local/cli/cli.h"

int main(int argc, char** argv) { return halvane::local::cli_main(argc, argv); }
