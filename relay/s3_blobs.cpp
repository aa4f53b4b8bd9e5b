#include "relay/s3_blobs.h"

#include "relay/clock.h"
#include "relay/log.h"
#include "relay/store/unavailable.h"

namespace parvelin::relay {

namespace {

// Classify marks the store's passing failures (no answer, 5xx, throttling) as unavailable.
Error Classify(const Error& err) {
  const s3::S3Failure* f = err.Find<s3::S3Failure>();
  if (f == nullptr || f->Unavailable()) {
    return Error::WithDetail(StoreUnavailable{}, err.Text());
  }
  return err;
}

// At most this many left-behind uploads are aborted per sweep (the next sweep takes the rest).
constexpr int kTidyBatch = 100;

}  // namespace

class S3Write final : public BlobWrite {
 public:
  S3Write(S3Blobs& blobs, const std::string& key)
      : blobs_(blobs), upload_(blobs.client_->BeginUpload(key)) {
    upload_->OnBegin([this, key](const std::string& upload_id) -> Status {
      PV_TRY(blobs_.Begun(key, upload_id));
      upload_id_ = upload_id;
      return Ok();
    });
  }
  // An upload dropped before its commit aborts its multipart upload.
  ~S3Write() override {
    if (upload_id_.empty()) return;
    if (committed_) {
      blobs_.Ended(upload_id_, true);
      return;
    }
    Status st = upload_->Abort();
    if (!st) LogLine("warning: multipart upload not aborted yet: " + st.error().Text());
    blobs_.Ended(upload_id_, static_cast<bool>(st));
  }
  Status Write(std::span<const uint8_t> data) override {
    if (Status st = upload_->Write(data); !st) return Classify(st.error());
    return Ok();
  }
  Status Commit() override {
    if (Status st = upload_->Close(); !st) return Classify(st.error());
    committed_ = true;
    return Ok();
  }

 private:
  S3Blobs& blobs_;
  std::unique_ptr<s3::Upload> upload_;
  std::string upload_id_;  // set once the multipart upload is begun and recorded
  bool committed_ = false;
};

Status S3Blobs::Begun(const std::string& key, const std::string& upload_id) {
  {
    std::lock_guard lock(mu_);
    live_.insert(upload_id);
  }
  if (Status st = ledger_.RecordMultipart(upload_id, key, NowMs() + kLeaseMs); !st) {
    std::lock_guard lock(mu_);
    live_.erase(upload_id);
    return st;
  }
  return Ok();
}

void S3Blobs::Ended(const std::string& upload_id, bool settled) {
  {
    std::lock_guard lock(mu_);
    live_.erase(upload_id);
  }
  if (!settled) return;
  // Should this fail, a sweep finds the record once its lease ends; aborting a finished
  // upload again is harmless.
  if (Status st = ledger_.ForgetMultipart(upload_id); !st) {
    LogLine("warning: multipart upload record not removed: " + st.error().Text());
  }
}

void S3Blobs::Renew() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    ids.assign(live_.begin(), live_.end());
  }
  if (ids.empty()) return;
  if (Status st = ledger_.RenewMultiparts(ids, NowMs() + kLeaseMs); !st) {
    LogLine("warning: multipart upload leases not renewed: " + st.error().Text());
  }
}

void S3Blobs::Tidy(int64_t stale_at) {
  auto stale = ledger_.StaleMultiparts(stale_at, kTidyBatch);
  if (!stale) {
    LogLine("error: sweep: multipart uploads: " + stale.error().Text());
    return;
  }
  for (const auto& r : *stale) {
    {
      std::lock_guard lock(mu_);
      if (live_.contains(r.upload_id)) continue;  // this process's own, still running
    }
    if (Status st = client_->AbortUpload(r.key, r.upload_id); !st) {
      LogLine("error: aborting the unfinished upload of stored file " + r.key + ": " +
              st.error().Text());
      continue;
    }
    LogLine("aborted the unfinished upload of stored file " + r.key +
            " left by a relay that stopped");
    if (Status st = ledger_.ForgetMultipart(r.upload_id); !st) {
      LogLine("warning: multipart upload record not removed: " + st.error().Text());
    }
  }
}

Result<std::unique_ptr<BlobWrite>> S3Blobs::Create(const std::string& id) {
  return std::unique_ptr<BlobWrite>(std::make_unique<S3Write>(*this, id));
}

Result<BlobRead> S3Blobs::Open(const std::string& id, uint64_t first, uint64_t length) {
  BlobRead r;
  if (length == 0) {
    // An empty range (an empty file) reads nothing; only its existence matters.
    auto size = client_->Head(id);
    if (!size) return Classify(size.error());
    r.missing = !size->has_value();
    return r;
  }
  auto stream = client_->OpenRange(id, first, length);
  if (!stream) {
    const s3::S3Failure* f = stream.error().Find<s3::S3Failure>();
    if (f != nullptr && f->status == 404) {
      r.missing = true;
      return r;
    }
    return Classify(stream.error());
  }
  r.stream = std::move(*stream);
  return r;
}

void S3Blobs::Remove(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (Status st = client_->Delete(id); !st) {
      LogLine("error: removing stored file " + id + ": " + st.error().Text());
    }
  }
}

}  // namespace parvelin::relay
