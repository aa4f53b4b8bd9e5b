// stream is the age payload: the plaintext in chunks of 64 KiB, each sealed with
// ChaCha20-Poly1305 under the payload key and a nonce of an 11-byte big-endian chunk counter and a
// final-chunk flag byte. The last chunk carries the flag and may be short (empty only when it is
// the only chunk). Both directions hold one chunk at a time, whatever the payload's size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "e2ecrypt/primitives.h"

namespace parvelin::e2ecrypt::stream {

inline constexpr size_t kChunkSize = 64 * 1024;
inline constexpr size_t kEncChunkSize = kChunkSize + detail::kTagSize;
inline constexpr size_t kPayloadNonceSize = 16;  // the random nonce in front of the payload

// PayloadKey derives the payload key from the file key and the payload nonce.
detail::Secret<detail::kKeySize> PayloadKey(std::span<const uint8_t> file_key,
                                            std::span<const uint8_t> nonce);

// Writer seals what is written into dst, which must outlive it. Close seals the final chunk
// (it does not close dst). The first error is remembered and returned by every later call.
class Writer final : public WriteCloser {
 public:
  Writer(parvelin::Writer& dst, detail::Secret<detail::kKeySize> key);
  ~Writer() override;
  Status Write(std::span<const uint8_t> data) override;
  Status Close() override;

 private:
  Status Flush(bool last);

  parvelin::Writer& dst_;
  detail::Secret<detail::kKeySize> key_;
  std::vector<uint8_t> buf_;  // plaintext of the pending chunk, sealed in place
  size_t len_ = 0;
  uint64_t counter_ = 0;
  bool closed_ = false;
  std::optional<Error> err_;
};

// Reader opens the payload from src (after the header and nonce; `buffered` are bytes already
// read from src past them). A chunk's plaintext is released only after its tag verified. The
// errors of a damaged payload carry ErrorKind::kPayload; the first error is remembered and
// returned by every later call, after the plaintext of the chunks that verified.
class Reader final : public parvelin::Reader {
 public:
  Reader(parvelin::Reader& src, detail::Secret<detail::kKeySize> key,
         std::span<const uint8_t> buffered);
  ~Reader() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  // ReadChunk opens the next chunk into out (at least kChunkSize bytes) and returns its length.
  Result<size_t> ReadChunk(std::span<uint8_t> out);
  bool Open(std::span<uint8_t> out, size_t in_len, bool last);

  parvelin::Reader& src_;
  detail::Secret<detail::kKeySize> key_;
  std::vector<uint8_t> in_;   // sealed bytes: one chunk and one byte of look-ahead
  size_t have_ = 0;
  std::vector<uint8_t> out_;  // opened plaintext not yet handed out
  size_t out_pos_ = 0, out_len_ = 0;
  uint64_t counter_ = 0;
  bool src_eof_ = false;
  bool done_ = false;  // the final chunk was read
  std::optional<Error> err_;       // the error to return once out_ is drained
};

}  // namespace parvelin::e2ecrypt::stream
