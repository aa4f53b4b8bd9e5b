#include "relay/age_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/bech32.h"

namespace parvelin::relay {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

bool LowOrderX25519(const std::array<uint8_t, 32>& key) {
  // Any private scalar shows it: clamping clears the cofactor, so a low-order point always
  // gives zero. OpenSSL's X25519 refuses the all-zero result; a zero output counts too.
  static constexpr uint8_t kScalar[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d,
                                          0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
                                          0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a,
                                          0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  std::unique_ptr<EVP_PKEY, PkeyFree> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kScalar, sizeof kScalar));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()));
  if (!own || !peer) return true;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  uint8_t shared[32] = {};
  size_t len = sizeof shared;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared, &len) != 1 || len != sizeof shared) {
    return true;
  }
  uint8_t any = 0;
  for (uint8_t b : shared) any |= b;
  return any == 0;
}

std::optional<std::string> CanonicalAgeRecipient(std::string_view text) {
  // Decode refuses mixed case, a bad checksum (bech32m too) and bad padding.
  auto d = bech32::Decode(text);
  if (!d || d->data.size() != 32) return std::nullopt;
  if (d->hrp != "age" && d->hrp != "AGE") return std::nullopt;
  std::string s(text);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::array<uint8_t, 32> key{};
  std::copy(d->data.begin(), d->data.end(), key.begin());
  if (LowOrderX25519(key)) return std::nullopt;
  return s;
}

}  // namespace parvelin::relay
