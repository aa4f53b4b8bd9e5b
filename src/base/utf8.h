// utf8 decodes and encodes UTF-8 the strict way: shortest forms only, no surrogates, nothing above
// U+10FFFF. An invalid sequence counts as one bad byte, so that callers can replace or escape it
// byte by byte and go on with the next.
#pragma once

#include <string>
#include <string_view>

namespace parvelin::utf8 {

struct Rune {
  char32_t code = 0;  // the code point (0xFFFD when invalid)
  size_t size = 0;    // bytes used: 1..4; 1 for an invalid byte; 0 only for empty input
  bool valid = false;
};

// Decode reads the first code point of text.
Rune Decode(std::string_view text);

// LastSize is the byte length of the last code point of text (1 when its end is not valid
// UTF-8, 0 for an empty text).
size_t LastSize(std::string_view text);

// Append writes code point c (at most U+10FFFF, no surrogate) as UTF-8.
void Append(std::string& out, char32_t c);

// Valid is true when the whole text is well-formed UTF-8.
bool Valid(std::string_view text);

}  // namespace parvelin::utf8
