/*
 * Encoding regroups 8-bit bytes into 5-bit values and appends a six-value checksum that Polymod
 * computes over the expanded human-readable part and the data. It then maps every value through
 * the 32-letter charset. Decoding reverses this, checking case, separator position, characters and
 * checksum before it regroups back to bytes. Buffers that may hold key material are wiped with
 * explicit_bzero before they are dropped.
 */
#include "base/bech32.h"

#include <string.h>

#include <array>
#include <string>

namespace parvelin::bech32 {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::array<uint32_t, 5> kGenerator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                                0x2a1462b3};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool HasLower(std::string_view s) {
  for (char c : s) {
    if (c >= 'a' && c <= 'z') return true;
  }
  return false;
}

bool HasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// Starting from 1, each 5-bit value is shifted into the register; the five bits pushed out at the
// top choose which generator constants are XORed back in.
uint32_t Polymod(std::span<const uint8_t> values) {
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (size_t i = 0; i < kGenerator.size(); ++i) {
      if ((top >> i) & 1) chk ^= kGenerator[i];
    }
  }
  return chk;
}

// HrpExpand is the checksum's view of the (lower-cased) human-readable part.
std::vector<uint8_t> HrpExpand(std::string_view hrp) {
  std::vector<uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  // The high three bits of each character come first, then a zero separator, then the low five
  // bits, so "age" expands to 7 values.
  for (char c : hrp) out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(Lower(c)) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(Lower(c)) & 31));
  return out;
}

bool VerifyChecksum(std::string_view hrp, std::span<const uint8_t> data) {
  std::vector<uint8_t> values = HrpExpand(hrp);
  values.insert(values.end(), data.begin(), data.end());
  bool ok = Polymod(values) == 1;
  ::explicit_bzero(values.data(), values.size());
  return ok;
}

std::array<uint8_t, 6> CreateChecksum(std::string_view hrp, std::span<const uint8_t> data) {
  std::vector<uint8_t> values = HrpExpand(hrp);
  values.insert(values.end(), data.begin(), data.end());
  // Six zero slots take the checksum's place; XOR with 1 makes the finished text's Polymod come
  // out as 1, which VerifyChecksum tests.
  values.insert(values.end(), 6, 0);
  uint32_t mod = Polymod(values) ^ 1;
  ::explicit_bzero(values.data(), values.size());
  std::array<uint8_t, 6> out{};
  // The 30-bit result is split into six 5-bit values, most significant first.
  for (size_t i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>((mod >> (5 * (5 - i))) & 31);
  return out;
}

// ConvertBits regroups bits from groups of `from` to groups of `to`. Without padding, left-over
// bits must be fewer than `from` and all zero.
Result<std::vector<uint8_t>> ConvertBits(std::span<const uint8_t> data, unsigned from, unsigned to,
                                         bool pad) {
  std::vector<uint8_t> out;
  out.reserve(data.size() * from / to + 1);
  uint32_t acc = 0;
  unsigned bits = 0;
  const uint32_t maxv = (1u << to) - 1;
  for (uint8_t b : data) {
    // Every input must fit in `from` bits, so a 5-bit value above 31 is refused.
    if ((b >> from) != 0) return Error("invalid data range: " + std::to_string(b));
    // At most 12 bits are pending between steps, so masking to 20 bits loses nothing.
    acc = ((acc << from) | b) & 0xfffff;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    // Padding fills the last group with zeros: one byte of 8 bits becomes two 5-bit values, the
    // second holding 3 data bits and 2 zeros.
    if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from) {
    ::explicit_bzero(out.data(), out.size());
    return Error("illegal zero padding");
  } else if (((acc << (to - bits)) & maxv) != 0) {
    ::explicit_bzero(out.data(), out.size());
    return Error("non-zero padding");
  }
  return out;
}

bool ValidHrp(std::string_view hrp) {
  if (hrp.empty()) return false;
  for (char c : hrp) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return false;
  }
  return true;
}

}  // namespace

Result<std::string> Encode(std::string_view hrp, std::span<const uint8_t> data) {
  if (!ValidHrp(hrp)) return Error("invalid human-readable part");
  bool upper = HasUpper(hrp);
  if (upper && HasLower(hrp)) return Error("mixed case human-readable part");
  auto values = ConvertBits(data, 8, 5, true);
  if (!values) return values.error();
  std::array<uint8_t, 6> checksum = CreateChecksum(hrp, *values);
  std::string out;
  out.reserve(hrp.size() + 1 + values->size() + 6);
  for (char c : hrp) out.push_back(Lower(c));
  out.push_back('1');
  for (uint8_t v : *values) out.push_back(kCharset[v]);
  for (uint8_t v : checksum) out.push_back(kCharset[v]);
  if (upper) {
    for (char& c : out) c = Upper(c);
  }
  ::explicit_bzero(values->data(), values->size());
  return out;
}

Result<Decoded> Decode(std::string_view text) {
  if (HasLower(text) && HasUpper(text)) return Error("mixed case");
  size_t pos = text.rfind('1');
  // rfind takes the last '1', since '1' may appear in the human-readable part but never in the
  // charset. At least one hrp character must precede it and six checksum characters must follow
  // it.
  if (pos == std::string_view::npos || pos < 1 || pos + 7 > text.size()) {
    return Error("separator '1' at invalid position");
  }
  std::string_view hrp = text.substr(0, pos);
  for (size_t i = 0; i < hrp.size(); ++i) {
    auto u = static_cast<unsigned char>(hrp[i]);
    if (u < 33 || u > 126) {
      return Error("invalid character in human-readable part at position " + std::to_string(i));
    }
  }
  std::vector<uint8_t> values;
  values.reserve(text.size() - pos - 1);
  for (size_t i = pos + 1; i < text.size(); ++i) {
    // Lower-casing lets an all-upper-case text decode; mixed case was refused above.
    size_t d = kCharset.find(Lower(text[i]));
    if (d == std::string_view::npos) {
      ::explicit_bzero(values.data(), values.size());
      return Error("invalid character in data part at position " + std::to_string(i));
    }
    values.push_back(static_cast<uint8_t>(d));
  }
  if (!VerifyChecksum(hrp, values)) {
    ::explicit_bzero(values.data(), values.size());
    return Error("invalid checksum");
  }
  // The last six values are the checksum and are dropped before regrouping.
  auto data = ConvertBits(std::span<const uint8_t>(values).first(values.size() - 6), 5, 8, false);
  ::explicit_bzero(values.data(), values.size());
  if (!data) return data.error();
  return Decoded{std::string(hrp), std::move(*data)};
}

}  // namespace parvelin::bech32
