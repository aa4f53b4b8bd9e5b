// Text helpers of the agent: Unicode lower-casing (friend names when sorting, tags when adding),
// trimming of white space (typed pairing codes) and JSON string literals (the snapshot).
#pragma once

#include <string>
#include <string_view>

namespace parvelin::agent {

// toLower maps every character of UTF-8 text to lower case (Unicode simple case mapping);
// bytes that are not valid UTF-8 become U+FFFD.
std::string toLower(std::string_view text);

// trimSpace removes leading and trailing Unicode white space.
std::string trimSpace(std::string_view text);

// appendJSONString appends text as a JSON string literal: quotes, backslashes and control
// characters escaped, other characters as they are, bytes that are not valid UTF-8 replaced by
// U+FFFD.
void appendJSONString(std::string& out, std::string_view text);

}  // namespace parvelin::agent
