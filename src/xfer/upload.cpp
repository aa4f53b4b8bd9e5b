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

// kBlock is how much plaintext the body reads from the file and encrypts at a time: one batch of
// chunks, so that the bytes stay in the processor's cache from the read to the socket.
constexpr size_t kBlock = 256 << 10;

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

// Sealed collects what the encryption writes until the body hands it on.
class Sealed final : public Writer {
 public:
  Status Write(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return Ok();
  }
  std::vector<uint8_t> bytes;
  size_t pos = 0;  // bytes already handed on
};

// EncryptingBody is the payload, encrypted from the file a block at a time as it is read. It reads
// exactly `size` bytes of plaintext and checks that the file ends there, so a file that shrinks or
// grows while it is sent fails the body before its final chunk is sealed (the relay never gets a
// complete payload). Its first error is kept.
class EncryptingBody final : public Reader {
 public:
  EncryptingBody(File& src, uint64_t size, std::string name)
      : src_(src), left_(size), name_(std::move(name)) {}

  // Start writes the header for the recipients; the payload's length is known from then on.
  Status Start(const std::vector<std::string>& recipients) {
    auto enc = e2ecrypt::Encrypt(sealed_, recipients);
    if (!enc) return enc.error();
    enc_ = std::move(*enc);
    total_ = e2ecrypt::EncryptedSize(sealed_.bytes.size(), left_);
    return Ok();
  }

  uint64_t total() const { return total_; }
  const std::optional<Error>& error() const { return err_; }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (err_) return *err_;
    while (sealed_.pos == sealed_.bytes.size() && !finished_) {
      sealed_.bytes.clear();
      sealed_.pos = 0;
      if (Status s = Refill(); !s) {
        err_ = s.error();
        return *err_;
      }
    }
    size_t n = std::min(buf.size(), sealed_.bytes.size() - sealed_.pos);
    std::copy_n(sealed_.bytes.data() + sealed_.pos, n, buf.data());
    sealed_.pos += n;
    return n;
  }

 private:
  Error Changed() const { return Error(name_ + " changed size while it was being sent"); }

  // Refill encrypts the next block of the file, or finishes the payload after its last byte.
  Status Refill() {
    if (left_ == 0) {
      uint8_t extra = 0;
      auto n = src_.Read(std::span<uint8_t>(&extra, 1));
      if (!n) return n.error();
      if (*n != 0) return Changed();
      finished_ = true;
      return enc_->Close();
    }
    block_.resize(kBlock);
    size_t want = static_cast<size_t>(std::min<uint64_t>(block_.size(), left_));
    auto n = src_.Read(std::span<uint8_t>(block_.data(), want));
    if (!n) return n.error();
    if (*n == 0) return Changed();
    left_ -= *n;
    return enc_->Write(std::span<const uint8_t>(block_.data(), *n));
  }

  File& src_;
  uint64_t left_;  // plaintext bytes still to read
  std::string name_;
  Sealed sealed_;
  std::unique_ptr<WriteCloser> enc_;
  std::vector<uint8_t> block_;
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
  Result<std::vector<client::UploadedFile>> files = Error("not sent");
  {
    // The file is read and encrypted on a thread of its own, a few blocks ahead of the socket,
    // so the encryption overlaps the sending. The thread ends with this scope.
    pipeline::ReadAhead ahead(content);
    std::optional<countingReader> counting;
    Reader* body = &ahead;
    if (progress) body = &counting.emplace(ahead, total, progress);
    files = c.Send(ids, *name_enc, total, *body);
  }
  if (!files) {
    // The body's own failure (the file changed or could not be read) says more than the
    // request's wrapping of it.
    if (content.error()) return *content.error();
    return files.error();
  }
  return SendResult{std::move(*files), total};
}

}  // namespace parvelin::xfer
