// Friend management: tags, alias, limits and removal, each forwarded to the relay and followed
// by a refresh of the friends list.
#include "agent/agent.h"
#include "agent/text.h"

namespace parvelin::agent {

Status Agent::AddTag(const std::string& friend_id, const std::string& tag) {
  // Each operation returns the not-registered error when there is no client. A relay refusal is
  // returned before any refresh. A failed refresh is ignored because the change has already been
  // made at the relay.
  auto c = getAPI();
  if (!c) return NotRegisteredError();
  // Tags are lower-cased on the way to the relay.
  PV_TRY(c->AddTag(friend_id, toLower(tag)));
  (void)refreshSlow();
  return Ok();
}

Status Agent::RemoveTag(const std::string& friend_id, const std::string& tag) {
  auto c = getAPI();
  if (!c) return NotRegisteredError();
  PV_TRY(c->RemoveTag(friend_id, tag));
  (void)refreshSlow();
  return Ok();
}

Status Agent::SetAlias(const std::string& friend_id, const std::string& alias) {
  auto c = getAPI();
  if (!c) return NotRegisteredError();
  PV_TRY(c->SetFriendAlias(friend_id, alias));
  (void)refreshSlow();
  return Ok();
}

Status Agent::ClearAlias(const std::string& friend_id) {
  auto c = getAPI();
  if (!c) return NotRegisteredError();
  PV_TRY(c->ClearFriendAlias(friend_id));
  (void)refreshSlow();
  return Ok();
}

Status Agent::SetLimits(const std::string& friend_id, int64_t max_files, int64_t max_bytes) {
  auto c = getAPI();
  if (!c) return NotRegisteredError();
  PV_TRY(c->SetFriendLimits(friend_id, max_files, max_bytes));
  (void)refreshSlow();
  return Ok();
}

Status Agent::Unfriend(const std::string& friend_id) {
  auto c = getAPI();
  if (!c) return NotRegisteredError();
  // The relay removal comes first; if it fails, nothing here is touched.
  PV_TRY(c->Unfriend(friend_id));
  std::vector<std::string> held;
  bool forgot_policy = false;
  {
    std::lock_guard lock(mu);
    // erase reports whether a policy was stored, so prefs.json is rewritten only when something
    // changed.
    forgot_policy = prefs_.Policy.erase(friend_id) != 0;
    // Held files of this friend leave sealed and heldReason together under mu; their ids are kept
    // so the files can be deleted after the lock is released.
    for (auto it = sealed.begin(); it != sealed.end();) {
      if (it->second->SenderID == friend_id) {
        held.push_back(it->first);
        heldReason.erase(it->first);
        it = sealed.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The write happens outside mu, since fileMu must never be taken while mu is held.
  Status written = forgot_policy ? writePrefs() : Ok();
  // The held files are deleted whatever the prefs write returned.
  for (const auto& id : held) discardSealed(downloadDir, id);
  (void)refreshSlow();
  changed();
  return written;
}

}  // namespace parvelin::agent
