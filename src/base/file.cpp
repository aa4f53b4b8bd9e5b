/*
 * File wraps a descriptor, retrying reads and writes a signal interrupts. SysError reads errno at
 * once into an error naming the operation and path. Copy pumps any Reader into any Writer through
 * one 64 KiB buffer.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace parvelin {

Error SysError(const std::string& op, const std::string& path) {
  int err = errno;
  return Error(op + " " + path + ": " + std::strerror(err));
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// The old descriptor is closed before the other's is taken; the self-check keeps a self-move from
// closing the file it would keep.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)Close(); }

Error File::SysError(const char* op) const { return parvelin::SysError(op, path_); }

Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of child processes.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return parvelin::SysError("open", path);
  return File(fd, path);
}

Result<size_t> File::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return SysError("read");
  }
}

Status File::Write(std::span<const uint8_t> data) {
  // write may accept part of the data, so the loop advances past what was written until nothing
  // remains.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write");
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

Status File::Close() {
  if (fd_ < 0) return Ok();
  int fd = std::exchange(fd_, -1);
  // The descriptor is marked closed before close(2), so an interrupted close is not retried and a
  // second Close does nothing.
  if (::close(fd) != 0 && errno != EINTR) return SysError("close");
  return Ok();
}

Status File::Sync() {
  if (::fsync(fd_) != 0) return SysError("sync");
  return Ok();
}

Status File::Seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return SysError("seek");
  return Ok();
}

Result<uint64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return SysError("stat");
  return static_cast<uint64_t>(st.st_size);
}

Result<uint64_t> Copy(Writer& dst, Reader& src) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return n.error();
    // A read of zero bytes ends the copy; total counts the bytes written.
    if (*n == 0) return total;
    PV_TRY(dst.Write(std::span<const uint8_t>(buf.data(), *n)));
    total += *n;
  }
}

}  // namespace parvelin
