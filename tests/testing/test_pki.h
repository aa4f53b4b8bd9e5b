// TestPki makes certificates for tests with Debian's openssl command: a certificate authority of
// its own, and server certificates for 127.0.0.1 (and "localhost") that it signs. Everything is
// written into the given folder (which the caller owns) and lives two days.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace parvelin::testing {

struct IssuedCert {
  std::string cert;  // PEM certificate file
  std::string key;   // PEM private key file (unencrypted)
};

class TestPki {
 public:
  // Make creates the authority "NAME" (ca.pem and ca.key prefixed with `name` in `dir`).
  static Result<TestPki> Make(const std::string& dir, const std::string& name = "test-ca");

  // CaFile is the authority's certificate (what PARVELIN_CA_FILE names).
  const std::string& CaFile() const { return ca_cert_; }

  // Issue writes FILE.pem and FILE.key in the folder: a server certificate with common name
  // `common_name` for the addresses in `alt_names` (openssl's subjectAltName syntax).
  Result<IssuedCert> Issue(const std::string& file, const std::string& common_name,
                           const std::string& alt_names = "IP:127.0.0.1,DNS:localhost");

 private:
  std::string dir_;
  std::string ca_cert_;
  std::string ca_key_;
  int serial_ = 1;
};

// RunOpenssl runs `openssl` with the arguments (no shell); an error with its output on failure.
Status RunOpenssl(const std::vector<std::string>& args);

}  // namespace parvelin::testing
