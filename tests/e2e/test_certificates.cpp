/*
 * Builds X.509 certificates and revocation lists in memory with OpenSSL and writes them as PEM
 * files. The constructor makes a self-signed CA whose key stays in memory; issue() and write_crl()
 * sign with that key and copy the CA's subject as their issuer, which is how a verifier links them
 * to it. The serials that issue() returns are what write_crl() takes. A signature covers the
 * content as it stands, so signing comes after every other field is set.
 */
#include "tests/e2e/test_certificates.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace zuv::testing {

namespace {

EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

// The caller frees the result; the X509 setters it is passed to store a copy.
X509_NAME* name_of(const std::string& common_name) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zuv tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return name;
}

// The context lets OpenSSL derive values from the certificates: "hash" from the subject's public
// key, "keyid" from the issuer's key identifier. The key must therefore be set first.
// X509_add_ext() stores a copy, hence the free.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) throw std::runtime_error("extension " + value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// Mode "w" empties an existing file, so issuing to the same path again replaces what was there.
template <typename Write>
void write_pem(const std::string& file, Write write) {
  FILE* out = std::fopen(file.c_str(), "w");
  if (out == nullptr) throw std::runtime_error("cannot write " + file);
  write(out);
  std::fclose(out);
}

}  // namespace

test_ca::test_ca(const std::string& name) : key_(new_key()), certificate_(X509_new()) {
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(certificate_, 2);
  // The CA itself takes serial 1, so next_serial_ starts at 2.
  ASN1_INTEGER_set(X509_get_serialNumber(certificate_), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate_), 30L * 86400);
  X509_NAME* subject = name_of(name);
  X509_set_subject_name(certificate_, subject);
  X509_set_issuer_name(certificate_, subject);
  X509_NAME_free(subject);
  X509_set_pubkey(certificate_, key_);
  add_extension(certificate_, certificate_, NID_basic_constraints, "critical,CA:TRUE");
  // cRLSign is needed besides keyCertSign for verifiers to accept the lists from write_crl().
  add_extension(certificate_, certificate_, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(certificate_, certificate_, NID_subject_key_identifier, "hash");
  X509_sign(certificate_, key_, EVP_sha256());
}

test_ca::~test_ca() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

void test_ca::write_certificate(const std::string& file) const {
  write_pem(file, [&](FILE* out) { PEM_write_X509(out, certificate_); });
}

long test_ca::issue(const std::string& subject_name, const std::string& certificate_file, const std::string& key_file,
                    int valid_days, const std::vector<std::string>& hosts) {
  EVP_PKEY* key = new_key();
  X509* certificate = X509_new();
  const long serial = next_serial_++;
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  if (valid_days >= 0) {
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), static_cast<long>(valid_days) * 86400);
  } else {
    // Starting ten days before the end keeps the dates in order: -2 gives 12 days ago to 2 days
    // ago.
    X509_gmtime_adj(X509_getm_notBefore(certificate), (static_cast<long>(valid_days) - 10) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), static_cast<long>(valid_days) * 86400);
  }
  X509_NAME* subject = name_of(subject_name);
  X509_set_subject_name(certificate, subject);
  X509_NAME_free(subject);
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate_));
  X509_set_pubkey(certificate, key);
  add_extension(certificate, certificate_, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(certificate, certificate_, NID_authority_key_identifier, "keyid");
  // Both uses, so that one method makes server and client certificates.
  add_extension(certificate, certificate_, NID_ext_key_usage, "serverAuth,clientAuth");
  if (!hosts.empty()) {
    std::string names;
    for (const std::string& host : hosts) {
      // An in6_addr is large enough for either family; the parsed value is not used, just whether
      // parsing succeeded.
      in6_addr address{};
      const bool ip = inet_pton(AF_INET, host.c_str(), &address) == 1 || inet_pton(AF_INET6, host.c_str(), &address) == 1;
      names += (names.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + host;
    }
    add_extension(certificate, certificate_, NID_subject_alt_name, names);
  }
  X509_sign(certificate, key_, EVP_sha256());
  write_pem(certificate_file, [&](FILE* out) { PEM_write_X509(out, certificate); });
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  write_pem(key_file, [&](FILE* out) { PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(certificate);
  EVP_PKEY_free(key);
  return serial;
}

void test_ca::write_crl(const std::string& file, const std::vector<long>& revoked) const {
  X509_CRL* crl = X509_CRL_new();
  // Counted from zero as well: 1 means a version 2 CRL.
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(certificate_));
  // Dated a minute back so that the list is already in force when read.
  ASN1_TIME* now = X509_gmtime_adj(nullptr, -60);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 7L * 86400);
  X509_CRL_set1_lastUpdate(crl, now);
  X509_CRL_set1_nextUpdate(crl, next);
  for (const long serial : revoked) {
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    ASN1_INTEGER_set(number, serial);
    X509_REVOKED_set_serialNumber(entry, number);
    X509_REVOKED_set_revocationDate(entry, now);
    // add0 hands the entry over to the CRL, which frees it; `number` was copied and is freed here.
    X509_CRL_add0_revoked(crl, entry);
    ASN1_INTEGER_free(number);
  }
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  // Sorting reorders the entries by serial, so it has to come before the signature.
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, key_, EVP_sha256());
  write_pem(file, [&](FILE* out) { PEM_write_X509_CRL(out, crl); });
  X509_CRL_free(crl);
}

}  // namespace zuv::testing
