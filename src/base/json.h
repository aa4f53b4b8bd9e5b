// The one way this system writes JSON with nlohmann::json: text that is not valid UTF-8 comes
// out with U+FFFD in place of the bad bytes instead of failing the whole document.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace parvelin {

// DumpLossy writes j compactly (indent < 0) or indented by `indent` spaces, bad UTF-8 replaced.
template <class Json>
std::string DumpLossy(const Json& j, int indent = -1) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace parvelin
