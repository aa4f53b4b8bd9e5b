// Secrets makes the relay's unguessable values and checks bearer tokens. Identifiers carry 128
// random bits and tokens 256, both as base64url without padding, so they never hold "/", "\"
// or ":" and can be used in URLs and file names as they are. Tokens are stored only as their
// SHA-256 hash. Pairing codes are short for typing: 8 characters from an alphabet without
// look-alikes (no 0/O, 1/I).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace parvelin::relay {

using TokenHash = std::array<uint8_t, 32>;

// InitSecrets checks that the random source answers; false when it does not (the relay must not
// start then).
bool InitSecrets();

// NewId is 128 random bits as 22 base64url characters.
std::string NewId();

// NewToken is 256 random bits as 43 base64url characters.
std::string NewToken();

// HashToken is SHA-256 of the token's text.
TokenHash HashToken(std::string_view token);

// SameHash compares two hashes in constant time.
bool SameHash(const TokenHash& a, const TokenHash& b);

// kPairingAlphabet holds the characters of pairing codes; kPairingCodeLength their length.
inline constexpr std::string_view kPairingAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr size_t kPairingCodeLength = 8;

// NewPairingCode is a fresh random pairing code.
std::string NewPairingCode();

// NormalizePairingCode turns typed text into the stored form: upper case, with spaces and
// dashes removed. It returns "" when the result cannot be a pairing code.
std::string NormalizePairingCode(std::string_view typed);

}  // namespace parvelin::relay
