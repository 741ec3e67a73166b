/*
 * Hands the command line to run_feed and returns its result as the exit status.
 */
#include "feed/feed.h"

int main(int argc, char** argv) { return zuv::feed::run_feed(argc, argv); }
