// The share's server: a UNIX stream socket on which any number of local clients draw the reserve's
// bytes (share_protocol.h), served on a thread of its own. Each client's credentials are logged
// when it connects; a client that stalls, floods or leaves costs only its own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "share/reserve.h"

namespace zuv::share {

/// Most clients served at once; more are turned away as they connect.
constexpr size_t max_clients = 1024;
/// Distinct users counted by name in the metrics; the others are counted together.
constexpr size_t max_counted_users = 32;
/// A client whose answer waits this long unread is closed.
constexpr std::chrono::seconds stall_limit{60};

struct share_options {
  std::string path;
  std::string owner;  ///< the socket's owner, a user name or number; empty: the process's user
  std::string group;  ///< the socket's group, a name or number; empty: root's group
  uint32_t mode = 0660;
};

struct share_counts {
  uint64_t clients = 0;          ///< connected now
  uint64_t connections = 0;      ///< accepted since the start
  uint64_t turned_away = 0;      ///< closed at once: max_clients were connected
  uint64_t refused_requests = 0;  ///< connections closed for a write of entropy or an invalid request
  uint64_t stalled = 0;          ///< connections closed for not reading their answer
  uint64_t dropped_unread = 0;   ///< bytes taken for clients that left before reading them
  std::map<std::string, uint64_t> served_by_user;  ///< bytes served, by the client's user id
};

using log_function = std::function<void(const std::string&)>;

class share_server {
 public:
  virtual ~share_server() = default;
  virtual const std::string& path() const = 0;
  virtual share_counts counts() const = 0;
};

/// Listens on `options.path` (or takes the socket that systemd passed for that path) and serves
/// `from` until destroyed; null with `error` set when it cannot. A socket left by an earlier run
/// is replaced; one in use, or a file of another kind at the path, is refused.
std::unique_ptr<share_server> start_share_server(const share_options& options, reserve& from, log_function log,
                                                 std::string& error);

}  // namespace zuv::share
