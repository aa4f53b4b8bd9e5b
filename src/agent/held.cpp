// Held files and the acceptance policy: unsealing (claimed once under the lock), accepting,
// denying, deciding, the policy map and forgetting received rows.
#include "agent/agent.h"
#include "agent/internal.h"
#include "e2ecrypt/e2ecrypt.h"
#include "platform/zone.h"
#include "xfer/download.h"

namespace parvelin::agent {
namespace {

constexpr const char* kCorrupted = "arrived corrupted, ask the sender to resend";

std::string lastElement(const std::string& p) {
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

void Agent::unsealOne(const std::string& file_id, bool automatic) {
  SealedMeta meta;
  std::string identity;
  std::string relay;  // where the file came from, for its mark
  {
    std::lock_guard lock(mu);
    auto it = sealed.find(file_id);
    if (it == sealed.end() || !cfg) return;
    meta = *it->second;
    identity = cfg->Identity;
    relay = cfg->Server;
  }
  std::string name = displayName(meta.NameEnc);
  auto row = std::make_shared<TransferRow>(downRow(file_id, name, meta.SenderName, meta.SenderID,
                                                   meta.Size, RowStatus::kUnsealing, isoNow()));
  {
    // The claim: whoever removes the id from `sealed` unseals it; the row replaces the held
    // row in the same section, so the file never shows twice or not at all.
    std::lock_guard lock(mu);
    auto it = sealed.find(file_id);
    if (it == sealed.end()) return;
    local[row->Key] = row;
    sealed.erase(it);
    heldReason.erase(file_id);
  }
  changed();

  auto out = xfer::Unseal(identity, partPath(downloadDir, file_id), name, downloadDir);
  if (!out && out.error().Find<e2ecrypt::ErrorKind>() == nullptr) {
    // Nothing is wrong with the ciphertext: the folder, the disk or the identity failed here.
    // The file goes back to being held, sealed, with the reason; Accept tries again.
    std::string reason = errMessage(out.error());
    {
      std::lock_guard lock(mu);
      if (auto it = local.find(row->Key); it != local.end() && it->second == row) local.erase(it);
      sealed[file_id] = std::make_shared<SealedMeta>(meta);
      heldReason[file_id] = reason;
    }
    changed();
    emit->Toast("Couldn't save " + name + ": " + reason);
    return;
  }
  if (!out) {
    {
      std::lock_guard lock(mu);
      row->Status = RowStatus::kFailed;
      row->Detail = kCorrupted;
    }
    discardSealed(downloadDir, file_id);
    changed();
    if (!automatic) {
      emit->Toast(name + " arrived corrupted. Ask " + meta.SenderName + " to send it again.");
    }
    return;
  }
  (void)platform::MarkFromInternet(*out, relay);
  discardSealed(downloadDir, file_id);
  {
    std::lock_guard lock(mu);
    row->Status = RowStatus::kReceived;
    row->Detail.clear();
    row->Path = *out;
    row->Name = lastElement(*out);
  }
  changed();
}

void Agent::AcceptFile(const std::string& file_id) { unsealOne(file_id, /*automatic=*/false); }

void Agent::DenyFile(const std::string& file_id) {
  {
    std::lock_guard lock(mu);
    if (sealed.erase(file_id) == 0) return;
    heldReason.erase(file_id);
  }
  discardSealed(downloadDir, file_id);
  changed();
}

Status Agent::DecideAsk(const std::string& file_id) {
  std::string sender;
  {
    std::lock_guard lock(mu);
    auto it = sealed.find(file_id);
    if (it == sealed.end()) return Ok();
    sender = it->second->SenderID;
  }
  Status written = setPolicyPref(sender, Policy::kAsk);
  changed();
  unsealOne(file_id, /*automatic=*/false);
  return written;
}

Status Agent::DecideAlways(const std::string& friend_id) {
  return setPolicy(friend_id, Policy::kAuto);
}

Status Agent::SetPolicy(const std::string& friend_id, const std::string& policy) {
  auto parsed = ParsePolicy(policy);
  if (!parsed) return Error("Unknown policy \"" + policy + "\": use \"auto\" or \"ask\".");
  return setPolicy(friend_id, *parsed);
}

Status Agent::setPolicy(const std::string& friend_id, Policy policy) {
  Status written = setPolicyPref(friend_id, policy);
  changed();
  if (policy != Policy::kAuto) return written;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, meta] : sealed) {
      if (meta->SenderID == friend_id) ids.push_back(id);
    }
  }
  for (const auto& id : ids) unsealOne(id, /*automatic=*/true);
  return written;
}

Status Agent::setPolicyPref(const std::string& friend_id, Policy policy) {
  {
    std::lock_guard lock(mu);
    auto it = prefs_.Policy.find(friend_id);
    std::string_view current = it == prefs_.Policy.end() ? std::string_view() : it->second;
    if (current == Name(policy)) return Ok();
    prefs_.Policy[friend_id] = std::string(Name(policy));
  }
  return writePrefs();
}

Policy Agent::policyLocked(const std::string& friend_id) const {
  auto it = prefs_.Policy.find(friend_id);
  if (it == prefs_.Policy.end()) return Policy::kNone;
  return ParsePolicy(it->second).value_or(Policy::kAsk);
}

void Agent::Forget(const std::string& file_id) {
  {
    std::lock_guard lock(mu);
    local.erase("down:" + file_id);
  }
  changed();
}

}  // namespace parvelin::agent
