#include "e2ecrypt/stream.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>

#include "e2ecrypt/e2ecrypt.h"

namespace parvelin::e2ecrypt::stream {
namespace {

using Nonce = std::array<uint8_t, detail::kNonceSize>;

Nonce MakeNonce(uint64_t counter, bool last) {
  Nonce n{};
  for (size_t i = 0; i < 8; ++i) n[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

Error PayloadError(const std::string& text) {
  return Error::WithDetail(ErrorKind::kPayload, text);
}

}  // namespace

detail::Secret<detail::kKeySize> PayloadKey(std::span<const uint8_t> file_key,
                                            std::span<const uint8_t> nonce) {
  detail::Secret<detail::kKeySize> key;
  detail::HkdfSha256(file_key, nonce, "payload", key.span());
  return key;
}

Writer::Writer(parvelin::Writer& dst, detail::Secret<detail::kKeySize> key)
    : dst_(dst), key_(std::move(key)), buf_(kEncChunkSize) {}

Writer::~Writer() { sodium_memzero(buf_.data(), buf_.size()); }

Status Writer::Flush(bool last) {
  if (counter_ == std::numeric_limits<uint64_t>::max()) {
    return Error("payload too long: chunk counter overflow");
  }
  Nonce nonce = MakeNonce(counter_, last);
  unsigned long long sealed_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(buf_.data(), &sealed_len, buf_.data(), len_, nullptr,
                                            0, nullptr, nonce.data(), key_.data());
  len_ = 0;
  ++counter_;
  return dst_.Write(std::span<const uint8_t>(buf_.data(), static_cast<size_t>(sealed_len)));
}

Status Writer::Write(std::span<const uint8_t> data) {
  if (err_) return *err_;
  if (closed_) {
    err_ = Error("write to a closed encryption stream");
    return *err_;
  }
  while (!data.empty()) {
    // A full chunk is sealed only once more data follows: the last chunk may be full too.
    if (len_ == kChunkSize) {
      if (Status s = Flush(false); !s) {
        err_ = s.error();
        return s;
      }
    }
    size_t n = std::min(kChunkSize - len_, data.size());
    std::copy_n(data.data(), n, buf_.data() + len_);
    len_ += n;
    data = data.subspan(n);
  }
  return Ok();
}

Status Writer::Close() {
  if (err_) return *err_;
  if (closed_) return Ok();
  closed_ = true;
  if (Status s = Flush(true); !s) {
    err_ = s.error();
    return s;
  }
  return Ok();
}

Reader::Reader(parvelin::Reader& src, detail::Secret<detail::kKeySize> key,
               std::span<const uint8_t> buffered)
    : src_(src), key_(std::move(key)), in_(kEncChunkSize + 1), out_(kChunkSize) {
  // The header reader reads in small blocks, so what it read past the header always fits.
  have_ = std::min(buffered.size(), in_.size());
  std::copy_n(buffered.data(), have_, in_.data());
}

Reader::~Reader() { sodium_memzero(out_.data(), out_.size()); }

bool Reader::Open(std::span<uint8_t> out, size_t in_len, bool last) {
  Nonce nonce = MakeNonce(counter_, last);
  unsigned long long len = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, in_.data(), in_len,
                                                   nullptr, 0, nonce.data(), key_.data()) == 0;
}

Result<size_t> Reader::ReadChunk(std::span<uint8_t> out) {
  while (!src_eof_ && have_ < in_.size()) {
    auto n = src_.Read(std::span<uint8_t>(in_.data() + have_, in_.size() - have_));
    if (!n) return n.error();
    if (*n == 0) src_eof_ = true;
    have_ += *n;
  }
  if (have_ == 0) return PayloadError("payload truncated: the final chunk is missing");
  if (counter_ == std::numeric_limits<uint64_t>::max()) {
    return PayloadError("payload too long: chunk counter overflow");
  }

  size_t in_len = std::min(have_, kEncChunkSize);
  bool last;
  if (in_len < kEncChunkSize) {
    // A short chunk ends the payload; it is empty only when it is the only one.
    if (counter_ > 0 && in_len == detail::kTagSize) {
      return PayloadError("the last chunk is empty");
    }
    last = true;
    if (in_len < detail::kTagSize || !Open(out, in_len, true)) {
      return PayloadError("failed to decrypt and authenticate payload chunk");
    }
  } else {
    // A full chunk is a middle chunk, or the final one of a payload whose length is a multiple
    // of the chunk size.
    last = false;
    if (!Open(out, in_len, false)) {
      last = true;
      if (!Open(out, in_len, true)) {
        return PayloadError("failed to decrypt and authenticate payload chunk");
      }
    }
  }
  ++counter_;
  // Keep the look-ahead byte for the next chunk.
  size_t rest = have_ - in_len;
  if (rest > 0) in_[0] = in_[in_len];
  have_ = rest;
  if (last) {
    done_ = true;
    if (have_ > 0) err_ = PayloadError("trailing data after the end of the payload");
  }
  return in_len - detail::kTagSize;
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
  // Open straight into the caller's buffer when a whole chunk fits; a chunk that fails to
  // verify leaves only zeros there.
  bool direct = buf.size() >= kChunkSize;
  auto r = ReadChunk(direct ? buf : std::span<uint8_t>(out_));
  if (!r) {
    err_ = r.error();
    return *err_;
  }
  size_t n = *r;
  // Only a final chunk is empty; an error found after it (trailing data) must not pass for the
  // end of the stream.
  if (n == 0 && err_) return *err_;
  if (direct) return n;
  size_t give = std::min(buf.size(), n);
  std::copy_n(out_.data(), give, buf.data());
  out_pos_ = give;
  out_len_ = n;
  return give;
}

}  // namespace parvelin::e2ecrypt::stream
