/*
 * Strips user information from the relay URL, then stores the rest as the file's origin extended
 * attribute.
 */
#include "platform/zone.h"

#include <sys/xattr.h>

#include <cerrno>

#include "base/file.h"

namespace parvelin::platform {

std::string OriginForMark(const std::string& origin_url) {
  auto scheme_end = origin_url.find("://");
  if (scheme_end == std::string::npos) return origin_url;
  size_t host_start = scheme_end + 3;
  size_t authority_end = origin_url.find_first_of("/?#", host_start);
  if (authority_end == std::string::npos) authority_end = origin_url.size();
  size_t at = origin_url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at == std::string::npos || at < host_start) return origin_url;
  return origin_url.substr(0, host_start) + origin_url.substr(at + 1);
}

Status MarkFromInternet(const std::string& path, const std::string& origin_url) {
  std::string url = OriginForMark(origin_url);
  if (url.empty()) return Ok();
  if (::setxattr(path.c_str(), kOriginAttribute, url.data(), url.size(), 0) == 0) return Ok();
  if (errno == ENOTSUP) return Ok();
  return SysError("setxattr", path);
}

}  // namespace parvelin::platform
