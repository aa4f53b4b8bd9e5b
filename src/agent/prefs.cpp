// prefs.json: the acceptance policy per friend and the notification switch.
#include <nlohmann/json.hpp>

#include "agent/internal.h"
#include "agent/store.h"
#include "base/json.h"

namespace parvelin::agent {

// Writes "policy" before "notify". ordered_json keeps insertion order and the ids follow the map's
// order, so equal prefs always give the same bytes.
std::string EncodePrefs(const prefs& p) {
  nlohmann::ordered_json policy = nlohmann::ordered_json::object();
  for (const auto& [id, value] : p.Policy) policy[id] = value;  // std::map: byte order
  nlohmann::ordered_json j;
  j["policy"] = std::move(policy);
  j["notify"] = p.Notify;
  return DumpLossy(j, 2);
}

// A missing file, a read or parse failure, or any field of the wrong type returns the defaults
// whole rather than a partial result. Null fields count as absent.
prefs loadPrefs(const FilePaths& paths) {
  prefs out;
  auto path = prefsPath(paths);
  if (!path) return out;
  auto data = readWholeFile(*path);
  if (!data || !data->has_value()) return out;
  auto j = nlohmann::json::parse(**data, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return out;
  if (j.is_null()) return out;

  prefs got;
  if (auto it = j.find("policy"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return out;
    for (const auto& [id, value] : it->items()) {
      if (value.is_null()) {
        // A null policy value is kept as an empty string rather than dropped.
        got.Policy[id] = "";
        continue;
      }
      if (!value.is_string()) return out;
      got.Policy[id] = value.get<std::string>();
    }
  }
  // Each id in an "autoAccept" array is set to "auto", overriding its "policy" entry. The whole
  // array is checked before any id is applied.
  if (auto it = j.find("autoAccept"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return out;
    for (const auto& id : *it) {
      if (!id.is_string()) return out;
    }
    for (const auto& id : *it) got.Policy[id.get<std::string>()] = "auto";
  }
  if (auto it = j.find("notify"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return out;
    got.Notify = it->get<bool>();
  }
  return got;
}

Status savePrefs(const prefs& p, const FilePaths& paths) {
  return writeConfigFile(prefsPath(paths), EncodePrefs(p));
}

}  // namespace parvelin::agent
