// The snapshot (Agent::State), its JSON form and the cached display names.
#include <algorithm>
#include <map>

#include "agent/agent.h"
#include "agent/internal.h"
#include "agent/text.h"
#include "xfer/names.h"

namespace parvelin::agent {
namespace {

// The name is written without escaping, so k must be a plain literal.
void key(std::string& out, const char* k) {
  out += '"';
  out += k;
  out += "\":";
}

// Every member writer leaves a trailing comma so the next member can follow directly; close
// removes the last one.
void text(std::string& out, const char* k, std::string_view v) {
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
  // out is never empty here because the caller opened "{" or "[" first. An empty list such as "["
  // has no comma, so the bracket is appended, giving "[]".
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
  // close turns "[\"a\",\"b\"," into "[\"a\",\"b\"]"; the comma after it separates the array from
  // the next member.
  close(out, ']');
  out += ',';
  if (!f.Alias.empty()) text(out, "alias", f.Alias);
  // kNone is left out, so the page sees no policy key until a decision exists.
  if (f.Policy != Policy::kNone) text(out, "policy", Name(f.Policy));
  number(out, "max_files", f.MaxFiles);
  number(out, "max_bytes", f.MaxBytes);
  close(out, '}');
}

void writeRow(std::string& out, const TransferRow& r) {
  out += '{';
  text(out, "key", r.Key);
  text(out, "kind", Name(r.Kind));
  text(out, "name", r.Name);
  text(out, "peer", r.Peer);
  if (!r.PeerID.empty()) text(out, "peerId", r.PeerID);
  number(out, "size", r.Size);
  text(out, "status", StatusText(r));
  if (!r.Detail.empty()) text(out, "detail", r.Detail);
  if (!r.Path.empty()) text(out, "path", r.Path);
  if (!r.FileID.empty()) text(out, "fileId", r.FileID);
  flag(out, "cancelable", r.Cancelable);
  text(out, "at", r.At);
  close(out, '}');
}

std::chrono::system_clock::time_point sysTime(const client::Time& t) {
  // time_point_cast converts client::Time's At to system_clock's tick, truncating toward zero.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.At);
}

}  // namespace

std::string_view StatusText(const TransferRow& r) {
  // Relay rows show the relay's own status string, which may be empty; every other status uses its
  // enum name.
  return r.Status == RowStatus::kRelay ? std::string_view(r.RelayStatus) : Name(r.Status);
}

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
  // The reserve is only an estimate per friend and row; the string grows past it when needed.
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
    // The comma after close separates the "me" object from "serverOk".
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

std::string decryptName(const std::string& identity, const std::string& name_enc) {
  // Without an identity nothing can be decrypted, so the fixed placeholder "(encrypted)" is shown
  // instead.
  return identity.empty() ? std::string("(encrypted)") : xfer::DecryptName(identity, name_enc);
}

TransferRow downRow(const std::string& id, const std::string& name, const std::string& sender_name,
                    const std::string& sender_id, int64_t size, RowStatus status,
                    const std::string& at) {
  TransferRow r;
  // The key "down:" + id is the same key State looks up to tell that a local row already shows a
  // held file.
  r.Key = "down:" + id;
  r.Kind = RowKind::kDown;
  r.Name = name;
  r.Peer = sender_name;
  r.PeerID = sender_id;
  r.Size = size;
  r.Status = status;
  r.FileID = id;
  r.At = at;
  return r;
}

Friend friendOf(const client::Friend& f, Policy policy) {
  Friend out;
  out.ID = f.ID;
  out.Name = f.Name;
  out.Pubkey = f.Pubkey;
  out.Online = f.Online;
  out.Tags = f.Tags;
  out.Alias = f.Alias;
  out.Policy = policy;
  out.MaxFiles = f.MaxFiles;
  out.MaxBytes = f.MaxBytes;
  return out;
}

std::string Agent::displayName(const std::string& name_enc) {
  std::string identity;
  {
    // The lock covers only the cache lookup and the identity copy; decryption runs unlocked so
    // other callers are not blocked.
    std::lock_guard lock(mu);
    if (auto it = nameCache.find(name_enc); it != nameCache.end()) return it->second;
    if (cfg) identity = cfg->Identity;
  }
  std::string text = decryptName(identity, name_enc);
  std::lock_guard lock(mu);
  // Two callers missing the same name may both decrypt it; emplace keeps whichever text arrived
  // first.
  nameCache.emplace(name_enc, text);
  return text;
}

AppState Agent::State() {
  AppState s;
  // Rows whose encrypted name is not cached yet: decrypted after the lock is released.
  std::vector<std::pair<size_t, std::string>> unnamed;
  std::string identity;
  {
    std::lock_guard lock(mu);
    auto nameOf = [&](const std::string& name_enc) {
      if (auto it = nameCache.find(name_enc); it != nameCache.end()) return it->second;
      // s.Transfers.size() is the index this row gets when it is pushed next, so its name can be
      // filled in later by position.
      unnamed.emplace_back(s.Transfers.size(), name_enc);
      return std::string();
    };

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
    // Local rows already hold their At and Key; only a pointer is kept, so nothing is copied
    // before sorting.
    for (const auto& [k, row] : local) rows.push_back({row->At, k, row.get(), nullptr, nullptr});
    for (const auto& [id, meta] : sealed) {
      std::string k = "down:" + id;
      if (local.count(k) != 0) continue;  // that row shows the file
      rows.push_back({meta->SealedAt, std::move(k), nullptr, meta.get(), nullptr});
    }
    for (const auto& o : outbox) {
      // Outbox times become isoTime text so they compare with the other rows' At by plain string
      // order.
      rows.push_back({isoTime(sysTime(o.CreatedAt)), "out:" + o.ID, nullptr, nullptr, &o});
    }
    constexpr size_t kMaxRows = 30;
    // Newest first: the larger At text wins, and equal times fall back to the larger key, so the
    // order is total and repeatable.
    auto newer = [](const candidate& a, const candidate& b) {
      if (a.at != b.at) return a.at > b.at;
      return a.key > b.key;
    };
    size_t keep = std::min(rows.size(), kMaxRows);
    // partial_sort orders only the first keep entries; with 45 candidates the 30 newest come first
    // and resize cuts the other 15.
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end(),
                      newer);
    rows.resize(keep);

    s.Transfers.reserve(keep);
    for (auto& c : rows) {
      if (c.local) {
        s.Transfers.push_back(*c.local);  // a copy: later changes do not alter this snapshot
      } else if (const SealedMeta* meta = c.held) {
        TransferRow r = downRow(meta->ID, nameOf(meta->NameEnc), meta->SenderName, meta->SenderID,
                                meta->Size, RowStatus::kSealed, c.at);
        // A reason recorded for the id in heldReason becomes the row's Detail.
        if (auto it = heldReason.find(meta->ID); it != heldReason.end()) r.Detail = it->second;
        s.Transfers.push_back(std::move(r));
      } else {
        const client::OutboxFile& o = *c.out;
        TransferRow r;
        r.Key = std::move(c.key);
        r.Kind = RowKind::kUp;
        r.Name = nameOf(o.NameEnc);
        r.Peer = o.RecipientName;
        r.Size = o.Size;
        r.Status = RowStatus::kRelay;
        r.RelayStatus = o.Status;
        // Detail holds the local HH:MM of delivery when the relay reports one.
        if (o.DeliveredAt) r.Detail = localHHMM(sysTime(*o.DeliveredAt));
        r.FileID = o.ID;
        // Only the relay status "waiting" makes an outbox row cancelable.
        r.Cancelable = o.Status == "waiting";
        r.At = std::move(c.at);
        s.Transfers.push_back(std::move(r));
      }
    }

    s.Friends.reserve(friends.size());
    // policyLocked runs here with mu already held by this block.
    for (const auto& f : friends) s.Friends.push_back(friendOf(f, policyLocked(f.ID)));
    s.Registered = cfg != nullptr;
    s.Platform = kPlatform;
    if (cfg) {
      s.Me = agent::Me{cfg->Name, cfg->UserID, cfg->Server, cfg->Pubkey};
      // The identity is copied now so decryption below can run without the lock.
      identity = cfg->Identity;
    }
    s.ServerOk = serverOk;
    s.ServerError = serverError;
    s.DownloadDir = downloadDir;
    s.ServerPrefill = serverPrefill;
    s.Packaged = packaged;
  }
  if (unnamed.empty()) return s;

  // Names are decrypted once per process; two snapshots racing here store the same text.
  std::map<std::string, std::string> fresh;
  // fresh makes each distinct encrypted name decrypt once per snapshot, even when several rows
  // share it.
  for (const auto& [index, name_enc] : unnamed) {
    auto it = fresh.find(name_enc);
    if (it == fresh.end()) it = fresh.emplace(name_enc, decryptName(identity, name_enc)).first;
    s.Transfers[index].Name = it->second;
  }
  std::lock_guard lock(mu);
  // emplace leaves in place a text another caller cached in the meantime.
  for (auto& [name_enc, text] : fresh) nameCache.emplace(name_enc, std::move(text));
  return s;
}

}  // namespace parvelin::agent
