/*
 * Wraps an OpenSSL SSL object around a socket the caller owns, for either end of a TLS connection.
 * accept and connect create the object, bind it to the descriptor through a custom BIO and set its
 * role; the handshake runs later, as a separate step. handshake, read and write each make one
 * OpenSSL call and turn its result into a step, so on want_read or want_write the caller waits for
 * the socket and calls again. Those three clear the error queue and errno first, because a failure
 * is interpreted from both.
 */
#include "tls/tls_connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace zuv::tls {

namespace {

// The socket under a connection: send() with MSG_NOSIGNAL, so that a peer that went away ends the
// write with an error instead of SIGPIPE, which a program that loaded the provider may not ignore.
int socket_write(BIO* bio, const char* data, int size) {
  // A retry flag left over from an earlier call would make a real failure look like a wait.
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = send(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // A full send buffer on a non-blocking socket is no failure: this flag is what makes
  // SSL_get_error answer WANT_WRITE, which outcome() turns into want_write.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int socket_read(BIO* bio, char* out, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = recv(static_cast<int>(BIO_get_fd(bio, nullptr)), out, static_cast<size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

BIO_METHOD* make_socket_method() {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "zuv socket");
  // Everything but reading and writing is the plain socket BIO's.
  const BIO_METHOD* plain = BIO_s_socket();
  BIO_meth_set_write(method, socket_write);
  BIO_meth_set_read(method, socket_read);
  BIO_meth_set_ctrl(method, BIO_meth_get_ctrl(plain));
  BIO_meth_set_create(method, BIO_meth_get_create(plain));
  BIO_meth_set_destroy(method, BIO_meth_get_destroy(plain));
  BIO_meth_set_puts(method, BIO_meth_get_puts(plain));
  return method;
}

// A BIO on `fd`, which stays the caller's to close.
BIO* socket_bio(int fd) {
  // Built on first use and shared by all connections; C++ runs this initialization once even when
  // several threads arrive together.
  static BIO_METHOD* const method = make_socket_method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio != nullptr) BIO_set_fd(bio, fd, BIO_NOCLOSE);
  return bio;
}

bool is_ip_address(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

bool attach_socket(SSL* ssl, int fd) {
  BIO* bio = socket_bio(fd);
  if (bio == nullptr) return false;
  // With the same BIO for both directions SSL_set_bio takes over its single reference, so SSL_free
  // releases it later and it must not be freed here.
  SSL_set_bio(ssl, bio, bio);
  return true;
}

std::unique_ptr<tls_connection> tls_connection::accept(const tls_context& context, int fd) {
  SSL* ssl = SSL_new(context.native());
  if (ssl == nullptr) return nullptr;
  // Takes ownership at once, so the early returns below free the SSL object.
  std::unique_ptr<tls_connection> made(new tls_connection(ssl));
  if (!attach_socket(ssl, fd)) return nullptr;
  SSL_set_accept_state(ssl);
  return made;
}

std::unique_ptr<tls_connection> tls_connection::connect(const tls_context& context, int fd, const std::string& host) {
  SSL* ssl = SSL_new(context.native());
  if (ssl == nullptr) return nullptr;
  std::unique_ptr<tls_connection> made(new tls_connection(ssl));
  if (!attach_socket(ssl, fd)) return nullptr;
  // An address is matched against the IP entries of the certificate and a name against its DNS
  // names. Server name indication carries host names only, so it is set just in the second branch.
  // Both calls only record what to expect; the comparison happens during the handshake.
  if (is_ip_address(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) return nullptr;
  } else {
    if (SSL_set1_host(ssl, host.c_str()) != 1) return nullptr;
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  SSL_set_connect_state(ssl);
  return made;
}

tls_connection::~tls_connection() { SSL_free(ssl_); }

// Has to follow the failed call directly, with no other OpenSSL or system call between, since
// SSL_get_error and errno describe the latest one on this thread. `why` may be null, as it is for
// read and write.
step tls_connection::outcome(int result, std::string* why) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return step::want_read;
    case SSL_ERROR_WANT_WRITE:
      return step::want_write;
    case SSL_ERROR_ZERO_RETURN:
      return step::closed;
    case SSL_ERROR_SYSCALL:
      // The callers set errno to 0 beforehand, so a 0 here means that no system call failed and
      // the stream simply ended.
      if (why != nullptr) *why = errno != 0 ? std::strerror(errno) : "the peer closed the connection";
      ERR_clear_error();
      return step::failed;
    default: {
      if (why != nullptr) {
        // A certificate verdict explains more than the queued handshake error, so it wins whenever
        // it is not X509_V_OK.
        const long verdict = SSL_get_verify_result(ssl_);
        const std::string errors = take_errors();
        *why = verdict != X509_V_OK ? std::string("certificate refused: ") + X509_verify_cert_error_string(verdict)
                                    : errors;
        if (why->empty()) *why = "a TLS failure";
      }
      ERR_clear_error();
      return step::failed;
    }
  }
}

step tls_connection::handshake(std::string& why) {
  ERR_clear_error();
  errno = 0;
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) return step::done;
  const step s = outcome(r, &why);
  // A peer that closes before the handshake is complete leaves no usable connection, so an orderly
  // close counts as a failure here.
  return s == step::closed ? step::failed : s;
}

step tls_connection::read(uint8_t* out, size_t size, size_t& got) {
  ERR_clear_error();
  errno = 0;
  got = 0;
  const int r = SSL_read_ex(ssl_, out, size, &got);
  return r == 1 ? step::done : outcome(r, nullptr);
}

step tls_connection::write(const uint8_t* data, size_t size, size_t& written) {
  ERR_clear_error();
  errno = 0;
  written = 0;
  // After a wait, OpenSSL expects the retry to repeat the same write, so the caller must keep the
  // data unchanged until then.
  const int r = SSL_write_ex(ssl_, data, size, &written);
  return r == 1 ? step::done : outcome(r, nullptr);
}

// SSL_pending counts decrypted bytes ready to read, and SSL_has_pending also sees buffered records
// not yet processed. Waiting on the socket would not announce either, so a caller should check
// this before it polls.
bool tls_connection::pending() const { return SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_) == 1; }

void tls_connection::close_notify() {
  ERR_clear_error();
  // Sends this side's close_notify without waiting for the peer's. The result is ignored, and the
  // queue is cleared afterwards so that a failure here is not blamed on a later call.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

std::string tls_connection::peer_subject() const {
  // A borrowed pointer, so it is not freed; null means the peer presented no certificate.
  X509* peer = SSL_get0_peer_certificate(ssl_);
  if (peer == nullptr) return "";
  BIO* text = BIO_new(BIO_s_mem());
  if (text == nullptr) return "";
  X509_NAME_print_ex(text, X509_get_subject_name(peer), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long size = BIO_get_mem_data(text, &data);
  // The memory BIO's data has no terminating zero, hence the explicit length, and it must be
  // copied before BIO_free releases it.
  std::string subject(data, static_cast<size_t>(size > 0 ? size : 0));
  BIO_free(text);
  return subject;
}

}  // namespace zuv::tls
