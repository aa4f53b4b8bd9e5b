/*
 * Encoding turns each three bytes into four six-bit indices and writes a shorter tail with no
 * padding. Decoding maps each character through a reverse table, built once per alphabet, and
 * shifts the bits through a small accumulator, rejecting any text that is not canonical.
 */
#include "base/base64.h"

#include <array>

namespace parvelin {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view Table(Base64Alphabet a) {
  return a == Base64Alphabet::kStandard ? kStandard : kURL;
}

// Reverse maps a character to its 6-bit value, 0xff for characters outside the alphabet.
std::array<uint8_t, 256> Reverse(std::string_view table) {
  std::array<uint8_t, 256> r{};
  r.fill(0xff);
  for (size_t i = 0; i < table.size(); ++i) {
    r[static_cast<unsigned char>(table[i])] = static_cast<uint8_t>(i);
  }
  return r;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data, Base64Alphabet alphabet) {
  const std::string_view t = Table(alphabet);
  std::string out;
  // Unpadded length is ceil(4n/3): 1 byte gives 2 characters, 2 bytes give 3, 3 bytes give 4.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(t[(v >> 18) & 63]);
    out.push_back(t[(v >> 12) & 63]);
    out.push_back(t[(v >> 6) & 63]);
    out.push_back(t[v & 63]);
  }
  // A one-byte tail yields two characters and a two-byte tail three; the last character carries
  // zero low bits.
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(t[(v >> 18) & 63]);
    out.push_back(t[(v >> 12) & 63]);
    if (rest == 2) out.push_back(t[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  static const std::array<uint8_t, 256> kStandardReverse = Reverse(kStandard);
  static const std::array<uint8_t, 256> kURLReverse = Reverse(kURL);
  const auto& rev = alphabet == Base64Alphabet::kStandard ? kStandardReverse : kURLReverse;
  // A remainder of one character holds only six bits, too few for a byte, so no canonical text has
  // that length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    uint8_t v = rev[static_cast<unsigned char>(c)];
    if (v == 0xff) return std::nullopt;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // For "AB" the second character adds value 1: twelve bits yield byte 0 and leave 4 bits holding
  // 1, so the text is rejected.
  if (acc != 0) return std::nullopt;  // unused trailing bits must be zero
  return out;
}

}  // namespace parvelin
