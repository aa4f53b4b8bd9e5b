// The snapshot (Agent::State), its JSON form and the cached display names.
#include <algorithm>

#include "agent/agent.h"
#include "agent/text.h"
#include "xfer/names.h"

namespace parvelin::agent {
namespace {

void key(std::string& out, const char* k) {
  out += '"';
  out += k;
  out += "\":";
}

void text(std::string& out, const char* k, const std::string& v) {
  key(out, k);
  appendJSONString(out, v);
  out += ',';
}

void flag(std::string& out, const char* k, bool v) {
  key(out, k);
  out += v ? "true," : "false,";
}

void number(std::string& out, const char* k, int64_t v) {
  key(out, k);
  out += std::to_string(v);
  out += ',';
}

// close replaces the trailing comma of an object's last member with `end`.
void close(std::string& out, char end) {
  if (out.back() == ',') {
    out.back() = end;
  } else {
    out += end;
  }
}

void writeFriend(std::string& out, const Friend& f) {
  out += '{';
  text(out, "id", f.ID);
  text(out, "name", f.Name);
  text(out, "pubkey", f.Pubkey);
  flag(out, "online", f.Online);
  key(out, "tags");
  out += '[';
  for (const auto& t : f.Tags) {
    appendJSONString(out, t);
    out += ',';
  }
  close(out, ']');
  out += ',';
  if (!f.Alias.empty()) text(out, "alias", f.Alias);
  if (!f.Policy.empty()) text(out, "policy", f.Policy);
  number(out, "max_files", f.MaxFiles);
  number(out, "max_bytes", f.MaxBytes);
  close(out, '}');
}

void writeRow(std::string& out, const TransferRow& r) {
  out += '{';
  text(out, "key", r.Key);
  text(out, "kind", r.Kind);
  text(out, "name", r.Name);
  text(out, "peer", r.Peer);
  if (!r.PeerID.empty()) text(out, "peerId", r.PeerID);
  number(out, "size", r.Size);
  text(out, "status", r.Status);
  if (!r.Detail.empty()) text(out, "detail", r.Detail);
  if (!r.Path.empty()) text(out, "path", r.Path);
  if (!r.FileID.empty()) text(out, "fileId", r.FileID);
  flag(out, "cancelable", r.Cancelable);
  text(out, "at", r.At);
  close(out, '}');
}

std::chrono::system_clock::time_point sysTime(const client::Time& t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.At);
}

}  // namespace

std::string ToJSON(const Friend& f) {
  std::string out;
  writeFriend(out, f);
  return out;
}

std::string ToJSON(const TransferRow& r) {
  std::string out;
  writeRow(out, r);
  return out;
}

std::string ToJSON(const AppState& s) {
  std::string out;
  out.reserve(256 + s.Friends.size() * 200 + s.Transfers.size() * 300);
  out += '{';
  flag(out, "registered", s.Registered);
  text(out, "platform", s.Platform);
  if (s.Me) {
    key(out, "me");
    out += '{';
    text(out, "name", s.Me->Name);
    text(out, "userId", s.Me->UserID);
    text(out, "server", s.Me->Server);
    text(out, "pubkey", s.Me->Pubkey);
    close(out, '}');
    out += ',';
  }
  flag(out, "serverOk", s.ServerOk);
  if (!s.ServerError.empty()) text(out, "serverError", s.ServerError);
  key(out, "friends");
  out += '[';
  for (const auto& f : s.Friends) {
    writeFriend(out, f);
    out += ',';
  }
  close(out, ']');
  out += ',';
  key(out, "transfers");
  out += '[';
  for (const auto& r : s.Transfers) {
    writeRow(out, r);
    out += ',';
  }
  close(out, ']');
  out += ',';
  text(out, "downloadDir", s.DownloadDir);
  text(out, "serverPrefill", s.ServerPrefill);
  flag(out, "packaged", s.Packaged);
  close(out, '}');
  return out;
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

  // Every candidate row gets its sort key (At, Key) first; only the 30 rows that are sent are
  // built in full, so a long outbox costs little.
  struct candidate {
    std::string at;
    std::string key;
    const TransferRow* local = nullptr;
    const SealedMeta* held = nullptr;
    const client::OutboxFile* out = nullptr;
  };
  std::vector<candidate> rows;
  rows.reserve(local.size() + sealed.size() + outbox.size());
  for (const auto& [k, row] : local) rows.push_back({row->At, k, row.get(), nullptr, nullptr});
  for (const auto& [id, meta] : sealed) {
    std::string k = "down:" + id;
    if (local.count(k) != 0) continue;  // that row shows the file
    rows.push_back({meta->SealedAt, std::move(k), nullptr, meta.get(), nullptr});
  }
  for (const auto& o : outbox) {
    rows.push_back({isoTime(sysTime(o.CreatedAt)), "out:" + o.ID, nullptr, nullptr, &o});
  }
  constexpr size_t kMaxRows = 30;
  auto newer = [](const candidate& a, const candidate& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.key > b.key;
  };
  size_t keep = std::min(rows.size(), kMaxRows);
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end(),
                    newer);
  rows.resize(keep);

  s.Transfers.reserve(keep);
  for (auto& c : rows) {
    if (c.local) {
      s.Transfers.push_back(*c.local);  // a copy: later changes do not alter this snapshot
      continue;
    }
    TransferRow r;
    r.Key = std::move(c.key);
    r.At = std::move(c.at);
    if (const SealedMeta* meta = c.held) {
      r.Kind = "down";
      r.Name = cachedNameLocked(meta->NameEnc);
      r.Peer = meta->SenderName;
      r.PeerID = meta->SenderID;
      r.Size = meta->Size;
      r.Status = "sealed";
      if (auto it = heldReason.find(meta->ID); it != heldReason.end()) r.Detail = it->second;
      r.FileID = meta->ID;
    } else {
      const client::OutboxFile& o = *c.out;
      r.Kind = "up";
      r.Name = cachedNameLocked(o.NameEnc);
      r.Peer = o.RecipientName;
      r.Size = o.Size;
      r.Status = o.Status;
      if (o.DeliveredAt) r.Detail = localHHMM(sysTime(*o.DeliveredAt));
      r.FileID = o.ID;
      r.Cancelable = o.Status == "waiting";
    }
    s.Transfers.push_back(std::move(r));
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
  s.DownloadDir = downloadDir;
  s.ServerPrefill = serverPrefill;
  s.Packaged = packaged;
  return s;
}

}  // namespace parvelin::agent
