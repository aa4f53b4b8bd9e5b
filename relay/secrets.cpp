#include "relay/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <span>

#include "base/base64.h"

namespace parvelin::relay {

namespace {

// Random fills buf from the system's random source through libcrypto. Its failure means the
// relay cannot make secrets at all: it stops rather than hand out guessable ones.
void Random(uint8_t* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) std::abort();
}

std::string RandomText(size_t bytes) {
  std::array<uint8_t, 64> buf{};
  Random(buf.data(), bytes);
  std::string text =
      Base64Encode(std::span<const uint8_t>(buf.data(), bytes), Base64Alphabet::kURL);
  OPENSSL_cleanse(buf.data(), buf.size());
  return text;
}

}  // namespace

bool InitSecrets() {
  // The random source must answer now, so that a relay that cannot make secrets never starts.
  uint8_t probe[16];
  bool ok = RAND_bytes(probe, sizeof probe) == 1;
  OPENSSL_cleanse(probe, sizeof probe);
  return ok;
}

std::string NewId() { return RandomText(16); }

std::string NewToken() { return RandomText(32); }

TokenHash HashToken(std::string_view token) {
  // Every request hashes its token: the digest is looked up once rather than on each call.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  TokenHash h{};
  unsigned int len = 0;
  if (sha256 == nullptr ||
      EVP_Digest(token.data(), token.size(), h.data(), &len, sha256, nullptr) != 1 ||
      len != h.size()) {
    std::abort();  // SHA-256 missing from libcrypto: no token could ever be checked
  }
  return h;
}

bool SameHash(const TokenHash& a, const TokenHash& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string NewPairingCode() {
  // Bytes at or above the largest multiple of the alphabet's size are drawn again, so that
  // every character is equally likely.
  constexpr size_t kAlphabet = kPairingAlphabet.size();
  constexpr unsigned kLimit = 256 / kAlphabet * kAlphabet;
  std::string code;
  while (code.size() < kPairingCodeLength) {
    std::array<uint8_t, kPairingCodeLength> buf{};
    Random(buf.data(), buf.size());
    for (uint8_t b : buf) {
      if (b < kLimit && code.size() < kPairingCodeLength)
        code.push_back(kPairingAlphabet[b % kAlphabet]);
    }
    OPENSSL_cleanse(buf.data(), buf.size());
  }
  return code;
}

std::string NormalizePairingCode(std::string_view typed) {
  std::string code;
  for (char c : typed) {
    if (c == ' ' || c == '-' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (kPairingAlphabet.find(c) == std::string_view::npos) return "";
    code.push_back(c);
    if (code.size() > kPairingCodeLength) return "";
  }
  return code.size() == kPairingCodeLength ? code : "";
}

}  // namespace parvelin::relay
