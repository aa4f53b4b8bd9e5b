#include "relay/log.h"

#include <unistd.h>

#include "relay/clock.h"

namespace parvelin::relay {

namespace {

std::string Escape(std::string_view text, bool quotes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = c >= 0x20 && c < 0x7f && !(quotes && (c == '"' || c == '\\'));
    if (plain) {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string EscapeControls(std::string_view text) { return Escape(text, false); }

std::string EscapeQuoted(std::string_view text) { return Escape(text, true); }

void LogLine(std::string_view text) {
  std::string line = UtcStamp(NowMs()) + " " + EscapeControls(text) + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace parvelin::relay
