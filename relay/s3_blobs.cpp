#include "relay/s3_blobs.h"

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

class S3Write final : public BlobWrite {
 public:
  explicit S3Write(std::unique_ptr<s3::Upload> upload) : upload_(std::move(upload)) {}
  // Destroying an Upload that was not closed aborts its multipart upload.
  Status Write(std::span<const uint8_t> data) override {
    if (Status st = upload_->Write(data); !st) return Classify(st.error());
    return Ok();
  }
  Status Commit() override {
    if (Status st = upload_->Close(); !st) return Classify(st.error());
    return Ok();
  }

 private:
  std::unique_ptr<s3::Upload> upload_;
};

}  // namespace

Result<std::unique_ptr<BlobWrite>> S3Blobs::Create(const std::string& id) {
  return std::unique_ptr<BlobWrite>(std::make_unique<S3Write>(client_->BeginUpload(id)));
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
