// Certificates made by the tests themselves: a CA, certificates it signs (valid now, expired, or
// for a given host), and a CRL, written as PEM files for zuv-feed, the provider and QEMU.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct evp_pkey_st;
struct x509_st;

namespace zuv::testing {

class test_ca {
 public:
  /// A self-signed CA named `name`.
  explicit test_ca(const std::string& name);
  ~test_ca();
  test_ca(const test_ca&) = delete;
  test_ca& operator=(const test_ca&) = delete;

  /// Writes the CA's certificate to `file`.
  void write_certificate(const std::string& file) const;
  /// Issues a certificate for `subject_name` (its CN) with a new key, both written as PEM;
  /// `valid_days` negative makes one that expired that many days ago. `hosts` go into its
  /// subjectAltName (IP addresses and DNS names). Returns its serial number.
  long issue(const std::string& subject_name, const std::string& certificate_file, const std::string& key_file,
             int valid_days = 30, const std::vector<std::string>& hosts = {});
  /// Writes a CRL that revokes the certificates with these serial numbers.
  void write_crl(const std::string& file, const std::vector<long>& revoked) const;

 private:
  evp_pkey_st* key_;
  x509_st* certificate_;
  long next_serial_ = 2;
};

}  // namespace zuv::testing
