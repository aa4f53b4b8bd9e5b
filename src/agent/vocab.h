// The agent's small vocabularies: the kind and status of a transfer row and a friend's
// acceptance policy. Each is an enum with one name table; the names are the texts the page and
// prefs.json know, and they become text only at those edges (the snapshot's JSON, prefs.json,
// the policy the page passes in).
#pragma once

#include <optional>
#include <string_view>

namespace parvelin::agent {

// RowKind: "up" for files sent, "down" for files received.
enum class RowKind { kUp, kDown };

// RowStatus is where a transfer row stands. kRelay is an outbox row, whose text is the status
// the relay gives for it ("waiting", "delivered", ...), carried unchanged beside it.
enum class RowStatus {
  kUploading,    // "uploading"
  kZipping,      // "zipping"
  kFailed,       // "failed"
  kDownloading,  // "downloading"
  kSealed,       // "sealed": held until the user decides
  kUnsealing,    // "unsealing"
  kReceived,     // "received"
  kRelay,        // the relay's own text
};

// Policy is a friend's acceptance policy: kNone (no decision yet: files are held and the user
// is asked to choose), "auto" (decrypted at once) or "ask" (held until the user decides).
enum class Policy { kNone, kAuto, kAsk };

// Name gives the text of a value ("" for RowStatus::kRelay and Policy::kNone).
std::string_view Name(RowKind k);
std::string_view Name(RowStatus s);
std::string_view Name(Policy p);

// ParsePolicy reads a policy text: "", "auto" or "ask"; nullopt for anything else.
std::optional<Policy> ParsePolicy(std::string_view text);

}  // namespace parvelin::agent
