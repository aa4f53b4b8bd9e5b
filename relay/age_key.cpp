#include "relay/age_key.h"

#include <cstdint>
#include <vector>

namespace parvelin::relay {

namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

uint32_t Polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                       0x2a1462b3};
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

}  // namespace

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
  size_t bytes = 0;
  for (uint8_t v : data) {
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      ++bytes;
    }
  }
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0 || bytes != 32) return std::nullopt;
  return s;
}

}  // namespace parvelin::relay
