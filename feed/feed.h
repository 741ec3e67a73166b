// zuv-feed's entry point: reads its command line, opens where the bytes go and runs the feeder.
#pragma once

namespace zuv::feed {

/// Runs zuv-feed; returns the exit status: 0 when it ended as asked (the bytes supplied, a stop
/// signal, the output's reader gone), 1 on a failure, 2 on a usage error.
int run_feed(int argc, char** argv);

}  // namespace zuv::feed
