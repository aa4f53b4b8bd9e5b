// Paths of the configuration files and the atomic write they share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>

#include "agent/internal.h"
#include "agent/store.h"
#include "base/file.h"
#include "base/fs.h"
#include "platform/paths.h"

namespace parvelin::agent {
namespace {

Result<std::string> pathOf(const std::string& explicit_path, const char* env_name,
                           const char* file_name) {
  // The precedence is the explicit path, then a non-empty environment variable, then the platform
  // config directory. For example, "/home/u/.config" gives "/home/u/.config/parvelin/config.json".
  if (!explicit_path.empty()) return explicit_path;
  if (const char* v = std::getenv(env_name); v != nullptr && *v != '\0') return std::string(v);
  PV_ASSIGN_OR_RETURN(std::string dir, platform::ConfigDir());
  return dir + "/parvelin/" + file_name;
}

std::string parentOf(const std::string& path) {
  // For example, "a.json" gives ".", "/x" gives "/", and "/a/b/c.json" gives "/a/b".
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::string> configPath(const FilePaths& paths) {
  return pathOf(paths.config, "PARVELIN_CONFIG_FILE", "config.json");
}

Result<std::string> prefsPath(const FilePaths& paths) {
  return pathOf(paths.prefs, "PARVELIN_PREFS_FILE", "prefs.json");
}

Status writeFileAtomic(const std::string& path, const std::string& data) {
  // The temporary file sits beside the target, so the rename stays within one directory.
  std::string tmp = path + ".tmp";
  {
    auto f = File::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!f) return f.error();
    // An older temporary file keeps its mode on truncation; the content may be a secret.
    if (::fchmod(f->fd(), 0600) != 0) return SysError("chmod", tmp);
    PV_TRY(f->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
    // The content reaches the disk before the rename makes it visible under the real name.
    PV_TRY(f->Sync());
    PV_TRY(f->Close());
  }
  // The rename replaces the target in one step. If it fails, the old file is untouched and the
  // temporary file is left behind.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return SysError("rename", tmp);
  // Make the rename itself durable; a failure here does not undo the write.
  if (int dfd = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

// writeConfigFile is the shared procedure of saveConfig and savePrefs.
Status writeConfigFile(const Result<std::string>& path, const std::string& data) {
  if (!path) return path.error();
  // Missing parent directories are created with mode 0700.
  PV_TRY(MkdirAll(parentOf(*path), 0700));
  return writeFileAtomic(*path, data);
}

Status usableFolder(const std::string& dir) {
  PV_TRY(MkdirAll(dir, 0755));
  // Checks both write and search permission on the folder.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return SysError("write to", dir);
  return Ok();
}

Result<std::optional<std::string>> readWholeFile(const std::string& path) {
  auto f = File::Open(path, O_RDONLY);
  if (!f) {
    // Only a file that does not exist gives an empty result; any other open failure is returned as
    // an error.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return std::optional<std::string>();
    return f.error();
  }
  std::string out;
  uint8_t buf[16384];
  for (;;) {
    // Reads in 16 KiB chunks until Read reports 0 bytes.
    auto n = f->Read(buf);
    if (!n) return n.error();
    if (*n == 0) return std::optional<std::string>(std::move(out));
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

int64_t sizeOf(const std::string& path) {
  struct stat st {};
  // A stat failure returns 0, which cannot be told apart from an empty file.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace parvelin::agent
