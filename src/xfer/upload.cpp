#include "xfer/upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/file.h"
#include "base/pipeline.h"
#include "e2ecrypt/e2ecrypt.h"
#include "xfer/names.h"

namespace parvelin::xfer {
namespace {

// countingReader reports every read that delivered bytes to the progress callback.
class countingReader final : public Reader {
 public:
  countingReader(Reader& r, int64_t total, const Progress& cb) : r_(r), total_(total), cb_(cb) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = r_.Read(buf);
    if (n && *n > 0) {
      n_ += static_cast<int64_t>(*n);
      cb_(n_, total_);
    }
    return n;
  }

 private:
  Reader& r_;
  int64_t n_ = 0;
  int64_t total_;
  const Progress& cb_;
};

// Sealed takes what the encryption writes: straight into the caller's buffer while it has room
// (the request body's buffer), the rest into `spill` until the next read hands it on.
class Sealed final : public Writer {
 public:
  Status Write(std::span<const uint8_t> data) override {
    size_t n = std::min(data.size(), target.size() - filled);
    std::copy_n(data.data(), n, target.data() + filled);
    filled += n;
    spill.insert(spill.end(), data.begin() + static_cast<ptrdiff_t>(n), data.end());
    return Ok();
  }
  std::span<uint8_t> target;
  size_t filled = 0;
  std::vector<uint8_t> spill;
  size_t pos = 0;  // spilled bytes already handed on
};

// EncryptingBody is the payload, encrypted as the request reads it: a thread of its own reads
// the file a few blocks ahead, and the caller's thread seals the blocks straight into the
// request's buffer, so the cipher takes the place of a copy. It reads exactly `size` bytes of
// plaintext and checks that the file ends there, so a file that shrinks or grows while it is
// sent fails the body before its final chunk is sealed (the relay never gets a complete
// payload). Its first error is kept.
class EncryptingBody final : public Reader {
 public:
  EncryptingBody(File& src, uint64_t size, std::string name)
      : src_(src), left_(size), name_(std::move(name)) {}

  // Start writes the header for the recipients; the payload's length is known from then on.
  // The file is read ahead from here on.
  Status Start(const std::vector<std::string>& recipients) {
    auto enc = e2ecrypt::Encrypt(sealed_, recipients);
    if (!enc) return enc.error();
    enc_ = std::move(*enc);
    total_ = e2ecrypt::EncryptedSize(sealed_.spill.size(), left_);
    ahead_.emplace(src_);
    return Ok();
  }

  uint64_t total() const { return total_; }
  const std::optional<Error>& error() const { return err_; }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (err_) return *err_;
    if (buf.empty()) return size_t{0};
    if (sealed_.pos == sealed_.spill.size()) {
      sealed_.spill.clear();
      sealed_.pos = 0;
      sealed_.target = buf;
      sealed_.filled = 0;
      while (sealed_.filled == 0 && sealed_.spill.empty() && !finished_) {
        if (Status s = Refill(buf.size()); !s) {
          err_ = s.error();
          sealed_.target = {};
          return *err_;
        }
      }
      sealed_.target = {};
      if (sealed_.filled > 0) return sealed_.filled;
    }
    size_t n = std::min(buf.size(), sealed_.spill.size() - sealed_.pos);
    std::copy_n(sealed_.spill.data() + sealed_.pos, n, buf.data());
    sealed_.pos += n;
    return n;
  }

 private:
  Error Changed() const { return Error(name_ + " changed size while it was being sent"); }

  // Refill encrypts the next piece of the file, sized so that what it seals fits `room` (the
  // stream holds one chunk back, so k chunks in never seal more than k chunks out), or finishes
  // the payload after its last byte.
  Status Refill(size_t room) {
    if (block_.empty()) {
      ahead_->Release();
      auto b = ahead_->Next();
      if (!b) return b.error();
      block_ = *b;
      if (block_.size() > left_) return Changed();
      left_ -= block_.size();
      if (block_.empty()) {
        if (left_ != 0) return Changed();
        finished_ = true;
        return enc_->Close();
      }
    }
    size_t piece = std::max<size_t>(1, room / e2ecrypt::kSealedChunkSize) * e2ecrypt::kChunkSize;
    std::span<const uint8_t> now = block_.first(std::min(piece, block_.size()));
    block_ = block_.subspan(now.size());
    return enc_->Write(now);
  }

  File& src_;
  uint64_t left_;  // plaintext bytes not read yet
  std::string name_;
  Sealed sealed_;
  std::unique_ptr<WriteCloser> enc_;
  std::optional<pipeline::ReadAhead> ahead_;  // destroyed first: it reads src_
  std::span<const uint8_t> block_;            // the rest of the block read ahead
  uint64_t total_ = 0;
  bool finished_ = false;
  std::optional<Error> err_;
};

// Base is the last element of a path, as on disk.
std::string Base(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

Result<SendResult> Send(const client::Client& c, const std::string& own_recipient,
                        const std::string& path, const std::vector<client::Friend>& friends,
                        const Progress& progress) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path);
  if (S_ISDIR(st.st_mode)) return Error("Folders aren't supported yet: zip it first.");

  auto src = File::Open(path, O_RDONLY);
  if (!src) return src.error();

  std::vector<std::string> recipients{own_recipient};
  std::vector<std::string> ids;
  for (const client::Friend& f : friends) {
    recipients.push_back(f.Pubkey);
    ids.push_back(f.ID);
  }

  const std::string name = Base(path);
  EncryptingBody content(*src, static_cast<uint64_t>(st.st_size), name);
  PV_TRY(content.Start(recipients));

  auto name_enc = EncryptName(name, recipients);
  if (!name_enc) return name_enc.error();

  const auto total = static_cast<int64_t>(content.total());
  std::optional<countingReader> counting;
  Reader* body = &content;
  if (progress) body = &counting.emplace(content, total, progress);
  auto files = c.Send(ids, *name_enc, total, *body);
  if (!files) {
    // The body's own failure (the file changed or could not be read) says more than the
    // request's wrapping of it.
    if (content.error()) return *content.error();
    return files.error();
  }
  return SendResult{std::move(*files), total};
}

}  // namespace parvelin::xfer
