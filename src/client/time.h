// Time is a point in time as the relay writes it: RFC 3339 text on the wire
// ("2024-05-01T12:00:00Z", "2024-05-01T14:00:00.5+02:00"). The instant is kept together with the
// zone offset of its text, so a pairing code's expiry can be shown again in the zone the relay
// chose.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace parvelin::client {

struct Time {
  // At is the instant, in UTC, with the text's fraction of a second (up to nanoseconds).
  std::chrono::sys_time<std::chrono::nanoseconds> At{};
  // OffsetSeconds is the zone offset of the text, east of UTC positive ("Z" is 0).
  int OffsetSeconds = 0;

  // IsZero is true for a Time that was never set (a null or missing value on the wire).
  bool IsZero() const { return At == decltype(At){} && OffsetSeconds == 0; }

  // Parse reads RFC 3339 text: "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits, and
  // "Z" or "+HH:MM" / "-HH:MM". Anything else fails with `parsing time "TEXT": REASON`.
  static Result<Time> Parse(std::string_view text);

  // RFC3339 writes the time with whole seconds (the fraction is truncated) in its own offset,
  // with "Z" when the offset is 0: "2024-05-01T14:00:00+02:00".
  std::string RFC3339() const;

  // RFC3339Nano writes the time like RFC3339 but with the fraction of a second, trailing zeros
  // removed (no fraction at all when it is 0).
  std::string RFC3339Nano() const;

  friend bool operator==(const Time&, const Time&) = default;
};

}  // namespace parvelin::client
