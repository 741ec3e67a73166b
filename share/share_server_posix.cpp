#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/bound_socket.h"
#include "net/socket_address.h"
#include "share/share_protocol.h"
#include "share/share_server.h"
#include "tls/tls_connection.h"

namespace zuv::share {

namespace {

using clock = std::chrono::steady_clock;

// The most a TLS client's answer holds: a turn.
constexpr size_t tls_answer_bytes = turn_bytes;

std::string errno_text(int error) { return std::strerror(error); }

bool whole_number(const std::string& text, unsigned long& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
  value = std::stoul(text);
  return true;
}

// A user or group given by name or number.
bool user_id(const std::string& name, uid_t& id) {
  unsigned long number = 0;
  if (whole_number(name, number)) {
    id = static_cast<uid_t>(number);
    return true;
  }
  const passwd* entry = getpwnam(name.c_str());
  if (entry == nullptr) return false;
  id = entry->pw_uid;
  return true;
}

bool group_id(const std::string& name, gid_t& id) {
  unsigned long number = 0;
  if (whole_number(name, number)) {
    id = static_cast<gid_t>(number);
    return true;
  }
  const group* entry = getgrnam(name.c_str());
  if (entry == nullptr) return false;
  id = entry->gr_gid;
  return true;
}

bool socket_address(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// The listening socket that systemd passed for `path`, or -1.
int socket_from_systemd(const std::string& path) {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr || std::strtol(pid, nullptr, 10) != getpid()) return -1;
  const long count = std::strtol(fds, nullptr, 10);
  for (int fd = 3; fd < 3 + count && fd < 3 + 64; ++fd) {
    sockaddr_un address{};
    socklen_t size = sizeof address;
    int type = 0, listening = 0;
    socklen_t int_size = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sun_family != AF_UNIX) continue;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &int_size) != 0 || type != SOCK_STREAM) continue;
    int_size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &int_size) != 0 || listening == 0) continue;
    const size_t length = strnlen(address.sun_path, sizeof address.sun_path);
    if (std::string(address.sun_path, length) != path) continue;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }
  return -1;
}

// Binds and listens on `path` with the options' owner, group and mode; -1 with `error` set.
int listen_on(const share_options& options, const std::string& path, const log_function& log, std::string& error,
              ino_t& inode) {
  sockaddr_un address{};
  if (!socket_address(path, address)) {
    error = "the socket's path is empty or longer than " + std::to_string(sizeof(address.sun_path) - 1) + " bytes";
    return -1;
  }
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = 0;
  if (!options.owner.empty() && !user_id(options.owner, owner)) {
    error = "no such user: " + options.owner;
    return -1;
  }
  if (!options.group.empty() && !group_id(options.group, group)) {
    error = "no such group: " + options.group;
    return -1;
  }
  struct stat existing {};
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      error = path + " exists and is not a socket";
      return -1;
    }
    // A socket nobody listens on is what an earlier run left behind.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool in_use = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (in_use) {
      error = path + " is in use: another program serves on it";
      return -1;
    }
    if (unlink(path.c_str()) != 0) {
      error = "cannot remove the old socket " + path + ": " + errno_text(errno);
      return -1;
    }
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errno_text(errno);
    return -1;
  }
  // The socket is created with its mode, never wider for a moment: bind() takes it from the umask.
  const mode_t old_mask = umask(~static_cast<mode_t>(options.mode) & 0777);
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  umask(old_mask);
  if (bound != 0) {
    error = "cannot bind " + path + ": " + errno_text(bind_error);
    close(fd);
    return -1;
  }
  struct stat made {};
  lstat(path.c_str(), &made);
  inode = made.st_ino;
  // lchown: the path is never followed to another file.
  if (lchown(path.c_str(), owner, group) != 0) {
    if (errno == EPERM && options.group.empty() && options.owner.empty()) {
      log("the socket " + path + " keeps this user's group: only root may give it root's group");
    } else {
      error = "cannot give " + path + " its owner and group: " + errno_text(errno);
      close(fd);
      unlink(path.c_str());
      return -1;
    }
  }
  if (listen(fd, SOMAXCONN) != 0) {
    error = "cannot listen on " + path + ": " + errno_text(errno);
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

// A socket the share listens on.
struct listener {
  int fd = -1;
  bool tls = false;
  std::string path;  // a UNIX socket's path
  bool remove_at_end = false;
  ino_t inode = 0;
};

// "[HOST:]PORT" of a TLS listener: HOST a numeric address or localhost, never a name to resolve.
bool tls_host_port(const std::string& text, std::string& host, uint16_t& port) {
  host = "127.0.0.1";
  if (!split_host_port(text, host, port)) return false;
  if (host == "localhost") return true;
  in6_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 || inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

class posix_share_server final : public share_server {
 public:
  posix_share_server(std::vector<listener> listeners, std::shared_ptr<tls::tls_context> tls, tls::tls_files files,
                     reserve& from, log_function log)
      : listeners_(std::move(listeners)), tls_files_(std::move(files)), tls_(std::move(tls)), reserve_(from),
        log_(std::move(log)) {
    for (const listener& l : listeners_) addresses_.push_back(l.path);
  }

  bool start(std::string& error) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      error = errno_text(errno);
      return false;
    }
    reserve_.set_wake([this] { wake(); });
    thread_ = std::thread([this] { run(); });
    return true;
  }

  ~posix_share_server() override {
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    reserve_.set_wake(nullptr);
    for (auto& c : clients_) drop_client(*c, nullptr);
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
    for (const listener& l : listeners_) {
      close(l.fd);
      // Removed only while it is still the socket this run made.
      struct stat now {};
      if (l.remove_at_end && lstat(l.path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_ino == l.inode) {
        unlink(l.path.c_str());
      }
    }
  }

  const std::vector<std::string>& addresses() const override { return addresses_; }

  bool reload_tls(std::string& error) override {
    std::shared_ptr<tls::tls_context> fresh = tls::tls_context::server(tls_files_, error);
    if (!fresh) {
      update([](share_counts& c) { ++c.tls_reloads_failed; });
      return false;
    }
    const std::lock_guard<std::mutex> lock(tls_mutex_);
    tls_ = std::move(fresh);
    return true;
  }

  share_counts counts() const override {
    const std::lock_guard<std::mutex> lock(counts_mutex_);
    return counts_;
  }

 private:
  struct client {
    int fd = -1;
    reserve::reader reader = 0;
    std::string who;  // "pid P uid U gid G", or "tls ADDRESS:PORT" and then its subject, for the log
    std::string user;  // the user id or the certificate's subject, for the counts
    std::unique_ptr<tls::tls_connection> tls;  // a TLS client's connection
    bool handshaking = false;                  // a TLS client not yet through its handshake
    clock::time_point handshake_deadline{};
    short tls_wants = 0;  // the poll event the connection waits for, beside the client's own
    uint8_t in[longest_request] = {};
    size_t in_size = 0;
    uint64_t remaining = 0;  // random bytes still owed to the request being answered
    int now = -1;            // a non-blocking read waiting for its turn: the bytes it asks for
    bool credit = false;     // asked for the entropy per byte before the device was first open
    bool socket_full = false;  // the last send found no room: wait until it reads
    std::vector<uint8_t> out;  // the answer being sent
    size_t sent = 0;
    size_t header = 0;  // bytes at the front of `out` that are not random bytes
    uint64_t served = 0;
    std::optional<clock::time_point> blocked_since;  // since when its socket has had no room
    bool done = false;
  };

  void wake() {
    const uint8_t byte = 1;
    if (wake_[1] >= 0) (void)!write(wake_[1], &byte, 1);
  }

  template <typename F>
  void update(F change) {
    const std::lock_guard<std::mutex> lock(counts_mutex_);
    change(counts_);
  }

  // The name a client's bytes are counted under in `served` (by user, or by certificate subject):
  // its own while fewer than max_counted_users names are counted there, "other" beyond.
  std::string counted_as(std::map<std::string, uint64_t> share_counts::*served, const std::string& name) {
    const std::lock_guard<std::mutex> lock(counts_mutex_);
    const std::map<std::string, uint64_t>& counted = counts_.*served;
    return counted.count(name) != 0 || counted.size() < max_counted_users ? name : "other";
  }

  void count_served(const client& c, uint64_t bytes) {
    update([&](share_counts& counts) { (c.tls ? counts.served_by_subject : counts.served_by_user)[c.user] += bytes; });
  }

  // A connection on a TLS listener: its handshake first, under its own deadline. Beyond
  // max_handshakes under way, the oldest is ended, so that a flood of them holds no one up for
  // longer than it takes the newest to finish.
  void accept_tls_client(client& c) {
    std::shared_ptr<tls::tls_context> context;
    {
      const std::lock_guard<std::mutex> lock(tls_mutex_);
      context = tls_;
    }
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    c.who = getpeername(c.fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 ? "tls " + address_text(peer) : "tls";
    c.handshaking = true;
    c.handshake_deadline = clock::now() + handshake_limit;
    c.tls_wants = POLLIN;
    c.tls = tls::tls_connection::accept(*context, c.fd);
    if (!c.tls) {
      drop_client(c, "closed: no room for its TLS connection");
      return;
    }
    size_t under_way = 0;
    client* oldest = nullptr;
    for (auto& other : clients_) {
      if (other->done || !other->handshaking) continue;
      ++under_way;
      if (oldest == nullptr || other->handshake_deadline < oldest->handshake_deadline) oldest = other.get();
    }
    if (under_way >= max_handshakes && oldest != nullptr) {
      update([](share_counts& counts) { ++counts.slow_handshakes; });
      drop_client(*oldest, "closed: too many handshakes under way, this one the oldest");
    }
  }

  // Carries a TLS client's handshake on; once through, the client joins the readers.
  void shake_hands(client& c) {
    std::string why;
    const tls::step s = c.tls->handshake(why);
    if (s == tls::step::want_read || s == tls::step::want_write) {
      c.tls_wants = s == tls::step::want_read ? POLLIN : POLLOUT;
      return;
    }
    if (s != tls::step::done) {
      update([](share_counts& counts) { ++counts.refused_handshakes; });
      drop_client(c, ("refused in the handshake: " + why).c_str());
      return;
    }
    c.handshaking = false;
    c.tls_wants = 0;
    const std::string subject = c.tls->peer_subject();
    c.who += " \"" + subject + "\"";
    c.user = counted_as(&share_counts::served_by_subject, subject);
    c.reader = reserve_.join();
    log_("client " + c.who + " connected");
    update([](share_counts& counts) { ++counts.connections; });
  }

  void accept_clients(const listener& from) {
    for (;;) {
      const int fd = accept4(from.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // Out of descriptors: the waiting connection would wake every poll at once. It waits a
        // second instead, until a client leaves.
        if (errno == EMFILE || errno == ENFILE) {
          accept_paused_until_ = clock::now() + std::chrono::seconds(1);
          log_("cannot take more clients: no descriptors left (" + errno_text(errno) + ")");
        }
        return;  // EAGAIN, or a connection that went before it was taken
      }
      if (clients_.size() >= max_clients) {
        close(fd);
        update([](share_counts& c) { ++c.turned_away; });
        const auto now = clock::now();
        if (now - last_turned_away_log_ > std::chrono::seconds(10)) {
          last_turned_away_log_ = now;
          log_("turning clients away: " + std::to_string(max_clients) + " are connected");
        }
        continue;
      }
      auto c = std::make_unique<client>();
      c->fd = fd;
      update([](share_counts& counts) { ++counts.clients; });
      if (from.tls) {
        accept_tls_client(*c);
        clients_.push_back(std::move(c));
        continue;
      }
      ucred credentials{};
      socklen_t size = sizeof credentials;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
        c->who = "pid " + std::to_string(credentials.pid) + " uid " + std::to_string(credentials.uid) + " gid " +
                 std::to_string(credentials.gid);
        c->user = counted_as(&share_counts::served_by_user, std::to_string(credentials.uid));
      } else {
        c->who = "of unknown credentials";
        c->user = counted_as(&share_counts::served_by_user, "unknown");
      }
      c->reader = reserve_.join();
      log_("client " + c->who + " connected");
      update([](share_counts& counts) { ++counts.connections; });
      clients_.push_back(std::move(c));
    }
  }

  // Ends a client's connection; `why` is logged when set.
  void drop_client(client& c, const char* why) {
    if (c.fd < 0) return;
    const size_t unread_random = c.out.size() - std::max(c.sent, c.header);
    const uint64_t unread = c.sent < c.out.size() ? unread_random : 0;
    if (c.handshaking) {
      // Never a reader: it only leaves a line.
      close(c.fd);
      c.fd = -1;
      c.done = true;
      update([](share_counts& counts) { --counts.clients; });
      log_("client " + c.who + " " + (why != nullptr ? why : "left"));
      return;
    }
    reserve_.leave(c.reader);
    if (c.tls) c.tls->close_notify();
    close(c.fd);
    c.fd = -1;
    c.done = true;
    update([&](share_counts& counts) {
      --counts.clients;
      counts.dropped_unread += unread;
    });
    std::string line = "client " + c.who + " ";
    line += why != nullptr ? why : "left";
    line += ": " + std::to_string(c.served) + " bytes served";
    if (unread > 0) line += ", " + std::to_string(unread) + " bytes taken for it dropped unread";
    log_(line);
  }

  // Sends what is left of the answer; false when the connection ended.
  bool flush(client& c) {
    while (c.sent < c.out.size()) {
      const ssize_t n = transmit(c, c.out.data() + c.sent, c.out.size() - c.sent);
      if (n < 0) {
        if (n == would_block) {
          blocked(c);
          return true;
        }
        drop_client(c, "left");
        return false;
      }
      const size_t before = std::max(c.sent, c.header);
      c.sent += static_cast<size_t>(n);
      const size_t random = std::max(c.sent, c.header) - before;
      c.served += random;
      c.blocked_since.reset();
      if (random > 0) count_served(c, random);
    }
    return true;
  }

  static constexpr ssize_t would_block = -2;

  // Sends over the client's connection: the bytes taken, `would_block` when its socket has no
  // room, or -1 when the connection ended.
  static ssize_t transmit(client& c, const uint8_t* data, size_t size) {
    if (c.tls) {
      size_t written = 0;
      switch (c.tls->write(data, size, written)) {
        case tls::step::done:
          c.tls_wants = 0;
          return static_cast<ssize_t>(written);
        case tls::step::want_read:
          c.tls_wants = POLLIN;
          return would_block;
        case tls::step::want_write:
          c.tls_wants = POLLOUT;
          return would_block;
        default:
          return -1;
      }
    }
    for (;;) {
      const ssize_t n = send(c.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? would_block : -1;
    }
  }

  // The client's socket has no room: from now on, unless it already had none.
  static void blocked(client& c) {
    if (!c.blocked_since) c.blocked_since = clock::now();
  }

  void answer(client& c, std::initializer_list<uint8_t> bytes) {
    c.out.assign(bytes);
    c.sent = 0;
    c.header = c.out.size();
  }

  // Answers the client's requests as far as the reserve and its socket let it.
  void advance(client& c) {
    while (!c.done) {
      if (!flush(c)) return;
      if (c.sent < c.out.size()) return;  // its socket is full: wait until it reads
      c.out.clear();
      c.sent = c.header = 0;
      if (c.now >= 0) {
        if (!answer_now(c)) return;
        continue;  // sent first
      }
      if (c.credit) {
        // Answered once the device's configuration says it: a 0 before that would read as "these
        // bytes may not be credited".
        if (!reserve_.entropy_known()) return;
        c.credit = false;
        uint8_t per_byte[4];
        put_be32(per_byte, static_cast<uint32_t>(std::clamp(reserve_.entropy_per_byte(), 0.0, 8.0) * 1000));
        answer(c, {per_byte[0], per_byte[1], per_byte[2], per_byte[3]});
        continue;
      }
      if (c.remaining > 0) {
        // A socket with no room is tried again once it has some: until then the client takes no
        // turns, and holds no one up.
        if (c.socket_full) return;
        if (c.tls) {
          // A TLS record once made must be sent as it is: the bytes wait in the client's answer,
          // at most a turn's worth, until the connection takes them.
          const size_t want = static_cast<size_t>(std::min<uint64_t>(c.remaining, tls_answer_bytes));
          c.out.resize(want);
          const size_t got = reserve_.try_take(c.reader, c.out.data(), want);
          c.out.resize(got);
          if (got == 0) return;  // it waits for bytes or for its turn
          c.sent = c.header = 0;
          c.remaining -= got;
          continue;
        }
        // Sent straight from the reserve: what the socket takes leaves it, and zuv-feed holds no
        // bytes for the client.
        bool called = false, full = false, failed = false;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(c.remaining, turn_bytes));
        const size_t sent = reserve_.try_take_into(
            c.reader, want, [&](const uint8_t* first, size_t first_size, const uint8_t* second, size_t second_size) {
              called = true;
              iovec pieces[2] = {{const_cast<uint8_t*>(first), first_size}, {const_cast<uint8_t*>(second), second_size}};
              msghdr message{};
              message.msg_iov = pieces;
              message.msg_iovlen = second_size > 0 ? 2 : 1;
              ssize_t n;
              do {
                n = sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
              } while (n < 0 && errno == EINTR);
              if (n >= 0) return static_cast<size_t>(n);
              full = errno == EAGAIN || errno == EWOULDBLOCK;
              failed = !full;
              return size_t{0};
            });
        if (failed) {
          drop_client(c, "left");
          return;
        }
        // Whether its socket has room is known only where something was sent.
        if (called) c.socket_full = full;
        if (full) blocked(c);
        if (sent > 0) {
          c.remaining -= sent;
          c.served += sent;
          c.blocked_since.reset();
          count_served(c, sent);
          continue;
        }
        return;  // its socket is full, or it waits for bytes or for its turn
      }
      request r;
      const size_t used = parse_request(c.in, c.in_size, r);
      if (used == 0) return;  // waiting for the rest of a request
      std::memmove(c.in, c.in + used, c.in_size - used);
      c.in_size -= used;
      switch (r.kind) {
        case request_kind::entropy_level: {
          const double bits = static_cast<double>(reserve_.held()) * reserve_.entropy_per_byte();
          uint8_t level[4];
          put_be32(level, static_cast<uint32_t>(std::min(bits, 4294967295.0)));
          answer(c, {level[0], level[1], level[2], level[3]});
          break;
        }
        case request_kind::entropy_per_byte:
          c.credit = true;
          break;
        case request_kind::process_id: {
          const std::string pid = std::to_string(getpid());
          c.out.assign(1, static_cast<uint8_t>(pid.size()));
          c.out.insert(c.out.end(), pid.begin(), pid.end());
          c.sent = 0;
          c.header = c.out.size();
          break;
        }
        case request_kind::read_now:
          c.now = static_cast<int>(r.size);
          if (!answer_now(c)) return;
          break;
        case request_kind::read_blocking:
        case request_kind::bulk_read:
          c.remaining = r.size;
          break;
        case request_kind::write_entropy:
          update([](share_counts& counts) { ++counts.refused_requests; });
          drop_client(c, "closed: it wrote entropy, which this server does not take");
          return;
        case request_kind::invalid:
          update([](share_counts& counts) { ++counts.refused_requests; });
          drop_client(c, "closed: an invalid request");
          return;
      }
    }
  }

  // Answers a non-blocking read: with what the reserve holds, once it is the client's turn (which
  // comes within the round), or with nothing when it holds nothing. False while it waits its turn.
  bool answer_now(client& c) {
    std::vector<uint8_t> bytes(static_cast<size_t>(c.now));
    size_t got = 0;
    if (c.now > 0 && reserve_.held() > 0) {
      got = reserve_.try_take(c.reader, bytes.data(), bytes.size());
      if (got == 0 && reserve_.held() > 0) return false;
    }
    // It does not wait for bytes to come: asking again is its own decision.
    reserve_.withdraw(c.reader);
    c.out.assign(1, static_cast<uint8_t>(got));
    c.out.insert(c.out.end(), bytes.begin(), bytes.begin() + static_cast<long>(got));
    c.sent = 0;
    c.header = 1;
    c.now = -1;
    return true;
  }

  // Reads what the client sent, as far as a request's worth.
  void receive(client& c) {
    if (c.tls) {
      size_t got = 0;
      switch (c.tls->read(c.in + c.in_size, sizeof c.in - c.in_size, got)) {
        case tls::step::done:
          c.in_size += got;
          c.tls_wants = 0;
          return;
        case tls::step::want_read:
          c.tls_wants = 0;  // the client's own POLLIN covers it
          return;
        case tls::step::want_write:
          c.tls_wants = POLLOUT;
          return;
        case tls::step::closed:
        case tls::step::failed:
          drop_client(c, "left");
          return;
      }
    }
    const ssize_t n = recv(c.fd, c.in + c.in_size, sizeof c.in - c.in_size, MSG_DONTWAIT);
    if (n > 0) {
      c.in_size += static_cast<size_t>(n);
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    drop_client(c, "left");
  }

  bool busy(const client& c) const { return c.remaining > 0 || c.now >= 0 || c.credit || c.sent < c.out.size(); }

  void run() {
    // Signals are for the feeding loop's thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<pollfd> fds;
    size_t first = 0;
    while (!stopping_) {
      // Every client gets its chance, starting from a different one each round.
      if (!clients_.empty()) {
        first = (first + 1) % clients_.size();
        for (size_t i = 0; i < clients_.size(); ++i) advance(*clients_[(first + i) % clients_.size()]);
      }
      const auto now = clock::now();
      for (auto& c : clients_) {
        if (!c->done && c->blocked_since && now - *c->blocked_since > stall_limit) {
          update([](share_counts& counts) { ++counts.stalled; });
          drop_client(*c, "closed: it left its answer unread for too long");
        }
        if (!c->done && c->handshaking && now > c->handshake_deadline) {
          update([](share_counts& counts) { ++counts.slow_handshakes; });
          drop_client(*c, "closed: its handshake took too long");
        }
      }
      clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->done; }),
                     clients_.end());
      const short accepting = clock::now() >= accept_paused_until_ ? POLLIN : 0;
      fds.assign({{wake_[0], POLLIN, 0}});
      for (const listener& l : listeners_) fds.push_back({l.fd, accepting, 0});
      const size_t first_client = fds.size();
      int timeout_ms = 1000;
      for (auto& c : clients_) {
        short events = c->tls_wants;
        if (!c->handshaking) {
          // A client's next request is read only once the last is answered: a flood waits in its
          // own socket.
          const bool wants_request = !busy(*c) && c->in_size < sizeof c->in;
          if (wants_request) events |= POLLIN;
          if (c->sent < c->out.size() || (c->remaining > 0 && c->socket_full)) events |= POLLOUT;
          // What the TLS connection already holds, the socket does not show.
          if (wants_request && c->tls && c->tls->pending()) timeout_ms = 0;
        }
        fds.push_back({c->fd, events, 0});
      }
      const int ready = poll(fds.data(), fds.size(), timeout_ms);
      if (ready < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) {
        uint8_t drain[256];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      const size_t known = clients_.size();
      for (size_t l = 0; l < listeners_.size(); ++l) {
        if (fds[1 + l].revents != 0) accept_clients(listeners_[l]);
      }
      // The clients accepted just now are not in `fds`.
      for (size_t i = 0; i < known; ++i) {
        client& c = *clients_[i];
        if (c.done) continue;
        short revents = fds[first_client + i].revents;
        if (c.handshaking) {
          if (revents != 0) shake_hands(c);
          continue;
        }
        if (c.tls && (revents & (POLLIN | POLLOUT)) && c.tls_wants != 0) {
          // The connection waited for this to go on with what it was doing.
          c.tls_wants = 0;
          c.socket_full = false;
        }
        if (c.tls && !busy(c) && c.in_size < sizeof c.in && c.tls->pending()) revents |= POLLIN;
        if (revents & POLLOUT) {
          c.socket_full = false;
          c.blocked_since.reset();
        }
        if (revents & POLLIN) receive(c);
        if (!c.done && (revents & (POLLHUP | POLLERR)) && !(revents & POLLIN)) drop_client(c, "left");
      }
    }
  }

  std::vector<listener> listeners_;
  std::vector<std::string> addresses_;
  const tls::tls_files tls_files_;
  std::mutex tls_mutex_;
  std::shared_ptr<tls::tls_context> tls_;  // for connections from now on
  reserve& reserve_;
  const log_function log_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::unique_ptr<client>> clients_;
  clock::time_point last_turned_away_log_{};
  clock::time_point accept_paused_until_{};
  mutable std::mutex counts_mutex_;
  share_counts counts_;
};

}  // namespace

std::unique_ptr<share_server> start_share_server(const share_options& options, reserve& from, log_function log,
                                                 std::string& error) {
  // A descriptor for each client the share may serve, and some for the rest of the program: the
  // soft limit (often 1024) is raised as far as the hard one allows.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < max_clients + 64) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, max_clients + 64);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<listener> listeners;
  // Those made so far are closed (and their files removed) when a later one fails.
  const auto fail = [&listeners](std::string& error_text, const std::string& why) {
    error_text = why;
    for (const listener& l : listeners) {
      close(l.fd);
      if (l.remove_at_end) unlink(l.path.c_str());
    }
    return nullptr;
  };
  for (const std::string& path : options.paths) {
    listener l;
    l.path = path;
    l.fd = socket_from_systemd(path);
    l.remove_at_end = l.fd < 0;
    if (l.fd < 0) {
      l.fd = listen_on(options, path, log, error, l.inode);
    }
    if (l.fd < 0) return fail(error, error);
    listeners.push_back(l);
  }
  std::shared_ptr<tls::tls_context> context;
  if (!options.tls.empty()) {
    context = tls::tls_context::server(options.files, error);
    if (!context) return fail(error, error);
  }
  for (const std::string& where : options.tls) {
    std::string host;
    uint16_t port = 0;
    if (!tls_host_port(where, host, port)) {
      return fail(error, "tls:" + where + ": give [HOST:]PORT, HOST a numeric address or localhost");
    }
    const bound_socket bound = bind_socket(host, port, SOCK_STREAM, SOCK_NONBLOCK, options.allow_remote);
    switch (bound.result) {
      case bound_socket::outcome::bound:
        break;
      case bound_socket::outcome::not_loopback:
        return fail(error, "tls:" + where + ": " + host +
                               " is not a loopback address; give --allow-remote to serve there all the same");
      case bound_socket::outcome::unresolved:
        return fail(error, "tls:" + where + ": no such address");
      case bound_socket::outcome::failed:
        return fail(error, "tls:" + where + ": " + errno_text(bound.error_number));
    }
    listener l;
    l.fd = bound.fd;
    l.tls = true;
    l.path = "tls:" + bound.address;
    listeners.push_back(l);
  }
  auto server = std::make_unique<posix_share_server>(std::move(listeners), std::move(context), options.files, from,
                                                     std::move(log));
  if (!server->start(error)) return nullptr;
  return server;
}

}  // namespace zuv::share
