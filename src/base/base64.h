// Base64 without padding, in the standard alphabet (age headers) or the URL-safe one (encrypted
// names, relay identifiers and tokens). Decoding is strict: only canonical text of the chosen
// alphabet is accepted (no "=", no line breaks or other characters, unused trailing bits zero),
// so that every byte string has exactly one text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parvelin {

enum class Base64Alphabet { kStandard, kURL };

// Base64Encode is the unpadded text of data.
std::string Base64Encode(std::span<const uint8_t> data,
                         Base64Alphabet alphabet = Base64Alphabet::kStandard);

// Base64Decode is the bytes of canonical unpadded text; nullopt for anything else.
std::optional<std::vector<uint8_t>> Base64Decode(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStandard);

}  // namespace parvelin
