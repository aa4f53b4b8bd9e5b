/*
 * Implements the App service by forwarding each page request to the agent or to the platform
 * layer. Most methods return the agent's result unchanged; settings, launch at login and file
 * actions combine platform calls. ToJSON renders Settings and Pairing as JSON objects with fixed
 * key names.
 */
#include "service/app.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "platform/autostart.h"
#include "platform/exists.h"
#include "platform/file_actions.h"

namespace parvelin::service {
namespace {

std::string Dump(const nlohmann::ordered_json& j) { return DumpLossy(j); }

}  // namespace

std::string ToJSON(const Settings& s) {
  // ordered_json keeps keys in insertion order, so the output lists them as written here.
  nlohmann::ordered_json j;
  j["version"] = s.Version;
  j["notify"] = s.Notify;
  j["launchAtLogin"] = s.LaunchAtLogin;
  j["launchAtLoginSupported"] = s.LaunchAtLoginSupported;
  return Dump(j);
}

std::string ToJSON(const Pairing& p) {
  nlohmann::ordered_json j;
  j["code"] = p.Code;
  j["expires_at"] = p.ExpiresAt;
  return Dump(j);
}

agent::AppState App::GetState() { return ag->State(); }

Result<agent::AppState> App::Register(const std::string& server, const std::string& name) {
  PV_TRY(ag->Register(server, name));
  // The state is read after registering, so the caller gets the updated snapshot in the same
  // reply.
  return ag->State();
}

Result<Pairing> App::CreatePairing() {
  PV_ASSIGN_OR_RETURN(client::Pairing p, ag->CreatePairing());
  // The watch starts only after creation succeeded; a failed creation returns before any watch
  // begins.
  ag->WatchPairing(p.Code);
  return Pairing{p.Code, p.ExpiresAt.RFC3339()};
}

void App::StopPairing() { ag->StopPairingWatch(); }

Result<agent::Friend> App::JoinPairing(const std::string& code) { return ag->JoinPairing(code); }

void App::SendTo(const std::string& friend_id, const std::vector<std::string>& paths) {
  ag->Send(friend_id, paths);
}

void App::SendToTag(const std::string& tag, const std::vector<std::string>& paths) {
  ag->SendToTag(tag, paths);
}

Status App::AddTag(const std::string& friend_id, const std::string& tag) {
  return ag->AddTag(friend_id, tag);
}

Status App::RemoveTag(const std::string& friend_id, const std::string& tag) {
  return ag->RemoveTag(friend_id, tag);
}

Status App::Cancel(const std::string& file_id) { return ag->Cancel(file_id); }

Status App::DecideAlways(const std::string& friend_id) { return ag->DecideAlways(friend_id); }

Status App::DecideAsk(const std::string& file_id) { return ag->DecideAsk(file_id); }

Status App::AcceptFile(const std::string& file_id) {
  // These always return Ok; the agent call's outcome is not passed on.
  ag->AcceptFile(file_id);
  return Ok();
}

Status App::DenyFile(const std::string& file_id) {
  ag->DenyFile(file_id);
  return Ok();
}

Status App::SetPolicy(const std::string& friend_id, const std::string& policy) {
  return ag->SetPolicy(friend_id, policy);
}

Status App::SetLimits(const std::string& friend_id, int64_t max_files, int64_t max_bytes) {
  return ag->SetLimits(friend_id, max_files, max_bytes);
}

Status App::Unfriend(const std::string& friend_id) { return ag->Unfriend(friend_id); }

Status App::SetAlias(const std::string& friend_id, const std::string& alias) {
  return ag->SetAlias(friend_id, alias);
}

Status App::ClearAlias(const std::string& friend_id) { return ag->ClearAlias(friend_id); }

Status App::RenameSelf(const std::string& name) { return ag->RenameSelf(name); }

Settings App::GetSettings() {
  // Only Notify and LaunchAtLogin are filled here; the other fields keep Settings' initialisers.
  Settings s;
  s.Notify = ag->GetNotify();
  s.LaunchAtLogin = platform::LaunchAtLogin();
  return s;
}

Status App::SetNotify(bool on) { return ag->SetNotify(on); }

Status App::SetLaunchAtLogin(bool on) {
  // Switching off needs no program path, so ProgramPath is read only when switching on.
  if (!on) return platform::SetLaunchAtLogin(false, {});
  auto program = platform::ProgramPath();
  if (!program) return program.error();
  return platform::SetLaunchAtLogin(true, *program);
}

Status App::Copy(const std::string& text) {
  // Without a clipboard hook the text is dropped and Ok is still returned.
  if (clipboard) clipboard(text);
  return Ok();
}

// A file is copied as its path text.
Status App::CopyFile(const std::string& path) { return Copy(path); }

Status App::Open(const std::string& path) {
  if (path.empty()) return Error("There is no file to open.");
  return platform::OpenPath(path);
}

Status App::Reveal(const std::string& path) {
  if (!path.empty()) platform::RevealPath(path);
  return Ok();
}

Result<bool> App::Trash(const std::string& path, const std::string& file_id) {
  // A file already gone is not an error: its entry is still forgotten and false says nothing was
  // moved. If trashing fails, the error returns before the agent forgets the file.
  bool existed = platform::Exists(path);
  if (existed) PV_TRY(platform::TrashPath(path));
  if (!file_id.empty()) ag->Forget(file_id);
  return existed;
}

void App::Forget(const std::string& file_id) { ag->Forget(file_id); }

bool App::Exists(const std::string& path) { return platform::Exists(path); }

void App::SetUnread(int64_t count) {
  // The unread count goes nowhere when no hook was given.
  if (setUnread) setUnread(count);
}

}  // namespace parvelin::service
