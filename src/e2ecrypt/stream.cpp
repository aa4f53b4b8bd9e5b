#include "e2ecrypt/stream.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "e2ecrypt/e2ecrypt.h"

namespace parvelin::e2ecrypt::stream {

// Helper lends a second thread to a batch: both threads take chunks from a shared counter, so
// the caller never waits for a helper that the scheduler has not run yet (a task the helper has
// not picked up is withdrawn), only for the chunk the helper is working on. If the thread cannot
// start, the caller does all the work.
class Helper {
 public:
  Helper() {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      // The caller does all the work.
    }
  }
  ~Helper() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Share runs work on the calling thread and, if it gets there in time, on the helper too;
  // work must take its items from a shared counter. Returns when every item is done.
  void Share(const std::function<void()>& work) {
    if (!thread_.joinable()) {
      work();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      task_ = &work;
      taken_ = false;
    }
    cv_.notify_all();
    work();
    std::unique_lock<std::mutex> lock(mu_);
    if (!taken_) {
      task_ = nullptr;  // withdrawn: the helper never started on it
      return;
    }
    cv_.wait(lock, [&] { return task_ == nullptr; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || (task_ != nullptr && !taken_); });
      if (stop_) return;
      taken_ = true;
      const std::function<void()>* work = task_;
      lock.unlock();
      (*work)();
      lock.lock();
      task_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* task_ = nullptr;
  bool taken_ = false;
  bool stop_ = false;
  std::thread thread_;
};

namespace {

using Nonce = std::array<uint8_t, detail::kNonceSize>;

Nonce MakeNonce(uint64_t counter, bool last) {
  Nonce n{};
  for (size_t i = 0; i < 8; ++i) n[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

Error PayloadError(const std::string& text) { return Error::WithDetail(ErrorKind::kPayload, text); }

void Seal(const detail::Secret<detail::kKeySize>& key, uint64_t counter, bool last,
          std::span<const uint8_t> plain, uint8_t* out) {
  Nonce nonce = MakeNonce(counter, last);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), nullptr, 0,
                                            nullptr, nonce.data(), key.data());
}

bool Open(const detail::Secret<detail::kKeySize>& key, uint64_t counter, bool last,
          std::span<const uint8_t> sealed, uint8_t* out) {
  if (sealed.size() < detail::kTagSize) return false;
  Nonce nonce = MakeNonce(counter, last);
  unsigned long long len = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(),
                                                   nullptr, 0, nonce.data(), key.data()) == 0;
}

// ForEach runs fn(i) for every i in [0, n), shared with the helper when n is large enough.
void ForEach(std::unique_ptr<Helper>& helper, size_t n, const std::function<void(size_t)>& fn) {
  if (n < kParallelChunks) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  if (!helper) helper = std::make_unique<Helper>();
  std::atomic<size_t> next{0};
  helper->Share([&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
  });
}

}  // namespace

detail::Secret<detail::kKeySize> PayloadKey(std::span<const uint8_t> file_key,
                                            std::span<const uint8_t> nonce) {
  detail::Secret<detail::kKeySize> key;
  detail::HkdfSha256(file_key, nonce, "payload", key.span());
  return key;
}

// ---- Writer ----

Writer::Writer(parvelin::Writer& dst, detail::Secret<detail::kKeySize> key)
    : dst_(dst), key_(std::move(key)), pending_(kEncChunkSize) {}

Writer::~Writer() { sodium_memzero(pending_.data(), pending_.size()); }

Status Writer::Fail(Status s) {
  if (!s) err_ = s.error();
  return s;
}

Status Writer::SealBatch(const std::vector<std::span<const uint8_t>>& chunks) {
  if (counter_ > std::numeric_limits<uint64_t>::max() - chunks.size()) {
    return Error("payload too long: chunk counter overflow");
  }
  out_.resize(std::max(out_.size(), chunks.size() * kEncChunkSize));
  const uint64_t first = counter_;
  ForEach(helper_, chunks.size(), [&](size_t i) {
    Seal(key_, first + i, false, chunks[i], out_.data() + i * kEncChunkSize);
  });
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
  Seal(key_, counter_, true, std::span<const uint8_t>(pending_.data(), len_), pending_.data());
  ++counter_;
  size_t n = len_ + detail::kTagSize;
  len_ = 0;
  return Fail(dst_.Write(std::span<const uint8_t>(pending_.data(), n)));
}

// ---- Reader ----

Reader::Reader(parvelin::Reader& src, detail::Secret<detail::kKeySize> key,
               std::span<const uint8_t> buffered)
    : src_(src), key_(std::move(key)), in_(std::max(kEncChunkSize + 1, buffered.size())) {
  have_ = buffered.size();
  std::copy_n(buffered.data(), have_, in_.data());
}

Reader::~Reader() { sodium_memzero(out_.data(), out_.size()); }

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
  ForEach(helper_, n, [&](size_t i) {
    size_t off = i * kEncChunkSize;
    size_t len = std::min(kEncChunkSize, have_ - off);
    std::span<const uint8_t> sealed(in_.data() + off, len);
    uint8_t* plain = out.data() + i * kChunkSize;
    if (len < kEncChunkSize) {
      // A short chunk ends the payload; it is empty only when it is the only one.
      if (first + i > 0 && len == detail::kTagSize) {
        outcome[i] = Outcome::kEmptyLast;
      } else {
        outcome[i] = Open(key_, first + i, true, sealed, plain) ? Outcome::kLast : Outcome::kBad;
      }
      return;
    }
    // A full chunk is a middle chunk, or the final one of a payload whose length is a multiple
    // of the chunk size.
    if (Open(key_, first + i, false, sealed, plain)) {
      outcome[i] = Outcome::kMiddle;
    } else {
      outcome[i] = Open(key_, first + i, true, sealed, plain) ? Outcome::kLast : Outcome::kBad;
    }
  });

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
    if (opened > released) sodium_memzero(out.data() + released, opened - released);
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
    sodium_memzero(out_.data(), out_.size());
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

}  // namespace parvelin::e2ecrypt::stream
