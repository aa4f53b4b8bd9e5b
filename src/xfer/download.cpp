/*
 * Downloads an inbox file's ciphertext into a partial file over several attempts, then decrypts it
 * into a final name. Each attempt of FetchToPart measures the partial file, builds a PartSink at
 * that offset and lets the client stream into it. The sink opens the file only when the relay
 * answers, and it caps writes at the payload's size. Between attempts, Pause either calls the
 * caller's hook or waits on the stop token. Unseal streams the decrypted partial file into a new,
 * exclusively created file.
 */
#include "xfer/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/file.h"
#include "base/fs.h"
#include "e2ecrypt/e2ecrypt.h"
#include "xfer/names.h"
#include "xfer/transfer_detail.h"

namespace parvelin::xfer {
namespace detail {

// A missing or unreadable file counts as 0 bytes, so the attempt then asks for the payload from
// its start.
int64_t SizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

bool Pause(const FetchOptions& options, std::chrono::milliseconds d) {
  if (options.pause) return options.pause(d);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token stop = options.stop;
  // The predicate is never true, so the wait ends only on the timeout or a stop request; the
  // result is true only when no stop was requested.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace detail

namespace {

using detail::kAttempts;
using detail::kCreateRetries;
using detail::kPause;
using detail::SizeOf;

// PartSink appends one answer's body to the partial file (opened only once the relay answered)
// through the countingWriter's count. It never writes past the payload's full size.
class PartSink final : public client::DownloadSink {
 public:
  PartSink(const std::string& path, int64_t have, int64_t size, const Progress& progress)
      : path_(path), n_(have), total_(size), cb_(progress) {}

  // opened_ is set before the file is opened, so FetchToPart treats an open failure as an answered
  // attempt and returns it through open_failed instead of retrying.
  Status Open(int status) override {
    opened_ = true;
    auto f = File::Open(path_, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (!f) {
      open_failed_ = true;
      return f.error();
    }
    file_ = std::move(*f);
    if (status == 200 && n_ > 0) {
      // The relay ignored the range and sends the whole payload: the partial file starts over,
      // so what is on disk stays the payload's beginning.
      if (::ftruncate(file_.fd(), 0) != 0) {
        open_failed_ = true;
        return SysError("truncate", path_);
      }
      n_ = 0;
    }
    return Ok();
  }

  // Write is the countingWriter's write: store, add to the count, report.
  Status Write(std::span<const uint8_t> data) override {
    // room is the bytes still missing: with size 100 and 90 on disk, a 30-byte piece writes 10 and
    // then returns the error.
    auto room = static_cast<uint64_t>(total_ - n_);
    std::span<const uint8_t> part = data.first(std::min<uint64_t>(data.size(), room));
    if (!part.empty()) {
      PV_TRY(file_.Write(part));
      n_ += static_cast<int64_t>(part.size());
      if (cb_) cb_(n_, total_);
    }
    if (part.size() < data.size()) {
      return Error("the relay sent more than the payload's " + std::to_string(total_) + " bytes");
    }
    return Ok();
  }

  Status Close() { return file_.Close(); }
  bool opened() const { return opened_; }
  bool open_failed() const { return open_failed_; }

 private:
  const std::string& path_;
  File file_;
  int64_t n_;
  int64_t total_;
  const Progress& cb_;
  bool opened_ = false;
  bool open_failed_ = false;
};

}  // namespace

Status FetchToPart(const client::Client& c, const std::string& id, int64_t size,
                   const std::string& part_path, const Progress& progress,
                   const FetchOptions& options) {
  PV_TRY(MkdirAll(std::filesystem::path(part_path).parent_path().string(), 0755));
  auto pause = [&options](std::chrono::milliseconds d) { return detail::Pause(options, d); };

  std::optional<Error> copy_err;
  int attempt = 1;
  for (;; ++attempt) {
    int64_t have = SizeOf(part_path);
    // This is checked before every request, so a partial file completed by an earlier run costs no
    // request.
    if (have >= size) return Ok();

    PartSink sink(part_path, have, size, progress);
    Status st = c.Download(id, have, sink);
    if (!sink.opened()) {
      // No body arrived: the relay refused, or the request failed on the way.
      Error err = st ? Error("GET " + id + ": no answer") : st.error();
      // A refusal by the relay ends at once, with no pause and no further attempt.
      if (err.Find<client::APIError>() != nullptr) return err;
      if (attempt >= kAttempts || !pause(kPause)) return err;
      continue;
    }
    // A local file problem is not retried.
    if (sink.open_failed()) return st.error();
    copy_err.reset();
    if (!st) copy_err = st.error();
    if (Status closed = sink.Close(); !closed && !copy_err) copy_err = closed.error();
    // Success is judged from the file on disk rather than from st, so a stream that failed after
    // its last byte still counts.
    if (SizeOf(part_path) == size) return Ok();
    // Bytes from a short stream stay on disk, and the next attempt resumes from the new size.
    if (attempt >= kAttempts || !pause(kPause)) break;
  }
  Error reason =
      copy_err ? *copy_err : Error("stream ended short of " + std::to_string(size) + " bytes");
  // attempt is the number of attempts made, for example 3 when the third one also ended short.
  return Error::Wrap("download failed after " + std::to_string(attempt) + " attempts: ", reason);
}

Result<std::string> Unseal(const std::string& identity, const std::string& part_path,
                           const std::string& name, const std::string& dest_dir) {
  auto src = File::Open(part_path, O_RDONLY);
  if (!src) return src.error();
  auto plain = e2ecrypt::Decrypt(*src, identity);
  if (!plain) return Error::Wrap("decrypt: ", plain.error());

  const std::string joined =
      (std::filesystem::path(dest_dir) / SanitizeName(name)).lexically_normal().string();
  for (int clashes = 0;; ++clashes) {
    // UniquePath only probes for a free name; O_EXCL below is what keeps an existing file from
    // being overwritten.
    auto dest = UniquePath(joined);
    if (!dest) return dest.error();
    auto out = File::Open(*dest, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!out) {
      int err = errno;
      // Another writer took the name between the probe and the creation: probe again.
      if (err == EEXIST && clashes < kCreateRetries) continue;
      return out.error();
    }
    // A failure partway through the payload removes the half-written final file, and the partial
    // file is kept.
    if (auto copied = Copy(*out, **plain); !copied) {
      (void)out->Close();
      ::unlink(dest->c_str());
      return Error::Wrap("decrypt: ", copied.error());
    }
    PV_TRY(out->Close());
    ::unlink(part_path.c_str());  // errors ignored
    return *dest;
  }
}

}  // namespace parvelin::xfer
