// The provider's settings: the device, interface, timeout and bytes per read from its section of
// openssl.cnf, with the environment's ZUV_DEVICE and ZUV_INTERFACE over the first two (never in a
// privileged program: the caller reads them with secure_getenv), and whether the emulated device
// may seed (allow_emulated, for tests only, from the configuration alone). From the configuration
// alone too: zuv-feed's shares to draw from in place of the device (share: a list of sockets and
// tls://HOST:PORT addresses tried in order; share_user, who may serve a socket; share_ca,
// share_cert and share_key for TLS), with which the device and the environment are not read; and whether the operating
// system's bytes are mixed into every seed and stand in for a source that fails (with_system).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zuv::provider {

struct provider_settings {
  std::string device;     ///< empty: none configured
  int32_t interface = 0;  ///< 0 serial line, 1 TCP/UDP
  int32_t timeout_ms = 500;
  int32_t max_read_size = 1760;
  bool allow_emulated = false;  ///< the in-process emulated device may seed (tests only)
  std::vector<std::string> shares;  ///< sockets (absolute paths) and tls://HOST:PORT, tried in order;
                                    ///< none: the device is drawn from
  uid_t share_uid = 0;              ///< besides root, the user who may serve a share's socket
  std::string share_ca, share_cert, share_key;  ///< with a tls:// share: its CA, this side's certificate and key
  bool with_system = false;     ///< the system's bytes mixed in, and alone when the source fails
};

/// The configuration's texts for each key (absent when the section does not set it), with the
/// environment's values for ZUV_DEVICE and ZUV_INTERFACE; `error` says what is invalid.
struct configured_texts {
  std::optional<std::string> device, interface, timeout, max_read_size, allow_emulated, share, share_user,
      with_system, share_ca, share_cert, share_key;
};
/// How a share over TLS is named.
constexpr const char* tls_scheme = "tls://";
/// Splits "tls://HOST:PORT" (an IPv6 HOST in brackets, given back without them); false when it is
/// not one.
bool split_tls_address(const std::string& text, std::string& host, uint16_t& port);

bool resolve_settings(const configured_texts& configured, const char* device_environment,
                      const char* interface_environment, provider_settings& settings, std::string& error);

}  // namespace zuv::provider
