// The share's server: UNIX stream sockets on which local clients, and TLS listeners on which
// clients with a certificate, draw the reserve's bytes (share_protocol.h), all served by one poll
// loop on a thread of its own. Each client's credentials (a local client's process and user, a TLS
// client's certificate subject) are logged when it connects; a client that stalls, floods, leaves
// or never finishes its handshake costs only its own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "share/reserve.h"
#include "tls/tls_context.h"

namespace zuv::share {

/// Most clients served at once; more are turned away as they connect.
constexpr size_t max_clients = 1024;
/// Distinct users counted by name in the metrics; the others are counted together.
constexpr size_t max_counted_users = 32;
/// A client whose answer waits this long unread is closed.
constexpr std::chrono::seconds stall_limit{60};
/// A TLS handshake not finished within this is ended.
constexpr std::chrono::seconds handshake_limit{10};
/// Most TLS handshakes under way at once; a new one ends the oldest beyond that.
constexpr size_t max_handshakes = 64;

struct share_options {
  std::vector<std::string> paths;  ///< UNIX sockets
  std::string owner;  ///< the sockets' owner, a user name or number; empty: the process's user
  std::string group;  ///< the sockets' group, a name or number; empty: root's group
  uint32_t mode = 0660;
  std::vector<std::string> tls;  ///< TLS listeners, "[HOST:]PORT" (HOST numeric or localhost)
  tls::tls_files files;          ///< the server's certificate, key, CA and CRL, with `tls`
  bool allow_remote = false;     ///< TLS listeners on addresses other than loopback
};

struct share_counts {
  uint64_t clients = 0;          ///< connected now
  uint64_t connections = 0;      ///< accepted since the start
  uint64_t turned_away = 0;      ///< closed at once: max_clients were connected
  uint64_t refused_requests = 0;  ///< connections closed for a write of entropy or an invalid request
  uint64_t stalled = 0;          ///< connections closed for not reading their answer
  uint64_t dropped_unread = 0;   ///< bytes taken for clients that left before reading them
  uint64_t refused_handshakes = 0;  ///< TLS clients refused in the handshake (no valid certificate, ...)
  uint64_t slow_handshakes = 0;     ///< TLS handshakes ended: too slow, or too many under way
  uint64_t tls_reloads_failed = 0;  ///< reloads of the TLS files that failed
  std::map<std::string, uint64_t> served_by_user;     ///< bytes served, by the local client's user id
  std::map<std::string, uint64_t> served_by_subject;  ///< bytes served, by the TLS client's subject
};

using log_function = std::function<void(const std::string&)>;

class share_server {
 public:
  virtual ~share_server() = default;
  /// Where it serves: the sockets' paths, and "tls:ADDRESS:PORT" of each TLS listener as bound.
  virtual const std::vector<std::string>& addresses() const = 0;
  virtual share_counts counts() const = 0;
  /// Reads the TLS files again: connections from now on use them, connected clients keep what
  /// they have. False with `error` set when they cannot be used; the files in use stay.
  virtual bool reload_tls(std::string& error) = 0;
};

/// Listens on `options.paths` (or takes the sockets that systemd passed for them) and on
/// `options.tls`, and serves `from` until destroyed; null with `error` set when it cannot. A socket
/// left by an earlier run is replaced; one in use, or a file of another kind at the path, is refused.
std::unique_ptr<share_server> start_share_server(const share_options& options, reserve& from, log_function log,
                                                 std::string& error);

}  // namespace zuv::share
