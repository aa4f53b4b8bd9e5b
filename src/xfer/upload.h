// Send encrypts one local file for the sender and its friends and streams the ciphertext to the
// relay in one upload: the file is read once and encrypted a block at a time as the request body
// goes out, with no temporary file. The payload's exact length (the header, and 16 bytes per
// 64 KiB chunk of the file's size) is declared as the Content-Length before the first byte is
// encrypted; memory use stays bounded whatever the file's size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "client/client.h"

namespace parvelin::xfer {

// Progress reports bytes done so far and the total; may be empty. For an upload it is called on
// the thread that sends the request body; for a download on the downloading thread.
using Progress = std::function<void(int64_t done, int64_t total)>;

// SendResult is what a successful upload gives back.
struct SendResult {
  std::vector<client::UploadedFile> files;  // the relay's stored copies, one per recipient
  int64_t size = 0;                         // the ciphertext's length in bytes
};

// Send uploads the file at `path` to `friends` (their Pubkey and ID are used, in order),
// encrypted for own_recipient first and then each friend's key; the name (the last element of
// the path, unchanged) is encrypted for the same keys. Errors come back unchanged: the file
// system's ("stat PATH: No such file or directory"), "Folders aren't supported yet: zip it
// first." for a folder, "invalid recipient %q: %w" for a malformed key (nothing is uploaded),
// "NAME changed size while it was being sent" when the file is shorter or longer than it was
// when the send began (the upload is cut off before the payload's end, so the relay keeps
// nothing), a read error of the file, and the relay client's (an APIError stays findable).
Result<SendResult> Send(const client::Client& c, const std::string& own_recipient,
                        const std::string& path, const std::vector<client::Friend>& friends,
                        const Progress& progress = nullptr);

}  // namespace parvelin::xfer
