/*
 * Keeps each blob as a file through BlobFiles. Create opens a temporary file and wraps it in a
 * FileWrite, which writes into it and on Commit hands it to BlobFiles::Commit under the blob's id.
 * A FileWrite destroyed without a successful Commit discards the temporary file. Open tells a file
 * that is gone (missing) apart from one that failed to open.
 */
#include "relay/folder_blobs.h"

namespace parvelin::relay {

namespace {

class FileWrite final : public BlobWrite {
 public:
  FileWrite(const BlobFiles& files, File temp, std::string id)
      : files_(files), temp_(std::move(temp)), path_(temp_.path()), id_(std::move(id)) {}
  ~FileWrite() override {
    // This also runs when Commit failed, since committed_ is set only after BlobFiles::Commit
    // succeeds.
    if (!committed_) files_.Discard(path_);
  }
  Status Write(std::span<const uint8_t> data) override { return temp_.Write(data); }
  Status Commit() override {
    PV_TRY(files_.Commit(temp_, id_));
    committed_ = true;
    return Ok();
  }

 private:
  const BlobFiles& files_;
  File temp_;
  std::string path_;
  std::string id_;
  bool committed_ = false;
};

}  // namespace

Result<std::unique_ptr<BlobWrite>> FolderBlobs::Create(const std::string& id) {
  auto temp = files_.CreateTemp();
  if (!temp) return temp.error();
  return std::unique_ptr<BlobWrite>(std::make_unique<FileWrite>(files_, std::move(*temp), id));
}

Result<BlobRead> FolderBlobs::Open(const std::string& id, uint64_t first, uint64_t) {
  auto file = files_.OpenBlob(id);
  BlobRead r;
  if (!file) {
    // A passing failure (out of file descriptors, a permission) leaves the file there.
    if (!files_.Gone(id)) return file.error();
    r.missing = true;
    return r;
  }
  r.file = std::move(*file);
  r.offset = first;
  return r;
}

Result<std::optional<std::set<std::string>>> FolderBlobs::Names() {
  auto names = files_.Names();
  if (!names) return names.error();
  return std::optional<std::set<std::string>>(std::move(*names));
}

}  // namespace parvelin::relay
