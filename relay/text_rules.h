// TextRules are the relay's rules for the texts users give it: display names, group names
// (tags), aliases and encrypted file names. Every text must be valid UTF-8; control characters
// are never stored. Refusals come back as the message to show the user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace parvelin::relay {

inline constexpr size_t kMaxNameChars = 64;      // display names, in characters
inline constexpr size_t kMaxTagBytes = 100;      // a group name
inline constexpr size_t kMaxAliasBytes = 200;    // a private name for a friend
inline constexpr size_t kMaxNameEncBytes = 4096; // an encrypted file name

// TextRefusal is the message that says why a text was refused.
struct TextRefusal {
  std::string message;
};

// CleanDisplayName trims white space, turns control characters into spaces and shortens the
// name to kMaxNameChars characters: the name the relay records. Refused when not UTF-8 or
// empty after trimming.
std::variant<std::string, TextRefusal> CleanDisplayName(std::string_view name);

// CheckTag, CheckAlias and CheckNameEnc return an empty message when the text is acceptable
// as it stands (an alias may be empty: it clears the alias).
std::string CheckTag(std::string_view tag);
std::string CheckAlias(std::string_view alias);
std::string CheckNameEnc(std::string_view name_enc);

// ValidUtf8 is true when text is well-formed UTF-8 (no overlongs, no surrogates).
bool ValidUtf8(std::string_view text);

// HumanBytes writes a byte count for messages: "2 GiB", "1.5 MiB", "700 bytes".
std::string HumanBytes(int64_t bytes);

}  // namespace parvelin::relay
