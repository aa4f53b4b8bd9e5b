// Pairing: CreatePairing, JoinPairing, WatchPairing with its watch, StopPairingWatch.
#include <thread>

#include "agent/agent.h"
#include "agent/text.h"

namespace parvelin::agent {

Result<client::Pairing> Agent::CreatePairing() {
  auto c = getAPI();
  if (!c) return NotRegisteredError();
  return c->CreatePairing();
}

Result<Friend> Agent::JoinPairing(const std::string& code) {
  auto c = getAPI();
  if (!c) return NotRegisteredError();
  PV_ASSIGN_OR_RETURN(client::Friend f, c->RedeemPairing(trimSpace(code)));
  (void)refreshSlow();
  return toFriend(f);
}

// Each call bumps pairGen and starts a detached thread tied to that generation. A later
// WatchPairing or StopPairingWatch changes the generation, and the older watch returns at its next
// check.
void Agent::WatchPairing(const std::string& code) {
  uint64_t g = 0;
  std::shared_ptr<client::Client> c;
  {
    std::lock_guard lock(mu);
    g = ++pairGen;
    c = api;
  }
  if (!c) return;
  // The watch keeps the agent alive until its current wait returns; Stop does not end it.
  std::thread([self = shared_from_this(), g, c = std::move(c), code] {
    self->pairingWatch(g, c, code);
  }).detach();
}

void Agent::StopPairingWatch() {
  std::lock_guard lock(mu);
  ++pairGen;
}

uint64_t Agent::pairGeneration() {
  std::lock_guard lock(mu);
  return pairGen;
}

// The generation is checked before and after each wait, so an answer that arrives after a stop is
// dropped. An empty answer waits again, an error ends the watch, and a found friend is announced
// once.
void Agent::pairingWatch(uint64_t g, std::shared_ptr<client::Client> c, std::string code) {
  for (;;) {
    if (pairGeneration() != g) return;
    auto answer = c->WaitPairing(code);
    if (!answer) return;
    if (pairGeneration() != g) return;
    if (!answer->has_value()) continue;
    const client::Friend& f = **answer;
    emit->Paired(toFriend(f));
    emit->Toast("Paired with " + f.Name + ".");
    (void)refreshSlow();
    return;
  }
}

}  // namespace parvelin::agent
