// config.json: the device's registration.
#include <nlohmann/json.hpp>

#include "agent/internal.h"
#include "agent/store.h"
#include "base/json.h"

namespace parvelin::agent {
namespace {

// readText copies a text member; null or absent leaves `out` alone, other types fail.
bool readText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // An absent or null member keeps the default in out.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string EncodeConfig(const deviceConfig& cfg) {
  // ordered_json writes the members in the order they are set here.
  nlohmann::ordered_json j;
  j["server"] = cfg.Server;
  j["user_id"] = cfg.UserID;
  j["name"] = cfg.Name;
  j["token"] = cfg.Token;
  j["identity"] = cfg.Identity;
  j["pubkey"] = cfg.Pubkey;
  return DumpLossy(j, 2);
}

Result<std::optional<deviceConfig>> loadConfig(const FilePaths& paths) {
  PV_ASSIGN_OR_RETURN(std::string path, configPath(paths));
  PV_ASSIGN_OR_RETURN(auto data, readWholeFile(path));
  // A missing file means no configuration, which is not an error.
  if (!data.has_value()) return std::optional<deviceConfig>();
  // Parsing does not throw; malformed text yields a discarded value.
  auto j = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error("invalid JSON in " + path);
  deviceConfig cfg;
  // A file that holds only null counts as a configuration with every field empty, not as an absent
  // one.
  if (j.is_null()) return std::optional<deviceConfig>(cfg);
  if (!j.is_object()) return Error("invalid configuration in " + path);
  // A member of the wrong type rejects the whole file; unknown members are ignored.
  if (!readText(j, "server", cfg.Server) || !readText(j, "user_id", cfg.UserID) ||
      !readText(j, "name", cfg.Name) || !readText(j, "token", cfg.Token) ||
      !readText(j, "identity", cfg.Identity) || !readText(j, "pubkey", cfg.Pubkey)) {
    return Error("invalid configuration in " + path);
  }
  return std::optional<deviceConfig>(std::move(cfg));
}

Status saveConfig(const deviceConfig& cfg, const FilePaths& paths) {
  return writeConfigFile(configPath(paths), EncodeConfig(cfg));
}

}  // namespace parvelin::agent
