// World is a real parvelin-relay with several devices (agents) in one process, each with its
// own config.json, prefs.json and download folder, for end-to-end tests of pairing, friends and
// transfers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "testing/relay_process.h"

namespace parvelin::agent::testutil {

class World {
 public:
  World() {
    auto r =
        parvelin::testing::RelayProcess::Start({"--min-free", "1MiB", "--pairing-wait", "300ms"});
    EXPECT_TRUE(r) << r.error().Text();
    if (r) relay = std::move(*r);
  }

  // Add registers a new device under `name` and runs its first poll cycle.
  Device& Add(const std::string& name) {
    devices.push_back(std::make_unique<Device>());
    Device& d = *devices.back();
    Status s = d.agent->Register(relay->BaseURL(), name);
    EXPECT_TRUE(s) << s.error().Text();
    EXPECT_TRUE(d.WaitCycles(1));
    return d;
  }

  static std::string Id(Device& d) { return d.agent->State().Me->UserID; }

  // HasFriend: d's last fetched friends list holds the friend.
  static bool HasFriend(Device& d, const std::string& id) {
    for (const auto& f : d.agent->State().Friends) {
      if (f.ID == id) return true;
    }
    return false;
  }

  // Pair makes `inviter` and `joiner` friends through a code, as the two panels do, and waits
  // until both lists show the other.
  static void Pair(Device& inviter, Device& joiner) {
    auto p = inviter.agent->CreatePairing();
    ASSERT_TRUE(p) << p.error().Text();
    inviter.agent->WatchPairing(p->Code);
    auto f = joiner.agent->JoinPairing("  " + p->Code + "\n");
    ASSERT_TRUE(f) << f.error().Text();
    std::string inviter_id = Id(inviter), joiner_id = Id(joiner);
    EXPECT_EQ(f->ID, inviter_id);
    ASSERT_TRUE(WaitUntil([&] { return HasFriend(inviter, joiner_id); }));
    EXPECT_TRUE(HasFriend(joiner, inviter_id));
  }

  // Rows gives d's rows whose key starts with `prefix`.
  static std::vector<TransferRow> Rows(Device& d, const std::string& prefix = "") {
    std::vector<TransferRow> out;
    for (const auto& r : d.agent->State().Transfers) {
      if (r.Key.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }
  static size_t CountStatus(Device& d, const std::string& status) {
    size_t n = 0;
    for (const auto& r : d.agent->State().Transfers) n += StatusText(r) == status ? 1 : 0;
    return n;
  }

  std::unique_ptr<parvelin::testing::RelayProcess> relay;
  std::vector<std::unique_ptr<Device>> devices;
};

}  // namespace parvelin::agent::testutil
