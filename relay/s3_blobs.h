// S3Blobs keeps ciphertexts in an S3-compatible object store that every relay instance shares
// (--blob-store s3://BUCKET[/PREFIX]). A blob is the object named by its id under the prefix.
// An upload goes up as it arrives, a part at a time (memory holds about one part), and is
// visible only once its object is complete; an upload dropped before that aborts its multipart
// upload. Failures to reach the store are StoreUnavailable (the relay answers 503).
#pragma once

#include <memory>

#include "relay/blob_store.h"
#include "relay/s3/s3_client.h"

namespace parvelin::relay {

class S3Blobs final : public BlobStore {
 public:
  explicit S3Blobs(std::unique_ptr<s3::S3Client> client) : client_(std::move(client)) {}

  Result<std::unique_ptr<BlobWrite>> Create(const std::string& id) override;
  Result<BlobRead> Open(const std::string& id, uint64_t first, uint64_t length) override;
  void Remove(const std::vector<std::string>& ids) override;
  Result<std::optional<std::set<std::string>>> Names() override {
    return std::optional<std::set<std::string>>();
  }
  Result<int64_t> FreeBytes() override { return INT64_MAX / 4; }
  bool Authoritative() const override { return true; }

 private:
  std::unique_ptr<s3::S3Client> client_;
};

}  // namespace parvelin::relay
