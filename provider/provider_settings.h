// The provider's settings: the device, interface, timeout and bytes per read from its section of
// openssl.cnf, with the environment's ZUV_DEVICE and ZUV_INTERFACE over the first two (never in a
// privileged program: the caller reads them with secure_getenv), and whether the emulated device
// may seed (allow_emulated, for tests only, from the configuration alone). From the configuration
// alone too: zuv-feed's share to draw from in place of the device (share, and share_user, who may
// serve it), with which the device and the environment are not read; and whether the operating
// system's bytes are mixed into every seed and stand in for a source that fails (with_system).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zuv::provider {

struct provider_settings {
  std::string device;     ///< empty: none configured
  int32_t interface = 0;  ///< 0 serial line, 1 TCP/UDP
  int32_t timeout_ms = 500;
  int32_t max_read_size = 1760;
  bool allow_emulated = false;  ///< the in-process emulated device may seed (tests only)
  std::string share;            ///< the share's socket, an absolute path; empty: the device is drawn from
  uid_t share_uid = 0;          ///< besides root, the user who may serve the share
  bool with_system = false;     ///< the system's bytes mixed in, and alone when the source fails
};

/// The configuration's texts for each key (absent when the section does not set it), with the
/// environment's values for ZUV_DEVICE and ZUV_INTERFACE; `error` says what is invalid.
struct configured_texts {
  std::optional<std::string> device, interface, timeout, max_read_size, allow_emulated, share, share_user,
      with_system;
};
bool resolve_settings(const configured_texts& configured, const char* device_environment,
                      const char* interface_environment, provider_settings& settings, std::string& error);

}  // namespace zuv::provider
