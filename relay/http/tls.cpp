/*
 * Loads a certificate chain and private key from PEM files into GnuTLS objects, checks that they
 * belong together, and hands the newest pair to handshakes. Load runs Reload once and then
 * registers the identity in g_identity. Retrieve reads g_identity and then that identity's
 * current_ pair. Reload records the file stamps under mu_ and reads a new Pair; only on success
 * does it publish the pair in current_ and keep it in pairs_.
 */
#include "relay/http/tls.h"

#include <gnutls/x509.h>

#include <array>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

namespace parvelin::relay::http {

namespace {

constexpr size_t kMaxPemBytes = 1 << 20;  // a certificate chain or a key is a few KiB
constexpr unsigned kMaxChain = 8;

// Load sets this only while it is empty; the destructor clears it only while it still points at
// that identity.
std::atomic<TlsIdentity*> g_identity{nullptr};

Result<std::string> ReadPem(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error(std::string("cannot read the TLS ") + what + " " + path + ": " +
                 std::strerror(errno));
  }
  std::string text;
  // Asking for one byte past the limit lets a file of exactly 1 MiB pass, while a longer file
  // reads kMaxPemBytes + 1 bytes and is refused.
  text.resize(kMaxPemBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxPemBytes) {
    return Error(std::string("the TLS ") + what + " " + path + " is larger than 1 MiB");
  }
  return text;
}

gnutls_datum_t Datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

struct GnutlsFree {
  void operator()(void* p) const { gnutls_free(p); }
};

// PublicKeyDer is a public key in DER, for comparing two keys.
Result<std::string> PublicKeyDer(gnutls_pubkey_t key) {
  gnutls_datum_t out{};
  if (int rc = gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &out); rc < 0) {
    return Error(gnutls_strerror(rc));
  }
  std::unique_ptr<void, GnutlsFree> owned(out.data);
  return std::string(reinterpret_cast<const char*>(out.data), out.size);
}

std::string UtcDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

}  // namespace

struct TlsIdentity::Pair {
  std::array<gnutls_pcert_st, kMaxChain> certs{};
  unsigned count = 0;
  gnutls_privkey_t key = nullptr;
  std::string subject;

  Pair() = default;
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  // Only the first count certificates were imported, so a Pair abandoned after a failed key check
  // releases just what it holds.
  ~Pair() {
    for (unsigned i = 0; i < count; ++i) gnutls_pcert_deinit(&certs[i]);
    if (key) gnutls_privkey_deinit(key);
  }

  static Result<std::unique_ptr<Pair>> Read(const std::string& cert_file,
                                            const std::string& key_file) {
    auto cert_pem = ReadPem(cert_file, "certificate");
    if (!cert_pem) return cert_pem.error();
    auto key_pem = ReadPem(key_file, "key");
    if (!key_pem) return key_pem.error();

    auto pair = std::make_unique<Pair>();
    gnutls_datum_t cert_data = Datum(*cert_pem);
    // n goes in as the array's capacity and comes back as the number of certificates imported.
    unsigned n = kMaxChain;
    int rc = gnutls_pcert_list_import_x509_raw(pair->certs.data(), &n, &cert_data,
                                               GNUTLS_X509_FMT_PEM, 0);
    // A zero count is refused as well, so certs[0] is valid for the key check below.
    if (rc < 0 || n == 0) {
      return Error("cannot use the TLS certificate " + cert_file + ": " +
                   (rc < 0 ? gnutls_strerror(rc) : "it holds no certificate"));
    }
    pair->count = n;

    if ((rc = gnutls_privkey_init(&pair->key)) < 0) return Error(gnutls_strerror(rc));
    gnutls_datum_t key_data = Datum(*key_pem);
    rc = gnutls_privkey_import_x509_raw(pair->key, &key_data, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rc < 0) {
      return Error("cannot use the TLS key " + key_file + ": " + gnutls_strerror(rc) +
                   " (the key must be PEM without a passphrase)");
    }

    // The key must be the certificate's: a renewal caught between its two files fails here.
    gnutls_pubkey_t from_key = nullptr;
    if ((rc = gnutls_pubkey_init(&from_key)) < 0) return Error(gnutls_strerror(rc));
    std::unique_ptr<gnutls_pubkey_st, void (*)(gnutls_pubkey_t)> owned(from_key,
                                                                       gnutls_pubkey_deinit);
    if ((rc = gnutls_pubkey_import_privkey(from_key, pair->key, 0, 0)) < 0) {
      return Error("cannot use the TLS key " + key_file + ": " + gnutls_strerror(rc));
    }
    // An export failure on either side counts as a mismatch.
    auto a = PublicKeyDer(from_key);
    auto b = PublicKeyDer(pair->certs[0].pubkey);
    if (!a || !b || *a != *b) {
      return Error("the TLS key " + key_file + " does not belong to the certificate " + cert_file);
    }
    pair->subject = Describe(pair->certs[0]);
    return pair;
  }

  static std::string Describe(const gnutls_pcert_st& pcert) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) return "?";
    std::unique_ptr<gnutls_x509_crt_int, void (*)(gnutls_x509_crt_t)> owned(crt,
                                                                            gnutls_x509_crt_deinit);
    if (gnutls_x509_crt_import(crt, &pcert.cert, GNUTLS_X509_FMT_DER) < 0) return "?";
    gnutls_datum_t dn{};
    std::string text = "?";
    if (gnutls_x509_crt_get_dn3(crt, &dn, 0) >= 0) {
      text.assign(reinterpret_cast<const char*>(dn.data), dn.size);
      gnutls_free(dn.data);
    }
    // The expiry is appended even when the name could not be read, giving "?, valid until ...".
    return text + ", valid until " + UtcDate(gnutls_x509_crt_get_expiration_time(crt));
  }
};

bool TlsIdentity::FileStamp::operator==(const FileStamp& o) const {
  // Two files that cannot be stat'ed both have all-zero stamps and compare equal, so a file that
  // stays missing does not cause a reload at every check.
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec;
}

TlsIdentity::TlsIdentity(std::string cert_file, std::string key_file)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)) {}

TlsIdentity::~TlsIdentity() {
  TlsIdentity* self = this;
  // An identity whose Load found another one already registered is destroyed without unregistering
  // the one that is serving.
  g_identity.compare_exchange_strong(self, nullptr);
}

Result<std::unique_ptr<TlsIdentity>> TlsIdentity::Load(std::string cert_file,
                                                       std::string key_file) {
  std::unique_ptr<TlsIdentity> id(new TlsIdentity(std::move(cert_file), std::move(key_file)));
  // The files are read before registering, so an identity with unusable files never reaches
  // handshakes.
  PV_TRY(id->Reload());
  TlsIdentity* none = nullptr;
  if (!g_identity.compare_exchange_strong(none, id.get())) {
    return Error("another TLS identity already serves this process");
  }
  return id;
}

std::pair<TlsIdentity::FileStamp, TlsIdentity::FileStamp> TlsIdentity::Stamps() const {
  auto stamp = [](const std::string& path) {
    FileStamp s{};
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
      s = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    }
    return s;
  };
  return {stamp(cert_file_), stamp(key_file_)};
}

Status TlsIdentity::Reload() {
  std::lock_guard lock(mu_);
  // Stamps are taken before reading, even when the read then fails. A failed pair is not retried
  // until a file changes again, and a file replaced during the read differs at the next check.
  stamps_ = Stamps();
  auto pair = Pair::Read(cert_file_, key_file_);
  if (!pair) return pair.error();
  // The release store pairs with the acquire loads in Subject and Retrieve. pairs_ keeps
  // ownership, so a previously served pointer stays valid.
  current_.store(pair->get(), std::memory_order_release);
  pairs_.push_back(std::move(*pair));
  return Ok();
}

std::optional<Status> TlsIdentity::ReloadIfChanged() {
  {
    std::lock_guard lock(mu_);
    // The lock is released before Reload, which takes mu_ itself, so the non-recursive mutex is
    // never locked twice.
    auto now = Stamps();
    if (now.first == stamps_.first && now.second == stamps_.second) return std::nullopt;
  }
  return Reload();
}

std::string TlsIdentity::Subject() const {
  const Pair* p = current_.load(std::memory_order_acquire);
  return p ? p->subject : "";
}

gnutls_certificate_retrieve_function2* TlsIdentity::CertificateCallback() { return &Retrieve; }

int TlsIdentity::Retrieve(gnutls_session_t, const gnutls_datum_t*, int,
                          const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** pcert,
                          unsigned int* pcert_length, gnutls_privkey_t* pkey) {
  TlsIdentity* id = g_identity.load(std::memory_order_acquire);
  const Pair* p = id ? id->current_.load(std::memory_order_acquire) : nullptr;
  // The negative return makes the handshake fail when no identity or pair is registered.
  if (p == nullptr) return -1;
  // The library only reads what it is given; the pair outlives every session (see the header).
  *pcert = const_cast<gnutls_pcert_st*>(p->certs.data());
  *pcert_length = p->count;
  *pkey = p->key;
  return 0;
}

}  // namespace parvelin::relay::http
