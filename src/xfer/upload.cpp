#include "xfer/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "base/file.h"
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

// LimitReader reads at most `left` bytes of r.
class LimitReader final : public Reader {
 public:
  LimitReader(Reader& r, uint64_t left) : r_(r), left_(left) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (left_ == 0) return size_t{0};
    if (buf.size() > left_) buf = buf.first(static_cast<size_t>(left_));
    auto n = r_.Read(buf);
    if (n) left_ -= *n;
    return n;
  }

 private:
  Reader& r_;
  uint64_t left_;
};

// TempFile is the "pv-send-*" file holding the ciphertext: closed, then deleted, when it goes.
struct TempFile {
  File file;
  std::string path;

  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    (void)file.Close();
    if (!path.empty()) ::unlink(path.c_str());  // errors ignored
  }
};

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// CreateTemp makes a new file "pv-send-XXXXXX" (random, mode 0600) in the temporary folder.
Status CreateTemp(TempFile& t) {
  std::string pattern = TempDir() + "/pv-send-XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return SysError("create temporary file", TempDir() + "/pv-send-*");
  t.path = pattern;
  auto f = File::Open(t.path, O_RDWR);
  ::close(fd);
  if (!f) return f.error();
  t.file = std::move(*f);
  return Ok();
}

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

  TempFile temp;  // declared after src: closed and deleted before src is closed
  PV_TRY(CreateTemp(temp));

  auto enc = e2ecrypt::Encrypt(temp.file, recipients);
  if (!enc) return enc.error();
  LimitReader content(*src, static_cast<uint64_t>(st.st_size));
  if (auto copied = Copy(**enc, content); !copied) return copied.error();
  PV_TRY((*enc)->Close());

  auto size = temp.file.Size();
  if (!size) return size.error();
  PV_TRY(temp.file.Seek(0));

  auto name_enc = EncryptName(Base(path), recipients);
  if (!name_enc) return name_enc.error();

  const auto total = static_cast<int64_t>(*size);
  std::optional<countingReader> counting;
  Reader* body = &temp.file;
  if (progress) body = &counting.emplace(temp.file, total, progress);

  auto files = c.Send(ids, *name_enc, total, *body);
  if (!files) return files.error();
  return SendResult{std::move(*files), total};
}

}  // namespace parvelin::xfer
