// In-memory streams: a Reader over bytes the caller keeps alive, and a Writer that collects what
// it is given. For short data (names, headers) and for tests; payloads stream through files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace parvelin {

// BytesReader reads the bytes it was given (not copied: they must outlive the reader), at most
// `chunk` bytes per Read when chunk is not 0.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::span<const uint8_t> data, size_t chunk = 0)
      : data_(data), chunk_(chunk) {}
  explicit BytesReader(std::string_view text, size_t chunk = 0)
      : BytesReader(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
            chunk) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    if (chunk_ != 0) n = std::min(n, chunk_);
    if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// StringWriter collects everything written into `data`.
class StringWriter final : public Writer {
 public:
  Status Write(std::span<const uint8_t> bytes) override {
    data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return Ok();
  }
  std::string data;
};

// VectorWriter collects everything written into `data`.
class VectorWriter final : public Writer {
 public:
  Status Write(std::span<const uint8_t> bytes) override {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return Ok();
  }
  std::vector<uint8_t> data;
};

}  // namespace parvelin
