// The provider's settings: the device, interface, timeout and bytes per read from its section of
// openssl.cnf, with the environment's ZUV_DEVICE and ZUV_INTERFACE over the first two (never in a
// privileged program: the caller reads them with secure_getenv), and whether the emulated device
// may seed (allow_emulated, for tests only, from the configuration alone).
#pragma once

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
};

/// The configuration's texts for each key (absent when the section does not set it), with the
/// environment's values for ZUV_DEVICE and ZUV_INTERFACE; `error` says what is invalid.
struct configured_texts {
  std::optional<std::string> device, interface, timeout, max_read_size, allow_emulated;
};
bool resolve_settings(const configured_texts& configured, const char* device_environment,
                      const char* interface_environment, provider_settings& settings, std::string& error);

}  // namespace zuv::provider
