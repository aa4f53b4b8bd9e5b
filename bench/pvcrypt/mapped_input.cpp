/*
 * Each Next call drops the previous mapping, rechecks the size with fstat and maps the following
 * window, so a span it returned earlier is invalid afterwards; OnShrink sets a process-wide SIGBUS
 * handler that removes a stored path and exits 1.
 */
#include "mapped_input.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/file.h"

namespace parvelin {
namespace {

// A fixed array, since the signal handler can call only async-signal-safe functions and must not
// touch a std::string.
char g_remove[4096];  // the temporary output the SIGBUS handler removes

void Shrunk(int) {
  static const char kText[] = "pvcrypt: error: the input shrank while it was being read\n";
  if (g_remove[0] != '\0') ::unlink(g_remove);
  (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
  ::_exit(1);
}

}  // namespace

MappedInput::~MappedInput() { Unmap(); }

void MappedInput::Unmap() {
  if (map_ != nullptr) ::munmap(map_, map_len_);
  map_ = nullptr;
  map_len_ = 0;
}

Result<std::span<const uint8_t>> MappedInput::Next() {
  Unmap();
  struct stat st;
  if (::fstat(fd_, &st) != 0) return SysError("stat", path_);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (offset_ >= size) return std::span<const uint8_t>();
  // At most kWindow bytes per window: a 10 MiB file yields windows of 4, 4 and 2 MiB.
  const size_t len = static_cast<size_t>(std::min(kWindow, size - offset_));
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(offset_));
  if (p == MAP_FAILED) return SysError("mmap", path_);
  ::madvise(p, len, MADV_SEQUENTIAL);
  map_ = p;
  map_len_ = len;
  offset_ += len;
  return std::span<const uint8_t>(static_cast<const uint8_t*>(p), len);
}

void MappedInput::OnShrink(const std::string& remove) {
  g_remove[0] = '\0';
  // A path too long for the buffer leaves it empty, so the handler then removes nothing.
  if (remove.size() < sizeof g_remove) std::memcpy(g_remove, remove.c_str(), remove.size() + 1);
  struct sigaction sa {};
  sa.sa_handler = &Shrunk;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, nullptr);
}

}  // namespace parvelin
