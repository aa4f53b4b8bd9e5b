// Reader and Writer are the byte streams that payloads flow through: encryption, upload,
// download and decryption all move data chunk by chunk, so memory never grows with a file's
// size. A stream that failed keeps failing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace parvelin {

class Reader {
 public:
  virtual ~Reader() = default;
  // Read fills up to buf.size() bytes and returns how many; 0 means the end of the stream.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Write takes all of data or fails.
  virtual Status Write(std::span<const uint8_t> data) = 0;
};

// WriteCloser is a Writer whose Close finishes the stream (flushes what it holds back);
// nothing written is complete until Close succeeded.
class WriteCloser : public Writer {
 public:
  virtual Status Close() = 0;
};

// Copy moves everything from src to dst in chunks of 64 KiB; returns the bytes copied.
Result<uint64_t> Copy(Writer& dst, Reader& src);

}  // namespace parvelin
