// Pairing and friend management against a real relay, several agents in one process.
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "world.h"

namespace parvelin::agent {
namespace {

using testutil::Device;
using testutil::Event;
using testutil::World;

Friend FriendIn(Device& d, const std::string& id) {
  for (const auto& f : d.agent->State().Friends) {
    if (f.ID == id) return f;
  }
  return {};
}

TEST(Pairing, CodeMakesBothFriendsAndTellsTheInviter) {
  World w;
  ASSERT_TRUE(w.relay);
  Device& ann = w.Add("Ann");
  Device& bob = w.Add("Bob");
  World::Pair(ann, bob);

  // The inviter hears Paired, then the toast, in this order; the joiner hears neither.
  auto ev = ann.emit->Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, "paired");
  EXPECT_EQ(ev[0].name, "Bob");
  EXPECT_NE(ev[0].text.find("\"id\":\"" + World::Id(bob) + "\""), std::string::npos);
  EXPECT_NE(ev[0].text.find("\"tags\":[]"), std::string::npos);
  EXPECT_EQ(ev[1].kind, "toast");
  EXPECT_EQ(ev[1].text, "Paired with Bob.");
  EXPECT_TRUE(bob.emit->Events().empty());
  EXPECT_EQ(FriendIn(bob, World::Id(ann)).Name, "Ann");
}

TEST(Pairing, OnlyTheCurrentWatchReports) {
  World w;
  ASSERT_TRUE(w.relay);
  Device& ann = w.Add("Ann");
  Device& bob = w.Add("Bob");
  Device& cy = w.Add("Cy");

  // Two codes in a row: the first watch is stale at once.
  auto first = ann.agent->CreatePairing();
  ASSERT_TRUE(first);
  ann.agent->WatchPairing(first->Code);
  auto second = ann.agent->CreatePairing();
  ASSERT_TRUE(second);
  ann.agent->WatchPairing(second->Code);
  ASSERT_TRUE(cy.agent->JoinPairing(first->Code));
  ASSERT_TRUE(bob.agent->JoinPairing(second->Code));
  ASSERT_TRUE(ann.emit->WaitToasts(1));
  auto toasts = ann.emit->Toasts();
  EXPECT_EQ(toasts, std::vector<std::string>{"Paired with Bob."});

  // A closed invite panel: the redemption is discarded, the friendship shows at a refresh.
  Device& dee = w.Add("Dee");
  auto third = ann.agent->CreatePairing();
  ASSERT_TRUE(third);
  ann.agent->WatchPairing(third->Code);
  ann.agent->StopPairingWatch();
  ASSERT_TRUE(dee.agent->JoinPairing(third->Code));
  std::string dee_id = World::Id(dee), cy_id = World::Id(cy);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ann.Poll());  // the third refreshes friends
  EXPECT_TRUE(World::HasFriend(ann, dee_id));
  EXPECT_TRUE(World::HasFriend(ann, cy_id));
  size_t paired = 0;
  for (const auto& e : ann.emit->Events()) paired += e.kind == "paired" ? 1 : 0;
  EXPECT_EQ(paired, 1u);
}

TEST(Pairing, RefusedRedemptionIsReturnedUnchanged) {
  World w;
  ASSERT_TRUE(w.relay);
  Device& bob = w.Add("Bob");
  auto f = bob.agent->JoinPairing("NOPE-0000");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text().rfind("server: ", 0), 0u) << f.error().Text();
}

TEST(Friends, TagsAliasAndLimits) {
  World w;
  ASSERT_TRUE(w.relay);
  Device& ann = w.Add("Ann");
  Device& bob = w.Add("Bob");
  World::Pair(ann, bob);
  std::string b = World::Id(bob);

  ASSERT_TRUE(ann.agent->AddTag(b, "Family"));
  EXPECT_EQ(FriendIn(ann, b).Tags, std::vector<std::string>{"family"});
  ASSERT_TRUE(ann.agent->AddTag(b, "\xc3\x84rzte"));  // ÄRZTE-like: lower-cased by Unicode
  EXPECT_EQ(FriendIn(ann, b).Tags.size(), 2u);
  ASSERT_TRUE(ann.agent->RemoveTag(b, "family"));
  EXPECT_EQ(FriendIn(ann, b).Tags, std::vector<std::string>{"\xc3\xa4rzte"});

  ASSERT_TRUE(ann.agent->SetAlias(b, "Bobby"));
  EXPECT_EQ(FriendIn(ann, b).Alias, "Bobby");
  EXPECT_NE(ToJSON(FriendIn(ann, b)).find("\"alias\":\"Bobby\""), std::string::npos);
  ASSERT_TRUE(ann.agent->ClearAlias(b));
  EXPECT_EQ(FriendIn(ann, b).Alias, "");

  ASSERT_TRUE(ann.agent->SetLimits(b, 10, 2147483648LL));
  EXPECT_EQ(FriendIn(ann, b).MaxFiles, 10);
  EXPECT_EQ(FriendIn(ann, b).MaxBytes, 2147483648LL);
  // 4294967306 files is refused by the relay as it is, never cut to 10 on the way.
  Status too_many = ann.agent->SetLimits(b, 4294967306LL, 2147483648LL);
  ASSERT_FALSE(too_many);
  EXPECT_NE(too_many.error().Text().find("max_files from 0 to 10000"), std::string::npos)
      << too_many.error().Text();
  EXPECT_EQ(FriendIn(ann, b).MaxFiles, 10);

  // A refusal comes back unchanged and nothing is refreshed.
  Status s = ann.agent->AddTag("no-such-friend", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("server: ", 0), 0u);
}

}  // namespace
}  // namespace parvelin::agent
