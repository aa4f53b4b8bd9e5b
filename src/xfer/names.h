// names: a file's name travels encrypted, and a received name reaches the disk only after it has
// been made safe. EncryptName and DecryptName are the encrypted-name format (the name's UTF-8
// bytes sealed with e2ecrypt for the payload's recipients, then base64url without padding);
// SanitizeName turns any received text into one safe file name by the Windows path rules, on
// every platform, with ClampBytes keeping it within 255 bytes; UniquePath finds a free path next
// to existing files. The sender never cleans a name: all cleaning happens on the receiving side.
// Every function may run on any thread at the same time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace parvelin::xfer {

inline constexpr size_t kNameLimit = 255;         // bytes of UTF-8
inline constexpr size_t kMaxExtensionBytes = 16;  // the dot included
inline constexpr std::string_view kFallbackName = "unnamed";
inline constexpr std::string_view kUnreadableName = "(unreadable)";
inline constexpr std::string_view kEncryptedName = "(encrypted)";
inline constexpr int kUniquePathTries = 10000;  // numbered candidates UniquePath tries

// EncryptName seals name for the recipients: base64url (no padding) of e2ecrypt::EncryptBytes;
// its errors are those of EncryptBytes.
Result<std::string> EncryptName(const std::string& name,
                                const std::vector<std::string>& recipients);

// DecryptName opens an encrypted name with the identity and returns SanitizeName of it; never
// fails: "(unreadable)" when the text is not unpadded base64url, "(encrypted)" when it does not
// decrypt.
std::string DecryptName(const std::string& identity, const std::string& encrypted);

// SanitizeName makes one safe, never empty file name of any text: control characters, C1
// controls and bidirectional marks removed (bytes that are not UTF-8 become U+FFFD), backslashes
// turned into slashes, only the last path element kept (a drive, share or device prefix
// dropped, and a drive letter and colon in front of the element too), trailing dots and spaces
// removed, "_" put in front of a Windows device name (CON, nul.txt, com1...), clamped to 255
// bytes; "unnamed" when nothing usable is left.
std::string SanitizeName(std::string_view text);

// ClampBytes shortens text to at most limit bytes, cutting whole UTF-8 characters from the end
// of its stem and keeping an extension (the part from the last dot, not in first position, up to
// 16 bytes) when it fits the limit. A text within the limit comes back unchanged.
std::string ClampBytes(std::string_view text, size_t limit);

// UniquePath returns path when nothing exists there (lstat says not found; any other answer
// counts as taken, a dangling link too), else the first free "stem (n)ext" for n = 1, 2, ...,
// where ext is from the last dot of the last element (a dot-file's whole name). The stem is
// shortened by whole characters when the numbered name would pass 255 bytes. After
// kUniquePathTries taken candidates it gives up with an error.
Result<std::string> UniquePath(const std::string& path);

}  // namespace parvelin::xfer
