// The state snapshot: the one record the page renders (AppState with Me, Friend and
// TransferRow). The agent builds it under its lock (Agent::State); ToJSON writes it with the
// keys, key order and presence rules the page relies on: camelCase keys except the friend's
// "max_files" and "max_bytes", lists never null, optional texts left out when empty. Times
// toward the page are UTC text with exactly three millisecond digits and a final "Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/vocab.h"

namespace parvelin::agent {

// Me is the device's own identity, copied from config.json.
struct Me {
  std::string Name;
  std::string UserID;
  std::string Server;
  std::string Pubkey;
};

// Friend is the agent's view of one friend: the relay's record plus the acceptance policy
// stored in prefs.json (written as "policy" unless there is no decision yet).
struct Friend {
  std::string ID;
  std::string Name;
  std::string Pubkey;
  bool Online = false;
  std::vector<std::string> Tags;
  std::string Alias;
  agent::Policy Policy = agent::Policy::kNone;
  int64_t MaxFiles = 0;
  int64_t MaxBytes = 0;
};

// TransferRow is one line of the sent and received lists. Keys: "up:" + path + ":" + start
// nanoseconds for an upload, "down:" + file id for a download, "out:" + file id for an outbox
// entry. An outbox row's status is the relay's text (Status kRelay, the text in RelayStatus).
struct TransferRow {
  std::string Key;
  RowKind Kind = RowKind::kUp;
  std::string Name;
  std::string Peer;
  std::string PeerID;
  int64_t Size = 0;
  RowStatus Status = RowStatus::kRelay;  // with RelayStatus empty: no status text yet
  std::string RelayStatus;
  std::string Detail;
  std::string Path;
  std::string FileID;
  bool Cancelable = false;
  std::string At;
};

// AppState is the whole visible state. Me is absent while the device is unregistered.
struct AppState {
  bool Registered = false;
  std::string Platform;
  std::optional<agent::Me> Me;
  bool ServerOk = true;
  std::string ServerError;
  std::vector<Friend> Friends;
  std::vector<TransferRow> Transfers;
  std::string DownloadDir;
  std::string ServerPrefill;
  bool Packaged = false;
};

// StatusText is the row's status as the page reads it.
std::string_view StatusText(const TransferRow& r);

// ToJSON writes the snapshot as compact JSON, keys in the record's order. Text that is not
// valid UTF-8 is written with U+FFFD in place of the bad bytes.
std::string ToJSON(const AppState& s);
std::string ToJSON(const Friend& f);
std::string ToJSON(const TransferRow& r);

// isoTime writes t as UTC "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters, milliseconds truncated),
// so that text order is time order.
std::string isoTime(std::chrono::system_clock::time_point t);

// localHHMM writes t in the machine's local time zone as "%02d:%02d" (hour 00 to 23, minute).
std::string localHHMM(std::chrono::system_clock::time_point t);

// kPlatform is the running operating system as the page knows it.
inline constexpr const char* kPlatform = "linux";

}  // namespace parvelin::agent
