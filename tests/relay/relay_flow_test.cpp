// End-to-end flows through the project's own relay client against a real parvelin-relay:
// registration, pairing with the long-poll wait, an age-encrypted upload for two recipients,
// a resumed download and decryption with the age CLI, the refusals the client surfaces.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/file.h"
#include "base/io.h"
#include "client/client.h"
#include "testing/relay_process.h"

namespace parvelin::relaytest {
namespace {

namespace fs = std::filesystem;
using client::APIError;
using client::Client;

struct Key {
  std::string identity_file;
  std::string recipient;
};

// RunCommand runs a fixed command line made by the test (no outside input); true on status 0.
bool RunCommand(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SinkToString : public client::DownloadSink {
 public:
  Status Open(int status) override {
    status_ = status;
    return Ok();
  }
  Status Write(std::span<const uint8_t> data) override {
    bytes_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Ok();
  }
  int status_ = 0;
  std::string bytes_;
};

class RelayFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a grace period, a delivered file is gone at once.
    auto r = testing::RelayProcess::Start({"--pairing-wait", "2s", "--delivered-grace", "0s"});
    ASSERT_TRUE(r) << r.error().Text();
    relay_ = std::move(*r);
    dir_ = fs::temp_directory_path() / ("pv-relay-flow-" + std::to_string(relay_->Port()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Key NewKey(const std::string& name) {
    Key k;
    k.identity_file = (dir_ / (name + ".key")).string();
    EXPECT_TRUE(RunCommand("age-keygen -o '" + k.identity_file + "' 2>/dev/null"));
    std::string text = ReadAll(k.identity_file);
    size_t at = text.find("# public key: ");
    k.recipient = text.substr(at + 14, text.find('\n', at) - at - 14);
    return k;
  }

  Client Register(const std::string& name, const Key& key, client::Registered* out) {
    Client anon(relay_->BaseURL(), "");
    auto reg = anon.Register(name, key.recipient);
    EXPECT_TRUE(reg) << (reg ? "" : reg.error().Text());
    if (reg) *out = *reg;
    return Client(relay_->BaseURL(), reg ? reg->Token : "");
  }

  std::unique_ptr<testing::RelayProcess> relay_;
  fs::path dir_;
};

TEST_F(RelayFlowTest, FromRegistrationToDecryptedDownload) {
  Key ka = NewKey("alice"), kb = NewKey("bob"), kc = NewKey("carol");
  client::Registered ra, rb, rc;
  Client alice = Register("Alice", ka, &ra);
  Client bob = Register("Bob", kb, &rb);
  Client carol = Register("Carol", kc, &rc);
  EXPECT_EQ(ra.Name, "Alice");

  // Alice shows a code and waits; Bob types it in.
  auto pairing = alice.CreatePairing();
  ASSERT_TRUE(pairing) << pairing.error().Text();
  auto waited = std::async(std::launch::async, [&] { return alice.WaitPairing(pairing->Code); });
  auto joined = bob.RedeemPairing(" " + pairing->Code + "\n");
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(joined->ID, ra.UserID);
  EXPECT_EQ(joined->Pubkey, ka.recipient);
  auto seen = waited.get();
  ASSERT_TRUE(seen) << seen.error().Text();
  ASSERT_TRUE(seen->has_value());
  EXPECT_EQ((*seen)->Name, "Bob");
  EXPECT_TRUE((*seen)->Online);

  // Carol pairs too; with nobody redeeming, her wait ends with no friend and no error.
  auto second = alice.CreatePairing();
  ASSERT_TRUE(second);
  auto nobody = alice.WaitPairing(second->Code);
  ASSERT_TRUE(nobody) << nobody.error().Text();
  EXPECT_FALSE(nobody->has_value());
  ASSERT_TRUE(carol.RedeemPairing(second->Code));

  ASSERT_TRUE(alice.AddTag(rb.UserID, "book club"));
  ASSERT_TRUE(alice.SetFriendLimits(rb.UserID, 5, int64_t{3} << 30));
  auto friends = alice.Friends();
  ASSERT_TRUE(friends);
  ASSERT_EQ(friends->size(), 2u);
  EXPECT_EQ((*friends)[0].Tags, std::vector<std::string>{"book club"});
  EXPECT_EQ((*friends)[0].MaxBytes, int64_t{3} << 30);

  // A 1 MiB file, encrypted with age for Bob, Carol and Alice herself.
  std::string plain_path = (dir_ / "plain.bin").string();
  {
    std::ofstream out(plain_path, std::ios::binary);
    for (int i = 0; i < (1 << 20); ++i) out.put(static_cast<char>((i * 31) % 256));
  }
  std::string sealed_path = (dir_ / "sealed.age").string();
  ASSERT_TRUE(RunCommand("age -r " + kb.recipient + " -r " + kc.recipient + " -r " + ka.recipient +
                         " -o '" + sealed_path + "' '" + plain_path + "'"));
  int64_t size = static_cast<int64_t>(fs::file_size(sealed_path));
  auto body = File::Open(sealed_path, O_RDONLY);
  ASSERT_TRUE(body);
  auto sent = alice.Send({rb.UserID, rc.UserID}, "bmFtZS1lbmM", size, *body);
  ASSERT_TRUE(sent) << sent.error().Text();
  ASSERT_EQ(sent->size(), 2u);

  auto inbox = bob.Inbox();
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 1u);
  const auto& entry = (*inbox)[0];
  EXPECT_EQ(entry.SenderName, "Alice");
  EXPECT_EQ(entry.NameEnc, "bmFtZS1lbmM");
  EXPECT_EQ(entry.Size, size);
  EXPECT_LT(entry.CreatedAt.At, entry.Deadline.At);

  // Bob fetches the first part, then resumes from where it stopped.
  SinkToString head;
  ASSERT_TRUE(bob.Download(entry.ID, 0, head));
  EXPECT_EQ(head.status_, 200);
  std::string first = head.bytes_.substr(0, 4096);
  std::string got_path = (dir_ / "got.age").string();
  {
    std::ofstream out(got_path, std::ios::binary);
    out << head.bytes_;
  }
  std::string opened_path = (dir_ / "opened.bin").string();
  ASSERT_TRUE(RunCommand("age -d -i '" + kb.identity_file + "' -o '" + opened_path + "' '" +
                         got_path + "'"));
  EXPECT_EQ(ReadAll(opened_path), ReadAll(plain_path));

  // Carol resumes after 4096 bytes: the relay answers 206 with exactly the tail.
  auto carol_inbox = carol.Inbox();
  ASSERT_TRUE(carol_inbox);
  ASSERT_EQ(carol_inbox->size(), 1u);
  SinkToString rest;
  ASSERT_TRUE(carol.Download((*carol_inbox)[0].ID, 4096, rest));
  EXPECT_EQ(rest.status_, 206);
  EXPECT_EQ(first + rest.bytes_, head.bytes_);

  // Delivered: gone from the inboxes, shown so in the outbox.
  EXPECT_TRUE(bob.Inbox()->empty());
  auto outbox = alice.Outbox();
  ASSERT_TRUE(outbox);
  ASSERT_EQ(outbox->size(), 2u);
  for (const auto& o : *outbox) {
    EXPECT_EQ(o.Status, "delivered");
    EXPECT_TRUE(o.DeliveredAt.has_value());
  }
  // A further download is a refusal the client reports as an APIError.
  SinkToString late;
  Status again = bob.Download(entry.ID, 0, late);
  ASSERT_FALSE(again);
  const APIError* e = again.error().Find<APIError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 410);
  EXPECT_EQ(late.status_, 0);
}

TEST_F(RelayFlowTest, RefusalsReachTheClientWithTheirMessage) {
  Key ka = NewKey("alice"), kb = NewKey("bob");
  client::Registered ra, rb;
  Client alice = Register("Alice", ka, &ra);
  Client bob = Register("Bob", kb, &rb);
  std::string data = "not a friend yet";
  std::string path = (dir_ / "x").string();
  std::ofstream(path) << data;
  auto body = File::Open(path, O_RDONLY);
  ASSERT_TRUE(body);
  auto sent = alice.Send({rb.UserID}, "bmFtZQ", static_cast<int64_t>(data.size()), *body);
  ASSERT_FALSE(sent);
  const APIError* e = sent.error().Find<APIError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 403);
  EXPECT_EQ(e->Code, "not_friend");
  EXPECT_NE(e->Message.find("only to your friends"), std::string::npos);

  auto bad = Client(relay_->BaseURL(), "wrong").Inbox();
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().Find<APIError>(), nullptr);
  EXPECT_EQ(bad.error().Find<APIError>()->Status, 401);

  auto renamed = bob.RenameSelf("  Robert  ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, "Robert");
  auto pairing = alice.CreatePairing();
  ASSERT_TRUE(pairing);
  auto own = alice.RedeemPairing(pairing->Code);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Find<APIError>()->Code, "own_code");
}

// CountingZeros is a body of zeros that counts what was read of it.
class CountingZeros : public Reader {
 public:
  explicit CountingZeros(size_t size) : left_(size) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), left_);
    std::fill_n(buf.begin(), n, uint8_t{0});
    left_ -= n;
    read_ += n;
    return n;
  }
  size_t read_ = 0;

 private:
  size_t left_;
};

TEST_F(RelayFlowTest, ARefusedUploadIsNotSent) {
  Key ka = NewKey("alice"), kb = NewKey("bob");
  client::Registered ra, rb;
  Client alice = Register("Alice", ka, &ra);
  Client bob = Register("Bob", kb, &rb);
  // The client asks before sending: the refusal arrives before any of the 30 MB leave.
  CountingZeros body(30'000'000);
  auto sent = alice.Send({rb.UserID}, "bmFtZQ", 30'000'000, body);
  ASSERT_FALSE(sent);
  const APIError* e = sent.error().Find<APIError>();
  ASSERT_NE(e, nullptr) << sent.error().Text();
  EXPECT_EQ(e->Status, 403);
  EXPECT_EQ(e->Code, "not_friend");
  EXPECT_EQ(body.read_, 0u);
  // A welcome upload goes through as before.
  auto pairing = alice.CreatePairing();
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(bob.RedeemPairing(pairing->Code));
  CountingZeros small(5000);
  auto ok = alice.Send({rb.UserID}, "bmFtZQ", 5000, small);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(small.read_, 5000u);
}

}  // namespace
}  // namespace parvelin::relaytest
