// stream is the age payload: the plaintext in chunks of 64 KiB, each sealed with
// ChaCha20-Poly1305 under the payload key and a nonce of an 11-byte big-endian chunk counter and a
// final-chunk flag byte. The last chunk carries the flag and may be short (empty only when it is
// the only chunk).
//
// Bulk data is sealed and opened in batches of up to kBatchChunks on the calling thread (one
// core runs ChaCha20-Poly1305 far faster than the disk or the network moves the bytes, and the
// batches stay within the processor's cache). Memory stays bounded by a batch (about 256 KiB)
// whatever the payload's size; small payloads (file names) use one chunk's worth.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "e2ecrypt/e2ecrypt.h"
#include "e2ecrypt/primitives.h"

namespace parvelin::e2ecrypt::stream {

inline constexpr size_t kChunkSize = e2ecrypt::kChunkSize;
inline constexpr size_t kEncChunkSize = e2ecrypt::kSealedChunkSize;
inline constexpr size_t kPayloadNonceSize = 16;  // the random nonce in front of the payload
inline constexpr size_t kBatchChunks = 4;        // chunks sealed or opened together (256 KiB)

// PayloadKey derives the payload key from the file key and the payload nonce.
Result<detail::Secret<detail::kKeySize>> PayloadKey(std::span<const uint8_t> file_key,
                                                    std::span<const uint8_t> nonce);

// Writer seals what is written into dst, which must outlive it. Close seals the final chunk
// (it does not close dst). Plaintext is held back one chunk at most. The first error is
// remembered and returned by every later call.
class Writer final : public WriteCloser {
 public:
  Writer(parvelin::Writer& dst, const detail::Secret<detail::kKeySize>& key);
  ~Writer() override;
  Status Write(std::span<const uint8_t> data) override;
  Status Close() override;

 private:
  // SealBatch seals chunks (non-final, full size) into out_ and writes them to dst.
  Status SealBatch(const std::vector<std::span<const uint8_t>>& chunks);
  Status Fail(Status s);

  parvelin::Writer& dst_;
  detail::Aead aead_;
  std::vector<uint8_t> pending_;  // plaintext of the chunk held back
  size_t len_ = 0;
  std::vector<uint8_t> out_;  // sealed batch
  uint64_t counter_ = 0;
  bool closed_ = false;
  std::optional<Error> err_;
};

// Reader opens the payload from src (after the header and nonce; `buffered` are bytes already
// read from src past them, at most one chunk). A chunk's plaintext is released only after its
// tag verified, and only when every chunk before it verified. The errors of a damaged payload
// carry ErrorKind::kPayload; read errors of src come back as they are. The first error is
// remembered and returned by every later call, after the plaintext of the chunks that verified.
class Reader final : public parvelin::Reader {
 public:
  Reader(parvelin::Reader& src, const detail::Secret<detail::kKeySize>& key,
         std::span<const uint8_t> buffered);
  ~Reader() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  // Fill reads until a batch (or, for a short payload, one chunk) and a byte of look-ahead are
  // buffered, or the source ends.
  Status Fill();
  // ChunkCount is the number of chunks the next OpenBatch opens.
  size_t ChunkCount() const;
  // OpenBatch opens the buffered chunks into out (room for ChunkCount() chunks) and returns how
  // many plaintext bytes verified; a damage found after them is left in err_.
  Result<size_t> OpenBatch(std::span<uint8_t> out);

  parvelin::Reader& src_;
  detail::Aead aead_;
  std::vector<uint8_t> in_;  // sealed bytes: whole chunks and one byte of look-ahead
  size_t have_ = 0;
  std::vector<uint8_t> out_;  // opened plaintext not yet handed out
  size_t out_pos_ = 0, out_len_ = 0;
  uint64_t counter_ = 0;
  bool src_eof_ = false;
  bool done_ = false;         // the final chunk was read
  std::optional<Error> err_;  // the error to return once out_ is drained
};

// Opener is the payload opened as it is pushed in, for a download that decrypts while it
// arrives: Write takes the sealed chunks from chunk number first_chunk on (0 right after the
// nonce; a resumed download starts at a chunk boundary), opens them in batches and writes the
// plaintext of the chunks that verified to dst, in order and only whole. A full batch is held
// until more bytes follow, so Close knows the final chunk: it opens what is left as the end of
// the payload. Errors of a damaged payload carry ErrorKind::kPayload; dst's errors come back as
// they are. The first error is remembered and returned by every later call.
class Opener final : public ChunkOpener {
 public:
  Opener(parvelin::Writer& dst, const detail::Secret<detail::kKeySize>& key, uint64_t first_chunk);
  ~Opener() override;
  Status Write(std::span<const uint8_t> data) override;
  Status OpenInPlace(std::span<uint8_t> data) override;
  Status Close() override;
  uint64_t Chunks() const override { return counter_; }

 private:
  // OpenBatch opens the buffered chunks (the last one as the final chunk when `ends`).
  Status OpenBatch(bool ends);
  Status Fail(Error e);

  parvelin::Writer& dst_;
  detail::Aead aead_;
  std::vector<uint8_t> in_;  // sealed bytes of whole chunks (a short one only at the end)
  size_t have_ = 0;
  std::vector<uint8_t> out_;  // the batch's plaintext
  uint64_t counter_;
  bool closed_ = false;
  std::optional<Error> err_;
};

}  // namespace parvelin::e2ecrypt::stream
