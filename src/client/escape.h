// URL escaping for the relay's paths and the upload's query.
#pragma once

#include <string>
#include <string_view>

namespace parvelin::client {

// PathEscape escapes text as one URL path segment (RFC 3986): letters, digits and
// "-_.~$&+:=@" stay; every other byte (among them "/", ";", ",", "?", the space and each byte
// of a non-ASCII character) becomes "%" and two upper-case hex digits.
std::string PathEscape(std::string_view segment);

// QueryEscape form-encodes text: letters, digits and "-_.~" stay, the space becomes "+", every
// other byte becomes "%" and two upper-case hex digits (so "," travels as %2C).
std::string QueryEscape(std::string_view value);

}  // namespace parvelin::client
