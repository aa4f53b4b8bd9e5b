#include "xfer/receive.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/fs.h"
#include "base/pipeline.h"
#include "e2ecrypt/e2ecrypt.h"
#include "xfer/names.h"
#include "xfer/transfer_detail.h"

namespace parvelin::xfer {
namespace {

constexpr std::string_view kRecordMagic = "parvelin resume 1\n";
constexpr uint64_t kEncChunk = e2ecrypt::kSealedChunkSize;
// kSaveEvery: the record is rewritten whenever this many more chunks reached the partial file.
constexpr uint64_t kSaveEvery = 64;  // 4 MiB of plaintext
// The download hands the sealed chunks to the decryption in kSlots slots of kChunksPerSlot
// chunks (about 4 MiB in all): with fewer, the two threads waited for each other more often.
constexpr size_t kSlots = 8;
constexpr size_t kChunksPerSlot = 8;

// Record is what resuming needs: the payload's header (with its nonce) and how many whole
// chunks of plaintext the partial file holds.
struct Record {
  int64_t size = 0;
  uint64_t chunks = 0;
  std::vector<uint8_t> header;
};

std::optional<uint64_t> Number(std::string_view& text, std::string_view key) {
  if (text.substr(0, key.size()) != key) return std::nullopt;
  text.remove_prefix(key.size());
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data() + text.size() || *end != '\n') return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
  return v;
}

// LoadRecord reads the record; nullopt when there is none or it is not one (start afresh).
std::optional<Record> LoadRecord(const std::string& path, int64_t size) {
  auto f = File::Open(path, O_RDONLY);
  if (!f) return std::nullopt;
  std::string text;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = f->Read(buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (text.size() > (2u << 20)) return std::nullopt;
  }
  std::string_view rest = text;
  if (rest.substr(0, kRecordMagic.size()) != kRecordMagic) return std::nullopt;
  rest.remove_prefix(kRecordMagic.size());
  auto s = Number(rest, "size ");
  auto c = Number(rest, "chunks ");
  if (!s || !c || *s != static_cast<uint64_t>(size) || rest.empty() || rest.front() != '\n') {
    return std::nullopt;
  }
  rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  const auto* header = reinterpret_cast<const uint8_t*>(rest.data());
  return Record{size, *c, std::vector<uint8_t>(header, header + rest.size())};
}

// SaveRecord writes the record atomically (a ".tmp" sibling renamed over it), mode 0600.
Status SaveRecord(const std::string& path, const Record& r) {
  std::string head = std::string(kRecordMagic) + "size " + std::to_string(r.size) + "\nchunks " +
                     std::to_string(r.chunks) + "\n\n";
  const std::string tmp = path + ".tmp";
  auto f = File::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f) return f.error();
  Status st = f->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  if (st) st = f->Write(r.header);
  if (st) st = f->Close();
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = SysError("rename", tmp);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// MoveNoReplace renames from to `to` unless something exists there (EEXIST then).
int MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

// Receiver is one decrypting download's state across its attempts, and the sink of each.
class Receiver final : public client::DownloadSink {
 public:
  Receiver(const std::string& identity, int64_t size, const std::string& plain_path,
           const Progress& progress)
      : identity_(identity),
        size_(size),
        plain_path_(plain_path),
        record_path_(ResumePath(plain_path)),
        cb_(progress) {}

  // Prepare starts an attempt: it reopens the partial file, cut back to the last chunk the
  // record counts, and readies the decryption from there. A decryption error is damage.
  Status Prepare() {
    behind_.reset();
    opener_.reset();
    head_.clear();
    opened_ = false;
    if (plain_.fd() < 0) {
      auto f = File::Open(plain_path_, O_WRONLY | O_CREAT, 0600);
      if (!f) return f.error();
      plain_ = std::move(*f);
    }
    if (!record_) record_ = LoadRecord(record_path_, size_);
    uint64_t chunks = 0;
    if (record_) {
      auto on_disk = plain_.Size();
      if (!on_disk) return on_disk.error();
      chunks = std::min(record_->chunks, *on_disk / e2ecrypt::kChunkSize);
      if (record_->header.size() + chunks * kEncChunk >= static_cast<uint64_t>(size_)) {
        record_.reset();  // the record does not fit this payload: start afresh
        chunks = 0;
      }
    }
    if (Status st = Restart(chunks); !st) {
      if (!damage_) return st;
      // The stored header no longer opens (the record was damaged on disk): start afresh, so
      // that only the payload itself can prove damaged.
      damage_.reset();
      record_.reset();
      ::unlink(record_path_.c_str());
      PV_TRY(Restart(0));
    }
    return Ok();
  }

  Status Open(int status) override {
    opened_ = true;
    if (status == 200 && n_ > 0) {
      // The relay ignored the range and sends the whole payload: start over with it.
      record_.reset();
      ::unlink(record_path_.c_str());
      PV_TRY(Restart(0));
    }
    return Ok();
  }

  Status Write(std::span<const uint8_t> data) override {
    auto room = static_cast<uint64_t>(size_ - n_);
    std::span<const uint8_t> part = data.first(std::min<uint64_t>(data.size(), room));
    if (!part.empty()) {
      PV_TRY(Push(part));
      n_ += static_cast<int64_t>(part.size());
      if (cb_) cb_(n_, size_);
    }
    if (part.size() < data.size()) {
      return Error("the relay sent more than the payload's " + std::to_string(size_) + " bytes");
    }
    return Ok();
  }

  bool opened() const { return opened_; }
  int64_t offset() const { return n_; }
  bool complete() const { return n_ == size_; }
  const std::optional<Error>& damage() const { return damage_; }

  // Finish ends the payload after its last byte arrived: the final chunk verifies, the
  // partial file is closed and the record removed. A decryption error is damage.
  Status Finish() {
    if (!opener_) {
      return Damaged(
          Error::WithDetail(e2ecrypt::ErrorKind::kHeader, "the payload ends inside its header"));
    }
    if (Status st = Drain(); !st) return Checked(st.error());
    if (Status st = opener_->Close(); !st) return Checked(st.error());
    PV_TRY(plain_.Close());
    ::unlink(record_path_.c_str());
    return Ok();
  }

  // Save records the chunks verified so far (after an attempt that ended early).
  Status Save() {
    if (!record_ || !opener_) return Ok();
    // What arrived is opened first; a damaged chunk among it is damage to the payload.
    if (Status st = Drain(); !st) {
      Error e = Checked(st.error());
      if (damage_) return e;
    }
    record_->chunks = opener_->Chunks();
    return SaveRecord(record_path_, *record_);
  }

  // Discard removes the partial file and its record.
  void Discard() {
    behind_.reset();
    (void)plain_.Close();
    ::unlink(plain_path_.c_str());
    ::unlink(record_path_.c_str());
  }

 private:
  // PlainSink appends verified plaintext to the partial file.
  class PlainSink final : public Writer {
   public:
    explicit PlainSink(File& f) : f_(f) {}
    Status Write(std::span<const uint8_t> data) override { return f_.Write(data); }

   private:
    File& f_;
  };

  // Opening runs on the decryption thread: it opens the bytes pushed so far where they lie in
  // the write-behind slots and records the chunks written every kSaveEvery chunks.
  class Opening final : public pipeline::SlotWriter {
   public:
    explicit Opening(Receiver& rx) : rx_(rx) {}
    Status Write(std::span<uint8_t> data) override {
      if (Status st = rx_.opener_->OpenInPlace(data); !st) return st;
      if (rx_.opener_->Chunks() >= rx_.record_->chunks + kSaveEvery) {
        rx_.record_->chunks = rx_.opener_->Chunks();
        return SaveRecord(rx_.record_path_, *rx_.record_);
      }
      return Ok();
    }

   private:
    Receiver& rx_;
  };

  // Start hands the opener to a decryption thread of its own, so that opening and writing the
  // plaintext overlap the download. Until Drain, only that thread touches the opener, the
  // record and the partial file.
  void Start(std::unique_ptr<e2ecrypt::ChunkOpener> opener) {
    opener_ = std::move(opener);
    // Whole chunks to a slot: the pushed bytes start at a chunk's start, so every slot does.
    behind_.emplace(opening_, kSlots, kChunksPerSlot * kEncChunk);
  }

  // Drain waits until everything pushed was opened (or the first error) and ends the thread.
  Status Drain() {
    if (!behind_) return Ok();
    Status st = behind_->Close();
    behind_.reset();
    return st;
  }

  // Restart cuts the partial file back to `chunks` whole chunks and resumes the decryption
  // there (or from the payload's start when there is no record).
  Status Restart(uint64_t chunks) {
    behind_.reset();
    opener_.reset();
    head_.clear();
    const uint64_t keep = record_ ? chunks * e2ecrypt::kChunkSize : 0;
    if (::ftruncate(plain_.fd(), static_cast<off_t>(keep)) != 0) {
      return SysError("truncate", plain_path_);
    }
    PV_TRY(plain_.Seek(keep));
    n_ = 0;
    if (!record_) return Ok();
    auto opener = e2ecrypt::DecryptFrom(record_->header, identity_, sink_, chunks);
    if (!opener) return Checked(opener.error());
    Start(std::move(*opener));
    n_ = static_cast<int64_t>(record_->header.size() + chunks * kEncChunk);
    return Ok();
  }

  // Push hands bytes to the decryption, reading the header first when it is not known yet.
  Status Push(std::span<const uint8_t> data) {
    if (!opener_) {
      head_.insert(head_.end(), data.begin(), data.end());
      auto h = e2ecrypt::HeaderSize(head_);
      if (!h) return Checked(h.error());
      if (!h->has_value()) return Ok();
      Record r;
      r.size = size_;
      r.header.assign(head_.begin(), head_.begin() + static_cast<ptrdiff_t>(**h));
      auto opener = e2ecrypt::DecryptFrom(r.header, identity_, sink_, 0);
      if (!opener) return Checked(opener.error());
      record_ = std::move(r);
      PV_TRY(SaveRecord(record_path_, *record_));
      Start(std::move(*opener));
      std::vector<uint8_t> rest(head_.begin() + static_cast<ptrdiff_t>(**h), head_.end());
      head_.clear();
      if (rest.empty()) return Ok();
      return Push(rest);
    }
    if (Status st = behind_->Write(data); !st) return Checked(st.error());
    return Ok();
  }

  // Checked marks decryption errors (those with an ErrorKind, or a bad identity) as damage and
  // returns the error either way.
  Error Checked(const Error& e) {
    if (e.Find<e2ecrypt::ErrorKind>() != nullptr || !opener_) return Damaged(e);
    return e;
  }
  Error Damaged(const Error& e) {
    damage_ = e;
    return e;
  }

  const std::string& identity_;
  const int64_t size_;
  const std::string& plain_path_;
  const std::string record_path_;
  const Progress& cb_;
  File plain_;
  PlainSink sink_{plain_};
  std::optional<Record> record_;
  std::unique_ptr<e2ecrypt::ChunkOpener> opener_;
  Opening opening_{*this};
  std::optional<pipeline::WriteBehind> behind_;  // feeds opening_ while a download runs
  std::vector<uint8_t> head_;  // the payload's first bytes while its header is incomplete
  int64_t n_ = 0;              // the payload's bytes accounted for so far
  bool opened_ = false;
  std::optional<Error> damage_;
};

// Place moves the complete partial file to a fresh final name (mode 0644).
Result<std::string> Place(const std::string& plain_path, const std::string& name,
                          const std::string& dest_dir) {
  if (::chmod(plain_path.c_str(), 0644) != 0) return SysError("chmod", plain_path);
  const std::string joined =
      (std::filesystem::path(dest_dir) / SanitizeName(name)).lexically_normal().string();
  for (int clashes = 0;; ++clashes) {
    auto dest = UniquePath(joined);
    if (!dest) return dest.error();
    if (MoveNoReplace(plain_path, *dest) == 0) return *dest;
    // Another writer took the name between the probe and the move: probe again.
    if (errno == EEXIST && clashes < detail::kCreateRetries) continue;
    return SysError("rename", plain_path);
  }
}

}  // namespace

std::string ResumePath(const std::string& plain_path) { return plain_path + ".resume"; }

Result<std::string> FetchAndUnseal(const client::Client& c, const std::string& id, int64_t size,
                                   const std::string& identity, const std::string& name,
                                   const std::string& dest_dir, const std::string& plain_path,
                                   const Progress& progress, const FetchOptions& options) {
  PV_TRY(MkdirAll(std::filesystem::path(plain_path).parent_path().string(), 0755));
  Receiver rx(identity, size, plain_path, progress);
  auto damaged = [&rx]() -> Error {
    rx.Discard();
    return Error::Wrap("decrypt: ", *rx.damage());
  };

  std::optional<Error> copy_err;
  int attempt = 1;
  for (;; ++attempt) {
    if (Status st = rx.Prepare(); !st) {
      if (rx.damage()) return damaged();
      return st.error();
    }
    Status st = c.Download(id, rx.offset(), rx);
    if (rx.damage()) return damaged();
    if (!rx.opened()) {
      // No body arrived: the relay refused, or the request failed on the way.
      Error err = st ? Error("GET " + id + ": no answer") : st.error();
      if (err.Find<client::APIError>() != nullptr) return err;
      if (attempt >= detail::kAttempts || !detail::Pause(options, detail::kPause)) return err;
      continue;
    }
    copy_err.reset();
    if (!st) copy_err = st.error();
    if (rx.complete() && !copy_err) {
      if (Status fin = rx.Finish(); !fin) {
        if (rx.damage()) return damaged();
        return fin.error();
      }
      return Place(plain_path, name, dest_dir);
    }
    // What verified so far is kept for the next attempt (a failure to record it only makes
    // the next attempt start further back).
    (void)rx.Save();
    if (rx.damage()) return damaged();
    if (attempt >= detail::kAttempts || !detail::Pause(options, detail::kPause)) break;
  }
  Error reason =
      copy_err ? *copy_err : Error("stream ended short of " + std::to_string(size) + " bytes");
  return Error::Wrap("download failed after " + std::to_string(attempt) + " attempts: ", reason);
}

}  // namespace parvelin::xfer
