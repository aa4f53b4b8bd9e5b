// Sending and receiving end to end through a real relay: files and folders to a friend and to a
// group, the acceptance policies, held files across a restart, accepting, denying, unfriending,
// cancelling and a corrupted ciphertext.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "world.h"

namespace parvelin::agent {
namespace {

using testutil::Device;
using testutil::Event;
using testutil::Exists;
using testutil::ReadFile;
using testutil::WaitUntil;
using testutil::World;
using testutil::WriteFile;

namespace fs = std::filesystem;

// FilesIn lists the names in a folder that are not part of the held-file store.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename();
    if (n.front() != '.') out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Received waits until d shows n rows "received" (after polling its inbox).
bool Received(Device& d, size_t n) {
  if (!d.Poll()) return false;
  return WaitUntil([&] { return World::CountStatus(d, "received") >= n; });
}

bool Sealed(Device& d, size_t n) {
  if (!d.Poll()) return false;
  return WaitUntil([&] { return World::CountStatus(d, "sealed") >= n; });
}

class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.relay);
    ann = &w.Add("Ann");
    bob = &w.Add("Bob");
    World::Pair(*ann, *bob);
    a = World::Id(*ann);
    b = World::Id(*bob);
  }
  // Send from Ann to Bob and wait for the batch's summary.
  std::string SendToBob(const std::vector<std::string>& paths) {
    size_t before = ann->emit->Toasts().size();
    ann->agent->Send(b, paths);
    EXPECT_TRUE(ann->emit->WaitToasts(before + 1));
    return ann->emit->Toasts().back();
  }
  std::string FriendPolicy(const std::string& id) {
    for (const auto& f : bob->agent->State().Friends) {
      if (f.ID == id) return std::string(Name(f.Policy));
    }
    return "?";
  }
  std::string Source(const std::string& name, const std::string& data) {
    std::string p = src / name;
    fs::create_directories(fs::path(p).parent_path());
    WriteFile(p, data);
    return p;
  }

  World w;
  Device* ann = nullptr;
  Device* bob = nullptr;
  std::string a, b;
  testutil::TempDir src;
};

TEST_F(Transfers, FileAndFolderWithPolicyAutoArriveByteForByte) {
  EXPECT_TRUE(bob->agent->SetPolicy(a, "auto"));
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  std::string file = Source("report.bin", big);
  Source("Photos/a.jpg", "aaaa");
  Source("Photos/trip/b.jpg", "bb");
  std::string toast = SendToBob({file, src / "Photos"});
  EXPECT_EQ(toast, "Sent 2 files to Bob. A folder was zipped first.");

  // The batch ends (after its toast) with a refresh: both files show as outbox rows.
  ASSERT_TRUE(WaitUntil([&] { return World::Rows(*ann, "out:").size() == 2; }));
  auto out = World::Rows(*ann, "out:");
  ASSERT_EQ(out.size(), 2u);
  std::set<std::string> names;
  for (const auto& r : out) {
    names.insert(r.Name);
    EXPECT_EQ(r.Peer, "Bob");
    EXPECT_EQ(Name(r.Kind), "up");
  }
  EXPECT_EQ(names, (std::set<std::string>{"report.bin", "Photos.zip"}));
  EXPECT_TRUE(World::Rows(*ann, "up:").empty());

  ASSERT_TRUE(Received(*bob, 2));
  EXPECT_EQ(FilesIn(bob->Downloads()), (std::vector<std::string>{"Photos.zip", "report.bin"}));
  EXPECT_EQ(ReadFile(bob->Downloads() + "/report.bin"), big);
  for (const auto& r : World::Rows(*bob, "down:")) {
    EXPECT_EQ(StatusText(r), "received");
    EXPECT_EQ(r.Peer, "Ann");
    EXPECT_EQ(r.PeerID, a);
    EXPECT_EQ(r.Path, bob->Downloads() + "/" + r.Name);
    EXPECT_EQ(testutil::ModeOf(r.Path), 0644);
  }
  // Auto: no held-file notice; nothing of the store is left.
  for (const auto& e : bob->emit->Events()) EXPECT_NE(e.kind, "sealed");
  EXPECT_EQ(loadSealed(bob->Downloads()).size(), 0u);

  // The same name again lands beside the first under a numbered name.
  SendToBob({file});
  ASSERT_TRUE(Received(*bob, 3));
  EXPECT_EQ(ReadFile(bob->Downloads() + "/report (1).bin"), big);

  // Forget removes a received row; the file stays.
  std::string id = World::Rows(*bob, "down:")[0].FileID;
  int changed = bob->emit->ChangedCount();
  bob->agent->Forget(id);
  EXPECT_EQ(World::CountStatus(*bob, "received"), 2u);
  bob->agent->Forget("no-such-row");
  EXPECT_EQ(bob->emit->ChangedCount(), changed + 2);
}

TEST_F(Transfers, NoPolicyHoldsAskHoldsTooAndHeldFilesSurviveARestart) {
  std::string f1 = Source("one.txt", "first");
  EXPECT_EQ(SendToBob({f1}), "Sent one.txt to Bob.");
  ASSERT_TRUE(Sealed(*bob, 1));
  auto ev = bob->emit->Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().kind, "sealed");
  EXPECT_EQ(ev.back().name, "one.txt");
  EXPECT_EQ(ev.back().sender, "Ann");
  EXPECT_TRUE(ev.back().first_time);
  std::string held1 = ev.back().text;
  EXPECT_TRUE(Exists(partPath(bob->Downloads(), held1)));
  EXPECT_TRUE(Exists(metaPath(bob->Downloads(), held1)));
  EXPECT_TRUE(FilesIn(bob->Downloads()).empty());

  EXPECT_TRUE(bob->agent->SetPolicy(a, "ask"));  // changes no held file
  EXPECT_EQ(World::CountStatus(*bob, "sealed"), 1u);
  std::string f2 = Source("two.txt", "second");
  SendToBob({f2});
  ASSERT_TRUE(Sealed(*bob, 2));
  EXPECT_FALSE(bob->emit->Events().back().first_time);
  std::string held2 = bob->emit->Events().back().text;

  // A restart brings both back as held, without a new notice and without unsealing, even
  // when the sender's policy is "auto" by now.
  bob->Close();
  ASSERT_TRUE(savePrefs(prefs{{{a, "auto"}}, true}, bob->Files()));
  bob->Open();
  EXPECT_EQ(World::CountStatus(*bob, "sealed"), 2u);
  bob->agent->Start();
  ASSERT_TRUE(bob->WaitCycles(1));
  EXPECT_EQ(World::CountStatus(*bob, "sealed"), 2u);
  EXPECT_TRUE(bob->emit->Events().empty());

  bob->agent->AcceptFile(held1);
  EXPECT_EQ(ReadFile(bob->Downloads() + "/one.txt"), "first");
  bob->agent->AcceptFile(held1);  // no longer held: nothing happens
  bob->agent->DenyFile(held2);
  EXPECT_FALSE(Exists(partPath(bob->Downloads(), held2)));
  EXPECT_FALSE(Exists(metaPath(bob->Downloads(), held2)));
  EXPECT_EQ(FilesIn(bob->Downloads()), std::vector<std::string>{"one.txt"});
  auto rows = World::Rows(*bob, "down:");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(StatusText(rows[0]), "received");
  EXPECT_EQ(loadSealed(bob->Downloads()).size(), 0u);
}

TEST_F(Transfers, DecideAskAndAlwaysReleaseHeldFiles) {
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) SendToBob({Source(n, n)});
  ASSERT_TRUE(Sealed(*bob, 3));
  std::vector<std::string> ids;
  for (const auto& e : bob->emit->Events()) {
    if (e.kind == "sealed") ids.push_back(e.text);
  }
  ASSERT_EQ(ids.size(), 3u);

  EXPECT_TRUE(bob->agent->DecideAsk(ids[0]));
  EXPECT_EQ(FriendPolicy(a), "ask");
  EXPECT_EQ(World::CountStatus(*bob, "received"), 1u);

  EXPECT_TRUE(bob->agent->DecideAlways(a));  // releases the other two before returning
  EXPECT_EQ(World::CountStatus(*bob, "received"), 3u);
  EXPECT_EQ(World::CountStatus(*bob, "sealed"), 0u);
  EXPECT_EQ(FilesIn(bob->Downloads()), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(loadPrefs(bob->Files()).Policy.at(a), "auto");
}

TEST_F(Transfers, TwoAcceptsAtOnceUnsealOnce) {
  SendToBob({Source("race.txt", "once")});
  ASSERT_TRUE(Sealed(*bob, 1));
  std::string id = bob->emit->Events().back().text;
  std::thread t1([&] { bob->agent->AcceptFile(id); });
  std::thread t2([&] { bob->agent->AcceptFile(id); });
  t1.join();
  t2.join();
  EXPECT_EQ(FilesIn(bob->Downloads()), std::vector<std::string>{"race.txt"});
  EXPECT_EQ(World::CountStatus(*bob, "received"), 1u);
}

TEST_F(Transfers, UnfriendDiscardsHeldFilesAndThePolicyButKeepsReceivedOnes) {
  EXPECT_TRUE(bob->agent->SetPolicy(a, "auto"));
  SendToBob({Source("kept.txt", "kept")});
  ASSERT_TRUE(Received(*bob, 1));
  EXPECT_TRUE(bob->agent->SetPolicy(a, ""));  // hold what comes next
  SendToBob({Source("h1.txt", "1")});
  SendToBob({Source("h2.txt", "2")});
  ASSERT_TRUE(Sealed(*bob, 2));
  EXPECT_TRUE(bob->agent->SetPolicy(a, "ask"));
  ASSERT_EQ(World::CountStatus(*bob, "sealed"), 2u);

  ASSERT_TRUE(bob->agent->Unfriend(a));
  EXPECT_FALSE(World::HasFriend(*bob, a));
  EXPECT_EQ(World::CountStatus(*bob, "sealed"), 0u);
  EXPECT_EQ(loadSealed(bob->Downloads()).size(), 0u);
  for (const auto& e : fs::directory_iterator(bob->Downloads())) {
    EXPECT_EQ(e.path().filename(), "kept.txt");
  }
  EXPECT_EQ(loadPrefs(bob->Files()).Policy.count(a), 0u);
  EXPECT_EQ(World::CountStatus(*bob, "received"), 1u);
}

TEST_F(Transfers, CancelAWaitingSend) {
  bob->Close();  // Bob is away: the file waits at the relay
  SendToBob({Source("later.txt", "x")});
  ASSERT_TRUE(WaitUntil([&] { return World::Rows(*ann, "out:").size() == 1; }));
  auto out = World::Rows(*ann, "out:");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(StatusText(out[0]), "waiting");
  EXPECT_TRUE(out[0].Cancelable);
  ASSERT_TRUE(ann->agent->Cancel(out[0].FileID));
  out = World::Rows(*ann, "out:");
  if (!out.empty()) {
    EXPECT_NE(StatusText(out[0]), "waiting");
    EXPECT_FALSE(out[0].Cancelable);
  }
  // Bob, back, receives nothing.
  bob->Open();
  bob->agent->Start();
  ASSERT_TRUE(bob->WaitCycles(1));
  ASSERT_TRUE(bob->Poll());
  EXPECT_TRUE(World::Rows(*bob, "down:").empty());
  EXPECT_FALSE(ann->agent->Cancel("no-such-file"));
}

TEST_F(Transfers, CorruptedCiphertextIsReportedAndDeleted) {
  SendToBob({Source("broken.txt", std::string(200000, 'z'))});
  SendToBob({Source("broken2.txt", std::string(200000, 'y'))});
  ASSERT_TRUE(Sealed(*bob, 2));
  std::vector<std::string> ids;
  for (const auto& e : bob->emit->Events()) {
    if (e.kind == "sealed") ids.push_back(e.text);
  }
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& id : ids) {
    // Flip a bit: writing a fixed byte would leave the file as it was once in 256 times.
    std::fstream f(partPath(bob->Downloads(), id), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(150000);
    char c = 0;
    f.get(c);
    f.seekp(150000);
    f.put(static_cast<char>(c ^ 0x01));
  }
  // Accepted by the user: the row and the toast.
  bob->agent->AcceptFile(ids[0]);
  auto rows = World::Rows(*bob, "down:" + ids[0]);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(StatusText(rows[0]), "failed");
  EXPECT_EQ(rows[0].Detail, "arrived corrupted, ask the sender to resend");
  EXPECT_EQ(bob->emit->Toasts(),
            std::vector<std::string>{"broken.txt arrived corrupted. Ask Ann to send it again."});
  // Released by the policy: the row, no toast.
  EXPECT_TRUE(bob->agent->SetPolicy(a, "auto"));
  rows = World::Rows(*bob, "down:" + ids[1]);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(StatusText(rows[0]), "failed");
  EXPECT_EQ(bob->emit->Toasts().size(), 1u);
  EXPECT_TRUE(FilesIn(bob->Downloads()).empty());
  EXPECT_EQ(loadSealed(bob->Downloads()).size(), 0u);
  for (const auto& id : ids) EXPECT_FALSE(Exists(partPath(bob->Downloads(), id)));
}

// Saving a held file can fail here for reasons that have nothing to do with the ciphertext:
// then the file stays held and sealed with the reason on its row, the user is told, and a later
// Accept (or the "auto" policy) saves it once the folder is back.
TEST_F(Transfers, HeldFileStaysHeldWhileTheDownloadFolderIsGone) {
  SendToBob({Source("keep.txt", "precious")});
  SendToBob({Source("auto.txt", "by policy")});
  ASSERT_TRUE(Sealed(*bob, 2));
  std::vector<std::string> ids;
  for (const auto& e : bob->emit->Events()) {
    if (e.kind == "sealed") ids.push_back(e.text);
  }
  ASSERT_EQ(ids.size(), 2u);
  const std::string dl = bob->Downloads(), away = dl + ".away";
  fs::rename(dl, away);
  WriteFile(dl, "a plain file where the folder was");

  auto heldRow = [&](const std::string& id) {
    auto rows = World::Rows(*bob, "down:" + id);
    return rows.size() == 1 ? rows[0] : TransferRow{};
  };
  bob->agent->AcceptFile(ids[0]);
  TransferRow r = heldRow(ids[0]);
  EXPECT_EQ(StatusText(r), "sealed");
  EXPECT_NE(r.Detail.find("Not a directory"), std::string::npos) << r.Detail;
  ASSERT_EQ(bob->emit->Toasts().size(), 1u);
  EXPECT_EQ(bob->emit->Toasts()[0], "Couldn't save keep.txt: " + r.Detail);
  EXPECT_NE(ToJSON(r).find("\"status\":\"sealed\",\"detail\":"), std::string::npos);

  // Under "auto" the files stay held as well, instead of vanishing.
  EXPECT_TRUE(bob->agent->SetPolicy(a, "auto"));
  EXPECT_EQ(StatusText(heldRow(ids[0])), "sealed");
  EXPECT_EQ(StatusText(heldRow(ids[1])), "sealed");
  EXPECT_NE(heldRow(ids[1]).Detail, "");
  for (const auto& id : ids) EXPECT_TRUE(Exists(partPath(away, id)));

  // The folder is back: Accept saves the file, and the policy saves the other.
  fs::remove(dl);
  fs::rename(away, dl);
  bob->agent->AcceptFile(ids[0]);
  r = heldRow(ids[0]);
  EXPECT_EQ(StatusText(r), "received");
  EXPECT_EQ(r.Detail, "");
  EXPECT_EQ(ReadFile(dl + "/keep.txt"), "precious");
  EXPECT_TRUE(bob->agent->SetPolicy(a, "auto"));
  EXPECT_EQ(ReadFile(dl + "/auto.txt"), "by policy");
  EXPECT_EQ(World::CountStatus(*bob, "received"), 2u);
  EXPECT_EQ(loadSealed(dl).size(), 0u);
}

// A download that cannot be written at all is not given up: the row says why, and the file
// arrives once the folder can be made again.
TEST_F(Transfers, ADownloadWaitsForItsFolder) {
  const std::string dl = bob->Downloads();
  fs::remove_all(dl);
  WriteFile(dl, "a plain file where the folder should be");
  SendToBob({Source("later.txt", "later")});
  ASSERT_TRUE(bob->Poll());
  ASSERT_TRUE(WaitUntil([&] { return World::CountStatus(*bob, "failed") == 1; }));
  auto rows = World::Rows(*bob, "down:");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].Detail.find("Not a directory"), std::string::npos) << rows[0].Detail;
  EXPECT_EQ(rows[0].Name, "later.txt");

  fs::remove(dl);
  ASSERT_TRUE(Sealed(*bob, 1));
  bob->agent->AcceptFile(World::Rows(*bob, "down:")[0].FileID);
  EXPECT_EQ(ReadFile(dl + "/later.txt"), "later");
}

TEST_F(Transfers, GroupSendReachesEveryMemberAlsoOneWhoWasAway) {
  Device& cy = w.Add("Cy");
  World::Pair(*ann, cy);
  std::string c = World::Id(cy);
  ASSERT_TRUE(ann->agent->AddTag(b, "team"));
  ASSERT_TRUE(ann->agent->AddTag(c, "team"));
  EXPECT_TRUE(bob->agent->SetPolicy(a, "auto"));
  EXPECT_TRUE(cy.agent->SetPolicy(a, "auto"));
  cy.Close();

  Source("Photos/a.jpg", "aaaa");
  int offline = 0;
  for (const auto& f : ann->agent->State().Friends) offline += f.Online ? 0 : 1;
  size_t toasts = ann->emit->Toasts().size();
  ann->agent->SendToTag("team", {Source("plan.txt", "the plan"), src / "Photos"});
  ASSERT_TRUE(ann->emit->WaitToasts(toasts + 1));
  std::string want = "Sent 2 files to team.";
  if (offline > 0) {
    want += " " + std::to_string(offline) + " offline, they have 20 min to start downloading.";
  }
  EXPECT_EQ(ann->emit->Toasts().back(), want + " A folder was zipped first.");

  ann->agent->SendToTag("Team", {Source("x.txt", "x")});
  EXPECT_EQ(ann->emit->Toasts().back(), "The group Team is empty.");

  ASSERT_TRUE(Received(*bob, 1));
  ASSERT_TRUE(WaitUntil([&] { return World::CountStatus(*bob, "received") >= 2; }));
  EXPECT_EQ(ReadFile(bob->Downloads() + "/plan.txt"), "the plan");
  cy.Open();
  cy.agent->Start();
  ASSERT_TRUE(cy.WaitCycles(1));
  ASSERT_TRUE(WaitUntil([&] { return World::CountStatus(cy, "received") >= 2; }));
  EXPECT_EQ(FilesIn(cy.Downloads()), (std::vector<std::string>{"Photos.zip", "plan.txt"}));
  EXPECT_EQ(ReadFile(cy.Downloads() + "/plan.txt"), "the plan");
}

}  // namespace
}  // namespace parvelin::agent
