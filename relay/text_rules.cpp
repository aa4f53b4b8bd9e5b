/*
 * Checks and cleans the texts users send the relay. Decode walks UTF-8 one code point at a time
 * through utf8::Decode. CleanDisplayName uses it to build one piece per character, then trims and
 * caps the name. The Check functions return a message, which is empty when the text is accepted.
 * HumanBytes formats byte counts for those messages.
 */
#include "relay/text_rules.h"

#include <cstdio>
#include <vector>

#include "base/utf8.h"

namespace parvelin::relay {

namespace {

// Decode walks UTF-8 text, calling fn(code_point, byte_offset, byte_length); false when the
// text is not valid UTF-8.
template <class Fn>
bool Decode(std::string_view s, Fn fn) {
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::Decode(s.substr(i));
    // Decoding stops at the first invalid sequence, but fn has already run for every character
    // before it, so callers must check the result before using what fn collected.
    if (!r.valid) return false;
    fn(static_cast<uint32_t>(r.code), i, r.size);
    i += r.size;
  }
  return true;
}

bool IsControl(uint32_t cp) {
  // Covers C0 controls, DEL, C1 controls and the line and paragraph separators.
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

bool HasControl(std::string_view s) {
  bool found = false;
  // The decode result is ignored, so on invalid UTF-8 only the characters before the bad byte are
  // checked; the callers test ValidUtf8 first.
  Decode(s, [&](uint32_t cp, size_t, size_t) { found = found || IsControl(cp); });
  return found;
}

bool IsSpace(uint32_t cp) {
  // Tabs and newlines are absent because they are controls, which CleanDisplayName has already
  // turned into ' '.
  return cp == ' ' || cp == 0xA0 || cp == 0x3000 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0xFEFF;
}

}  // namespace

bool ValidUtf8(std::string_view text) { return utf8::Valid(text); }

std::variant<std::string, TextRefusal> CleanDisplayName(std::string_view name) {
  struct Piece {
    uint32_t cp;
    std::string_view bytes;
  };
  std::vector<Piece> pieces;
  bool ok = Decode(name, [&](uint32_t cp, size_t off, size_t len) {
    if (IsControl(cp)) {
      // A control character becomes a plain space, so it is trimmed at either end and shows as a
      // space inside the name.
      pieces.push_back({' ', " "});
    } else {
      // Each piece points into name's own bytes, so the output keeps the original encoding of
      // every kept character.
      pieces.push_back({cp, name.substr(off, len)});
    }
  });
  if (!ok) return TextRefusal{"The display name is not valid UTF-8 text."};
  size_t begin = 0, end = pieces.size();
  while (begin < end && IsSpace(pieces[begin].cp)) ++begin;
  // The cap counts code points and applies after the leading trim but before the trailing one. For
  // example, 70 characters with 2 leading spaces give begin=2 and end=66; any spaces at the cut
  // are then trimmed too.
  if (end - begin > kMaxNameChars) end = begin + kMaxNameChars;
  while (end > begin && IsSpace(pieces[end - 1].cp)) --end;
  if (begin == end) return TextRefusal{"Please give a display name."};
  std::string out;
  for (size_t i = begin; i < end; ++i) out.append(pieces[i].bytes);
  return out;
}

std::string CheckTag(std::string_view tag) {
  if (tag.empty()) return "A group name must not be empty.";
  // The limit counts bytes and is tested before any decoding.
  if (tag.size() > kMaxTagBytes) return "A group name may be at most 100 bytes long.";
  if (!ValidUtf8(tag) || HasControl(tag)) {
    return "A group name must be plain text without control characters.";
  }
  return "";
}

std::string CheckAlias(std::string_view alias) {
  // An empty alias passes, since it clears the alias.
  if (alias.size() > kMaxAliasBytes) return "A friend's alias may be at most 200 bytes long.";
  if (!ValidUtf8(alias) || HasControl(alias)) {
    return "An alias must be plain text without control characters.";
  }
  return "";
}

std::string CheckNameEnc(std::string_view name_enc) {
  if (name_enc.empty()) return "The upload carries no file name (query parameter \"name\").";
  if (name_enc.size() > kMaxNameEncBytes) return "The encrypted file name is too long.";
  if (!ValidUtf8(name_enc) || HasControl(name_enc)) {
    return "The encrypted file name must be plain text.";
  }
  return "";
}

std::string HumanBytes(int64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  // Negative counts also land here and print as bytes.
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  double v = static_cast<double>(bytes);
  // The index starts at -1 so the first division selects KiB. For example, 1536 becomes 1.5 at
  // index 0, giving "1.5 KiB", and 2147483648 becomes 2 at index 2, giving "2 GiB".
  int unit = -1;
  while (v >= 1024 && unit < 4) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  // Whole values print without a decimal part.
  if (v == static_cast<double>(static_cast<int64_t>(v))) {
    std::snprintf(buf, sizeof buf, "%lld %s", static_cast<long long>(v), kUnits[unit]);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  }
  return buf;
}

}  // namespace parvelin::relay
