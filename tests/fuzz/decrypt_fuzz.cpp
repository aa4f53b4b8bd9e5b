// Fuzzes header parsing and payload decryption: any input, opened with a fixed identity (the
// testkit's, so that seeds from the testkit reach the payload), must give plaintext or an error
// with an ErrorKind (the source itself never fails), and DecryptBytes must agree with the stream,
// as must the push form a download uses (HeaderSize, DecryptFrom, the chunks pushed in pieces).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/memio.h"
#include "e2ecrypt/e2ecrypt.h"

namespace {

constexpr const char* kIdentity =
    "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0";

void Check(bool ok) {
  if (!ok) std::abort();
}

class VectorWriter final : public parvelin::Writer {
 public:
  parvelin::Status Write(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return parvelin::Ok();
  }
  std::vector<uint8_t> bytes;
};

// Pushed decrypts input in the push form; true with the plaintext, false on an error (which
// must carry an ErrorKind).
bool Pushed(std::span<const uint8_t> input, size_t step, std::vector<uint8_t>& plain) {
  auto h = parvelin::e2ecrypt::HeaderSize(input);
  if (!h) {
    Check(h.error().Find<parvelin::e2ecrypt::ErrorKind>() != nullptr);
    return false;
  }
  if (!h->has_value()) return false;  // the input ends inside its header
  Check(**h <= input.size());
  VectorWriter out;
  auto o = parvelin::e2ecrypt::DecryptFrom(input.first(**h), kIdentity, out, 0);
  if (!o) {
    Check(o.error().Find<parvelin::e2ecrypt::ErrorKind>() != nullptr);
    return false;
  }
  parvelin::Status st = parvelin::Ok();
  for (size_t off = **h; off < input.size() && st; off += step) {
    st = (*o)->Write(input.subspan(off, std::min(step, input.size() - off)));
  }
  if (st) st = (*o)->Close();
  if (!st) {
    Check(st.error().Find<parvelin::e2ecrypt::ErrorKind>() != nullptr);
    return false;
  }
  plain = std::move(out.bytes);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  // The source's step and the read size vary with the input's length.
  parvelin::BytesReader src(input, 1 + size % 997);
  std::vector<uint8_t> plain;
  bool stream_ok = false;
  auto r = parvelin::e2ecrypt::Decrypt(src, kIdentity);
  if (!r) {
    Check(r.error().Find<parvelin::e2ecrypt::ErrorKind>() != nullptr);
  } else {
    std::vector<uint8_t> buf(size % 2 ? 1000 : (1 << 20));
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) {
        Check(n.error().Find<parvelin::e2ecrypt::ErrorKind>() != nullptr);
        auto again = (*r)->Read(buf);
        Check(!again && again.error().Text() == n.error().Text());
        break;
      }
      if (*n == 0) {
        stream_ok = true;
        break;
      }
      plain.insert(plain.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
  }
  auto bytes = parvelin::e2ecrypt::DecryptBytes(input, kIdentity);
  Check(static_cast<bool>(bytes) == stream_ok);
  if (bytes) Check(*bytes == plain);
  std::vector<uint8_t> pushed;
  Check(Pushed(input, 1 + size % 70001, pushed) == stream_ok);
  if (stream_ok) Check(pushed == plain);
  return 0;
}
