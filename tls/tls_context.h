// The TLS contexts of the share's two sides, made from files: TLS 1.3 alone, the peer's
// certificate checked against a CA (a file, or a folder of hashed names) and an optional CRL, no
// renegotiation, no early data, no session tickets. A file that cannot be read or used is named
// in the error, never its contents.
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;
struct ossl_lib_ctx_st;

namespace zuv::tls {

struct tls_files {
  std::string certificate;  ///< this side's certificate (PEM), the chain after it
  std::string key;          ///< its private key (PEM)
  std::string ca;           ///< a PEM file of CA certificates, or a folder of hashed names
  std::string crl;          ///< a PEM file of revocation lists; empty: none
};

/// One context; connections made from it hold their own reference, so it may go while they last.
class tls_context {
 public:
  ~tls_context();
  tls_context(const tls_context&) = delete;
  tls_context& operator=(const tls_context&) = delete;

  ssl_ctx_st* native() const { return ctx_; }

  /// The server's side: a client without a certificate that chains to the CA is refused.
  static std::shared_ptr<tls_context> server(const tls_files& files, std::string& error);
  /// The client's side, in `library` (null: the default library context): the server's
  /// certificate must chain to the CA.
  static std::shared_ptr<tls_context> client(const tls_files& files, ossl_lib_ctx_st* library, std::string& error);

 private:
  explicit tls_context(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

/// The text of OpenSSL's queue of errors, emptied; "" when it holds none.
std::string take_errors();

}  // namespace zuv::tls
