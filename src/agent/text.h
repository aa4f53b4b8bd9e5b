// Text helpers of the agent: Unicode lower-casing (friend names when sorting, tags when adding)
// and trimming of white space (typed pairing codes).
#pragma once

#include <string>
#include <string_view>

namespace parvelin::agent {

// toLower maps every character of UTF-8 text to lower case (Unicode simple case mapping);
// bytes that are not valid UTF-8 become U+FFFD.
std::string toLower(std::string_view text);

// trimSpace removes leading and trailing Unicode white space.
std::string trimSpace(std::string_view text);

}  // namespace parvelin::agent
