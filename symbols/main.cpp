/*
 * Hands the command line to run_symbols, whose result becomes the exit status.
 */
#include "symbols/symbols.h"

int main(int argc, char** argv) { return zuv::symbols::run_symbols(argc, argv); }
