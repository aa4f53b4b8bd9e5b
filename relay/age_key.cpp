#include "relay/age_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace parvelin::relay {

namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

uint32_t Polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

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
  bool lower = false, upper = false;
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c < 33 || c > 126) return std::nullopt;
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') {
      upper = true;
      c = static_cast<char>(c - 'A' + 'a');
    }
    s.push_back(c);
  }
  if (lower && upper) return std::nullopt;
  size_t sep = s.rfind('1');
  if (sep == std::string::npos || s.substr(0, sep) != "age" || s.size() - sep - 1 < 6) {
    return std::nullopt;
  }
  std::vector<uint8_t> values;
  std::string_view hrp = std::string_view(s).substr(0, sep);
  for (char c : hrp) values.push_back(static_cast<uint8_t>(static_cast<uint8_t>(c) >> 5));
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<uint8_t>(c & 31));
  std::vector<uint8_t> data;
  for (size_t i = sep + 1; i < s.size(); ++i) {
    size_t v = kCharset.find(s[i]);
    if (v == std::string_view::npos) return std::nullopt;
    data.push_back(static_cast<uint8_t>(v));
  }
  values.insert(values.end(), data.begin(), data.end());
  if (Polymod(values) != 1) return std::nullopt;  // 1 is bech32; bech32m would differ
  data.resize(data.size() - 6);
  // Regroup 5-bit values into bytes; leftover bits must be fewer than 5 and zero.
  uint32_t acc = 0;
  int bits = 0;
  std::vector<uint8_t> bytes;
  for (uint8_t v : data) {
    acc = ((acc << 5) | v) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0 || bytes.size() != 32) return std::nullopt;
  std::array<uint8_t, 32> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  if (LowOrderX25519(key)) return std::nullopt;
  return s;
}

}  // namespace parvelin::relay
