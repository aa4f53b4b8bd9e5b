// FolderBlobs is the BlobStore of a single relay: BlobFiles in the data folder.
#pragma once

#include "relay/blob_files.h"
#include "relay/blob_store.h"

namespace parvelin::relay {

class FolderBlobs final : public BlobStore {
 public:
  // shared_records: the records are shared with other instances (--database), each keeping a
  // folder of its own, so a file missing here is not known to be lost.
  FolderBlobs(BlobFiles files, bool shared_records)
      : files_(std::move(files)), shared_records_(shared_records) {}

  Result<std::unique_ptr<BlobWrite>> Create(const std::string& id) override;
  Result<BlobRead> Open(const std::string& id, uint64_t first, uint64_t length) override;
  void Remove(const std::vector<std::string>& ids) override { files_.Remove(ids); }
  Result<std::optional<std::set<std::string>>> Names() override;
  Result<int64_t> FreeBytes() override { return files_.FreeBytes(); }
  bool Authoritative() const override { return !shared_records_; }

 private:
  BlobFiles files_;
  bool shared_records_;
};

}  // namespace parvelin::relay
