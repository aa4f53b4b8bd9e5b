// AgeKey checks that a text is an age X25519 recipient: bech32 (not bech32m) with the
// human-readable part "age", a valid checksum and a data part of exactly 32 bytes that is not a
// low-order point (X25519 with such a key gives the all-zero shared secret, which age refuses,
// so every file sent to it would fail). The relay stores public keys only in this canonical
// lower-case form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parvelin::relay {

// CanonicalAgeRecipient returns the lower-case recipient text when `text` is a valid age
// X25519 recipient, and nothing otherwise. Mixed case is refused, as bech32 requires.
std::optional<std::string> CanonicalAgeRecipient(std::string_view text);

// LowOrderX25519 is true when X25519 of any private key with `key` is all zeros.
bool LowOrderX25519(const std::array<uint8_t, 32>& key);

}  // namespace parvelin::relay
