/*
 * Stores blobs as plain files in the folder. An upload goes CreateTemp, then writes, then Commit
 * (or Discard). Open creates the folder if needed and deletes leftover temporary files. OpenBlob,
 * Gone and Remove check the id with ValidBlobName before building a path, and Names lists only
 * names that pass that check.
 */
#include "relay/blob_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "relay/secrets.h"

namespace parvelin::relay {

namespace {

constexpr const char* kTempPrefix = ".tmp-";

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// ValidBlobName is true for names this relay gives blobs (base64url ids).
bool ValidBlobName(const std::string& name) {
  // Up to 64 letters, digits, '-' or '_' are allowed. Names such as ".", ".." and any ".tmp-" file
  // fail, so Names never lists temporary files.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<BlobFiles> BlobFiles::Open(const std::string& data_dir) {
  std::string dir = data_dir + "/blobs";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", dir);
  BlobFiles blobs(dir);
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (!d) return SysError("open folder", dir);
  // Temporary names are collected first and unlinked only after the listing ends, so the folder is
  // not changed while readdir walks it.
  std::vector<std::string> temps;
  while (dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name.rfind(kTempPrefix, 0) == 0) temps.push_back(name);
  }
  for (const auto& t : temps) {
    // A file already gone counts as removed.
    if (unlink((dir + "/" + t).c_str()) != 0 && errno != ENOENT) {
      return SysError("remove", dir + "/" + t);
    }
  }
  return blobs;
}

Result<File> BlobFiles::CreateTemp() const {
  return File::Open(dir_ + "/" + kTempPrefix + NewId(), O_WRONLY | O_CREAT | O_EXCL, 0600);
}

Status BlobFiles::Commit(File& temp, const std::string& id) const {
  // The data is synced and the file closed before the rename, so the blob's name never points at
  // unflushed data. Syncing the folder afterwards makes the new name itself durable.
  PV_TRY(temp.Sync());
  PV_TRY(temp.Close());
  if (rename(temp.path().c_str(), PathOf(id).c_str()) != 0) {
    return SysError("rename", temp.path());
  }
  auto dir = File::Open(dir_, O_RDONLY | O_DIRECTORY);
  if (!dir) return dir.error();
  return dir->Sync();
}

void BlobFiles::Discard(const std::string& temp_path) const { unlink(temp_path.c_str()); }

Result<File> BlobFiles::OpenBlob(const std::string& id) const {
  if (!ValidBlobName(id)) return Error("invalid blob name");
  return File::Open(PathOf(id), O_RDONLY);
}

bool BlobFiles::Gone(const std::string& id) const {
  struct stat st {};
  // This is true only when the id is valid and lstat fails with ENOENT. Other errors return false,
  // because the blob may still exist.
  return ValidBlobName(id) && lstat(PathOf(id).c_str(), &st) != 0 && errno == ENOENT;
}

void BlobFiles::Remove(const std::vector<std::string>& ids) const {
  for (const auto& id : ids) {
    if (ValidBlobName(id)) unlink(PathOf(id).c_str());
  }
}

Result<std::set<std::string>> BlobFiles::Names() const {
  std::unique_ptr<DIR, DirCloser> d(opendir(dir_.c_str()));
  if (!d) return SysError("open folder", dir_);
  std::set<std::string> names;
  while (dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (ValidBlobName(name)) names.insert(name);
  }
  return names;
}

Result<int64_t> BlobFiles::FreeBytes() const {
  struct statvfs st {};
  if (statvfs(dir_.c_str(), &st) != 0) return SysError("statvfs", dir_);
  // For example, 1000000 available blocks × 4096 bytes per fragment gives 4096000000 bytes.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

}  // namespace parvelin::relay
