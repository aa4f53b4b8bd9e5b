// Exists answers whether a received file is still where the list says it is.
#pragma once

#include <string>

namespace parvelin::platform {

// Exists is true exactly when stat(2) of path succeeds (links are followed). Any error, not only
// "not found" (a folder that may not be read, a file used as a folder), gives false.
bool Exists(const std::string& path);

}  // namespace parvelin::platform
