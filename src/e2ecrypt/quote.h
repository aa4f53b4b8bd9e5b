// Quote writes a text the way error messages show outside input: in double quotes, with '"' and
// '\' escaped, control and invisible characters (line breaks, bidirectional marks, zero-width
// and private-use characters) as \n, \t, \xNN, \uNNNN or \UNNNNNNNN escapes, and each byte that
// is not valid UTF-8 as \xNN. Printable characters, non-ASCII included, stay as they are. This is
// the %q of the error texts ("invalid recipient %q: %w").
#pragma once

#include <string>
#include <string_view>

namespace parvelin::e2ecrypt {

std::string Quote(std::string_view text);

}  // namespace parvelin::e2ecrypt
