// Helpers shared by the agent's source files; not part of its interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/state.h"
#include "base/result.h"
#include "client/records.h"

namespace parvelin::agent {

// writeConfigFile creates the file's folder (mode 0700, ancestors too) and writes data to it
// atomically; path is the result of configPath or prefsPath.
Status writeConfigFile(const Result<std::string>& path, const std::string& data);

// decryptName gives the text shown for an encrypted file name: the sanitised name, or
// "(encrypted)" without an identity or when it is not for this identity, or "(unreadable)".
std::string decryptName(const std::string& identity, const std::string& name_enc);

// downRow is a received file's row "down:" + id, with the sender's name and id.
TransferRow downRow(const std::string& id, const std::string& name, const std::string& sender_name,
                    const std::string& sender_id, int64_t size, RowStatus status,
                    const std::string& at);

// friendOf is the agent's Friend for the relay's record and the stored policy.
Friend friendOf(const client::Friend& f, Policy policy);

// trimTrailingSlashes removes every trailing "/" of a relay URL.
std::string trimTrailingSlashes(std::string url);

// usableFolder makes sure dir is a folder this process can write into, creating it and its
// missing parents (mode 0755) as a download would; the error says why not.
Status usableFolder(const std::string& dir);

// readWholeFile reads a small file; nullopt when it does not exist.
Result<std::optional<std::string>> readWholeFile(const std::string& path);

}  // namespace parvelin::agent
