// Helpers shared by the download steps of this package (not part of its interface): the
// attempt rules, the file size and the pause between attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "xfer/download.h"

namespace parvelin::xfer::detail {

inline constexpr int kAttempts = 3;                       // download attempts per call
inline constexpr std::chrono::milliseconds kPause{1000};  // between attempts
inline constexpr int kCreateRetries = 101;  // repetitions after a name clash (102 tries in all)

// SizeOf is the file's size, or 0 when it cannot be examined.
int64_t SizeOf(const std::string& path);

// Pause waits d between attempts (options.pause, or on options.stop); false when the caller is
// stopping.
bool Pause(const FetchOptions& options, std::chrono::milliseconds d);

}  // namespace parvelin::xfer::detail
