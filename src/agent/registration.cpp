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

  PV_ASSIGN_OR_RETURN(e2ecrypt::KeyPair keys, e2ecrypt::GenerateIdentity());
  std::string base = trimTrailingSlashes(server);
  client::Client anonymous(base, "");
  PV_ASSIGN_OR_RETURN(client::Registered reg, anonymous.Register(name, keys.recipient));

  auto next = std::make_shared<deviceConfig>();
  next->Server = base;
  next->UserID = reg.UserID;
  next->Name = reg.Name;
  next->Token = reg.Token;
  next->Identity = keys.identity;
  next->Pubkey = keys.recipient;
  // Only this registration may set cfg (`registering`), so the file is written first, outside
  // the lock, and the device counts as registered once it is stored.
  {
    std::lock_guard files(fileMu);
    PV_TRY(saveConfig(*next, opts.files));
  }
  {
    std::lock_guard lock(mu);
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
  PV_ASSIGN_OR_RETURN(std::string stored, c->RenameSelf(name));
  bool registered = false;
  {
    std::lock_guard lock(mu);
    if (cfg) {
      // Replace rather than edit: snapshots and readers copy fields under the lock only.
      auto next = std::make_shared<deviceConfig>(*cfg);
      next->Name = stored;
      cfg = next;
      registered = true;
    }
  }
  Status written = registered ? writeConfig() : Ok();
  changed();
  return written;
}

bool Agent::GetNotify() {
  std::lock_guard lock(mu);
  return prefs_.Notify;
}

Status Agent::SetNotify(bool on) {
  {
    std::lock_guard lock(mu);
    if (prefs_.Notify == on) return Ok();
    prefs_.Notify = on;
  }
  return writePrefs();
}

Status Agent::writePrefs() {
  std::lock_guard files(fileMu);
  prefs current;
  {
    std::lock_guard lock(mu);
    current = prefs_;
  }
  return savePrefs(current, opts.files);
}

Status Agent::writeConfig() {
  std::lock_guard files(fileMu);
  std::shared_ptr<deviceConfig> current;
  {
    std::lock_guard lock(mu);
    current = cfg;
  }
  if (!current) return Ok();
  return saveConfig(*current, opts.files);
}

}  // namespace parvelin::agent
