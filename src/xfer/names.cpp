#include "xfer/names.h"

// GCC 12 reports false "maybe uninitialized" warnings inside std::regex's own templates when
// they are instantiated with sanitizers on; they concern the library, not this file's code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <sys/stat.h>

#include <cerrno>
#include <regex>

#include "base/base64.h"
#include "base/utf8.h"
#include "e2ecrypt/e2ecrypt.h"
#include "e2ecrypt/quote.h"

namespace parvelin::xfer {
namespace {

// ReservedPattern matches the Windows device names, alone or in front of a dot. It is compiled
// once and then only read.
const std::regex& ReservedPattern() {
  static const std::regex re("^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\\.|$)",
                             std::regex::ECMAScript | std::regex::icase);
  return re;
}

bool IsReserved(std::string_view name) {
  // The pattern looks at most at a name's first five bytes; a short prefix keeps the matcher's
  // work constant whatever the name's length.
  std::string head(name.substr(0, 8));
  try {
    return std::regex_search(head, ReservedPattern());
  } catch (const std::exception&) {
    return true;  // unreachable for eight bytes; if it ever were, err on the safe side
  }
}

bool Removed(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x200e || c == 0x200f ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

bool IsSlash(char c) { return c == '/' || c == '\\'; }

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// HasPrefixFold: path begins with prefix, ignoring ASCII case and treating both slashes alike,
// and the prefix ends the path or is followed by a slash.
bool HasPrefixFold(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (IsSlash(prefix[i])) {
      if (!IsSlash(path[i])) return false;
    } else if (UpperAscii(prefix[i]) != UpperAscii(path[i])) {
      return false;
    }
  }
  return path.size() == prefix.size() || IsSlash(path[prefix.size()]);
}

// UncLen is the length of a share's volume prefix: up to the slash after the host and the share
// name, which start at `from`; the whole path when it ends before that.
size_t UncLen(std::string_view path, size_t from) {
  int count = 0;
  for (size_t i = from; i < path.size(); ++i) {
    if (IsSlash(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

// VolumeNameLen is the length of the volume at the start of a Windows path: a drive ("C:"), a
// share ("//host/share") or a device prefix ("//./X", "//?/X", "/??/X"; "//./UNC/host/share").
size_t VolumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.empty() || !IsSlash(path[0])) return 0;
  if (HasPrefixFold(path, "\\\\.\\UNC")) return UncLen(path, 8);
  if (HasPrefixFold(path, "\\\\.") || HasPrefixFold(path, "\\\\?") || HasPrefixFold(path, "\\??")) {
    if (path.size() == 3) return 3;
    std::string_view rest = path.substr(4);
    for (size_t i = 0; i < rest.size(); ++i) {
      if (IsSlash(rest[i])) return 4 + i;
    }
    return path.size();
  }
  if (path.size() >= 2 && IsSlash(path[1])) return UncLen(path, 2);
  return 0;
}

// BaseName is the last element of a Windows path: "." for an empty text, a lone "\" when only
// separators (and a volume) are left.
std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSlash(path.back())) path.remove_suffix(1);
  path.remove_prefix(VolumeNameLen(path));
  size_t i = path.size();
  while (i > 0 && !IsSlash(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return "\\";
  return path;
}

void CutLastChar(std::string& s) { s.resize(s.size() - utf8::LastSize(s)); }

bool Exists(const std::string& path) {
  struct stat st;
  return !(::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
}

}  // namespace

Result<std::string> EncryptName(const std::string& name,
                                const std::vector<std::string>& recipients) {
  auto sealed = e2ecrypt::EncryptBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()),
      recipients);
  if (!sealed) return sealed.error();
  return Base64Encode(*sealed, Base64Alphabet::kURL);
}

std::string DecryptName(const std::string& identity, const std::string& encrypted) {
  auto sealed = Base64Decode(encrypted, Base64Alphabet::kURL);
  if (!sealed) return std::string(kUnreadableName);
  auto plain = e2ecrypt::DecryptBytes(*sealed, identity);
  if (!plain) return std::string(kEncryptedName);
  return SanitizeName(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

std::string SanitizeName(std::string_view text) {
  // 1. Drop invisible and control characters; each byte that is not UTF-8 becomes U+FFFD.
  std::string clean;
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    utf8::Rune r = utf8::Decode(text.substr(i));
    if (!r.valid) {
      utf8::Append(clean, 0xfffd);
    } else if (!Removed(r.code)) {
      clean.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  // 2. Backslashes become slashes.
  for (char& c : clean) {
    if (c == '\\') c = '/';
  }
  // 3. The last element by the Windows path rules.
  std::string name(BaseName(clean));
  // 4. A drive letter and colon in front of the element.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name.erase(0, 2);
  }
  // 5. Trailing dots and spaces.
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  // 6. Windows device names.
  if (IsReserved(name)) name = std::string("_").append(name);
  // 7. The length limit.
  name = ClampBytes(name, kNameLimit);
  // 8. Nothing usable left.
  if (name.empty() || name == "." || name == ".." || name == "/" || name == "\\") {
    return std::string(kFallbackName);
  }
  return name;
}

std::string ClampBytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string_view ext;
  size_t dot = text.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && text.size() - dot <= kMaxExtensionBytes &&
      text.size() - dot <= limit) {
    ext = text.substr(dot);
  }
  std::string stem(text.substr(0, text.size() - ext.size()));
  while (stem.size() + ext.size() > limit && !stem.empty()) CutLastChar(stem);
  stem.append(ext);
  return stem;
}

Result<std::string> UniquePath(const std::string& path) {
  if (!Exists(path)) return path;
  size_t ext_at = path.size();
  for (size_t i = path.size(); i > 0 && !IsSlash(path[i - 1]); --i) {
    if (path[i - 1] == '.') {
      ext_at = i - 1;
      break;
    }
  }
  size_t elem_at = path.size();
  while (elem_at > 0 && !IsSlash(path[elem_at - 1])) --elem_at;
  const std::string dir = path.substr(0, elem_at);
  const std::string stem = path.substr(elem_at, ext_at - elem_at);
  const std::string ext = path.substr(ext_at);
  for (int n = 1; n <= kUniquePathTries; ++n) {
    std::string number = " (" + std::to_string(n) + ")";
    std::string s = stem, e = ext;
    // Keep the numbered element within the length limit of a name.
    while (s.size() + number.size() + e.size() > kNameLimit && !s.empty()) CutLastChar(s);
    while (s.size() + number.size() + e.size() > kNameLimit && !e.empty()) CutLastChar(e);
    std::string candidate = dir + s + number + e;
    if (!Exists(candidate)) return candidate;
  }
  return Error("no free file name for " + e2ecrypt::Quote(path) + " after " +
               std::to_string(kUniquePathTries) + " tries");
}

}  // namespace parvelin::xfer
