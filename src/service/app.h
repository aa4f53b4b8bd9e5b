// App is the one object whose methods the page may call. It is built at start-up around the
// running Agent and two small hooks (the clipboard and the unread count); almost every method
// forwards to one operation of the agent and returns what that operation returns. Open, Reveal,
// Trash, Exists and CopyFile are the desktop file actions on received files.
//
// Threads: the shell delivers page calls on threads of their own, several at once; App keeps no
// state, everything shared sits behind the agent's lock. A call returns only when the forwarded
// operation has returned (a relay request, an unseal).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/result.h"
#include "parvelin/version.h"

namespace parvelin::service {

// Settings is what the settings overlay shows.
struct Settings {
  std::string Version = kVersion;      // "version": the project's version
  bool Notify = true;                  // "notify": the agent's notification preference
  bool LaunchAtLogin = false;          // "launchAtLogin": the autostart entry is there
  bool LaunchAtLoginSupported = true;  // "launchAtLoginSupported"
};

// Pairing is a pairing code as the page shows it (not the relay's record of that name).
struct Pairing {
  std::string Code;       // "code"
  std::string ExpiresAt;  // "expires_at": RFC 3339, whole seconds, in the relay's zone offset
};

std::string ToJSON(const Settings& s);
std::string ToJSON(const Pairing& p);

struct App {
  std::shared_ptr<agent::Agent> ag;
  // clipboard puts a text on the system clipboard; whether that worked is not reported.
  std::function<void(const std::string&)> clipboard;
  // setUnread receives the page's count of received files that need attention.
  std::function<void(int64_t)> setUnread;

  agent::AppState GetState();
  // Register: on success the fresh state; on failure the error (no state).
  Result<agent::AppState> Register(const std::string& server, const std::string& name);
  // CreatePairing asks for a code and, on success, at once watches it (a newer watch replaces
  // an older one); on failure no watch starts.
  Result<Pairing> CreatePairing();
  void StopPairing();
  Result<agent::Friend> JoinPairing(const std::string& code);
  void SendTo(const std::string& friend_id, const std::vector<std::string>& paths);
  void SendToTag(const std::string& tag, const std::vector<std::string>& paths);
  Status AddTag(const std::string& friend_id, const std::string& tag);
  Status RemoveTag(const std::string& friend_id, const std::string& tag);
  Status Cancel(const std::string& file_id);
  Status DecideAlways(const std::string& friend_id);
  Status DecideAsk(const std::string& file_id);
  // AcceptFile unseals a held file; it always succeeds (a failed unseal shows in its row and a
  // toast).
  Status AcceptFile(const std::string& file_id);
  Status DenyFile(const std::string& file_id);
  Status SetPolicy(const std::string& friend_id, const std::string& policy);
  Status SetLimits(const std::string& friend_id, int64_t max_files, int64_t max_bytes);
  Status Unfriend(const std::string& friend_id);
  Status SetAlias(const std::string& friend_id, const std::string& alias);
  Status ClearAlias(const std::string& friend_id);
  Status RenameSelf(const std::string& name);
  Settings GetSettings();
  // SetNotify stores the switch; a failed write of prefs.json fails the call (as do the
  // policy methods above), while the new value holds until the program ends.
  Status SetNotify(bool on);
  // SetLaunchAtLogin writes (on) or removes (off) the desktop's autostart entry that opens this
  // program at login (platform/autostart.h).
  Status SetLaunchAtLogin(bool on);
  // Copy and CopyFile hand the text (for CopyFile the path itself) to the clipboard hook.
  Status Copy(const std::string& text);
  Status CopyFile(const std::string& path);
  // Open opens the file with its default application; the desktop's error when it cannot.
  Status Open(const std::string& path);
  // Reveal shows the file in the file manager; always succeeds, also for a missing file.
  Status Reveal(const std::string& path);
  // Trash moves the file to the trash when it exists (an error leaves everything as it was),
  // then forgets the row of file_id when that is not empty; true when the file existed.
  Result<bool> Trash(const std::string& path, const std::string& file_id);
  void Forget(const std::string& file_id);
  // Exists: the path can be examined without error.
  bool Exists(const std::string& path);
  void SetUnread(int64_t count);
};

}  // namespace parvelin::service
