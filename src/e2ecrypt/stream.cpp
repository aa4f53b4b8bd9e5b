#include "e2ecrypt/stream.h"

#include <algorithm>
#include <array>
#include <limits>

#include "e2ecrypt/e2ecrypt.h"

namespace parvelin::e2ecrypt::stream {

namespace {

detail::Nonce MakeNonce(uint64_t counter, bool last) {
  detail::Nonce n{};
  for (size_t i = 0; i < 8; ++i) n[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

Error PayloadError(const std::string& text) { return Error::WithDetail(ErrorKind::kPayload, text); }

Error CipherFailed() { return Error("libcrypto: ChaCha20-Poly1305 failed"); }

}  // namespace

Result<detail::Secret<detail::kKeySize>> PayloadKey(std::span<const uint8_t> file_key,
                                                    std::span<const uint8_t> nonce) {
  detail::Secret<detail::kKeySize> key;
  PV_TRY(detail::HkdfSha256(file_key, nonce, "payload", key.span()));
  return key;
}

// ---- Writer ----

Writer::Writer(parvelin::Writer& dst, const detail::Secret<detail::kKeySize>& key)
    : dst_(dst), aead_(key.span()), pending_(kEncChunkSize) {}

Writer::~Writer() { detail::Wipe(pending_.data(), pending_.size()); }

Status Writer::Fail(Status s) {
  if (!s) err_ = s.error();
  return s;
}

Status Writer::SealBatch(const std::vector<std::span<const uint8_t>>& chunks) {
  if (counter_ > std::numeric_limits<uint64_t>::max() - chunks.size()) {
    return Error("payload too long: chunk counter overflow");
  }
  out_.resize(std::max(out_.size(), chunks.size() * kEncChunkSize));
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (!aead_.Seal(MakeNonce(counter_ + i, false), chunks[i], out_.data() + i * kEncChunkSize)) {
      return CipherFailed();
    }
  }
  counter_ += chunks.size();
  return dst_.Write(std::span<const uint8_t>(out_.data(), chunks.size() * kEncChunkSize));
}

Status Writer::Write(std::span<const uint8_t> data) {
  if (err_) return *err_;
  if (closed_) return Fail(Error("write to a closed encryption stream"));
  std::vector<std::span<const uint8_t>> chunks;
  while (!data.empty()) {
    // A full chunk is sealed only once more data follows: the last chunk may be full too.
    if (len_ < kChunkSize && (len_ > 0 || data.size() <= kChunkSize)) {
      size_t n = std::min(kChunkSize - len_, data.size());
      std::copy_n(data.data(), n, pending_.data() + len_);
      len_ += n;
      data = data.subspan(n);
      continue;
    }
    // Seal the held-back chunk and whole chunks straight from data, keeping data's tail.
    chunks.clear();
    if (len_ == kChunkSize) chunks.emplace_back(pending_.data(), kChunkSize);
    while (chunks.size() < kBatchChunks && data.size() > kChunkSize) {
      chunks.push_back(data.first(kChunkSize));
      data = data.subspan(kChunkSize);
    }
    len_ = 0;
    if (Status s = SealBatch(chunks); !s) return Fail(s);
  }
  return Ok();
}

Status Writer::Close() {
  if (err_) return *err_;
  if (closed_) return Ok();
  closed_ = true;
  if (counter_ == std::numeric_limits<uint64_t>::max()) {
    return Fail(Error("payload too long: chunk counter overflow"));
  }
  if (!aead_.Seal(MakeNonce(counter_, true), std::span<const uint8_t>(pending_.data(), len_),
                  pending_.data())) {
    return Fail(CipherFailed());
  }
  ++counter_;
  size_t n = len_ + detail::kTagSize;
  len_ = 0;
  return Fail(dst_.Write(std::span<const uint8_t>(pending_.data(), n)));
}

// ---- Reader ----

Reader::Reader(parvelin::Reader& src, const detail::Secret<detail::kKeySize>& key,
               std::span<const uint8_t> buffered)
    : src_(src), aead_(key.span()), in_(std::max(kEncChunkSize + 1, buffered.size())) {
  have_ = buffered.size();
  std::copy_n(buffered.data(), have_, in_.data());
}

Reader::~Reader() { detail::Wipe(out_.data(), out_.size()); }

Status Reader::Fill() {
  for (;;) {
    while (!src_eof_ && have_ < in_.size()) {
      auto n = src_.Read(std::span<uint8_t>(in_.data() + have_, in_.size() - have_));
      if (!n) return n.error();
      if (*n == 0) src_eof_ = true;
      have_ += *n;
    }
    // A payload longer than one chunk gets room for a whole batch; short ones (names) never do.
    const size_t batch = kBatchChunks * kEncChunkSize + 1;
    if (src_eof_ || in_.size() >= batch) return Ok();
    in_.resize(batch);
  }
}

size_t Reader::ChunkCount() const {
  // The chunks in the buffer: full ones, and at the end of the source a short final one. The
  // byte of look-ahead past a full buffer is kept for the next batch.
  size_t n = std::min(kBatchChunks, (have_ + kEncChunkSize - 1) / kEncChunkSize);
  if (!src_eof_) n = std::min(n, have_ / kEncChunkSize);
  return n;
}

Result<size_t> Reader::OpenBatch(std::span<uint8_t> out) {
  if (have_ == 0) return PayloadError("payload truncated: the final chunk is missing");
  const size_t n = ChunkCount();
  if (counter_ > std::numeric_limits<uint64_t>::max() - n) {
    return PayloadError("payload too long: chunk counter overflow");
  }
  enum class Outcome : uint8_t { kMiddle, kLast, kBad, kEmptyLast };
  std::array<Outcome, kBatchChunks> outcome{};
  const uint64_t first = counter_;
  for (size_t i = 0; i < n; ++i) {
    size_t off = i * kEncChunkSize;
    size_t len = std::min(kEncChunkSize, have_ - off);
    std::span<const uint8_t> sealed(in_.data() + off, len);
    uint8_t* plain = out.data() + i * kChunkSize;
    auto open = [&](bool last) { return aead_.Open(MakeNonce(first + i, last), sealed, plain); };
    if (len < kEncChunkSize) {
      // A short chunk ends the payload; it is empty only when it is the only one.
      if (first + i > 0 && len == detail::kTagSize) {
        outcome[i] = Outcome::kEmptyLast;
      } else {
        outcome[i] = open(true) ? Outcome::kLast : Outcome::kBad;
      }
      continue;
    }
    // A full chunk is a middle chunk, or the final one of a payload whose length is a multiple
    // of the chunk size.
    if (open(false)) {
      outcome[i] = Outcome::kMiddle;
    } else {
      outcome[i] = open(true) ? Outcome::kLast : Outcome::kBad;
    }
  }

  // Release chunks in order up to the first final or damaged one.
  size_t released = 0, consumed = 0, i = 0;
  for (; i < n; ++i) {
    size_t len = std::min(kEncChunkSize, have_ - i * kEncChunkSize);
    if (outcome[i] == Outcome::kBad) {
      err_ = PayloadError("failed to decrypt and authenticate payload chunk");
      break;
    }
    if (outcome[i] == Outcome::kEmptyLast) {
      err_ = PayloadError("the last chunk is empty");
      break;
    }
    released += len - detail::kTagSize;
    consumed += len;
    ++counter_;
    if (outcome[i] == Outcome::kLast) {
      done_ = true;
      if (consumed < have_) err_ = PayloadError("trailing data after the end of the payload");
      break;
    }
  }
  if (err_ || done_) {
    // Chunks past the end or the damage are never handed out.
    size_t opened = n * kChunkSize;
    if (opened > released) detail::Wipe(out.data() + released, opened - released);
    have_ = 0;
    return released;
  }
  std::copy(in_.begin() + static_cast<ptrdiff_t>(consumed),
            in_.begin() + static_cast<ptrdiff_t>(have_), in_.begin());
  have_ -= consumed;
  return released;
}

Result<size_t> Reader::Read(std::span<uint8_t> buf) {
  if (out_pos_ < out_len_) {
    size_t n = std::min(buf.size(), out_len_ - out_pos_);
    std::copy_n(out_.data() + out_pos_, n, buf.data());
    out_pos_ += n;
    return n;
  }
  if (err_) return *err_;
  if (done_ || buf.empty()) return size_t{0};
  if (Status st = Fill(); !st) {
    err_ = st.error();
    return *err_;
  }
  // Open straight into the caller's buffer when the chunks fit; a chunk that fails to verify
  // leaves only zeros there.
  const size_t need = ChunkCount() * kChunkSize;
  bool direct = buf.size() >= need;
  if (!direct && out_.size() < need) {
    detail::Wipe(out_.data(), out_.size());
    out_.assign(need, 0);
  }
  auto r = OpenBatch(direct ? buf : std::span<uint8_t>(out_));
  if (!r) {
    err_ = r.error();
    return *err_;
  }
  size_t n = *r;
  // Only a final chunk is empty; an error found with nothing released must not pass for the
  // end of the stream.
  if (n == 0) {
    if (err_) return *err_;
    return size_t{0};
  }
  if (direct) return n;
  size_t give = std::min(buf.size(), n);
  std::copy_n(out_.data(), give, buf.data());
  out_pos_ = give;
  out_len_ = n;
  return give;
}

// ---- Opener ----

Opener::Opener(parvelin::Writer& dst, const detail::Secret<detail::kKeySize>& key,
               uint64_t first_chunk)
    : dst_(dst), aead_(key.span()), counter_(first_chunk) {}

Opener::~Opener() { detail::Wipe(out_.data(), out_.size()); }

Status Opener::Fail(Error e) {
  err_ = e;
  return e;
}

Status Opener::OpenBatch(bool ends) {
  const size_t n = (have_ + kEncChunkSize - 1) / kEncChunkSize;
  if (counter_ > std::numeric_limits<uint64_t>::max() - n) {
    return Fail(PayloadError("payload too long: chunk counter overflow"));
  }
  out_.resize(kBatchChunks * kChunkSize);
  const size_t last_len = have_ - (n - 1) * kEncChunkSize;
  if (ends && counter_ + n - 1 > 0 && last_len == detail::kTagSize) {
    return Fail(PayloadError("the last chunk is empty"));
  }
  const uint64_t first = counter_;
  bool bad = false;
  for (size_t i = 0; i < n && !bad; ++i) {
    size_t off = i * kEncChunkSize;
    std::span<const uint8_t> sealed(in_.data() + off, std::min(kEncChunkSize, have_ - off));
    bad =
        !aead_.Open(MakeNonce(first + i, ends && i == n - 1), sealed, out_.data() + i * kChunkSize);
  }
  if (bad) {
    detail::Wipe(out_.data(), out_.size());
    if (ends && last_len == kEncChunkSize && n > 0) {
      // A full last chunk that opens as a middle one: the payload was cut at a chunk boundary.
      std::span<const uint8_t> sealed(in_.data() + (n - 1) * kEncChunkSize, kEncChunkSize);
      if (aead_.Open(MakeNonce(first + n - 1, false), sealed, out_.data())) {
        detail::Wipe(out_.data(), out_.size());
        return Fail(PayloadError("payload truncated: the final chunk is missing"));
      }
    }
    return Fail(PayloadError("failed to decrypt and authenticate payload chunk"));
  }
  const size_t plain = have_ - n * detail::kTagSize;
  have_ = 0;
  Status w = dst_.Write(std::span<const uint8_t>(out_.data(), plain));
  if (!w) return Fail(w.error());
  counter_ += n;
  return Ok();
}

Status Opener::Write(std::span<const uint8_t> data) {
  if (err_) return *err_;
  if (closed_) return Fail(Error("write to a closed decryption stream"));
  const size_t batch = kBatchChunks * kEncChunkSize;
  if (in_.size() < batch) in_.resize(batch);
  while (!data.empty()) {
    if (have_ == batch) {
      // More bytes follow a full batch: every chunk in it is a middle one.
      PV_TRY(OpenBatch(false));
    }
    size_t n = std::min(batch - have_, data.size());
    std::copy_n(data.data(), n, in_.data() + have_);
    have_ += n;
    data = data.subspan(n);
  }
  return Ok();
}

Status Opener::OpenInPlace(std::span<uint8_t> data) {
  if (err_) return *err_;
  if (closed_) return Fail(Error("write to a closed decryption stream"));
  if (data.empty()) return Ok();
  if (have_ % kEncChunkSize != 0) return Write(data);  // data starts inside a chunk
  // Bytes follow the whole chunks held from before: they are middle ones.
  if (have_ > 0) PV_TRY(OpenBatch(false));
  // A whole chunk at data's very end may be the final one: it is held like Write holds it.
  size_t whole = data.size() / kEncChunkSize;
  if (data.size() % kEncChunkSize == 0) --whole;
  for (size_t i = 0; i < whole; ++i) {
    if (counter_ == std::numeric_limits<uint64_t>::max()) {
      return Fail(PayloadError("payload too long: chunk counter overflow"));
    }
    std::span<uint8_t> sealed = data.subspan(i * kEncChunkSize, kEncChunkSize);
    if (!aead_.Open(MakeNonce(counter_, false), sealed, sealed.data())) {
      return Fail(PayloadError("failed to decrypt and authenticate payload chunk"));
    }
    Status w = dst_.Write(sealed.first(kChunkSize));
    if (!w) return Fail(w.error());
    ++counter_;
  }
  return Write(data.subspan(whole * kEncChunkSize));
}

Status Opener::Close() {
  if (err_) return *err_;
  if (closed_) return Ok();
  closed_ = true;
  if (have_ == 0) return Fail(PayloadError("payload truncated: the final chunk is missing"));
  if (have_ % kEncChunkSize != 0 && have_ % kEncChunkSize < detail::kTagSize) {
    return Fail(PayloadError("failed to decrypt and authenticate payload chunk"));
  }
  return OpenBatch(true);
}

}  // namespace parvelin::e2ecrypt::stream
static_assert(parvelin::e2ecrypt::kChunkOverhead == parvelin::e2ecrypt::detail::kTagSize);
