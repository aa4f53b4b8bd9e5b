#include "base/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace parvelin::pipeline {
namespace {

std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{1});
  return v;
}

// pieces hands out its bytes a few at a time, then fails or ends.
class pieces final : public Reader {
 public:
  pieces(std::vector<uint8_t> bytes, size_t step, bool fail)
      : bytes_(std::move(bytes)), step_(step), fail_(fail) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == bytes_.size()) {
      if (fail_) return Error("read /src: I/O error");
      return size_t{0};
    }
    size_t n = std::min({buf.size(), step_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t step_, pos_ = 0;
  bool fail_;
};

// The reader's bytes arrive whole and in order through slots smaller than the source, and its
// error comes after them.
TEST(ReadAheadTest, DeliversTheSourceInOrderThenItsEnd) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the source fails" : "the source ends");
    const std::vector<uint8_t> want = Bytes(1000);
    pieces src(want, 7, fail);
    ReadAhead ahead(src, 3, 64);
    std::vector<uint8_t> got(want.size() + 10);
    size_t n = 0;
    Result<size_t> r = size_t{0};
    while ((r = ahead.Read(
                std::span<uint8_t>(got).subspan(n, std::min<size_t>(13, got.size() - n)))) &&
           *r > 0) {
      n += *r;
    }
    got.resize(n);
    EXPECT_EQ(got, want);
    if (fail) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "read /src: I/O error");
    } else {
      ASSERT_TRUE(r);
    }
  }
}

// slots records the slots a WriteBehind hands over, and changes them where they lie.
class slots final : public SlotWriter {
 public:
  Status Write(std::span<uint8_t> slot) override {
    sizes.push_back(slot.size());
    for (uint8_t& b : slot) b ^= 0xff;
    out.insert(out.end(), slot.begin(), slot.end());
    if (fail_at && sizes.size() == fail_at) return Error("write /dst: no space left on device");
    return Ok();
  }
  std::vector<size_t> sizes;
  std::vector<uint8_t> out;
  size_t fail_at = 0;
};

// Writes of any size reach the slot writer as whole slots (the last one short), in order, and
// what it changes in a slot is its own: the writer's bytes stay as they were.
TEST(WriteBehindTest, ASlotWriterGetsWholeSlotsInOrder) {
  const std::vector<uint8_t> src = Bytes(100);
  slots dst;
  {
    WriteBehind behind(dst, 2, 30);
    for (size_t off = 0; off < src.size(); off += 7) {
      ASSERT_TRUE(behind.Write(
          std::span<const uint8_t>(src).subspan(off, std::min<size_t>(7, src.size() - off))));
    }
    ASSERT_TRUE(behind.Close());
  }
  EXPECT_EQ(dst.sizes, (std::vector<size_t>{30, 30, 30, 10}));
  std::vector<uint8_t> flipped = src;
  for (uint8_t& b : flipped) b ^= 0xff;
  EXPECT_EQ(dst.out, flipped);
  EXPECT_EQ(src, Bytes(100));
}

// The first failure of the writing thread comes back from the writes after it and from Close.
TEST(WriteBehindTest, TheWritersErrorComesBack) {
  slots dst;
  dst.fail_at = 1;
  WriteBehind behind(dst, 2, 16);
  const std::vector<uint8_t> src = Bytes(16);
  Status st = Ok();
  for (int i = 0; i < 100 && st; ++i) st = behind.Write(src);
  ASSERT_FALSE(st) << "a writer that stopped stops the writes";
  EXPECT_EQ(st.error().Text(), "write /dst: no space left on device");
  Status closed = behind.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "write /dst: no space left on device");
}

}  // namespace
}  // namespace parvelin::pipeline
