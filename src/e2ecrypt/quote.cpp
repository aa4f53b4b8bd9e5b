/*
 * Quote walks the text one UTF-8 decode at a time, passing printable characters through, escaping
 * quotes, backslashes and named control characters, and writing the rest as fixed-width hex
 * escapes. Printable decides which non-ASCII code points stay literal, and AppendHex formats every
 * numeric escape.
 */
#include "e2ecrypt/quote.h"

#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace parvelin::e2ecrypt {
namespace {

// Printable reports whether a non-ASCII code point is shown as itself.
bool Printable(char32_t r) {
  // Quote calls this only for code points at or above 0x80, so the ASCII part of this first test
  // never decides anything.
  if (r <= 0xa0 || r == 0xad || r == 0x1680 || r == 0x180e) return false;
  if ((r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f)) return false;
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0xd800 && r <= 0xf8ff) return false;  // surrogates and private use
  if (r >= 0xfff0 && r <= 0xfffc) return false;
  if (r == 0xfffe || r == 0xffff) return false;
  if (r >= 0xe0000) return false;  // tags, variation selectors, private use planes
  return true;
}

void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  char buf[16];
  // "%0*x" zero-pads v to `digits` hex digits: prefix "\\x", v 7, digits 2 gives \x07. The longest
  // output, "\\U" and 8 digits with its terminator, is 11 bytes, within buf.
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, v);
  out += buf;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    utf8::Rune r = utf8::Decode(text.substr(i));
    if (!r.valid) {
      // Each invalid byte is escaped alone and decoding restarts at the next byte, so one bad byte
      // never hides valid characters after it.
      AppendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    // The original bytes are kept before i advances, so a printable non-ASCII character is copied
    // in its own encoding.
    std::string_view bytes = text.substr(i, r.size);
    i += r.size;
    char32_t c = r.code;
    switch (c) {
      case '"':
        out += "\\\"";
        // Inside the switch, continue moves to the next loop iteration and skips the generic
        // handling below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) {
        AppendHex(out, "\\x", c, 2);
      } else {
        out += static_cast<char>(c);
      }
    } else if (Printable(c)) {
      out += bytes;
    } else if (c < 0x10000) {
      AppendHex(out, "\\u", c, 4);
    } else {
      AppendHex(out, "\\U", c, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace parvelin::e2ecrypt
