// Registration and identity: Register, Registered, RenameSelf, GetNotify, SetNotify.
#include "agent/agent.h"
#include "agent/internal.h"
#include "e2ecrypt/e2ecrypt.h"

namespace parvelin::agent {

Status Agent::Register(const std::string& server, const std::string& name) {
  {
    std::lock_guard lock(mu);
    if (cfg) {
      auto path = configPath(opts.files);
      return Error("Already registered (config at " + (path ? *path : std::string()) + ").");
    }
    if (registering) return Error("Registration is already in progress.");
    registering = true;
  }
  // Every way out from here clears `registering`.
  struct clearRegistering {
    Agent* a;
    ~clearRegistering() {
      std::lock_guard lock(a->mu);
      a->registering = false;
    }
  } guard{this};

  auto keys = e2ecrypt::GenerateIdentity();
  if (!keys) return keys.error();
  std::string base = trimTrailingSlashes(server);
  client::Client anonymous(base, "");
  auto reg = anonymous.Register(name, keys->recipient);
  if (!reg) return reg.error();

  auto next = std::make_shared<deviceConfig>();
  next->Server = base;
  next->UserID = reg->UserID;
  next->Name = reg->Name;
  next->Token = reg->Token;
  next->Identity = keys->identity;
  next->Pubkey = keys->recipient;
  {
    std::lock_guard lock(mu);
    PV_TRY(saveConfig(*next, opts.files));
    cfg = next;
    api = std::make_shared<client::Client>(base, next->Token);
  }
  Start();
  changed();
  return Ok();
}

bool Agent::Registered() {
  std::lock_guard lock(mu);
  return cfg != nullptr;
}

Status Agent::RenameSelf(const std::string& name) {
  auto c = getAPI();
  if (!c) return NotRegisteredError();
  auto stored = c->RenameSelf(name);
  if (!stored) return stored.error();
  Status written = Ok();
  {
    std::lock_guard lock(mu);
    if (cfg) {
      // Replace rather than edit: snapshots and readers copy fields under the lock only.
      auto next = std::make_shared<deviceConfig>(*cfg);
      next->Name = *stored;
      written = saveConfig(*next, opts.files);
      cfg = next;
    }
  }
  changed();
  return written;
}

bool Agent::GetNotify() {
  std::lock_guard lock(mu);
  return prefs_.Notify;
}

void Agent::SetNotify(bool on) {
  std::lock_guard lock(mu);
  if (prefs_.Notify == on) return;
  prefs_.Notify = on;
  (void)savePrefs(prefs_, opts.files);
}

}  // namespace parvelin::agent
