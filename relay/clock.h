// Clock gives the relay's notion of "now" and writes points in time the way the API does:
// RFC 3339 in UTC with whole seconds ("2024-05-01T12:00:00Z"). Times are kept as Unix
// milliseconds everywhere inside the relay.
#pragma once

#include <cstdint>
#include <string>

namespace parvelin::relay {

// NowMs is the current wall-clock time in Unix milliseconds.
int64_t NowMs();

// Rfc3339 writes a Unix-milliseconds time as UTC text with whole seconds.
std::string Rfc3339(int64_t unix_ms);

// UtcStamp writes a time for log lines, with milliseconds: "2024-05-01T12:00:00.123Z".
std::string UtcStamp(int64_t unix_ms);
// AppendRfc3339 and AppendUtcStamp append the same texts to `out`.
void AppendRfc3339(std::string& out, int64_t unix_ms);
void AppendUtcStamp(std::string& out, int64_t unix_ms);

}  // namespace parvelin::relay
