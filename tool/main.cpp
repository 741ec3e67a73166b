/*
 * Hands the command line to run_cli and returns its status.
 */
#include "tool/cli.h"

int main(int argc, char** argv) { return run_cli(argc, argv); }
