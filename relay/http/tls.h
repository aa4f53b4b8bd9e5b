// TlsIdentity is the relay's certificate (with its chain) and private key for HTTPS, read from
// two PEM files and replaced in place when they are renewed: Reload reads both files again,
// ReloadIfChanged does so only when either file changed since the last attempt. A pair that
// cannot be used (unreadable, malformed, a key that does not match the certificate) leaves the
// current pair serving. Handshakes on any thread take the current pair through
// CertificateCallback; a replaced pair is kept until the identity is destroyed, since sessions
// that began with it may still point at it (a renewal every few weeks costs a few KiB).
//
// The TLS library's certificate callback carries no user pointer, so one identity serves a
// process at a time: Load fails while another identity lives.
#pragma once

#include <gnutls/abstract.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace parvelin::relay::http {

// kTlsPriorities is what the relay negotiates (GnuTLS priority string): the library's normal
// choice of ciphers, over TLS 1.3 and 1.2 only (1.0 and 1.1 are deprecated, RFC 8996).
inline constexpr const char* kTlsPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

class TlsIdentity {
 public:
  // Load reads the certificate file (the server's certificate first, then any intermediate
  // ones) and the unencrypted private key file.
  static Result<std::unique_ptr<TlsIdentity>> Load(std::string cert_file, std::string key_file);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // Reload reads both files again and serves the new pair from the next handshake on.
  Status Reload();
  // ReloadIfChanged reloads when either file's identity, size or modification time changed
  // since the last attempt: nullopt when nothing changed, else what Reload said.
  std::optional<Status> ReloadIfChanged();

  // Subject names the certificate now served ("CN=relay.example.org, valid until ...").
  std::string Subject() const;

  // CertificateCallback is the function to hand to libmicrohttpd (MHD_OPTION_HTTPS_CERT_CALLBACK).
  static gnutls_certificate_retrieve_function2* CertificateCallback();

  struct Pair;  // a loaded certificate chain and key

 private:
  struct FileStamp {  // all zero for a file that cannot be stat'ed
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    bool operator==(const FileStamp& o) const;
  };
  TlsIdentity(std::string cert_file, std::string key_file);
  std::pair<FileStamp, FileStamp> Stamps() const;

  static int Retrieve(gnutls_session_t, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*,
                      int, gnutls_pcert_st** pcert, unsigned int* pcert_length,
                      gnutls_privkey_t* pkey);

  const std::string cert_file_;
  const std::string key_file_;
  std::mutex mu_;  // serialises reloads; guards pairs_ and stamps_
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::pair<FileStamp, FileStamp> stamps_{};
  std::atomic<const Pair*> current_{nullptr};
};

}  // namespace parvelin::relay::http
