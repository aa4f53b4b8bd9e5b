// The relay's record store on both engines: SQLite in a temporary file and PostgreSQL in a
// private cluster started by this test (tests/testing/pg_cluster.h). The same cases run on
// each; "a second instance" is a second store opened on the same database, as a second relay
// process would. PostgreSQL alone: lost connections, a stopped server, the schema shared by
// instances that start together, and pairing announcements through LISTEN/NOTIFY.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "relay/secrets.h"
#include "relay/store/pg_listener.h"
#include "relay/store/pg_store.h"
#include "relay/store/sqlite_store.h"
#include "relay/store/unavailable.h"
#include "testing/pg_cluster.h"
#include "testing/temp_dir.h"

namespace parvelin::relay {
namespace {

using parvelin::testing::PgCluster;

constexpr const char* kRecipient = "age1q6jw7zhgeus4dct7r7srn8cg3zdydcjlchvy73aterfqzy253gpqcn44a6";

// The cluster is started once for the whole program, on first use.
PgCluster& Cluster() {
  // A function-local static is built once, on first call, even across threads, so the one cluster
  // is shared by every test that needs PostgreSQL.
  static std::unique_ptr<PgCluster> cluster = [] {
    auto c = PgCluster::Start();
    if (!c) {
      // Records why the cluster would not start before aborting, since every PostgreSQL test
      // depends on it.
      ADD_FAILURE() << c.error().Text();
      std::abort();
    }
    return std::move(*c);
  }();
  return *cluster;
}

enum class Engine { kSqlite, kPostgres };

class StoreEnginesTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // Secrets are set up before any token is hashed.
    ASSERT_TRUE(InitSecrets());
    if (GetParam() == Engine::kPostgres) {
      // Each PostgreSQL test gets a database of its own; SQLite gets a file in this fixture's own
      // temporary directory.
      auto db = Cluster().CreateDatabase();
      ASSERT_TRUE(db) << db.error().Text();
      database_ = *db;
    }
    auto s = OpenStore();
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
    for (auto* u : {&alice_, &bob_, &carol_}) {
      // Each token is the hash of "<id>-token", which the tests use to look the users up.
      ASSERT_TRUE(store_->CreateUser(*u, HashToken(u->id + "-token"), 1000, {}));
    }
    // alice's code, created at 1000 and expiring at 5000, is redeemed by bob at 2000, so every
    // test starts with alice and bob already friends and with CODE2345 used.
    ASSERT_TRUE(*store_->CreatePairing("CODE2345", "alice", 1000, 5000, 5));
    auto r = store_->RedeemPairing("CODE2345", "bob", 2000, 10, 1 << 20, {}, {});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->outcome, RedeemOutcome::kOk);
  }

  // OpenStore opens (another handle on) this test's database.
  Result<std::unique_ptr<Store>> OpenStore() {
    // Each call opens a new handle on the same file or database, which is how "another instance"
    // is made.
    if (GetParam() == Engine::kSqlite) {
      auto s = SqliteStore::Open(dir_ / "relay.db");
      if (!s) return s.error();
      return std::unique_ptr<Store>(std::move(*s));
    }
    auto s = PgStore::Open(Cluster().Url(database_), 4);
    if (!s) return s.error();
    return std::unique_ptr<Store>(std::move(*s));
  }

  Result<bool> Upload(Store& store, const std::string& blob, const std::string& delivery,
                      int64_t now, int64_t size = 100, const Store::UploadCheck& accept = {}) {
    // One delivery from alice to bob with deadline now + 1000; an upload at 3000 is live until
    // 4000.
    UploadPlan p{"alice", blob, "name", size, now, now + 1000, {{delivery, "bob"}}};
    return store.CommitUpload(
        p, accept ? accept : [](const auto&, int64_t) { return true; });
  }

  parvelin::testing::TempDir dir_;
  std::string database_;
  std::unique_ptr<Store> store_;
  User alice_{"alice", "Alice", kRecipient};
  User bob_{"bob", "Bob", kRecipient};
  User carol_{"carol", "Carol", kRecipient};
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreEnginesTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const ::testing::TestParamInfo<Engine>& engine) {
                           // Names the instances Sqlite and Postgres in test output.
                           return engine.param == Engine::kSqlite ? "Sqlite" : "Postgres";
                         });

TEST_P(StoreEnginesTest, AccountsAndTextsAreStoredVerbatim) {
  auto u = store_->UserByToken(HashToken("alice-token"));
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->name, "Alice");
  EXPECT_FALSE(*store_->UserByToken(HashToken("nobody")));
  // Outside text is a bound value, never SQL.
  const std::string tricky = "Robert'); DROP TABLE users; -- Zoë $1 \\x";
  ASSERT_TRUE(store_->RenameUser("alice", tricky));
  EXPECT_EQ((*store_->UserByToken(HashToken("alice-token")))->name, tricky);
  ASSERT_EQ(*store_->SetAlias("bob", "alice", tricky), FriendEdit::kOk);
  EXPECT_EQ((*store_->Friend("bob", "alice"))->alias, tricky);
  // A new account whose token hash is already taken is refused.
  EXPECT_FALSE(store_->CreateUser({"dave", "Dave", kRecipient}, HashToken("alice-token"), 1, {}));
}

TEST_P(StoreEnginesTest, RedeemOutcomes) {
  // A code works once, also for the account that used it.
  EXPECT_EQ(store_->RedeemPairing("CODE2345", "bob", 2100, 10, 1, {}, {})->outcome,
            RedeemOutcome::kUsed);
  EXPECT_EQ(store_->RedeemPairing("CODE2345", "carol", 2100, 10, 1, {}, {})->outcome,
            RedeemOutcome::kUsed);
  ASSERT_TRUE(*store_->CreatePairing("CODE6789", "alice", 1000, 3000, 5));
  EXPECT_FALSE(*store_->CreatePairing("CODE6789", "bob", 1000, 3000, 5));  // taken
  EXPECT_EQ(store_->RedeemPairing("CODE6789", "alice", 2000, 10, 1, {}, {})->outcome,
            RedeemOutcome::kOwnCode);
  // Redeemed at exactly its expiry, 3000, the code counts as expired.
  EXPECT_EQ(store_->RedeemPairing("CODE6789", "carol", 3000, 10, 1, {}, {})->outcome,
            RedeemOutcome::kExpired);
  EXPECT_EQ(store_->RedeemPairing("NOPE2345", "carol", 2000, 10, 1, {}, {})->outcome,
            RedeemOutcome::kUnknown);
  auto p = store_->GetPairing("CODE2345");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->owner, "alice");
  EXPECT_EQ((*p)->redeemed_by, "bob");
  // An unredeemed pairing has an empty redeemed_by.
  EXPECT_EQ((*store_->GetPairing("CODE6789"))->redeemed_by, "");
}

TEST_P(StoreEnginesTest, OnlyTheNewestCodesStayLive) {
  // Seven codes from bob, LIVE0002 to LIVE0008, with the last argument 5: the two oldest are gone
  // and the five newest stay.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(
        *store_->CreatePairing("LIVE000" + std::to_string(i + 2), "bob", 1000 + i, 9000, 5));
  }
  EXPECT_FALSE(*store_->GetPairing("LIVE0002"));
  EXPECT_FALSE(*store_->GetPairing("LIVE0003"));
  EXPECT_TRUE(*store_->GetPairing("LIVE0004"));
  EXPECT_TRUE(*store_->GetPairing("LIVE0008"));
}

TEST_P(StoreEnginesTest, FriendSettings) {
  ASSERT_TRUE(*store_->CreatePairing("CODE3456", "carol", 2500, 9000, 5));
  // alice redeems carol's code with 3 and 99 as the numbers after the time; carol's entry in
  // alice's list shows max_files 3.
  ASSERT_EQ(store_->RedeemPairing("CODE3456", "alice", 2600, 3, 99, {}, {})->outcome,
            RedeemOutcome::kOk);
  EXPECT_EQ(*store_->AddTag("alice", "bob", "work", 2), FriendEdit::kOk);
  EXPECT_EQ(*store_->AddTag("alice", "bob", "home", 2), FriendEdit::kOk);
  // Adding a tag already present succeeds and does not count again toward the limit of 2.
  EXPECT_EQ(*store_->AddTag("alice", "bob", "work", 2), FriendEdit::kOk);  // already there
  // A third distinct tag goes past the limit of 2.
  EXPECT_EQ(*store_->AddTag("alice", "bob", "more", 2), FriendEdit::kTooManyTags);
  EXPECT_EQ(*store_->AddTag("alice", "nobody", "x", 2), FriendEdit::kNotFriend);
  EXPECT_EQ(*store_->RemoveTag("alice", "bob", "home"), FriendEdit::kOk);
  EXPECT_EQ(*store_->RemoveTag("bob", "carol", "home"), FriendEdit::kNotFriend);
  EXPECT_EQ(*store_->SetLimits("alice", "bob", 4, 5000), FriendEdit::kOk);
  EXPECT_EQ(*store_->SetLimits("bob", "carol", 4, 5000), FriendEdit::kNotFriend);
  EXPECT_EQ(*store_->SetAlias("carol", "bob", "B"), FriendEdit::kNotFriend);

  auto friends = store_->Friends("alice");
  ASSERT_TRUE(friends);
  // bob became a friend at 2000 and carol at 2600.
  ASSERT_EQ(friends->size(), 2u);  // in the order they became friends
  EXPECT_EQ((*friends)[0].id, "bob");
  EXPECT_EQ((*friends)[0].tags, std::vector<std::string>{"work"});
  EXPECT_EQ((*friends)[0].max_files, 4);
  EXPECT_EQ((*friends)[0].max_bytes, 5000);
  EXPECT_EQ((*friends)[1].id, "carol");
  EXPECT_EQ((*friends)[1].max_files, 3);
  // The other side keeps its own settings.
  EXPECT_TRUE((*store_->Friend("bob", "alice"))->tags.empty());
  // bob's entry for alice keeps the 10 given when bob redeemed in SetUp, untouched by alice's
  // SetLimits.
  EXPECT_EQ((*store_->Friend("bob", "alice"))->max_files, 10);
}

TEST_P(StoreEnginesTest, DeliveryLifecycleFreesTheBlobOnceNoCopyIsLive) {
  ASSERT_TRUE(*Upload(*store_, "blob1", "d1", 3000));
  auto inbox = store_->Inbox("bob", 3500);
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ((*inbox)[0].sender_name, "Alice");
  EXPECT_EQ((*inbox)[0].size, 100);
  // Uploaded at 3000 with deadline 4000: at 4000 it is no longer in the inbox, and the outbox
  // reports it expired.
  EXPECT_TRUE(store_->Inbox("bob", 4000)->empty());  // past its deadline
  EXPECT_EQ(store_->Outbox("alice", 4000, 0, 10)->at(0).status, "expired");
  // carol is not the recipient, so to her the delivery does not exist.
  EXPECT_EQ(store_->FindDownload("d1", "carol", 3500)->first, DownloadRefusal::kNotFound);
  EXPECT_EQ(store_->FindDownload("d1", "bob", 3500)->first, DownloadRefusal::kNone);
  EXPECT_EQ(store_->FindDownload("d1", "bob", 3500)->second.blob_id, "blob1");
  EXPECT_TRUE(*store_->StartDownload("d1", 3500, 90000));
  EXPECT_EQ(store_->Outbox("alice", 4000, 0, 10)->at(0).status, "downloading");
  // A download already started cannot be canceled.
  EXPECT_EQ(store_->Cancel("d1", "alice", 4000)->outcome, CancelResult::kNotWaiting);
  // The last argument, 5000, equals the finish time, so no grace period remains and the blob is
  // freed at once.
  auto freed = store_->FinishDownload("d1", 5000, 5000);
  ASSERT_TRUE(freed);
  EXPECT_EQ(*freed, std::vector<std::string>{"blob1"});
  EXPECT_EQ(store_->FindDownload("d1", "bob", 5100)->first, DownloadRefusal::kDelivered);
  auto out = store_->Outbox("alice", 6000, 0, 10);
  EXPECT_EQ(out->at(0).status, "delivered");
  EXPECT_EQ(out->at(0).delivered_at, 5000);
  EXPECT_EQ(out->at(0).attempts, 1);
  // Delivered at 5000, before the second argument 6000; afterwards the record is gone from the
  // outbox.
  ASSERT_TRUE(store_->Sweep(7000, 6000, 0, 0));
  EXPECT_TRUE(store_->Outbox("alice", 7000, 0, 10)->empty());
}

TEST_P(StoreEnginesTest, CancelRefusalsAndLostBlobs) {
  ASSERT_TRUE(*Upload(*store_, "blob1", "d1", 3000));
  ASSERT_TRUE(*Upload(*store_, "blob2", "d2", 3000));
  // Only the sender may cancel; to the recipient the delivery is not found.
  EXPECT_EQ(store_->Cancel("d1", "bob", 3100)->outcome, CancelResult::kNotFound);
  auto c = store_->Cancel("d1", "alice", 3100);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->outcome, CancelResult::kOk);
  EXPECT_EQ(c->freed, std::vector<std::string>{"blob1"});
  EXPECT_EQ(store_->FindDownload("d1", "bob", 3200)->first, DownloadRefusal::kCanceled);
  // Marking a blob lost fails its delivery; both blobs are then out of use, so none is listed.
  ASSERT_TRUE(store_->FailBlob("blob2", 3300));
  EXPECT_EQ(store_->FindDownload("d2", "bob", 3400)->first, DownloadRefusal::kFailed);
  EXPECT_TRUE(store_->AllBlobs()->empty());
  // An upload the check refuses stores nothing.
  EXPECT_FALSE(
      *Upload(*store_, "blob3", "d3", 3500, 100, [](const auto&, int64_t) { return false; }));
  EXPECT_TRUE(store_->Inbox("bob", 3600)->empty());
}

TEST_P(StoreEnginesTest, SweepExpiresAndUnfriendCancels) {
  ASSERT_TRUE(*Upload(*store_, "blob1", "d1", 3000));
  ASSERT_TRUE(*Upload(*store_, "blob2", "d2", 3500));
  // d1's deadline is 4000 and d2's is 4500, so a sweep at 4200 frees only blob1.
  auto freed = store_->Sweep(4200, 0, 0, 0);
  ASSERT_TRUE(freed);
  EXPECT_EQ(*freed, std::vector<std::string>{"blob1"});
  auto gone = store_->Unfriend("bob", "alice", 4300);
  // Unfriend returns a Result holding an optional list: the friendship existed, and d2's blob,
  // still waiting, is freed.
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ(**gone, std::vector<std::string>{"blob2"});
  EXPECT_EQ(store_->Outbox("alice", 4400, 0, 10)->back().status, "canceled");
  EXPECT_TRUE(store_->Friends("alice")->empty());
  // A second unfriend finds no friendship and yields an empty optional.
  EXPECT_FALSE(*store_->Unfriend("bob", "alice", 4300));
}

TEST_P(StoreEnginesTest, RecordsSurviveReopening) {
  ASSERT_TRUE(*Upload(*store_, "blob1", "d1", 3000));
  // The first handle is closed before reopening, so what follows can only come from the stored
  // records.
  store_.reset();
  auto s = OpenStore();
  ASSERT_TRUE(s) << s.error().Text();
  store_ = std::move(*s);
  EXPECT_EQ(store_->Friends("bob")->size(), 1u);
  EXPECT_EQ(store_->Inbox("bob", 3100)->size(), 1u);
  EXPECT_EQ(*store_->AllBlobs(), std::vector<std::string>{"blob1"});
}

// A delivered file stays downloadable (and its blob kept) until its grace period ends; an
// unfriend or a lost blob ends the grace period at once.
// Multipart uploads begun in an object store: a record whose lease ended is stale, for any
// handle on the records (another instance); renewing keeps one fresh, forgetting drops it.
TEST_P(StoreEnginesTest, MultipartUploadsGoStaleWhenTheirLeaseEnds) {
  // A second handle, so staleness can be seen across instances.
  auto other = OpenStore();
  ASSERT_TRUE(other) << other.error().Text();
  auto ids = [](const Result<std::vector<MultipartRecord>>& r) {
    std::vector<std::string> out;
    if (r) {
      for (const auto& m : *r) out.push_back(m.upload_id + "=" + m.key);
    }
    return out;
  };
  ASSERT_TRUE(store_->RecordMultipart("up-1", "blob-1", 2000));
  ASSERT_TRUE(store_->RecordMultipart("up-2", "blob-2", 2000));
  ASSERT_TRUE((*other)->RecordMultipart("up-3", "blob-3", 9000));
  // Leases ending at 2000 are not stale at 1999; at 2000 they are.
  EXPECT_TRUE(ids(store_->StaleMultiparts(1999, 10)).empty());
  // Renewing moves up-2's lease to 5000; the unknown id is skipped without an error.
  ASSERT_TRUE(store_->RenewMultiparts({"up-2", "no-such-upload"}, 5000));
  EXPECT_EQ(ids((*other)->StaleMultiparts(2000, 10)), std::vector<std::string>{"up-1=blob-1"});
  EXPECT_EQ(ids(store_->StaleMultiparts(5000, 10)),
            (std::vector<std::string>{"up-1=blob-1", "up-2=blob-2"}));
  // The second argument caps the result: three are stale at 9000, two are returned.
  EXPECT_EQ(ids(store_->StaleMultiparts(9000, 2)).size(), 2u);
  ASSERT_TRUE((*other)->ForgetMultipart("up-1"));
  // Forgetting a record that another handle already dropped is not an error.
  ASSERT_TRUE(store_->ForgetMultipart("up-1"));  // gone already: no error
  EXPECT_EQ(ids(store_->StaleMultiparts(9000, 10)),
            (std::vector<std::string>{"up-2=blob-2", "up-3=blob-3"}));
}

TEST_P(StoreEnginesTest, DeliveredFilesKeepTheirBytesForTheGracePeriod) {
  ASSERT_TRUE(*Upload(*store_, "blob1", "d1", 3000));
  ASSERT_TRUE(*Upload(*store_, "blob2", "d2", 3000));
  for (const char* d : {"d1", "d2"}) {
    ASSERT_TRUE(*store_->StartDownload(d, 3100, 90000));
    // The grace period runs until 8000, so nothing is freed on finish.
    auto freed = store_->FinishDownload(d, 3200, 8000);
    ASSERT_TRUE(freed);
    EXPECT_TRUE(freed->empty());
  }
  EXPECT_EQ(store_->FindDownload("d1", "bob", 7000)->first, DownloadRefusal::kNone);
  EXPECT_TRUE(*store_->StartDownload("d1", 7000, 90000));  // a resume in the grace period
  EXPECT_EQ(store_->Outbox("alice", 7000, 0, 10)->at(0).status, "delivered");
  // A resume inside the grace period counts as a second attempt but keeps the status delivered.
  EXPECT_EQ(store_->Outbox("alice", 7000, 0, 10)->at(0).attempts, 2);
  EXPECT_TRUE(store_->Sweep(7000, 0, 0, 0)->empty());
  EXPECT_EQ(store_->AllBlobs()->size(), 2u);

  // A lost blob ends the grace period early: d2 can no longer be downloaded at 7200.
  ASSERT_TRUE(store_->FailBlob("blob2", 7100));
  EXPECT_EQ(store_->FindDownload("d2", "bob", 7200)->first, DownloadRefusal::kDelivered);
  EXPECT_FALSE(*store_->StartDownload("d2", 7200, 90000));

  EXPECT_EQ(store_->FindDownload("d1", "bob", 8000)->first, DownloadRefusal::kDelivered);
  EXPECT_FALSE(*store_->StartDownload("d1", 8000, 90000));
  // At 8000 d1's grace period is over, and the sweep frees its blob; blob2 is not listed again.
  auto freed = store_->Sweep(8000, 0, 0, 0);
  ASSERT_TRUE(freed);
  EXPECT_EQ(*freed, std::vector<std::string>{"blob1"});

  ASSERT_TRUE(*Upload(*store_, "blob3", "d3", 9000));
  ASSERT_TRUE(*store_->StartDownload("d3", 9100, 90000));
  ASSERT_TRUE(store_->FinishDownload("d3", 9200, 20000));
  // Unfriending, from either side, frees blob3 at once even though its grace period runs to 20000.
  auto gone = store_->Unfriend("alice", "bob", 9300);
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ(**gone, std::vector<std::string>{"blob3"});
  EXPECT_EQ(store_->FindDownload("d3", "bob", 9400)->first, DownloadRefusal::kDelivered);
}

// A poll reads what UserByToken and then Inbox read: nothing for an unknown token, else the
// account and its live files in upload order (not those delivered or past their deadline).
TEST_P(StoreEnginesTest, APollReadsTheAccountAndItsInbox) {
  EXPECT_FALSE(*store_->PollInbox(HashToken("nobody"), 3000));
  auto fresh = store_->PollInbox(HashToken("bob-token"), 3000);
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->user.id, "bob");
  EXPECT_EQ((*fresh)->user.name, "Bob");
  EXPECT_EQ((*fresh)->user.pubkey, kRecipient);
  EXPECT_TRUE((*fresh)->files.empty());

  ASSERT_TRUE(*Upload(*store_, "blob1", "d1", 3000));
  // d2 is 7 bytes with deadline 4100; its full record is checked below.
  ASSERT_TRUE(*Upload(*store_, "blob2", "d2", 3100, 7));
  ASSERT_TRUE(*Upload(*store_, "blob3", "d3", 3100));  // same time: upload order
  ASSERT_TRUE(*Upload(*store_, "blob4", "d4", 3200));
  ASSERT_TRUE(*Upload(*store_, "blob5", "d5", 3200));
  // d4 is uploaded at 3200 (deadline 4200); a started download keeps it listed.
  ASSERT_TRUE(*store_->StartDownload("d4", 3250, 4250));  // still listed while downloading
  ASSERT_TRUE(*store_->StartDownload("d5", 3250, 90000));
  ASSERT_TRUE(store_->FinishDownload("d5", 3260, 9000));  // delivered: no longer listed
  // Joins every field of each delivery, so the poll is compared to Inbox field by field, not by id
  // alone.
  auto fields = [](const std::vector<Delivery>& files) {
    std::vector<std::string> out;
    for (const auto& d : files) {
      out.push_back(d.id + " " + d.sender_id + " " + d.sender_name + " " + d.recipient_id + " " +
                    d.name_enc + " " + std::to_string(d.size) + " " + std::to_string(d.created_at) +
                    " " + std::to_string(d.deadline) + " " + d.status);
    }
    return out;
  };
  struct Case {
    int64_t now;
    std::vector<std::string> ids;
  } cases[] = {{3300, {"d1", "d2", "d3", "d4"}}, {4050, {"d2", "d3", "d4"}}, {4300, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    auto polled = store_->PollInbox(HashToken("bob-token"), c.now);
    ASSERT_TRUE(polled && *polled) << (polled ? "" : polled.error().Text());
    EXPECT_EQ((*polled)->user.id, "bob");
    std::vector<std::string> ids;
    for (const auto& d : (*polled)->files) ids.push_back(d.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(fields((*polled)->files), fields(*store_->Inbox("bob", c.now)));
  }
  EXPECT_EQ(fields((*store_->PollInbox(HashToken("bob-token"), 3300))->files)[1],
            "d2 alice Alice bob name 7 3100 4100 waiting");
  auto sender = store_->PollInbox(HashToken("alice-token"), 3300);
  ASSERT_TRUE(sender && *sender);
  EXPECT_EQ((*sender)->user.id, "alice");
  // alice sends but receives nothing, so her poll lists no files.
  EXPECT_TRUE((*sender)->files.empty());
}

// Registrations and wrong codes count against their allowances (per account, per address);
// once one is used up, even a right code is refused.
TEST_P(StoreEnginesTest, AllowancesCountAttempts) {
  Allowance address{"127.0.0.2", 500, 2};
  EXPECT_TRUE(*store_->CreateUser({"u1", "U", kRecipient}, HashToken("u1"), 600, address));
  EXPECT_TRUE(*store_->CreateUser({"u2", "U", kRecipient}, HashToken("u2"), 700, address));
  EXPECT_FALSE(*store_->CreateUser({"u3", "U", kRecipient}, HashToken("u3"), 800, address));
  EXPECT_FALSE(*store_->UserByToken(HashToken("u3")));
  // The allowance is per address, so another address still has room.
  EXPECT_TRUE(*store_->CreateUser({"u3", "U", kRecipient}, HashToken("u3"), 800,
                                  Allowance{"127.0.0.3", 500, 2}));
  // Attempts older than `since` no longer count, and the sweep forgets them.
  EXPECT_TRUE(*store_->CreateUser({"u4", "U", kRecipient}, HashToken("u4"), 900,
                                  Allowance{"127.0.0.2", 650, 2}));
  // After this sweep the earlier registrations no longer count, so u5 passes again with since 500.
  ASSERT_TRUE(store_->Sweep(1000, 0, 0, 10'000));
  EXPECT_TRUE(*store_->CreateUser({"u5", "U", kRecipient}, HashToken("u5"), 900, address));

  ASSERT_TRUE(*store_->CreatePairing("GOOD2345", "alice", 1000, 9000, 5));
  // An allowance of 2 attempts for account carol, and an empty one that sets no limit.
  Allowance account{"carol", 0, 2}, none{};
  EXPECT_EQ(store_->RedeemPairing("BAD00002", "carol", 2000, 10, 1, account, none)->outcome,
            RedeemOutcome::kUnknown);
  EXPECT_EQ(store_->RedeemPairing("CODE2345", "carol", 2000, 10, 1, account, none)->outcome,
            RedeemOutcome::kUsed);
  // One unknown code and one used code have used carol's 2 attempts, so even a right code is
  // blocked and the pairing stays unredeemed.
  EXPECT_EQ(store_->RedeemPairing("GOOD2345", "carol", 2000, 10, 1, account, none)->outcome,
            RedeemOutcome::kBlocked);
  EXPECT_EQ((*store_->GetPairing("GOOD2345"))->redeemed_by, "");
  // Another account from a blocked address is blocked too.
  Allowance addr{"127.0.0.4", 0, 1};
  // With an address limit of 1, one wrong code by u1 blocks the next attempt from that address,
  // even by u2.
  EXPECT_EQ(store_->RedeemPairing("BAD00003", "u1", 2000, 10, 1, none, addr)->outcome,
            RedeemOutcome::kUnknown);
  EXPECT_EQ(store_->RedeemPairing("GOOD2345", "u2", 2000, 10, 1, none, addr)->outcome,
            RedeemOutcome::kBlocked);
  // Without allowances the same redemption succeeds.
  EXPECT_EQ(store_->RedeemPairing("GOOD2345", "u2", 2000, 10, 1, none, none)->outcome,
            RedeemOutcome::kOk);
}

// Two instances accepting uploads at once never let a sender pass the quota together, and a
// code redeemed at once by several accounts through both has exactly one winner.
TEST_P(StoreEnginesTest, RulesHoldAcrossInstancesRacing) {
  auto second = OpenStore();
  ASSERT_TRUE(second) << second.error().Text();
  Store* stores[] = {store_.get(), second->get()};
  // Static so the captureless check lambda below can use them; 500 / 100 means exactly 5 uploads
  // fit.
  static constexpr int64_t kQuota = 500, kSize = 100;
  std::atomic<int> accepted = 0, failed = 0;
  {
    // jthreads join when this block ends, so the counters are final after it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          std::string n = std::to_string(t) + "-" + std::to_string(i);
          // Eight threads, three uploads each, alternate between the two instances; the check
          // accepts an upload only if it keeps alice's stored bytes within the quota.
          auto r = Upload(*stores[t % 2], "blob" + n, "d" + n, 3000, kSize,
                          [](const auto&, int64_t stored) { return stored + kSize <= kQuota; });
          if (!r) {
            ADD_FAILURE() << r.error().Text();
            ++failed;
          } else if (*r) {
            ++accepted;
          }
        }
      });
    }
  }
  EXPECT_EQ(failed, 0);
  // 24 attempts, but only 5 fit under the quota whichever instance takes them.
  EXPECT_EQ(accepted, kQuota / kSize);
  EXPECT_EQ(*store_->StoredBytes("alice", 3000), kQuota);

  for (int i = 0; i < 6; ++i) {
    std::string id = "racer" + std::to_string(i);
    ASSERT_TRUE(store_->CreateUser({id, id, kRecipient}, HashToken(id), 1000, {}));
  }
  ASSERT_TRUE(*store_->CreatePairing("RACE2345", "alice", 1000, 9000, 5));
  std::atomic<int> winners = 0, used = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        // Six accounts race for one code through both instances.
        auto r = stores[i % 2]->RedeemPairing("RACE2345", "racer" + std::to_string(i), 2000, 10,
                                              1 << 20, {}, {});
        ASSERT_TRUE(r) << r.error().Text();
        if (r->outcome == RedeemOutcome::kOk) ++winners;
        if (r->outcome == RedeemOutcome::kUsed) ++used;
      });
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(used, 5);
  // bob from SetUp plus the one winner.
  EXPECT_EQ(store_->Friends("alice")->size(), 2u);  // bob and the one winner

  // Registrations from one address through both instances stop at its allowance.
  std::atomic<int> registered = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        std::string id = "reg" + std::to_string(i);
        auto r = stores[i % 2]->CreateUser({id, id, kRecipient}, HashToken(id), 3000,
                                           Allowance{"127.0.0.9", 0, 3});
        ASSERT_TRUE(r) << r.error().Text();
        if (*r) ++registered;
      });
    }
  }
  EXPECT_EQ(registered, 3);
}

// ---- PostgreSQL alone ----

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitSecrets());
    auto db = Cluster().CreateDatabase();
    ASSERT_TRUE(db) << db.error().Text();
    database_ = *db;
    url_ = Cluster().Url(database_);
  }
  void TearDown() override {
    // A test that stopped the shared cluster gets it back running here, so later tests find it up.
    if (!Cluster().Running()) {
      Status st = Cluster().Resume();
      EXPECT_TRUE(st) << st.error().Text();
    }
  }
  std::string database_, url_;
};

TEST_F(PgStoreTest, InstancesStartingTogetherShareOneSchema) {
  std::vector<Result<std::unique_ptr<PgStore>>> opened;
  std::mutex mu;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      // Four stores open the same new database at once, each creating or finding the schema.
      threads.emplace_back([&] {
        auto s = PgStore::Open(url_, 2);
        // The vector is shared by the threads, so pushes are serialized.
        std::lock_guard lock(mu);
        opened.push_back(std::move(s));
      });
    }
  }
  for (auto& s : opened) ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*opened[0])->CreateUser({"u", "U", kRecipient}, HashToken("t"), 1, {}));
  // A user written through the first store is read through the fourth, so they use one schema.
  EXPECT_EQ((*(*opened[3])->UserByToken(HashToken("t")))->id, "u");

  // A database written by a newer relay is left alone.
  ASSERT_TRUE(Cluster().Exec(database_, "UPDATE parvelin_schema SET version = 99"));
  auto newer = PgStore::Open(url_, 1);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().Text().find("newer relay"), std::string::npos) << newer.error().Text();
}

// A database left at schema 2 by an older relay gets the multipart uploads' table, the inbox
// index and schema 4, and keeps its records.
TEST_F(PgStoreTest, AVersion2DatabaseIsUpgraded) {
  {
    // The first open creates the current schema and a user, so the upgrade must keep a record.
    auto store = PgStore::Open(url_, 1);
    ASSERT_TRUE(store) << store.error().Text();
    ASSERT_TRUE((*store)->CreateUser({"u", "U", kRecipient}, HashToken("t"), 1, {}));
  }
  // These three steps leave the database as schema 2 looks, without the index and table added
  // later.
  ASSERT_TRUE(Cluster().Exec(database_, "DROP INDEX deliveries_inbox"));
  ASSERT_TRUE(Cluster().Exec(database_, "DROP TABLE multipart_uploads"));
  ASSERT_TRUE(Cluster().Exec(database_, "UPDATE parvelin_schema SET version = 2"));
  auto store = PgStore::Open(url_, 1);
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ((*(*store)->UserByToken(HashToken("t")))->id, "u");
  // Each check divides by zero (an error) when what it counts is missing.
  EXPECT_TRUE(Cluster().Exec(database_,
                             "SELECT 1 / (SELECT COUNT(*) FROM pg_indexes "
                             "WHERE indexname = 'deliveries_inbox')::int"));
  EXPECT_TRUE(Cluster().Exec(database_,
                             "SELECT 1 / (SELECT COUNT(*) FROM pg_tables "
                             "WHERE tablename = 'multipart_uploads')::int"));
  EXPECT_TRUE(Cluster().Exec(
      database_, "SELECT 1 / (SELECT COUNT(*) FROM parvelin_schema WHERE version = 4)::int"));
  // The version 2 row must be gone after the upgrade.
  EXPECT_FALSE(Cluster().Exec(
      database_, "SELECT 1 / (SELECT COUNT(*) FROM parvelin_schema WHERE version = 2)::int"));
}

TEST_F(PgStoreTest, LostConnectionsAreRetriedAndADownDatabaseIsUnavailable) {
  auto store = PgStore::Open(url_, 3);
  ASSERT_TRUE(store) << store.error().Text();
  PgStore& s = **store;
  ASSERT_TRUE(s.CreateUser({"u", "U", kRecipient}, HashToken("t"), 1, {}));
  // A successful query leaves at least one pooled connection for the cut below to break.
  ASSERT_TRUE(s.UserByToken(HashToken("t")));  // a pooled connection exists now

  // Every session cut (as by a network failure or a failover): the next calls reconnect.
  ASSERT_TRUE(Cluster().TerminateConnections(database_));
  auto u = s.UserByToken(HashToken("t"));
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_TRUE(*u);
  // A second cut before a write checks that writes reconnect too.
  ASSERT_TRUE(Cluster().TerminateConnections(database_));
  Status st = s.RenameUser("u", "Renamed");
  ASSERT_TRUE(st) << st.error().Text();

  // The server down: calls fail as "unavailable" (503), never with a wrong answer.
  ASSERT_TRUE(Cluster().Stop());
  auto down = s.UserByToken(HashToken("t"));
  ASSERT_FALSE(down);
  EXPECT_TRUE(IsUnavailable(down.error())) << down.error().Text();
  auto write = s.CreateUser({"v", "V", kRecipient}, HashToken("v"), 1, {});
  ASSERT_FALSE(write);
  EXPECT_TRUE(IsUnavailable(write.error())) << write.error().Text();
  auto redeem = s.RedeemPairing("NOPE2345", "u", 1, 1, 1, {}, {});
  ASSERT_FALSE(redeem);
  EXPECT_TRUE(IsUnavailable(redeem.error()));

  // Back up: the same store works again and kept everything.
  ASSERT_TRUE(Cluster().Resume());
  u = s.UserByToken(HashToken("t"));
  ASSERT_TRUE(u) << u.error().Text();
  ASSERT_TRUE(*u);
  EXPECT_EQ((*u)->name, "Renamed");
  // The write attempted while the server was down did not happen.
  EXPECT_FALSE(*s.UserByToken(HashToken("v")));
}

// Waits until pred holds (or 10 s pass).
template <class Pred>
bool Eventually(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock lock(mu);
  // wait_for with a predicate returns that predicate's value, so a timeout after 10 s yields
  // false.
  return cv.wait_for(lock, std::chrono::seconds(10), pred);
}

TEST_F(PgStoreTest, RedemptionsOnAnyInstanceReachEveryListener) {
  auto a = PgStore::Open(url_, 2);
  auto b = PgStore::Open(url_, 2);
  ASSERT_TRUE(a && b);
  for (const char* id : {"alice", "bob", "carol"}) {
    ASSERT_TRUE((*a)->CreateUser({id, id, kRecipient}, HashToken(id), 1, {}));
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> codes;
  int resyncs = 0;
  auto listener = PairingListener::Start(
      url_,
      [&](const std::string& code) {
        std::lock_guard lock(mu);
        codes.push_back(code);
        cv.notify_all();
      },
      [&] {
        std::lock_guard lock(mu);
        ++resyncs;
        cv.notify_all();
      });
  ASSERT_TRUE(listener) << listener.error().Text();

  // Redeemed through the other instance: announced on commit.
  ASSERT_TRUE(*(*a)->CreatePairing("WAIT2345", "alice", 1, 999'999, 5));
  // Created through a and redeemed through b; the listener has to hear of it from the database,
  // not from either store.
  ASSERT_EQ((*b)->RedeemPairing("WAIT2345", "bob", 2, 10, 1, {}, {})->outcome, RedeemOutcome::kOk);
  EXPECT_TRUE(Eventually(mu, cv, [&] { return codes.size() == 1; }));
  EXPECT_EQ(codes, std::vector<std::string>{"WAIT2345"});
  // A refused redemption announces nothing.
  EXPECT_EQ((*b)->RedeemPairing("WAIT2345", "carol", 3, 10, 1, {}, {})->outcome,
            RedeemOutcome::kUsed);

  // The listener's session cut: it reconnects, says so (waits look again), and hears on.
  ASSERT_TRUE(Cluster().TerminateConnections(database_));
  EXPECT_TRUE(Eventually(mu, cv, [&] { return resyncs == 1; }));
  EXPECT_TRUE((*listener)->Connected());
  ASSERT_TRUE(*(*a)->CreatePairing("WAIT6789", "carol", 1, 999'999, 5));
  ASSERT_EQ((*b)->RedeemPairing("WAIT6789", "bob", 4, 10, 1, {}, {})->outcome, RedeemOutcome::kOk);
  EXPECT_TRUE(Eventually(mu, cv, [&] { return codes.size() == 2; }));
  // Taken before reading codes, since the callbacks may still run on the listener thread.
  std::lock_guard lock(mu);
  EXPECT_EQ(codes, (std::vector<std::string>{"WAIT2345", "WAIT6789"}));
}

}  // namespace
}  // namespace parvelin::relay
