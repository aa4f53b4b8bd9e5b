/*
 * MkdirAll recurses on the path without its last element to create the parents first, then creates
 * the folder itself.
 */
#include "base/fs.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"

namespace parvelin {

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    errno = ENOTDIR;
    return SysError("mkdir", path);
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.find_last_of('/');
  // slash > 0 stops at the root, so "/a" recurses no further.
  if (slash != std::string::npos && slash > 0) PV_TRY(MkdirAll(trimmed.substr(0, slash), mode));
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Someone else made it meanwhile: fine when it is a folder.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    // errno is restored because stat may have overwritten it, and SysError reads errno.
    errno = err;
    return SysError("mkdir", path);
  }
  return Ok();
}

}  // namespace parvelin
