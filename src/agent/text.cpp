/*
 * Handles UTF-8 text for the agent: lower-casing, white-space trimming and JSON string escaping.
 * All three walk the input one character at a time through decode. decode maps any invalid or
 * over-long sequence to kBad after consuming a single byte, so a bad byte never swallows the valid
 * text after it. Lower-casing reads its case tables from a process-wide C.UTF-8 locale created on
 * first use.
 */
#include "agent/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "base/utf8.h"

namespace parvelin::agent {
namespace {

// The value lies above every Unicode code point, so it cannot collide with a decoded character.
constexpr char32_t kBad = 0xFFFFFFFF;

// decode reads one UTF-8 character at text[i], advancing i; kBad (one byte consumed) when the
// bytes are not a valid, shortest encoding.
char32_t decode(std::string_view text, size_t& i) {
  utf8::Rune r = utf8::Decode(text.substr(i));
  i += r.size;
  return r.valid ? r.code : kBad;
}

void encode(char32_t c, std::string& out) { utf8::Append(out, c); }

// utf8Locale is a C.UTF-8 character-class locale, whose case tables cover all of Unicode;
// null when the C library has none.
locale_t utf8Locale() {
  // A function-local static is initialised once, on first call, even with concurrent callers; a
  // null result is kept and checked where it is used.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // This range covers U+2000 through U+200A, the run of typographic spaces.
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < text.size();) {
    char32_t c = decode(text, i);
    if (c == kBad) {
      encode(0xFFFD, out);
    } else if (c < 0x80) {
      // ASCII is mapped directly without the locale; 'Q' (0x51) plus 0x20 gives 'q'.
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else {
      // Without the locale, non-ASCII characters are copied unchanged.
      wint_t l = loc ? towlower_l(static_cast<wint_t>(c), loc) : static_cast<wint_t>(c);
      encode(static_cast<char32_t>(l), out);
    }
  }
  return out;
}

std::string trimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t j = start;
    char32_t c = decode(text, j);
    if (c == kBad || !isSpace(c)) break;
    start = j;
  }
  size_t end = start;
  for (size_t i = start; i < text.size();) {
    char32_t c = decode(text, i);
    // end moves past each non-space character, so spaces after the last one are dropped; "  ab  "
    // gives start 2 and end 4, so the result is "ab". Bad bytes count as content and are kept.
    if (c == kBad || !isSpace(c)) end = i;
  }
  return std::string(text.substr(start, end - start));
}

void appendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      size_t start = i;
      // A valid multi-byte sequence is copied byte for byte. A bad byte is replaced by the
      // replacement character's UTF-8 bytes, and decode has advanced i by only one.
      if (decode(text, i) == kBad) {
        out += "\xef\xbf\xbd";
      } else {
        out.append(text.substr(start, i - start));
      }
      continue;
    }
    ++i;
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  out += '"';
}

}  // namespace parvelin::agent
