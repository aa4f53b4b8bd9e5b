// BlobFiles keeps one file per stored ciphertext in the "blobs" folder of the data folder. An
// upload is written to a temporary file (".tmp-" + random) and becomes the blob named by its id
// only once complete: the data is flushed to disk (fsync), the file renamed and the folder
// flushed. Temporary files found at start-up belong to uploads cut short and are removed.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/result.h"

namespace parvelin::relay {

class BlobFiles {
 public:
  // Open creates the folder if missing and removes leftover temporary files.
  static Result<BlobFiles> Open(const std::string& data_dir);

  // CreateTemp opens a new, empty temporary file for an upload (mode 0600).
  Result<File> CreateTemp() const;
  // Commit flushes the temporary file, renames it to the blob `id` and flushes the folder.
  Status Commit(File& temp, const std::string& id) const;
  // Discard removes a temporary file.
  void Discard(const std::string& temp_path) const;
  // OpenBlob opens a stored blob for reading.
  Result<File> OpenBlob(const std::string& id) const;
  // Gone is true when the blob's file does not exist (an open failing otherwise is passing).
  bool Gone(const std::string& id) const;
  // Remove deletes stored blobs; a missing file is no error.
  void Remove(const std::vector<std::string>& ids) const;
  // Names lists the blobs present on disk.
  Result<std::set<std::string>> Names() const;
  // FreeBytes is the space left on the folder's file system for unprivileged users.
  Result<int64_t> FreeBytes() const;

  const std::string& dir() const { return dir_; }

 private:
  explicit BlobFiles(std::string dir) : dir_(std::move(dir)) {}
  std::string PathOf(const std::string& id) const { return dir_ + "/" + id; }
  std::string dir_;
};

}  // namespace parvelin::relay
