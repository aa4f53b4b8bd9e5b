/*
 * Answers existence through stat(2), treating an empty path as absent.
 */
#include "platform/exists.h"

#include <sys/stat.h>

namespace parvelin::platform {

bool Exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace parvelin::platform
