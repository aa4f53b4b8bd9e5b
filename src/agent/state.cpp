// The snapshot (Agent::State), its JSON form and the cached display names.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "xfer/names.h"

namespace parvelin::agent {
namespace {

using ojson = nlohmann::ordered_json;

ojson friendJSON(const Friend& f) {
  ojson j;
  j["id"] = f.ID;
  j["name"] = f.Name;
  j["pubkey"] = f.Pubkey;
  j["online"] = f.Online;
  j["tags"] = f.Tags;  // an empty vector is written as []
  if (!f.Alias.empty()) j["alias"] = f.Alias;
  if (!f.Policy.empty()) j["policy"] = f.Policy;
  j["max_files"] = f.MaxFiles;
  j["max_bytes"] = f.MaxBytes;
  return j;
}

ojson rowJSON(const TransferRow& r) {
  ojson j;
  j["key"] = r.Key;
  j["kind"] = r.Kind;
  j["name"] = r.Name;
  j["peer"] = r.Peer;
  if (!r.PeerID.empty()) j["peerId"] = r.PeerID;
  j["size"] = r.Size;
  j["status"] = r.Status;
  if (!r.Detail.empty()) j["detail"] = r.Detail;
  if (!r.Path.empty()) j["path"] = r.Path;
  if (!r.FileID.empty()) j["fileId"] = r.FileID;
  j["cancelable"] = r.Cancelable;
  j["at"] = r.At;
  return j;
}

std::string dump(const ojson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string ToJSON(const Friend& f) { return dump(friendJSON(f)); }
std::string ToJSON(const TransferRow& r) { return dump(rowJSON(r)); }

std::string ToJSON(const AppState& s) {
  ojson j;
  j["registered"] = s.Registered;
  j["platform"] = s.Platform;
  if (s.Me) {
    ojson me;
    me["name"] = s.Me->Name;
    me["userId"] = s.Me->UserID;
    me["server"] = s.Me->Server;
    me["pubkey"] = s.Me->Pubkey;
    j["me"] = std::move(me);
  }
  j["serverOk"] = s.ServerOk;
  if (!s.ServerError.empty()) j["serverError"] = s.ServerError;
  ojson friends = ojson::array();
  for (const auto& f : s.Friends) friends.push_back(friendJSON(f));
  j["friends"] = std::move(friends);
  ojson rows = ojson::array();
  for (const auto& r : s.Transfers) rows.push_back(rowJSON(r));
  j["transfers"] = std::move(rows);
  j["downloadDir"] = s.DownloadDir;
  j["serverPrefill"] = s.ServerPrefill;
  j["packaged"] = s.Packaged;
  return dump(j);
}

// cachedNameLocked gives the display name of an encrypted name, decrypting it once per
// process; mu must be held (names are short).
std::string Agent::cachedNameLocked(const std::string& name_enc) {
  if (auto it = nameCache.find(name_enc); it != nameCache.end()) return it->second;
  std::string text =
      cfg && !cfg->Identity.empty() ? xfer::DecryptName(cfg->Identity, name_enc) : "(encrypted)";
  nameCache.emplace(name_enc, text);
  return text;
}

std::string Agent::displayName(const std::string& name_enc) {
  std::string identity;
  {
    std::lock_guard lock(mu);
    if (auto it = nameCache.find(name_enc); it != nameCache.end()) return it->second;
    if (cfg) identity = cfg->Identity;
  }
  std::string text = identity.empty() ? "(encrypted)" : xfer::DecryptName(identity, name_enc);
  std::lock_guard lock(mu);
  nameCache.emplace(name_enc, text);
  return text;
}

AppState Agent::State() {
  AppState s;
  std::lock_guard lock(mu);
  std::vector<TransferRow> rows;
  rows.reserve(local.size() + sealed.size() + outbox.size());
  for (const auto& [key, row] : local) rows.push_back(*row);
  for (const auto& [id, meta] : sealed) {
    if (local.count("down:" + id) != 0) continue;
    TransferRow r;
    r.Key = "down:" + id;
    r.Kind = "down";
    r.Name = cachedNameLocked(meta->NameEnc);
    r.Peer = meta->SenderName;
    r.PeerID = meta->SenderID;
    r.Size = meta->Size;
    r.Status = "sealed";
    r.FileID = id;
    r.At = meta->SealedAt;
    rows.push_back(std::move(r));
  }
  for (const auto& o : outbox) {
    TransferRow r;
    r.Key = "out:" + o.ID;
    r.Kind = "up";
    r.Name = cachedNameLocked(o.NameEnc);
    r.Peer = o.RecipientName;
    r.Size = o.Size;
    r.Status = o.Status;
    if (o.DeliveredAt) {
      r.Detail = localHHMM(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          o.DeliveredAt->At));
    }
    r.FileID = o.ID;
    r.Cancelable = o.Status == "waiting";
    r.At = isoTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        o.CreatedAt.At));
    rows.push_back(std::move(r));
  }
  constexpr size_t kMaxRows = 30;
  auto newer = [](const TransferRow& a, const TransferRow& b) {
    if (a.At != b.At) return a.At > b.At;
    return a.Key > b.Key;
  };
  if (rows.size() > kMaxRows) {
    std::partial_sort(rows.begin(), rows.begin() + kMaxRows, rows.end(), newer);
    rows.resize(kMaxRows);
  } else {
    std::sort(rows.begin(), rows.end(), newer);
  }

  s.Friends.reserve(friends.size());
  for (const auto& f : friends) {
    Friend out;
    out.ID = f.ID;
    out.Name = f.Name;
    out.Pubkey = f.Pubkey;
    out.Online = f.Online;
    out.Tags = f.Tags;
    out.Alias = f.Alias;
    out.MaxFiles = f.MaxFiles;
    out.MaxBytes = f.MaxBytes;
    if (auto it = prefs_.Policy.find(f.ID); it != prefs_.Policy.end()) out.Policy = it->second;
    s.Friends.push_back(std::move(out));
  }
  s.Registered = cfg != nullptr;
  s.Platform = kPlatform;
  if (cfg) s.Me = agent::Me{cfg->Name, cfg->UserID, cfg->Server, cfg->Pubkey};
  s.ServerOk = serverOk;
  s.ServerError = serverError;
  s.Transfers = std::move(rows);
  s.DownloadDir = downloadDir;
  s.ServerPrefill = serverPrefill;
  s.Packaged = packaged;
  return s;
}

}  // namespace parvelin::agent
