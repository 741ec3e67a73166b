/*
 * Keeps one connection to the first share that answers, over a Unix socket or TLS, and fetches
 * bytes through it. connect reuses the connection or makes one by connect_to, which opens the
 * transport, asks for the credit and stores it; read then sends one request per part through
 * exchange. Once a socket is recorded, failures pass through closed, so a broken connection is
 * dropped and the next connect starts afresh. The deadline is a point in time handed down to the
 * waits, so retries do not extend it. The calls take no lock of their own; seed_share holds the
 * draw lock around them.
 */
#include "provider/share_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "provider/draw_lock.h"
#include "provider/provider_settings.h"
#include "share/share_protocol.h"

namespace zuv::provider {

namespace {

using clock = share_client::clock;

namespace code = share::request_code;
// The most that read_blocking's one-byte count can ask for.
constexpr size_t largest_egd_read = 255;
// Eight bits a byte, in thousandths of a bit.
constexpr uint32_t full_entropy_thousandths = 8000;

int milliseconds_left(clock::time_point deadline) {
  // Rounded up, so that 0.4 ms left waits 1 ms and does not end the wait early; a deadline gone by
  // gives 0, with which poll only looks.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Waits until `events` may be had on `fd`, or the deadline has passed (false). An error or hang-up
// counts as ready: the call that follows says what it is.
bool wait_for(int fd, short events, clock::time_point deadline) {
  for (;;) {
    pollfd ready{fd, events, 0};
    const int r = poll(&ready, 1, milliseconds_left(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    // Only an interrupting signal goes round again, with the time then left.
    if (errno != EINTR) return true;
  }
}

std::string error_text(int number) { return std::strerror(number); }

// The calling thread's OpenSSL errors, set aside while the share's TLS connection works (each of its
// steps starts from an empty queue, which would otherwise lose the errors of the program that asked
// for the draw) and put back as they were when it is done.
class kept_errors {
 public:
  kept_errors() {
    const char *file = nullptr, *function = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    // Taken out oldest first, so putting them back in this order rebuilds the queue; the texts are
    // copied because the queue owns the originals and may reuse them.
    for (unsigned long code; (code = ERR_get_error_all(&file, &line, &function, &data, &flags)) != 0;) {
      kept_.push_back({code, file != nullptr ? file : "", line, function != nullptr ? function : "",
                       (flags & ERR_TXT_STRING) != 0 && data != nullptr ? data : ""});
    }
  }
  ~kept_errors() {
    ERR_clear_error();
    for (const error& e : kept_) {
      ERR_new();
      ERR_set_debug(e.file.c_str(), e.line, e.function.c_str());
      if (e.data.empty()) {
        ERR_set_error(ERR_GET_LIB(e.code), ERR_GET_REASON(e.code), nullptr);
      } else {
        // Passed through %s, so a percent sign in the text is not read as a format.
        ERR_set_error(ERR_GET_LIB(e.code), ERR_GET_REASON(e.code), "%s", e.data.c_str());
      }
    }
  }
  kept_errors(const kept_errors&) = delete;
  kept_errors& operator=(const kept_errors&) = delete;

 private:
  struct error {
    unsigned long code;
    std::string file;
    int line;
    std::string function;
    std::string data;
  };
  std::vector<error> kept_;
};

}  // namespace

share_client::share_client(std::vector<std::string> shares, uid_t trusted_uid, tls::tls_files files)
    : shares_(std::move(shares)), trusted_uid_(trusted_uid), files_(std::move(files)) {}

// The TLS connection goes first, then the context, then the library context it was created with.
share_client::~share_client() {
  close_connection();
  context_.reset();
  if (library_ != nullptr) OSSL_LIB_CTX_free(library_);
}

bool share_client::uses_tls() const {
  return std::any_of(shares_.begin(), shares_.end(), [](const std::string& s) { return s.starts_with(tls_scheme); });
}

// The host program may close the descriptor behind our back and get the same number for something
// else; the device and inode noted when the socket was made tell the two apart.
bool share_client::still_ours() const {
  struct stat now {};
  return fstat(fd_, &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == device_ && now.st_ino == inode_;
}

void share_client::close_connection() {
  if (fd_ < 0) return;
  // Otherwise the number belongs to something else by now, or to nothing, and is merely forgotten.
  if (still_ours()) {
    // A child's copy of its parent's connection is only closed: the connection is the parent's,
    // and the share sees it end when the parent ends it.
    if (generation_ == fork_generation()) shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  // Freeing it sends nothing: the socket is shut or closed already.
  tls_.reset();
  fd_ = -1;
  credit_ = 0;
}

draw_result share_client::closed(draw_result why) {
  close_connection();
  return why;
}

draw_result share_client::connect(clock::time_point deadline) {
  std::optional<kept_errors> errors;
  if (uses_tls()) errors.emplace();
  // After fork() the child must not speak on the parent's connection, where the two could take
  // each other's answers.
  if (fd_ >= 0 && (generation_ != fork_generation() || !still_ours())) close_connection();
  if (fd_ >= 0) {
    // An idle connection has nothing to read: anything there is its end, or bytes nobody asked for.
    pollfd idle{fd_, POLLIN, 0};
    // Bytes the TLS layer has already taken in do not show in poll, hence pending. A failed poll
    // also leads to a new connection.
    if (poll(&idle, 1, 0) == 0 && !(tls_ && tls_->pending())) return {};
    close_connection();
  }
  // Each share in turn: the first that answers is kept; otherwise what each said.
  std::string failures;
  draw_result last;
  for (const std::string& share : shares_) {
    last = connect_to(share, deadline);
    if (last) return last;
    if (shares_.size() == 1) return last;
    failures += (failures.empty() ? "" : "; ") + last.detail;
    if (clock::now() >= deadline) break;
  }
  // The kind is that of the last share tried, the text that of each one tried, joined by
  // semicolons.
  last.detail = failures;
  return last;
}

draw_result share_client::connect_to(const std::string& share, clock::time_point deadline) {
  // Set first, because the functions below take the address from it and name it in their failures.
  path_ = share;
  draw_result made = share.starts_with(tls_scheme) ? connect_tls(deadline) : connect_socket(deadline);
  if (!made) return made;
  uint8_t answer[4];
  const uint8_t request = code::entropy_per_byte;
  if (draw_result asked = exchange(&request, 1, answer, sizeof answer, deadline); !asked) return asked;
  // The answer is in thousandths of a bit, big-endian: 7500 becomes a credit of 7.5 bits per byte.
  const uint32_t thousandths = share::get_be32(answer);
  if (thousandths > full_entropy_thousandths) {
    return closed({failure::share_invalid, path_ + " says each byte carries " + std::to_string(thousandths) +
                                               " thousandths of a bit, more than 8000"});
  }
  // A credit of 0 would also end up as the divisor in seed_size.
  if (thousandths == 0) {
    return closed({failure::not_credited, "the share at " + path_ + " says its bytes carry no entropy"});
  }
  credit_ = thousandths / 1000.0;
  return {};
}

draw_result share_client::connect_socket(clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and its last byte is not written, so the path stays terminated.
  std::memcpy(address.sun_path, path_.c_str(), std::min(path_.size(), sizeof address.sun_path - 1));
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return {failure::share_unreachable, "no socket for " + path_ + ": " + error_text(errno)};
  generation_ = fork_generation();
  // Noted before anything can fail through closed, which closes only a descriptor that still_ours
  // recognises.
  struct stat socket_file {};
  fstat(fd_, &socket_file);
  device_ = socket_file.st_dev;
  inode_ = socket_file.st_ino;
  // connect() waits while the share's queue of connections is full, for as long as the send
  // timeout allows; everything after it waits in poll().
  for (;;) {
    // At least 1 ms, since a zero SO_SNDTIMEO means waiting without limit. 1500 ms left become 1 s
    // and 500000 microseconds.
    const int left = std::max(milliseconds_left(deadline), 1);
    const timeval limit{left / 1000, left % 1000 * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    const int error = errno;
    if (error == EINTR && clock::now() < deadline) continue;
    if (error == EAGAIN || error == EINTR) {
      return closed({failure::share_timeout, "connecting to " + path_ + ": its queue stayed full"});
    }
    return closed({failure::share_unreachable, "connecting to " + path_ + ": " + error_text(error)});
  }
  // From here send and recv must return at once, so that waiting is left to poll and its deadline.
  if (fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0) {
    return closed(
        {failure::share_unreachable, "setting up the connection to " + path_ + ": " + error_text(errno)});
  }
  if (draw_result checked = check_peer(); !checked) return closed(checked);
  return {};
}

draw_result share_client::connect_tls(clock::time_point deadline) {
  std::string host;
  uint16_t port = 0;
  split_tls_address(path_, host, port);
  // Made once and kept for later connections; library_ survives a failure to make the context, so
  // the next attempt goes on from there.
  if (!context_) {
    // A library context of the connections' own, with the default provider and the system's seed,
    // and never the configuration: the handshake's random numbers must not come back here, to a
    // draw that waits for this very handshake.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    if (library_ == nullptr) {
      library_ = OSSL_LIB_CTX_new();
      if (library_ != nullptr && OSSL_PROVIDER_load(library_, "default") == nullptr) {
        OSSL_LIB_CTX_free(library_);
        library_ = nullptr;
      }
    }
    if (library_ == nullptr) {
      return {failure::share_unreachable, "no TLS library context for " + path_ + ": " + tls::take_errors()};
    }
    std::string error;
    context_ = tls::tls_context::client(files_, library_, error);
    if (!context_) return {failure::share_unreachable, "setting up TLS for " + path_ + ": " + error};
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int r = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); r != 0) {
    return {failure::share_unreachable, "cannot find " + host + " of " + path_ + ": " + gai_strerror(r)};
  }
  std::string why = "no address";
  // Ends at the first address that connects, since fd_ then stays set; after a failure it is -1
  // again and why holds the reason.
  for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
    fd_ = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
      why = error_text(errno);
      continue;
    }
    // A non-blocking connect normally ends with EINPROGRESS and is finished by the wait below.
    if (::connect(fd_, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      why = error_text(errno);
      close(fd_);
      fd_ = -1;
      continue;
    }
    if (!wait_for(fd_, POLLOUT, deadline)) {
      why = "no answer within the timeout";
      close(fd_);
      fd_ = -1;
      continue;
    }
    int error = 0;
    socklen_t size = sizeof error;
    // Writable only means the attempt is over; SO_ERROR tells whether it succeeded.
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      why = error_text(error);
      close(fd_);
      fd_ = -1;
    }
  }
  freeaddrinfo(found);
  if (fd_ < 0) return {failure::share_unreachable, "connecting to " + path_ + ": " + why};
  generation_ = fork_generation();
  struct stat socket_file {};
  fstat(fd_, &socket_file);
  device_ = socket_file.st_dev;
  inode_ = socket_file.st_ino;
  tls_ = tls::tls_connection::connect(*context_, fd_, host);
  if (!tls_) return closed({failure::share_unreachable, "no TLS connection for " + path_});
  for (;;) {
    std::string refused;
    const tls::step step = tls_->handshake(refused);
    if (step == tls::step::done) return {};
    if (step == tls::step::failed || step == tls::step::closed) {
      return closed({failure::share_untrusted, "the TLS handshake with " + path_ + " failed: " + refused});
    }
    if (!wait_for_step(step, deadline)) {
      return closed({failure::share_timeout, "the TLS handshake with " + path_ + " did not end within the timeout"});
    }
  }
}

// TLS may need to read while writing and the reverse, so the step decides what to wait for, not
// the call that returned it.
bool share_client::wait_for_step(tls::step step, clock::time_point deadline) {
  return wait_for(fd_, step == tls::step::want_write ? POLLOUT : POLLIN, deadline);
}

draw_result share_client::check_peer() {
  // Anyone may create a socket in a folder they may write to: the listening side must be root's
  // (as systemd's socket activation makes it) or the trusted user's.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return {failure::share_untrusted, "reading who serves " + path_ + ": " + error_text(errno)};
  }
  if (peer.uid == 0 || peer.uid == trusted_uid_) return {};
  const std::string trusted = trusted_uid_ == 0
                                  ? "root; share_user names the one other user trusted to serve it"
                                  : "root or uid " + std::to_string(trusted_uid_) + " (share_user)";
  return {failure::share_untrusted, path_ + " is served by uid " + std::to_string(peer.uid) + " (process " +
                                        std::to_string(peer.pid) + "), not by " + trusted};
}

// Splits a read into requests of at most bulk_limit bytes, each answered in full before the next
// is sent. On failure out may be partly filled; wiping it is left to the caller.
draw_result share_client::read(uint8_t* out, size_t size, clock::time_point deadline) {
  std::optional<kept_errors> errors;
  if (tls_) errors.emplace();
  for (size_t done = 0; done < size;) {
    const size_t part = std::min<size_t>(size - done, share::bulk_limit);
    // Two bytes do for a short part: 48 bytes are asked for with the code and 48.
    uint8_t request[share::longest_request] = {code::read_blocking, static_cast<uint8_t>(part)};
    size_t request_size = 2;
    if (part > largest_egd_read) {
      request[0] = code::bulk_read;
      // Overwrites the count cut short above with four big-endian bytes: 300 becomes 00 00 01 2C.
      share::put_be32(request + 1, static_cast<uint32_t>(part));
      request_size = 5;
    }
    if (draw_result r = exchange(request, request_size, out + done, part, deadline); !r) return r;
    done += part;
  }
  return {};
}

draw_result share_client::exchange(const uint8_t* request, size_t request_size, uint8_t* answer,
                                   size_t answer_size, clock::time_point deadline) {
  draw_result r = send_all(request, request_size, deadline);
  if (r) r = receive_all(answer, answer_size, deadline);
  // A failed exchange may leave part of an answer on its way, which the next request would take
  // for its own, so the connection goes.
  return r ? r : closed(r);
}

draw_result share_client::send_all(const uint8_t* data, size_t size, clock::time_point deadline) {
  // Over TLS this loop ends with size at 0, so the plain one below is skipped.
  while (tls_ && size > 0) {
    size_t sent = 0;
    const tls::step step = tls_->write(data, size, sent);
    if (step == tls::step::done) {
      data += sent;
      size -= sent;
    } else if (step == tls::step::want_read || step == tls::step::want_write) {
      if (!wait_for_step(step, deadline)) return {failure::share_timeout, path_ + " took no request within the timeout"};
    } else {
      return {failure::share_lost, "sending a request to " + path_ + ": the TLS connection ended"};
    }
  }
  while (size > 0) {
    // Without MSG_NOSIGNAL a share that has gone would raise SIGPIPE, which by default ends the
    // whole program.
    const ssize_t sent = send(fd_, data, size, MSG_NOSIGNAL);
    if (sent >= 0) {
      data += sent;
      size -= static_cast<size_t>(sent);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd_, POLLOUT, deadline)) {
        return {failure::share_timeout, path_ + " took no request within the timeout"};
      }
    } else if (errno != EINTR) {
      return {failure::share_lost, "sending a request to " + path_ + ": " + error_text(errno)};
    }
  }
  return {};
}

draw_result share_client::receive_all(uint8_t* out, size_t size, clock::time_point deadline) {
  size_t got = 0;
  // Captures got by reference, so the text counts what had come when the failure is reported.
  const auto progress = [&] {
    return " after " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
  };
  while (tls_ && got < size) {
    size_t n = 0;
    const tls::step step = tls_->read(out + got, size - got, n);
    if (step == tls::step::done) {
      got += n;
    } else if (step == tls::step::want_read || step == tls::step::want_write) {
      if (!wait_for_step(step, deadline)) {
        return {failure::share_timeout, path_ + " did not answer within the timeout," + progress()};
      }
    } else {
      return {failure::share_lost, path_ + " closed the connection" + progress()};
    }
  }
  while (got < size) {
    if (!wait_for(fd_, POLLIN, deadline)) {
      return {failure::share_timeout, path_ + " did not answer within the timeout," + progress()};
    }
    // A result of 0 means the other side has ended the connection; EINTR and EAGAIN go round to
    // another wait.
    const ssize_t n = recv(fd_, out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      return {failure::share_lost, path_ + " closed the connection" + progress()};
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return {failure::share_lost, "reading from " + path_ + ": " + error_text(errno) + progress()};
    }
  }
  return {};
}

}  // namespace zuv::provider
