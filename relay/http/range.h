// Range interprets a request's Range header for a stored file of a known size. The relay
// serves one range at a time: "bytes=N-" (the tail from N, what resuming downloads ask for),
// "bytes=N-M" and "bytes=-K" (the last K bytes). A header in another unit is ignored (the
// whole file is served); a malformed, multi-part or unsatisfiable byte range is refused with
// 416 rather than answered with bytes the client did not ask for.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace parvelin::relay::http {

struct RangeResult {
  enum Kind { kWhole, kPartial, kUnsatisfiable } kind = kWhole;
  uint64_t first = 0;   // first byte served
  uint64_t length = 0;  // bytes served
};

RangeResult ParseRange(std::optional<std::string_view> header, uint64_t size);

}  // namespace parvelin::relay::http
