// The agent's persisted files. config.json holds the device's registration with the relay and
// its private identity; prefs.json holds the acceptance policy per friend and the notification
// switch. Both live in "$XDG_CONFIG_HOME/parvelin" (else "$HOME/.config/parvelin"), folder mode
// 0700, files mode 0600, and are replaced atomically (a ".tmp" sibling, synced, renamed over the
// target), so a crash leaves the old or the new content, never a mix.
//
// The held-file store lives in the download folder: "." + id + ".part" is the complete
// ciphertext of a received file that waits for the user's decision, "." + id + ".meta" its
// sidecar (one SealedMeta as compact JSON). Ids come from the relay and steer file names, so
// every id is checked with ValidFileID before it is used in a path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace parvelin::agent {

// deviceConfig is config.json: the device's registration.
struct deviceConfig {
  std::string Server;    // relay base URL, trailing "/" removed
  std::string UserID;    // the device's user id at the relay
  std::string Name;      // display name as the relay recorded it
  std::string Token;     // bearer token
  std::string Identity;  // private identity "AGE-SECRET-KEY-1..."
  std::string Pubkey;    // recipient "age1..."
};

// prefs is prefs.json: friend id to policy ("auto", "ask"), and the notification switch.
struct prefs {
  std::map<std::string, std::string> Policy;
  bool Notify = true;
};

// SealedMeta is a held file's sidecar record.
struct SealedMeta {
  std::string ID;          // the relay's file id
  std::string NameEnc;     // the encrypted name; the plain name is never stored
  int64_t Size = 0;        // bytes of ciphertext the relay announced
  std::string SenderID;    // sender's user id
  std::string SenderName;  // sender's display name as the relay gave it
  std::string CreatedAt;   // upload time at the relay (isoTime)
  std::string SealedAt;    // download completion time (isoTime)
};

// FilePaths names the two configuration files; an empty field follows the environment
// ("PARVELIN_CONFIG_FILE", "PARVELIN_PREFS_FILE") and then the default folder.
struct FilePaths {
  std::string config;
  std::string prefs;
};

// configPath and prefsPath give the file's path: the explicit path when set, else a non-empty
// override variable, else the default; an error when no configuration folder can be formed.
Result<std::string> configPath(const FilePaths& paths = {});
Result<std::string> prefsPath(const FilePaths& paths = {});

// loadConfig gives the stored configuration, nullopt when the file does not exist, or an error
// (unreadable file, bad JSON). No field is validated: any file that decodes is a registration.
Result<std::optional<deviceConfig>> loadConfig(const FilePaths& paths = {});
Status saveConfig(const deviceConfig& cfg, const FilePaths& paths = {});

// loadPrefs cannot fail: an unreadable or undecodable file gives an empty map and Notify true.
// A legacy "autoAccept" list turns into "auto" entries (it is dropped at the next write).
prefs loadPrefs(const FilePaths& paths = {});
Status savePrefs(const prefs& p, const FilePaths& paths = {});

// EncodeConfig and EncodePrefs are the files' exact bytes (two-space indentation, no final
// newline, policy keys in byte order).
std::string EncodeConfig(const deviceConfig& cfg);
std::string EncodePrefs(const prefs& p);

// ValidFileID: the id may be used in a file name. It must not be empty and must hold no "/",
// "\", ":" and no control character (NUL included).
bool ValidFileID(const std::string& id);

// sizeOf gives the size of the file at path, or 0 when it cannot be examined.
int64_t sizeOf(const std::string& path);

// partPath and metaPath give the held-file store's paths for an id in dir.
std::string partPath(const std::string& dir, const std::string& id);
std::string metaPath(const std::string& dir, const std::string& id);

// EncodeMeta and DecodeMeta are the sidecar's compact JSON.
std::string EncodeMeta(const SealedMeta& m);
Result<SealedMeta> DecodeMeta(const std::string& text);

// readRecords reads the hidden files of dir named "." + id + suffix, in name order, each one
// SealedMeta as compact JSON; unreadable or undecodable ones and invalid ids are skipped.
std::vector<SealedMeta> readRecords(const std::string& dir, std::string_view suffix);

// writeMeta writes the sidecar atomically (mode 0600); refuses an invalid id.
Status writeMeta(const std::string& dir, const SealedMeta& m);

// discardSealed removes the partial file and then the sidecar of id; failures are ignored.
void discardSealed(const std::string& dir, const std::string& id);

// loadSealed reads the held files back at start, in name order: every sidecar whose partial
// file holds at least Size bytes. A sidecar whose partial file is shorter (or missing) is
// deleted with it; unreadable or undecodable sidecars and invalid ids are left alone.
std::vector<SealedMeta> loadSealed(const std::string& dir);

// The download record: "." + id + ".incoming" in the download folder, one SealedMeta (without
// SealedAt) as compact JSON, written when a download starts and removed once it ended for good
// (received, held, or failed for a reason that a later attempt would not mend). The relay stops
// listing a file once it sent the last byte, so a download cut short after that (a crash while
// the last megabytes were still on their way) is found again through its record at the next
// start, and resumed while the relay still serves the file.
std::string incomingPath(const std::string& dir, const std::string& id);
Status writeIncoming(const std::string& dir, const SealedMeta& m);
void dropIncoming(const std::string& dir, const std::string& id);
// loadIncoming reads the records back, in name order; undecodable ones and invalid ids are
// skipped.
std::vector<SealedMeta> loadIncoming(const std::string& dir);

// writeFileAtomic writes data to path + ".tmp" (mode 0600), syncs it and renames it over path.
// A failed rename leaves the temporary file behind.
Status writeFileAtomic(const std::string& path, const std::string& data);

}  // namespace parvelin::agent
