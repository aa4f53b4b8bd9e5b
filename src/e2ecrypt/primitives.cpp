/*
 * Wraps the libcrypto calls the age code needs: random bytes, wiping, constant-time comparison,
 * HKDF-SHA256, HMAC-SHA256, ChaCha20-Poly1305 seal and open, and base64. Algorithms are fetched
 * once per process and shared. Each Aead owns a copy of its key and, created on first use, one
 * cipher context per direction that gets a new nonce on every call. Failures come back as
 * "libcrypto: ... failed" errors or a false return, and a failed derivation or open wipes its
 * output.
 */
#include "e2ecrypt/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>

#include "base/base64.h"

namespace parvelin::e2ecrypt::detail {
namespace {

// A valid pointer for libcrypto calls with zero-length inputs.
const uint8_t kEmpty[1] = {0};

// An empty span's data() may be null, so empty inputs get kEmpty's address instead while their
// length stays zero.
const uint8_t* Ptr(std::span<const uint8_t> s) { return s.empty() ? kEmpty : s.data(); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// The algorithms are fetched from the provider once per process and then only read.
const EVP_CIPHER* ChaCha20Poly1305() {
  // A function-local static is initialized once even under concurrent first calls; if the fetch
  // fails it stays null, and callers check for that.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

EVP_KDF* Hkdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

const EVP_MD* Sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

Error CryptoError(const std::string& what) { return Error("libcrypto: " + what + " failed"); }

}  // namespace

Status RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return Ok();
  // RAND_bytes takes an int length, so sizes above INT_MAX are refused instead of truncated.
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return CryptoError("reading the random source");
  }
  return Ok();
}

void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Only the contents are compared in constant time; unequal lengths return false at once.
  return a.size() == b.size() && CRYPTO_memcmp(Ptr(a), Ptr(b), a.size()) == 0;
}

Status HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                  std::string_view info, std::span<uint8_t> out) {
  if (Hkdf() == nullptr) return CryptoError("HKDF");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(Hkdf()));
  if (!ctx) return CryptoError("HKDF");
  char digest[] = "SHA256";
  std::array<OSSL_PARAM, 5> params{};
  size_t n = 0;
  // params holds at most the digest, key, salt, info and the end marker, hence its five slots.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<uint8_t*>(Ptr(ikm)), ikm.size());
  // No salt parameter is the RFC's hash-length string of zeros.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO,
      const_cast<uint8_t*>(Ptr(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(info.data()), info.size()))),
      info.size());
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    // The output is wiped so that a failed derivation leaves no partial key material behind.
    Wipe(out.data(), out.size());
    return CryptoError("HKDF");
  }
  return Ok();
}

Result<std::array<uint8_t, 32>> HmacSha256(std::span<const uint8_t, kKeySize> key,
                                           std::span<const uint8_t> data) {
  std::array<uint8_t, 32> mac{};
  unsigned int len = 0;
  // Anything other than a full 32-byte result is treated as failure.
  if (Sha256() == nullptr ||
      HMAC(Sha256(), key.data(), static_cast<int>(key.size()), Ptr(data), data.size(), mac.data(),
           &len) == nullptr ||
      len != mac.size()) {
    return CryptoError("HMAC-SHA256");
  }
  return mac;
}

// ---- Aead ----

struct Aead::State {
  CipherCtx seal;  // keyed for sealing on first use
  CipherCtx open;  // keyed for opening on first use
};

Aead::Aead(std::span<const uint8_t, kKeySize> key) : state_(std::make_unique<State>()) {
  std::copy(key.begin(), key.end(), key_.data());
}

Aead::~Aead() = default;

// Each direction's context is created and keyed once, and later calls only set the nonce; a
// failure leaves the slot empty, so the next call tries again.
bool Aead::Ready(bool seal) {
  CipherCtx& ctx = seal ? state_->seal : state_->open;
  if (ctx) return true;
  if (ChaCha20Poly1305() == nullptr) return false;
  CipherCtx fresh(EVP_CIPHER_CTX_new());
  if (!fresh || EVP_CipherInit_ex2(fresh.get(), ChaCha20Poly1305(), key_.data(), nullptr,
                                   seal ? 1 : 0, nullptr) != 1) {
    return false;
  }
  ctx = std::move(fresh);
  return true;
}

bool Aead::Seal(const Nonce& nonce, std::span<const uint8_t> plain, uint8_t* out) {
  // out needs room for plain.size() + kTagSize bytes, the ciphertext followed by the tag; the
  // bound keeps both lengths inside libcrypto's int.
  if (plain.size() > INT_MAX - kTagSize || !Ready(true)) return false;
  EVP_CIPHER_CTX* c = state_->seal.get();
  int len = 0, fin = 0;
  // A null cipher and key keep the context's existing key and set only this nonce.
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1) return false;
  if (!plain.empty() &&
      EVP_EncryptUpdate(c, out, &len, plain.data(), static_cast<int>(plain.size())) != 1) {
    return false;
  }
  if (EVP_EncryptFinal_ex(c, out + len, &fin) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                             out + plain.size()) == 1;
}

bool Aead::Open(const Nonce& nonce, std::span<const uint8_t> sealed, uint8_t* out) {
  if (sealed.size() < kTagSize || sealed.size() > INT_MAX || !Ready(false)) return false;
  const size_t n = sealed.size() - kTagSize;
  // The tag is copied first: out may overwrite sealed's bytes.
  std::array<uint8_t, kTagSize> tag{};
  std::copy_n(sealed.data() + n, kTagSize, tag.data());
  EVP_CIPHER_CTX* c = state_->open.get();
  int len = 0, fin = 0;
  bool ok =
      EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
      (n == 0 || EVP_DecryptUpdate(c, out, &len, sealed.data(), static_cast<int>(n)) == 1) &&
      EVP_DecryptFinal_ex(c, out + len, &fin) == 1;
  // On any failure, a wrong tag included, whatever was written to out is wiped, so unverified
  // plaintext is never left readable.
  if (!ok) Wipe(out, n);
  return ok;
}

Result<std::vector<uint8_t>> SealZeroNonce(std::span<const uint8_t, kKeySize> key,
                                           std::span<const uint8_t> plain) {
  // Each call builds a fresh Aead and always uses the fixed Nonce{}.
  Aead aead(key);
  std::vector<uint8_t> out(plain.size() + kTagSize);
  if (!aead.Seal(Nonce{}, plain, out.data())) return CryptoError("ChaCha20-Poly1305");
  return out;
}

bool OpenZeroNonce(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t> sealed,
                   std::span<uint8_t> out) {
  // out must be exactly the plaintext length, sealed minus the tag; otherwise the call returns
  // false without trying.
  if (sealed.size() < kTagSize || out.size() != sealed.size() - kTagSize) return false;
  Aead aead(key);
  return aead.Open(Nonce{}, sealed, out.data());
}

std::string Base64Encode(std::span<const uint8_t> data) { return parvelin::Base64Encode(data); }

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  return parvelin::Base64Decode(text);
}

}  // namespace parvelin::e2ecrypt::detail
