/*
 * Takes the place of a socket server on Windows: starting one always fails, with the reason in
 * error.
 */
#include "share/share_server.h"

namespace zuv::share {

std::unique_ptr<share_server> start_share_server(const share_options&, reserve&, log_function, std::string& error) {
  error = "serving the device's bytes on a socket is not supported on this system";
  return nullptr;
}

}  // namespace zuv::share
