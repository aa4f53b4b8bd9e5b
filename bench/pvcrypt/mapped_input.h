// MappedInput hands out a regular file's bytes in windows mapped straight from the page cache, so
// reading them needs neither a copy nor a thread. One window is mapped at a time, so the memory
// mapped stays bounded whatever the file's size.
//
// A file that shrinks while it is mapped raises SIGBUS when a vanished page is touched:
// OnShrink installs a handler that reports it, removes the half-written output and exits 1.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace parvelin {

class MappedInput {
 public:
  static constexpr uint64_t kWindow = 4 << 20;

  // fd must stay open while this lives.
  MappedInput(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~MappedInput();
  MappedInput(const MappedInput&) = delete;
  MappedInput& operator=(const MappedInput&) = delete;

  // Next maps the next window (unmapping the one before) and returns its bytes; empty once the
  // file ends. A file that grew since the last window is read on to its new end.
  Result<std::span<const uint8_t>> Next();

  // OnShrink makes a SIGBUS from the mapping exit with a message, after removing `remove` (the
  // temporary output; may be empty). The path is copied.
  static void OnShrink(const std::string& remove);

 private:
  void Unmap();

  int fd_;
  std::string path_;
  uint64_t offset_ = 0;  // where the next window starts
  void* map_ = nullptr;
  size_t map_len_ = 0;
};

}  // namespace parvelin
