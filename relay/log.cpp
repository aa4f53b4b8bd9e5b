/*
 * Escapes bytes outside printable ASCII as \xHH, and can also escape quote and backslash. LogLine
 * uses it to build time-stamped lines.
 */
#include "relay/log.h"

#include <unistd.h>

#include "relay/clock.h"

namespace parvelin::relay {

namespace {

void AppendEscaped(std::string& out, std::string_view text, bool quotes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // For example, ESC (0x1b) becomes \x1b. With quotes, '"' (0x22) becomes \x22. A space is kept
    // as it is.
    bool plain = c >= 0x20 && c < 0x7f && !(quotes && (c == '"' || c == '\\'));
    if (plain) {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string Escaped(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, quotes);
  return out;
}

}  // namespace

std::string EscapeControls(std::string_view text) { return Escaped(text, false); }

std::string EscapeQuoted(std::string_view text) { return Escaped(text, true); }

void AppendEscapedQuoted(std::string& out, std::string_view text) {
  AppendEscaped(out, text, true);
}

void LogLine(std::string_view text) {
  // Each thread keeps its line's buffer: a line costs no allocation once the first is written.
  thread_local std::string line;
  // The thread's reused buffer is rebuilt from empty. The stamp, the escaped text and the newline
  // go out in a single write, and its result is ignored.
  line.clear();
  AppendUtcStamp(line, NowMs());
  line.push_back(' ');
  AppendEscaped(line, text, false);
  line.push_back('\n');
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace parvelin::relay
