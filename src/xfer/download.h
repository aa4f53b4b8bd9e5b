// Receiving a file takes two steps, so that a file can stay sealed until the user decides.
// FetchToPart downloads one inbox file's ciphertext into a partial file, resuming from what is
// already there and retrying briefly on network trouble. Unseal later decrypts a complete partial
// file into a fresh, sanitised, non-clashing name in the download folder and removes the partial
// file. Both stream: memory use does not grow with the file's size.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "client/client.h"
#include "xfer/upload.h"  // Progress

namespace parvelin::xfer {

// FetchOptions tune the attempts of FetchToPart; the defaults are the product's.
struct FetchOptions {
  // pause waits between attempts (1 second). It returns false when the wait was cut short
  // because the caller is stopping; FetchToPart then ends with the error it has. Empty: wait on
  // `stop` (a stop request ends the wait at once).
  std::function<bool(std::chrono::milliseconds)> pause;
  std::stop_token stop;
};

// FetchToPart makes part_path hold the first `size` bytes of file `id`'s payload: up to 3
// attempts, 1 second apart, each resuming with a range from the partial file's current size.
// Success when the partial file holds at least `size` bytes (it is not fetched again). A refusal
// by the relay (APIError) ends it at once, unchanged; a transport failure on the last attempt
// is returned unchanged; a stream that ended early on the last attempt gives "download failed
// after 3 attempts: %w" with the copy's error or "stream ended short of SIZE bytes". The folder
// is created with 0755, the partial file with 0600 (appended to). If the relay ignores the range
// and answers 200 with the whole payload, the partial file is restarted from 0 with it; bytes
// beyond `size` are never written.
Status FetchToPart(const client::Client& c, const std::string& id, int64_t size,
                   const std::string& part_path, const Progress& progress = nullptr,
                   const FetchOptions& options = {});

// Unseal decrypts part_path with the identity into UniquePath(dest_dir/SanitizeName(name)),
// created exclusively with 0644, and then deletes the partial file; returns the final path.
// "decrypt: %w" when the identity or the header does not fit (no final file) or the payload is
// damaged further in (the final file is deleted); the partial file stays on every failure.
Result<std::string> Unseal(const std::string& identity, const std::string& part_path,
                           const std::string& name, const std::string& dest_dir);

}  // namespace parvelin::xfer
