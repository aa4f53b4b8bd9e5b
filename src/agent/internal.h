// Helpers shared by the agent's source files; not part of its interface.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace parvelin::agent {

// writeConfigFile creates the file's folder (mode 0700, ancestors too) and writes data to it
// atomically; path is the result of configPath or prefsPath.
Status writeConfigFile(const Result<std::string>& path, const std::string& data);

// trimTrailingSlashes removes every trailing "/" of a relay URL.
std::string trimTrailingSlashes(std::string url);

// usableFolder makes sure dir is a folder this process can write into, creating it and its
// missing parents (mode 0755) as a download would; the error says why not.
Status usableFolder(const std::string& dir);

// readWholeFile reads a small file; nullopt when it does not exist.
Result<std::optional<std::string>> readWholeFile(const std::string& path);

}  // namespace parvelin::agent
