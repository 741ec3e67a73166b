// A client of zuv-feed's share over TLS for the end-to-end tests: blocking, on loopback, with or
// without a certificate of its own, checking the server's certificate against a CA.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/feed_support.h"
#include "tls/tls_connection.h"

class tls_client {
 public:
  /// Connects to 127.0.0.1:`port` and shakes hands; `certificate` and `key` empty: none sent.
  /// `version` other than TLS 1.3 makes a client that offers that version alone.
  tls_client(int port, const std::string& ca, const std::string& certificate = "", const std::string& key = "",
             int version = TLS1_3_VERSION) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
    SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (!certificate.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx_, certificate.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    }
    fd_ = connect_to("127.0.0.1", port);  // a read waits 30 s at most
    if (fd_ < 0) return;
    ssl_ = SSL_new(ctx_);
    // Writes without SIGPIPE: a connection the server ended fails the test's assertion instead of
    // killing the test program.
    if (!zuv::tls::attach_socket(ssl_, fd_)) return;
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    handshake_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~tls_client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  tls_client(const tls_client&) = delete;
  tls_client& operator=(const tls_client&) = delete;

  /// Whether this side finished the handshake (in TLS 1.3 the server may still refuse it after).
  bool handshake_done() const { return handshake_; }
  /// The server certificate's common name.
  std::string server_name() const {
    X509* server = ssl_ != nullptr ? SSL_get0_peer_certificate(ssl_) : nullptr;
    if (server == nullptr) return "";
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(server), NID_commonName, name, sizeof name);
    return name;
  }
  bool send_bytes(const std::string& bytes) {
    size_t written = 0;
    return handshake_ && SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
  }
  /// Reads exactly `size` bytes (fewer when the connection ends or fails) and appends them.
  size_t receive(std::string& into, size_t size) {
    size_t got = 0;
    char buffer[16384];
    while (handshake_ && got < size) {
      size_t n = 0;
      if (SSL_read_ex(ssl_, buffer, std::min(sizeof buffer, size - got), &n) != 1) {
        ERR_clear_error();
        break;
      }
      into.append(buffer, n);
      got += n;
    }
    return got;
  }
  size_t read_blocking(std::string& into, uint8_t size) {
    return send_bytes(std::string{'\x02', static_cast<char>(size)}) ? receive(into, size) : 0;
  }
  size_t read_bulk(std::string& into, uint32_t size) {
    const std::string request = {'\x20', static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                                 static_cast<char>(size >> 8), static_cast<char>(size)};
    return send_bytes(request) ? receive(into, size) : 0;
  }
  int fd() const { return fd_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool handshake_ = false;
};

/// The port of zuv-feed's "serving on tls:ADDRESS:PORT" line.
inline int tls_port(const std::string& line) {
  std::smatch match;
  EXPECT_TRUE(std::regex_search(line, match, std::regex("serving on tls:.*:([0-9]+)$"))) << line;
  return match.empty() ? 0 : std::stoi(match[1].str());
}
