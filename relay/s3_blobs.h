// S3Blobs keeps ciphertexts in an S3-compatible object store that every relay instance shares
// (--blob-store s3://BUCKET[/PREFIX]). A blob is the object named by its id under the prefix.
// An upload goes up as it arrives, a part at a time (memory holds about one part), and is
// visible only once its object is complete; an upload dropped before that aborts its multipart
// upload. Failures to reach the store are StoreUnavailable (the relay answers 503).
//
// Each multipart upload is recorded in the ledger (the relay's records) before its first part
// goes up, under a lease that Renew extends while it runs, and forgotten once completed or
// aborted; Tidy aborts those whose lease ended, which a process that died left behind.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "relay/blob_store.h"
#include "relay/multipart_ledger.h"
#include "relay/s3/s3_client.h"

namespace parvelin::relay {

class S3Blobs final : public BlobStore {
 public:
  // A lease lasts this long and is renewed every kRenewMs while its upload runs.
  static constexpr int64_t kLeaseMs = 60'000;
  static constexpr int64_t kRenewMs = 10'000;

  // ledger must outlive this store.
  S3Blobs(std::unique_ptr<s3::S3Client> client, MultipartLedger& ledger)
      : client_(std::move(client)), ledger_(ledger) {}

  Result<std::unique_ptr<BlobWrite>> Create(const std::string& id) override;
  Result<BlobRead> Open(const std::string& id, uint64_t first, uint64_t length) override;
  void Remove(const std::vector<std::string>& ids) override;
  Result<std::optional<std::set<std::string>>> Names() override {
    return std::optional<std::set<std::string>>();
  }
  Result<int64_t> FreeBytes() override { return INT64_MAX / 4; }
  bool Authoritative() const override { return true; }
  void Renew() override;
  bool SlowWrites() const override { return true; }
  void Tidy(int64_t stale_at) override;

 private:
  friend class S3Write;
  // Begun records a multipart upload as this process's own. Ended stops renewing it, and
  // forgets its record when `settled` (completed, or its abort confirmed by the store); an
  // unsettled one is aborted by a sweep once its lease ends.
  Status Begun(const std::string& key, const std::string& upload_id);
  void Ended(const std::string& upload_id, bool settled);

  std::unique_ptr<s3::S3Client> client_;
  MultipartLedger& ledger_;
  std::mutex mu_;
  std::set<std::string> live_;  // this process's multipart uploads in progress
};

}  // namespace parvelin::relay
