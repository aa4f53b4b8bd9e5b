// Bech32 (BIP 173, checksum constant 1) is the text form of age keys: a human-readable part, the
// separator "1", the data in a 32-letter alphabet and a six-letter checksum. As age does, there is
// no length limit, a text must be all lower or all upper case, and the human-readable part keeps
// the case it was written in ("age" for recipients, "AGE-SECRET-KEY-" for identities).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace parvelin::bech32 {

struct Decoded {
  std::string hrp;            // as written in the text
  std::vector<uint8_t> data;  // the 8-bit data
};

// Encode writes data under hrp; the result is upper case when hrp is upper case, lower case when
// hrp is lower case. A mixed-case or empty hrp, or one with characters outside 33..126, fails.
Result<std::string> Encode(std::string_view hrp, std::span<const uint8_t> data);

// Decode parses a text and checks its checksum and padding. The returned data may hold secret
// bytes: callers wipe it when it does.
Result<Decoded> Decode(std::string_view text);

}  // namespace parvelin::bech32
