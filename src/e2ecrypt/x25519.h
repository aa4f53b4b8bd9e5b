// x25519 is age's X25519 recipient type: a stanza "-> X25519 <ephemeral share>" whose body is the
// file key sealed under a key derived (HKDF-SHA256, label "age-encryption.org/v1/X25519") from
// the Diffie-Hellman secret of the ephemeral key and the recipient's key, salted with both public
// keys. Shares that give an all-zero secret (low-order points) are refused both ways.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "e2ecrypt/format.h"
#include "e2ecrypt/primitives.h"

namespace parvelin::e2ecrypt::x25519 {

inline constexpr std::string_view kStanzaType = "X25519";
inline constexpr std::string_view kRecipientHrp = "age";
inline constexpr std::string_view kIdentityHrp = "AGE-SECRET-KEY-";

using FileKey = detail::Secret<detail::kFileKeySize>;

// ParseRecipient parses "age1..." into the 32-byte public key; errors in age's words
// ("malformed recipient %q: ...").
Result<std::array<uint8_t, 32>> ParseRecipient(std::string_view text);

// RecipientText is the "age1..." text of a public key.
std::string RecipientText(const std::array<uint8_t, 32>& key);

// Wrap seals file_key for the recipient's public key into a fresh stanza.
Result<format::Stanza> Wrap(const std::array<uint8_t, 32>& recipient, const FileKey& file_key);

// Identity is an X25519 private key; its bytes are wiped when it dies.
class Identity {
 public:
  // Parse parses "AGE-SECRET-KEY-1..." ("malformed secret key: ..." errors, which never quote
  // the text).
  static Result<Identity> Parse(std::string_view text);
  // Generate makes a fresh identity from the system's random source.
  static Result<Identity> Generate();

  // Text is the identity's "AGE-SECRET-KEY-1..." text.
  std::string Text() const;
  const std::array<uint8_t, 32>& PublicKey() const { return public_; }

  // Unwrap returns the file key sealed in stanza for this identity: nullopt when the stanza is
  // of another type or was not made for this identity; a header error when it is a malformed
  // X25519 stanza (wrong argument count, bad share, low-order share, wrong body size).
  Result<std::optional<FileKey>> Unwrap(const format::Stanza& stanza) const;

 private:
  Identity() = default;
  detail::Secret<32> secret_;
  std::array<uint8_t, 32> public_{};
};

}  // namespace parvelin::e2ecrypt::x25519
