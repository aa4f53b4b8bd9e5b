// Fuzzes the name functions: SanitizeName of any bytes must give one non-empty name of at most
// 255 bytes of valid UTF-8, with no slash, backslash, control character or bidirectional mark;
// ClampBytes must stay within its limit and keep valid UTF-8 valid; DecryptName must never fail.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "xfer/names.h"

namespace {

namespace utf8 = parvelin::utf8;

constexpr const char* kIdentity =
    "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0";

void Check(bool ok) {
  if (!ok) std::abort();
}

// ValidUtf8 also reports whether a code point that a safe name must not hold is there.
bool ValidUtf8(std::string_view s, bool* has_forbidden) {
  *has_forbidden = false;
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::Decode(s.substr(i));
    if (!r.valid) return false;
    char32_t c = r.code;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x200e || c == 0x200f ||
        (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == '/' || c == '\\') {
      *has_forbidden = true;
    }
    i += r.size;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string name = parvelin::xfer::SanitizeName(text);
  bool forbidden = false;
  Check(!name.empty() && name.size() <= parvelin::xfer::kNameLimit);
  Check(ValidUtf8(name, &forbidden) && !forbidden);
  Check(name != "." && name != "..");

  size_t limit = size == 0 ? 0 : data[0];
  std::string clamped = parvelin::xfer::ClampBytes(text, limit);
  Check(clamped.size() <= std::max(limit, text.size() <= limit ? text.size() : limit));
  bool in_valid = ValidUtf8(text, &forbidden);
  if (in_valid) Check(ValidUtf8(clamped, &forbidden));
  if (text.size() <= limit) Check(clamped == text);

  std::string decrypted = parvelin::xfer::DecryptName(kIdentity, std::string(text));
  Check(!decrypted.empty());
  return 0;
}
