// AgeKey checks that a text is an age X25519 recipient: bech32 (not bech32m) with the
// human-readable part "age", a valid checksum and a data part of exactly 32 bytes. The relay
// stores public keys only in this canonical lower-case form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parvelin::relay {

// CanonicalAgeRecipient returns the lower-case recipient text when `text` is a valid age
// X25519 recipient, and nothing otherwise. Mixed case is refused, as bech32 requires.
std::optional<std::string> CanonicalAgeRecipient(std::string_view text);

}  // namespace parvelin::relay
