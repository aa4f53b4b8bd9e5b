#include "e2ecrypt/primitives.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace parvelin::e2ecrypt::detail {
namespace {

// A valid pointer for libsodium calls with zero-length inputs.
const uint8_t kEmpty[1] = {0};

const uint8_t* Ptr(std::span<const uint8_t> s) { return s.empty() ? kEmpty : s.data(); }

}  // namespace

Status InitSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) return Error("failed to initialise libsodium");
  return Ok();
}

void Wipe(void* p, size_t n) { sodium_memzero(p, n); }

void HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info,
                std::span<uint8_t> out) {
  Secret<crypto_auth_hmacsha256_BYTES> prk;
  Secret<crypto_auth_hmacsha256_BYTES> block;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, Ptr(salt), salt.size());
  crypto_auth_hmacsha256_update(&st, Ptr(ikm), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk.data());

  size_t done = 0;
  size_t block_len = 0;
  uint8_t counter = 1;
  while (done < out.size()) {
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    crypto_auth_hmacsha256_update(&st, block.data(), block_len);
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(info.data()), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, block.data());
    block_len = block.size();
    size_t n = std::min(block.size(), out.size() - done);
    std::copy_n(block.data(), n, out.data() + done);
    done += n;
    ++counter;
  }
  sodium_memzero(&st, sizeof st);
}

std::array<uint8_t, 32> HmacSha256(std::span<const uint8_t, kKeySize> key,
                                   std::span<const uint8_t> data) {
  std::array<uint8_t, 32> mac{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, Ptr(data), data.size());
  crypto_auth_hmacsha256_final(&st, mac.data());
  sodium_memzero(&st, sizeof st);
  return mac;
}

std::vector<uint8_t> SealZeroNonce(std::span<const uint8_t, kKeySize> key,
                                   std::span<const uint8_t> plain) {
  std::array<uint8_t, kNonceSize> nonce{};
  std::vector<uint8_t> out(plain.size() + kTagSize);
  unsigned long long out_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, Ptr(plain), plain.size(), nullptr,
                                            0, nullptr, nonce.data(), key.data());
  return out;
}

bool OpenZeroNonce(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t> sealed,
                   std::span<uint8_t> out) {
  if (sealed.size() < kTagSize || out.size() != sealed.size() - kTagSize) return false;
  std::array<uint8_t, kNonceSize> nonce{};
  unsigned long long out_len = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, sealed.data(),
                                                   sealed.size(), nullptr, 0, nonce.data(),
                                                   key.data()) == 0;
}

std::string Base64Encode(std::span<const uint8_t> data) {
  const int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), Ptr(data), data.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  if (text.empty()) return std::vector<uint8_t>{};
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  // With no end pointer, libsodium fails unless the whole text is canonical base64.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace parvelin::e2ecrypt::detail
