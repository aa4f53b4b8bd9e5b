/*
 * Decode checks the lead byte, then the second byte against a range set by that lead, then the
 * remaining continuation bytes, and returns a one-byte bad rune at the first mismatch. LastSize
 * and Valid are built on Decode, and Append encodes in the other direction.
 */
#include "base/utf8.h"

namespace parvelin::utf8 {

Rune Decode(std::string_view text) {
  if (text.empty()) return Rune{};
  const Rune bad{0xfffd, 1, false};
  auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return Rune{c0, 1, true};
  size_t need;
  char32_t code;
  unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
  // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF reach the final else branch: these are continuation
  // bytes, overlong two-byte leads and leads past U+10FFFF.
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    need = 2;
    code = c0 & 0x1f;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    need = 3;
    code = c0 & 0x0f;
    if (c0 == 0xe0) lo = 0xa0;  // no overlong forms
    if (c0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    need = 4;
    code = c0 & 0x07;
    if (c0 == 0xf0) lo = 0x90;  // no overlong forms
    if (c0 == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return bad;
  }
  if (text.size() < need) return bad;
  if (b(1) < lo || b(1) > hi) return bad;
  // For 0xC3 0xA9 the code starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9, with size 2.
  code = (code << 6) | (b(1) & 0x3f);
  for (size_t i = 2; i < need; ++i) {
    if (b(i) < 0x80 || b(i) > 0xbf) return bad;
    code = (code << 6) | (b(i) & 0x3f);
  }
  return Rune{code, need, true};
}

size_t LastSize(std::string_view text) {
  if (text.empty()) return 0;
  // The start of the last code point is within the last four bytes.
  size_t end = text.size();
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
  Rune r = Decode(text.substr(start));
  if (r.valid && start + r.size == end) return r.size;
  return 1;
}

void Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

bool Valid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    Rune r = Decode(text.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

}  // namespace parvelin::utf8
