// The format's building blocks on OpenSSL 3's libcrypto: random bytes, HKDF-SHA256, HMAC-SHA256,
// ChaCha20-Poly1305 (IETF) as one-shot messages (Aead) and with an all-zero nonce for wrapping
// file keys, and Secret, a fixed-size buffer for key material that wipes itself when it dies.
// Failures of libcrypto itself (out of memory, a broken installation) come back as errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace parvelin::e2ecrypt::detail {

// RandomBytes fills out from the system's cryptographic random source (through libcrypto).
Status RandomBytes(std::span<uint8_t> out);

// Secret holds N bytes of key material and wipes them (OPENSSL_cleanse) when destroyed or
// overwritten. It moves by copy-and-wipe, never leaving a second live copy behind.
template <size_t N>
class Secret {
 public:
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept { Take(other); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) Take(other);
    return *this;
  }
  ~Secret();

  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }
  static constexpr size_t size() { return N; }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes_, N); }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(bytes_, N); }

 private:
  void Take(Secret& other);
  uint8_t bytes_[N] = {};
};

// Wipe overwrites n bytes at p with zeros in a way the compiler does not remove.
void Wipe(void* p, size_t n);

// ConstantTimeEqual compares two byte strings of the same length without an early exit.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

template <size_t N>
Secret<N>::~Secret() {
  Wipe(bytes_, N);
}

template <size_t N>
void Secret<N>::Take(Secret& other) {
  for (size_t i = 0; i < N; ++i) bytes_[i] = other.bytes_[i];
  Wipe(other.bytes_, N);
}

inline constexpr size_t kKeySize = 32;      // ChaCha20-Poly1305, X25519, HMAC-SHA256 keys
inline constexpr size_t kFileKeySize = 16;  // the age file key
inline constexpr size_t kTagSize = 16;      // Poly1305 tag
inline constexpr size_t kNonceSize = 12;    // ChaCha20-Poly1305 (IETF) nonce

// HkdfSha256 fills out (at most 255 * 32 bytes) with HKDF-SHA256 of ikm, salt and info (RFC 5869).
// An empty salt is the hash-length string of zeros, as the RFC says.
Status HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                  std::string_view info, std::span<uint8_t> out);

// HmacSha256 is the MAC of data under key.
Result<std::array<uint8_t, 32>> HmacSha256(std::span<const uint8_t, kKeySize> key,
                                           std::span<const uint8_t> data);

using Nonce = std::array<uint8_t, kNonceSize>;

// Aead seals and opens ChaCha20-Poly1305 (IETF) messages under one key. It keeps libcrypto's
// cipher state between messages, so one Aead serves one thread at a time; give each thread its
// own. An Aead whose state could not be made fails every call.
class Aead {
 public:
  explicit Aead(std::span<const uint8_t, kKeySize> key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Seal writes plain sealed under nonce to out (plain.size() + 16 bytes; out may be plain's
  // own bytes). False only when libcrypto fails.
  bool Seal(const Nonce& nonce, std::span<const uint8_t> plain, uint8_t* out);
  // Open writes the plaintext of sealed to out (sealed.size() - 16 bytes; out may be sealed's
  // own bytes) when its tag verifies; false otherwise, and out then holds zeros.
  bool Open(const Nonce& nonce, std::span<const uint8_t> sealed, uint8_t* out);

 private:
  struct State;
  bool Ready(bool seal);

  Secret<kKeySize> key_;
  std::unique_ptr<State> state_;
};

// SealZeroNonce encrypts plain under key with the all-zero nonce: plain.size() + 16 bytes.
Result<std::vector<uint8_t>> SealZeroNonce(std::span<const uint8_t, kKeySize> key,
                                           std::span<const uint8_t> plain);

// OpenZeroNonce decrypts and verifies sealed into out (sealed.size() - 16 bytes); false when the
// tag does not verify (out is then zeros).
bool OpenZeroNonce(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t> sealed,
                   std::span<uint8_t> out);

// Base64Encode is the standard alphabet without padding.
std::string Base64Encode(std::span<const uint8_t> data);

// Base64Decode accepts only canonical unpadded standard base64: no "=", no line breaks or other
// characters, unused trailing bits zero. nullopt otherwise.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace parvelin::e2ecrypt::detail
