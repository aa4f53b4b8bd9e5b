// File owns a POSIX file descriptor (closed by its destructor) and is a Reader and a Writer.
// Errors name the path and keep the system's text ("open /x/y: No such file or directory").
#pragma once

#include <sys/types.h>

#include <string>

#include "base/io.h"

namespace parvelin {

class File final : public Reader, public WriteCloser {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // Open opens path with open(2) flags and mode (O_CLOEXEC is added).
  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0);

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Write(std::span<const uint8_t> data) override;
  // Close closes the descriptor and reports a failure of close(2); later calls do nothing.
  Status Close() override;
  // Sync flushes the file's data to the disk (fsync).
  Status Sync();
  // Seek moves to an absolute offset.
  Status Seek(uint64_t offset);
  // Size is the file's current size (fstat).
  Result<uint64_t> Size() const;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Error SysError(const char* op) const;

  int fd_ = -1;
  std::string path_;
};

// SysError makes "OP PATH: strerror(errno)" from the current errno.
Error SysError(const std::string& op, const std::string& path);

}  // namespace parvelin
