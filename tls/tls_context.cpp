/*
 * Builds one SSL_CTX for each side through two factories, which share set_up and then choose their
 * own verify mode. Setup stops at the first failure, leaves a message in the caller's string and
 * makes the factory return null. OpenSSL keeps its errors in a queue per thread, so a failed call
 * here drains or clears it; entries left behind would turn up in a later, unrelated message.
 */
#include "tls/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

namespace zuv::tls {

// Each ERR_get_error call removes the oldest entry, so the text runs from first to last and the
// queue ends empty.
std::string take_errors() {
  std::string text;
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    char line[256];
    ERR_error_string_n(e, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

namespace {

std::string because() {
  const std::string errors = take_errors();
  return errors.empty() ? "" : " (" + errors + ")";
}

// Symlinks are followed; a path that stat cannot reach counts as a file, so loading it reports the
// error.
bool is_folder(const std::string& path) {
  struct stat s {};
  return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// What both sides share: TLS 1.3 only, the peer's certificate checked against the CA and the CRL.
bool set_up(SSL_CTX* ctx, const tls_files& files, std::string& error) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_max_early_data(ctx, 0);
  SSL_CTX_set_recv_max_early_data(ctx, 0);
  // Under TLS 1.3 SSL_OP_NO_TICKET only makes tickets stateful; the zero count is what stops the
  // server sending them.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Partial writes, a buffer that may move between tries, and buffers let go while idle: many
  // connections hold little.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  if (files.certificate.empty() || files.key.empty() || files.ca.empty()) {
    error = "TLS takes a certificate, its key and a CA";
    return false;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, files.certificate.c_str()) != 1) {
    error = "cannot use the certificate " + files.certificate + because();
    return false;
  }
  // The key's file is named, never its contents: OpenSSL's errors say what failed, not the bytes.
  if (SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_clear_error();
    error = "cannot use the private key " + files.key + ": unreadable, not a PEM key, or encrypted";
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    error = "the private key " + files.key + " does not belong to the certificate " + files.certificate;
    return false;
  }
  const bool folder = is_folder(files.ca);
  // Exactly one argument is non-null: a file is parsed now, a folder is searched by hash during
  // verification.
  if (SSL_CTX_load_verify_locations(ctx, folder ? nullptr : files.ca.c_str(), folder ? files.ca.c_str() : nullptr) !=
      1) {
    error = "cannot load the CA " + files.ca + because();
    return false;
  }
  if (!files.crl.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (lookup == nullptr || X509_load_crl_file(lookup, files.crl.c_str(), X509_FILETYPE_PEM) <= 0) {
      error = "cannot load the CRL " + files.crl + because();
      return false;
    }
    // With this flag a certificate whose issuer has no CRL in the store fails verification, so it
    // is set only after a CRL was loaded.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  }
  return true;
}

}  // namespace

tls_context::~tls_context() { SSL_CTX_free(ctx_); }

std::shared_ptr<tls_context> tls_context::server(const tls_files& files, std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    error = "cannot make a TLS context" + because();
    return nullptr;
  }
  // Owns ctx from here on, so the early return below frees it.
  std::shared_ptr<tls_context> made(new tls_context(ctx));
  if (!set_up(ctx, files, error)) return nullptr;
  // Without the second flag a client that sends no certificate would still complete the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return made;
}

std::shared_ptr<tls_context> tls_context::client(const tls_files& files, ossl_lib_ctx_st* library,
                                                 std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new_ex(library, nullptr, TLS_client_method());
  if (ctx == nullptr) {
    error = "cannot make a TLS context" + because();
    return nullptr;
  }
  std::shared_ptr<tls_context> made(new tls_context(ctx));
  if (!set_up(ctx, files, error)) return nullptr;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return made;
}

}  // namespace zuv::tls
