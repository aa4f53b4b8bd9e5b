// ReadAhead and WriteBehind move a file's bytes on a thread of their own, so that reading and
// writing through the page cache overlap the cipher on the caller's thread: the wall time comes
// near the slowest of the three instead of their sum. Each holds a few fixed buffers (slots), so
// memory stays bounded whatever the file's size. One thread produces, one consumes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace parvelin::pipeline {

inline constexpr size_t kSlots = 4;
inline constexpr size_t kSlotSize = 512 << 10;  // 8 chunks of 64 KiB

// Ring is the slots handed between the two threads, in order. Published slots are full ones
// (with their length); the producer waits for a free slot, the consumer for a full one.
class Ring {
 public:
  Ring(size_t slots, size_t slot_size);
  ~Ring();  // wipes the slots: they may hold plaintext

  // Producer: the next free slot (whole), or nullopt once the consumer stopped.
  std::optional<std::span<uint8_t>> WaitFree();
  // Producer: the slot from WaitFree holds len bytes.
  void Publish(size_t len);
  // Producer: nothing follows what was published; err (if any) is the reason.
  void Finish(std::optional<Error> err);

  // Consumer: the next full slot, its bytes the consumer's to change until Release; an empty
  // span at the end; the producer's error after the slots published before it.
  Result<std::span<uint8_t>> WaitFull();
  // Consumer: the slot from WaitFull is free again.
  void Release();
  // Either side gives up: wakes the other and keeps it from waiting again.
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> slots_;
  std::vector<size_t> lens_;
  uint64_t published_ = 0, released_ = 0;
  bool finished_ = false, stopped_ = false;
  std::optional<Error> err_;
};

// ReadAhead reads src ahead of its consumer on a thread of its own. Next and Release hand the
// slots out without a copy; Read copies from them. src must outlive it.
class ReadAhead final : public Reader {
 public:
  explicit ReadAhead(Reader& src, size_t slots = kSlots, size_t slot_size = kSlotSize);
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Next is the next block read (empty at the end of src); Release gives it back.
  Result<std::span<const uint8_t>> Next();
  void Release();
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  void Run();

  Reader& src_;
  Ring ring_;
  std::span<const uint8_t> cur_;  // the slot Read is copying from
  size_t pos_ = 0;
  bool holding_ = false;
  std::thread thread_;
};

// SlotWriter takes each slot of a WriteBehind where it lies and may change its bytes (decrypt
// them in place, say) before it returns.
class SlotWriter {
 public:
  virtual ~SlotWriter() = default;
  virtual Status Write(std::span<uint8_t> slot) = 0;
};

// WriteBehind writes to dst on a thread of its own. Write copies into the slots; Acquire and
// Submit let a producer fill a slot in place. Close writes what is left, waits for the thread and
// returns the first write error (dst is not closed). The first error is returned by every later
// call. dst must outlive it; dropped without Close, it stops after the write under way.
class WriteBehind final : public WriteCloser {
 public:
  explicit WriteBehind(Writer& dst, size_t slots = kSlots, size_t slot_size = kSlotSize);
  // Each slot is filled whole before dst gets it, so with a slot size that is a multiple of a
  // record's size, every slot but the last starts and ends on a record's bounds.
  explicit WriteBehind(SlotWriter& dst, size_t slots = kSlots, size_t slot_size = kSlotSize);
  ~WriteBehind() override;
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Acquire is a free slot to fill; Submit(n) hands its first n bytes to the writer.
  Result<std::span<uint8_t>> Acquire();
  void Submit(size_t n);
  Status Write(std::span<const uint8_t> data) override;
  Status Close() override;

 private:
  // Forward hands a slot to a plain Writer.
  class Forward final : public SlotWriter {
   public:
    explicit Forward(Writer* w) : w_(w) {}
    Status Write(std::span<uint8_t> slot) override { return w_->Write(slot); }

   private:
    Writer* w_;
  };

  void Run();
  Error WriterError();

  Forward forward_;
  SlotWriter& dst_;
  Ring ring_;
  std::span<uint8_t> cur_;  // the slot Write is filling
  size_t fill_ = 0;
  bool holding_ = false, closed_ = false;
  std::optional<Error> err_;  // set by the thread before it finishes the ring
  std::mutex err_mu_;
  std::thread thread_;
};

}  // namespace parvelin::pipeline
