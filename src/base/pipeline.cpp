/*
 * Ring passes a fixed set of slots from one producer thread to one consumer thread under one mutex
 * and condition variable. ReadAhead's thread produces by reading src, and its caller consumes.
 * WriteBehind's caller produces, and its thread consumes by writing dst. Every wait also wakes on
 * Stop, which is how either side ends the other.
 */
#include "base/pipeline.h"

#include <string.h>

#include <algorithm>

namespace parvelin::pipeline {

// ---- Ring ----

Ring::Ring(size_t slots, size_t slot_size) : slots_(slots), lens_(slots, 0) {
  for (auto& s : slots_) s.resize(slot_size);
}

Ring::~Ring() {
  // explicit_bzero is used so that the wipe is not dropped as a dead store just before the memory
  // is freed.
  for (auto& s : slots_) ::explicit_bzero(s.data(), s.size());
}

// published_ and released_ only grow: their difference is the number of slots in flight, and a
// counter modulo the slot count picks the slot. With 4 slots, published 6 and released 3, slot 6 %
// 4 = 2 is the free one.
std::optional<std::span<uint8_t>> Ring::WaitFree() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_ || published_ - released_ < slots_.size(); });
  if (stopped_) return std::nullopt;
  return std::span<uint8_t>(slots_[published_ % slots_.size()]);
}

void Ring::Publish(size_t len) {
  {
    std::lock_guard lock(mu_);
    lens_[published_ % slots_.size()] = len;
    ++published_;
  }
  cv_.notify_all();
}

void Ring::Finish(std::optional<Error> err) {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    err_ = std::move(err);
  }
  cv_.notify_all();
}

Result<std::span<uint8_t>> Ring::WaitFull() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_ || finished_ || published_ > released_; });
  // Full slots come before both the end and the error, so a producer's last bytes reach the
  // consumer ahead of its failure. After Stop, nothing more is handed out.
  if (published_ > released_ && !stopped_) {
    size_t i = released_ % slots_.size();
    return std::span<uint8_t>(slots_[i].data(), lens_[i]);
  }
  if (err_) return *err_;
  return std::span<uint8_t>();
}

void Ring::Release() {
  {
    std::lock_guard lock(mu_);
    ++released_;
  }
  cv_.notify_all();
}

void Ring::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

// ---- ReadAhead ----

ReadAhead::ReadAhead(Reader& src, size_t slots, size_t slot_size)
    : src_(src), ring_(slots, slot_size), thread_([this] { Run(); }) {}

ReadAhead::~ReadAhead() {
  ring_.Stop();
  thread_.join();
}

void ReadAhead::Run() {
  for (;;) {
    auto slot = ring_.WaitFree();
    if (!slot) return ring_.Finish(std::nullopt);
    // Fill the slot whole (a short read is not the end), so the consumer sees large blocks.
    size_t got = 0;
    bool eof = false;
    while (got < slot->size()) {
      auto n = src_.Read(slot->subspan(got));
      if (!n) {
        // Bytes read before a failure are published first, so the consumer gets them and then the
        // error.
        if (got > 0) ring_.Publish(got);
        return ring_.Finish(n.error());
      }
      if (*n == 0) {
        eof = true;
        break;
      }
      got += *n;
    }
    if (got > 0) ring_.Publish(got);
    if (eof) return ring_.Finish(std::nullopt);
  }
}

Result<std::span<const uint8_t>> ReadAhead::Next() {
  auto s = ring_.WaitFull();
  if (!s) return s.error();
  // holding_ is set only for a real slot, so Release after the end of the stream releases nothing.
  if (!s->empty()) holding_ = true;
  return std::span<const uint8_t>(*s);
}

void ReadAhead::Release() {
  if (!holding_) return;
  holding_ = false;
  ring_.Release();
}

Result<size_t> ReadAhead::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  // This is true at the start (both 0) and whenever a slot is used up. The old slot goes back to
  // the producer before the next one is awaited.
  if (pos_ == cur_.size()) {
    Release();
    auto s = Next();
    if (!s) return s.error();
    cur_ = *s;
    pos_ = 0;
    if (cur_.empty()) return size_t{0};
  }
  size_t n = std::min(buf.size(), cur_.size() - pos_);
  std::copy_n(cur_.data() + pos_, n, buf.data());
  pos_ += n;
  return n;
}

// ---- WriteBehind ----

WriteBehind::WriteBehind(Writer& dst, size_t slots, size_t slot_size)
    : forward_(&dst), dst_(forward_), ring_(slots, slot_size), thread_([this] { Run(); }) {}

WriteBehind::WriteBehind(SlotWriter& dst, size_t slots, size_t slot_size)
    : forward_(nullptr), dst_(dst), ring_(slots, slot_size), thread_([this] { Run(); }) {}

WriteBehind::~WriteBehind() {
  ring_.Stop();
  if (thread_.joinable()) thread_.join();
}

void WriteBehind::Run() {
  for (;;) {
    auto s = ring_.WaitFull();
    if (!s || s->empty()) return;
    if (Status st = dst_.Write(*s); !st) {
      {
        // err_ is stored before Stop, so a producer woken in Acquire already finds it through
        // WriterError.
        std::lock_guard lock(err_mu_);
        err_ = st.error();
      }
      // The producer waiting for a slot wakes and finds the error.
      return ring_.Stop();
    }
    ring_.Release();
  }
}

Error WriteBehind::WriterError() {
  std::lock_guard lock(err_mu_);
  if (err_) return *err_;
  return Error("write after the output stopped");
}

Result<std::span<uint8_t>> WriteBehind::Acquire() {
  if (closed_) return WriterError();
  auto s = ring_.WaitFree();
  if (!s) return WriterError();
  return *s;
}

void WriteBehind::Submit(size_t n) {
  if (n > 0) ring_.Publish(n);
}

Status WriteBehind::Write(std::span<const uint8_t> data) {
  if (closed_) return WriterError();
  while (!data.empty()) {
    if (!holding_) {
      auto s = Acquire();
      if (!s) return s.error();
      cur_ = *s;
      fill_ = 0;
      holding_ = true;
    }
    size_t n = std::min(cur_.size() - fill_, data.size());
    std::copy_n(data.data(), n, cur_.data() + fill_);
    fill_ += n;
    data = data.subspan(n);
    // A slot is submitted only when it is full; a partly filled one stays held until Close submits
    // it.
    if (fill_ == cur_.size()) {
      holding_ = false;
      Submit(fill_);
    }
  }
  return Ok();
}

Status WriteBehind::Close() {
  if (closed_) {
    std::lock_guard lock(err_mu_);
    if (err_) return *err_;
    return Ok();
  }
  closed_ = true;
  if (holding_) {
    holding_ = false;
    Submit(fill_);
  }
  // Finish lets the thread write the slots still published, after which WaitFull returns an empty
  // span; join then makes err_ final.
  ring_.Finish(std::nullopt);
  thread_.join();
  std::lock_guard lock(err_mu_);
  if (err_) return *err_;
  return Ok();
}

}  // namespace parvelin::pipeline
