// The snapshot's JSON for the cases the page depends on: friends with and without alias, policy
// and tags; outbox rows; held rows and their names; the 30 newest of many rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "agent/agent.h"
#include "agent_fixture.h"
#include "fake_relay.h"
#include "xfer/names.h"

namespace parvelin::agent {
namespace {

using testutil::Device;
using testutil::FakeRelay;
using testutil::WriteFile;
using testutil::WriteRegistration;

// The delivery times of outbox rows are local: the tests read them in UTC.
class UtcEnvironment : public ::testing::Environment {
 public:
  // TZ=UTC followed by tzset makes the local delivery times in outbox rows read as UTC. For
  // example, 09:05:59Z shows as 09:05.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// Registered during static initialisation, so googletest runs SetUp once before any test. The
// pointer exists only so that the call is made.
[[maybe_unused]] const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

// registered makes a device registered at the fake relay, with the given files in its download
// folder before the agent starts, and runs the first poll cycle.
struct registered {
  FakeRelay relay;
  Device d;
  deviceConfig cfg;

  // before runs after the registration is written and before the agent opens, so the routes and
  // files it adds are there for the first cycle.
  explicit registered(const std::function<void(registered&)>& before = nullptr) {
    cfg = WriteRegistration(d.Files(), relay.URL());
    if (before) before(*this);
    d.Close();
    d.Open();
    d.agent->Start();
    EXPECT_TRUE(d.WaitCycles(1));
  }
  std::string enc(const std::string& name) { return *xfer::EncryptName(name, {cfg.Pubkey}); }
  // Fakes a held download: a sidecar record from s1/Sam plus a part file of size filler bytes.
  void held(const std::string& id, const std::string& name_enc, int64_t size,
            const std::string& sealed_at) {
    ::mkdir(d.Downloads().c_str(), 0755);
    ASSERT_TRUE(writeMeta(d.Downloads(), SealedMeta{id, name_enc, size, "s1", "Sam",
                                                    "2024-01-01T00:00:00.000Z", sealed_at}));
    WriteFile(partPath(d.Downloads(), id), std::string(static_cast<size_t>(size), 'x'));
  }
  // Serializes a snapshot carrying only transfers, then cuts from just past "transfers": (12
  // characters) up to the ,"downloadDir" key that follows it.
  std::string transfersJSON() {
    AppState s = d.agent->State();
    AppState only;
    only.Transfers = s.Transfers;
    std::string j = ToJSON(only);
    auto from = j.find("\"transfers\":") + 12;
    auto to = j.find(",\"downloadDir\"");
    return j.substr(from, to - from);
  }
};

TEST(Snapshot, RegisteredAndIdleHasEmptyLists) {
  registered r;
  std::string j = ToJSON(r.d.agent->State());
  // An idle device shows empty friends and transfers side by side, and no serverError key.
  EXPECT_NE(j.find(R"("friends":[],"transfers":[])"), std::string::npos) << j;
  EXPECT_EQ(j.find("serverError"), std::string::npos);
}

TEST(Snapshot, FriendsWithAndWithoutAliasPolicyAndTags) {
  registered r([](registered& x) {
    // f1 has no stored policy and must show no policy key. The prefs entry for gone matches no
    // friend and must not appear at all.
    x.relay.OnJSON("GET /v1/friends", R"({"friends":[
      {"id":"f1","name":"Ann","pubkey":"age1a","online":true,"tags":["work","family"],
       "alias":"Annie","max_files":10,"max_bytes":2147483648},
      {"id":"f2","name":"Bob","pubkey":"age1b","online":false,"tags":null,"max_files":3,
       "max_bytes":1000},
      {"id":"f3","name":"Cy","pubkey":"age1c","online":false,"max_files":0,"max_bytes":0}]})");
    ASSERT_TRUE(
        savePrefs(prefs{{{"f2", "auto"}, {"f3", "ask"}, {"gone", "auto"}}, true}, x.d.Files()));
  });
  std::string j = ToJSON(r.d.agent->State());
  auto from = j.find("\"friends\":");
  auto to = j.find(",\"transfers\"");
  // A null tags value and missing tags both become []. alias appears only when set, and a
  // max_bytes above 2^31 survives unchanged.
  EXPECT_EQ(j.substr(from, to - from),
            R"("friends":[)"
            R"({"id":"f1","name":"Ann","pubkey":"age1a","online":true,"tags":["work","family"],)"
            R"("alias":"Annie","max_files":10,"max_bytes":2147483648},)"
            R"({"id":"f2","name":"Bob","pubkey":"age1b","online":false,"tags":[],)"
            R"("policy":"auto","max_files":3,"max_bytes":1000},)"
            R"({"id":"f3","name":"Cy","pubkey":"age1c","online":false,"tags":[],)"
            R"("policy":"ask","max_files":0,"max_bytes":0}])");
}

TEST(Snapshot, OutboxRows) {
  registered r([](registered& x) {
    std::string a = x.enc("report.pdf"), b = x.enc("photo.jpg");
    x.relay.OnJSON("GET /v1/outbox", R"j({"files":[
      {"id":"o1","recipient_id":"f1","recipient_name":"Ann","name_enc":")j" +
                                         a + R"j(",
       "size":1234,"status":"waiting","attempts":0,"created_at":"2024-01-02T08:00:00.5Z"},
      {"id":"o2","recipient_id":"f2","recipient_name":"Bob","name_enc":")j" +
                                         b + R"j(",
       "size":99,"status":"delivered","attempts":1,"created_at":"2024-01-02T07:00:00Z",
       "delivered_at":"2024-01-02T09:05:59Z"},
      {"id":"o3","recipient_id":"f2","recipient_name":"Bob","name_enc":"@@@",
       "size":5,"status":"expired","attempts":0,"created_at":"2024-01-02T06:00:00.123456Z",
       "delivered_at":null}]})j");
  });
  // created_at gains exactly three fraction digits (.5 becomes .500, microseconds are cut). Only
  // the waiting row is cancelable, the delivered row carries its local HH:MM as detail, and a
  // name_enc that does not decrypt reads (unreadable).
  EXPECT_EQ(
      r.transfersJSON(),
      R"j([{"key":"out:o1","kind":"up","name":"report.pdf","peer":"Ann","size":1234,)j"
      R"j("status":"waiting","fileId":"o1","cancelable":true,"at":"2024-01-02T08:00:00.500Z"},)j"
      R"j({"key":"out:o2","kind":"up","name":"photo.jpg","peer":"Bob","size":99,)j"
      R"j("status":"delivered","detail":"09:05","fileId":"o2","cancelable":false,)j"
      R"j("at":"2024-01-02T07:00:00.000Z"},)j"
      R"j({"key":"out:o3","kind":"up","name":"(unreadable)","peer":"Bob","size":5,)j"
      R"j("status":"expired","fileId":"o3","cancelable":false,"at":"2024-01-02T06:00:00.123Z"}])j");
}

TEST(Snapshot, HeldRowsAndTheirNames) {
  auto other = e2ecrypt::GenerateIdentity();
  registered r([&](registered& x) {
    x.held("h1", x.enc("../../etc/passwd"), 10, "2024-01-03T00:00:00.000Z");
    x.held("h2", *xfer::EncryptName("secret.txt", {other->recipient}), 0,
           "2024-01-02T00:00:00.000Z");
    x.held("h3", "not+base64=", 1, "2024-01-01T00:00:00.000Z");
  });
  // h1 keeps only its last path part. h2, encrypted to another key, reads (encrypted). h3 is not a
  // valid encoding and reads (unreadable). Rows are ordered newest first.
  EXPECT_EQ(r.transfersJSON(),
            R"j([{"key":"down:h1","kind":"down","name":"passwd","peer":"Sam","peerId":"s1",)j"
            R"j("size":10,"status":"sealed","fileId":"h1","cancelable":false,)j"
            R"j("at":"2024-01-03T00:00:00.000Z"},)j"
            R"j({"key":"down:h2","kind":"down","name":"(encrypted)","peer":"Sam","peerId":"s1",)j"
            R"j("size":0,"status":"sealed","fileId":"h2","cancelable":false,)j"
            R"j("at":"2024-01-02T00:00:00.000Z"},)j"
            R"j({"key":"down:h3","kind":"down","name":"(unreadable)","peer":"Sam","peerId":"s1",)j"
            R"j("size":1,"status":"sealed","fileId":"h3","cancelable":false,)j"
            R"j("at":"2024-01-01T00:00:00.000Z"}])j");
}

TEST(Snapshot, KeepsTheThirtyNewestOfFortyRows) {
  registered r([](registered& x) {
    // 25 held files, two of them at the same time, and 15 outbox entries.
    for (int i = 0; i < 25; ++i) {
      char at[32];
      // For i == 24 the second is set to 23, so h123 and h124 share the same time.
      std::snprintf(at, sizeof at, "2024-01-01T00:00:%02d.000Z", i == 24 ? 23 : i);
      x.held("h" + std::to_string(100 + i), "@", 0, at);
    }
    std::string files;
    for (int i = 0; i < 15; ++i) {
      char at[32];
      // Outbox times fall in minute 1, later than any held file, so all 15 outbox rows rank first,
      // newest first.
      std::snprintf(at, sizeof at, "2024-01-01T00:01:%02dZ", i);
      files += std::string(i ? "," : "") + R"({"id":"o)" + std::to_string(100 + i) +
               R"(","recipient_name":"Ann","name_enc":"@","size":1,"status":"waiting",)"
               R"("created_at":")" +
               at + R"("})";
    }
    x.relay.OnJSON("GET /v1/outbox", R"({"files":[)" + files + "]}");
  });
  AppState s = r.d.agent->State();
  ASSERT_EQ(s.Transfers.size(), 30u);
  std::vector<std::string> keys;
  for (const auto& row : s.Transfers) keys.push_back(row.Key);
  std::vector<std::string> want;
  for (int i = 14; i >= 0; --i) want.push_back("out:o" + std::to_string(100 + i));
  // h124 and h123 share the time 00:00:23: the greater key comes first.
  want.push_back("down:h124");
  want.push_back("down:h123");
  // The rest are held rows from h122 down: 15 + 2 + 13 = 30, leaving out h100 to h109.
  for (int i = 22; want.size() < 30; --i) want.push_back("down:h" + std::to_string(100 + i));
  EXPECT_EQ(keys, want);
}

}  // namespace
}  // namespace parvelin::agent
