// FetchAndUnseal is the one-step receipt of a file whose sender's policy accepts it at once: the
// ciphertext is decrypted chunk by chunk while it arrives, so it never rests on the disk. The
// verified plaintext grows in a hidden partial file beside a resume record (the payload's header
// and the count of chunks in the partial file); after a cut connection or a crash the next
// attempt or run resumes at that chunk boundary with a ranged request. The file reaches its
// final name only after its last chunk verified; a damaged chunk leaves no plaintext behind.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "client/client.h"
#include "xfer/download.h"

namespace parvelin::xfer {

// ResumePath is the resume record kept beside the partial plaintext file plain_path.
std::string ResumePath(const std::string& plain_path);

// FetchAndUnseal downloads file `id` (`size` bytes of ciphertext) and decrypts it with the
// identity into plain_path (created 0600, with its folder 0755), resuming from the record beside
// it; then the file moves to UniquePath(dest_dir/SanitizeName(name)) with mode 0644, never over
// an existing file, and its path is returned. Attempts, pauses and their errors are FetchToPart's
// (a refusal at once and unchanged; "download failed after 3 attempts: %w"); the partial file
// and its record stay for a later call then. A payload that is not for the identity, damaged or
// truncated gives "decrypt: %w" (an e2ecrypt::ErrorKind inside) and removes both files.
Result<std::string> FetchAndUnseal(const client::Client& c, const std::string& id, int64_t size,
                                   const std::string& identity, const std::string& name,
                                   const std::string& dest_dir, const std::string& plain_path,
                                   const Progress& progress = nullptr,
                                   const FetchOptions& options = {});

}  // namespace parvelin::xfer
