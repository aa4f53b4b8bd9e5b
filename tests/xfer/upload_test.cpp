// The encrypted streaming upload against a scripted relay: what goes on the wire, who can read
// it, the refusals, a file that changes while it is sent, and no temporary file on any path.
#include "xfer/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/memio.h"
#include "e2ecrypt/e2ecrypt.h"
#include "testing/scripted_server.h"
#include "xfer/names.h"

namespace parvelin::xfer {
namespace {

namespace fs = std::filesystem;
namespace pt = parvelin::testing;

// Open decrypts a sealed payload with one identity and returns the plaintext, or the error from
// Decrypt or from copying the stream. The tests use it to check who can read an upload.
Result<std::string> Open(const std::string& sealed, const std::string& identity) {
  BytesReader src(sealed);
  auto r = e2ecrypt::Decrypt(src, identity);
  if (!r) return r.error();
  StringWriter out;
  if (auto n = Copy(out, **r); !n) return n.error();
  return out.data;
}

// Only ID and Pubkey are filled in; they are the fields Send is given through the friends list
// here.
client::Friend Friend(const std::string& id, const std::string& pubkey) {
  client::Friend f;
  f.ID = id;
  f.Pubkey = pubkey;
  return f;
}

// TMPDIR points into root_/tmp so that TempLeft can see any "pv-send-*" file Send leaves behind.
// me_ is the sender, and ann_ and bob_ are the friends it sends to.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pv-upload-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "files" / "folder");
    // An empty saved value stands for "unset", so TearDown unsets TMPDIR rather than setting it to
    // an empty string.
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    me_ = *e2ecrypt::GenerateIdentity();
    ann_ = *e2ecrypt::GenerateIdentity();
    bob_ = *e2ecrypt::GenerateIdentity();
    friends_ = {Friend("u-ann", ann_.recipient), Friend("u-bob", bob_.recipient)};
  }
  void TearDown() override {
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
    fs::remove_all(root_);
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    fs::path p = root_ / "files" / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // TempLeft counts "pv-send-*" files left in the temporary folder.
  int TempLeft() {
    int n = 0;
    // directory_iterator without an error_code throws if root_/tmp is gone; it is only made in
    // SetUp, and TMPDIR changes elsewhere never remove it.
    for (const auto& e : fs::directory_iterator(root_ / "tmp")) {
      if (e.path().filename().string().rfind("pv-send-", 0) == 0) ++n;
    }
    return n;
  }

  pt::ScriptedServer server_;
  client::Client client_{server_.URL(), "tok"};
  fs::path root_;
  std::string old_tmpdir_;
  e2ecrypt::KeyPair me_, ann_, bob_;
  std::vector<client::Friend> friends_;
};

TEST_F(UploadTest, OneUploadForTwoFriendsThatEveryoneCanRead) {
  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  std::string path = WriteFile("holiday photo.jpg", content);
  // The scripted relay answers the single PUT with one file id per recipient; Send is expected to
  // return that list in the same order.
  server_.Enqueue(pt::Reply::JSON(
      200, R"({"files":[{"id":"f1","recipient_id":"u-ann"},{"id":"f2","recipient_id":"u-bob"}]})"));

  std::vector<std::pair<int64_t, int64_t>> reports;
  // Send gets the sender's own recipient as well as the friends, which is why me_ can open the
  // body too.
  auto r = Send(client_, me_.recipient, path, friends_,
                [&](int64_t done, int64_t total) { reports.emplace_back(done, total); });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->files, (std::vector<client::UploadedFile>{{"f1", "u-ann"}, {"f2", "u-bob"}}));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const pt::Recorded& req = reqs[0];
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.path, "/v1/files");
  // The query is "name=<encrypted name>&to=<ids>", with the commas between ids encoded as %2C.
  // name_enc is the text between the 5-byte "name=" and "&to=".
  ASSERT_EQ(req.query.rfind("name=", 0), 0u);
  size_t amp = req.query.find("&to=");
  ASSERT_NE(amp, std::string::npos);
  EXPECT_EQ(req.query.substr(amp), "&to=u-ann%2Cu-bob");
  std::string name_enc = req.query.substr(5, amp - 5);
  // The declared Content-Length, the bytes the relay actually received and r->size must all agree.
  // No Content-Type header is sent.
  EXPECT_EQ(req.Header("Content-Length").value_or(""), std::to_string(r->size));
  EXPECT_EQ(static_cast<int64_t>(req.body.size()), r->size);
  EXPECT_FALSE(req.Header("Content-Type").has_value());

  for (const auto* id : {&me_, &ann_, &bob_}) {
    auto plain = Open(req.body, id->identity);
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(*plain, content);
    EXPECT_EQ(DecryptName(id->identity, name_enc), "holiday photo.jpg");
  }
  auto stranger = *e2ecrypt::GenerateIdentity();
  EXPECT_FALSE(Open(req.body, stranger.identity));

  // Progress counts bytes of the sealed payload: it rises strictly and ends at (size, size).
  ASSERT_FALSE(reports.empty());
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i].first, reports[i - 1].first);
  EXPECT_EQ(reports.back(), std::make_pair(r->size, r->size));
  EXPECT_EQ(TempLeft(), 0);
}

// The real age tool reads what Send uploads.
TEST_F(UploadTest, AgeToolDecryptsTheUpload) {
  std::string path = WriteFile("notes.txt", "hello from parvelin\n");
  server_.Enqueue(pt::Reply::JSON(200, R"({"files":[]})"));
  ASSERT_TRUE(Send(client_, me_.recipient, path, {friends_[0]}));
  std::string sealed = (root_ / "sealed.age").string();
  std::ofstream(sealed, std::ios::binary) << server_.Requests().at(0).body;
  std::string key = (root_ / "ann.key").string();
  std::ofstream(key) << ann_.identity << "\n";
  // Needs the age command on PATH. The paths go inside single quotes because they sit in a shell
  // command line.
  std::string cmd = "age -d -i '" + key + "' '" + sealed + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  // Reads the tool's output 256 bytes at a time until fread returns 0. pclose returning 0 means
  // the tool exited with status 0.
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, "hello from parvelin\n");
}

TEST_F(UploadTest, EmptyFileIsAValidPayload) {
  std::string path = WriteFile("empty", "");
  server_.Enqueue(pt::Reply::JSON(200, R"({"files":[{"id":"f1","recipient_id":"u-ann"}]})"));
  auto r = Send(client_, me_.recipient, path, {friends_[0]});
  ASSERT_TRUE(r) << r.error().Text();
  // An empty file still gives a non-empty payload, a header and one final chunk. value_or("x")
  // makes a failed Open show up as a mismatch, not as a match with "".
  EXPECT_GT(r->size, 0);
  auto req = server_.Requests().at(0);
  EXPECT_EQ(req.Header("Content-Length").value_or(""), std::to_string(r->size));
  EXPECT_EQ(Open(req.body, ann_.identity).value_or("x"), "");
}

// The first three rows fail inside Send before anything is sent, so the relay must see no request.
// The last three reach the relay once. Each row checks the start of the error text and the HTTP
// status of any APIError inside it.
TEST_F(UploadTest, Failures) {
  struct Case {
    const char* name;
    std::function<std::string()> path;  // makes the file to send
    std::vector<client::Friend> friends;
    std::optional<pt::Reply> reply;  // the relay's answer, if a request is expected
    std::string want_prefix;         // the error text's beginning
    int api_status;                  // the APIError inside, 0 for none
  } cases[] = {
      {"folder", [&] { return (root_ / "files" / "folder").string(); }, friends_, std::nullopt,
       "Folders aren't supported yet: zip it first.", 0},
      {"missing file", [&] { return (root_ / "files" / "nope.txt").string(); }, friends_,
       std::nullopt, "stat " + (root_ / "files" / "nope.txt").string() + ": No such file", 0},
      {"malformed key",
       [&] { return WriteFile("a.txt", "abc"); },
       {friends_[0], Friend("u-x", "age1bogus")},
       std::nullopt,
       "invalid recipient \"age1bogus\": ",
       0},
      {"relay refuses", [&] { return WriteFile("b.txt", "abc"); }, friends_,
       pt::Reply::Envelope(413, "too_large", "Bob accepts at most 1 MB"),
       "server: Bob accepts at most 1 MB (too_large, HTTP 413)", 413},
      {"rate limited", [&] { return WriteFile("c.txt", "abc"); }, friends_,
       pt::Reply::Envelope(429, "slow_down", "Try again later"), "server: Try again later", 429},
      {"connection dropped", [&] { return WriteFile("d.txt", "abc"); }, friends_, pt::Reply::Drop(),
       "PUT " + server_.URL() + "/v1/files?name=", 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = server_.Count();
    if (c.reply) server_.Enqueue(*c.reply);
    auto r = Send(client_, me_.recipient, c.path(), c.friends, [](int64_t, int64_t) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().rfind(c.want_prefix, 0), 0u) << r.error().Text();
    const client::APIError* api = r.error().Find<client::APIError>();
    EXPECT_EQ(api ? api->Status : 0, c.api_status);
    // A single bad key among the friends stops the whole send, so the valid friend gets nothing
    // either.
    EXPECT_EQ(server_.Count() - before, c.reply ? 1u : 0u);
    EXPECT_EQ(TempLeft(), 0);
  }
}

// The payload streams from the file into the request: no temporary file, even with no usable
// temporary folder, and the declared length is exact for every size around the chunk bounds.
TEST_F(UploadTest, StreamsWithoutATemporaryFileAndDeclaresTheExactLength) {
  ::setenv("TMPDIR", (root_ / "no-such-dir").c_str(), 1);
  // The sizes sit around the 65536-byte payload chunk: empty, one byte, one byte short of a chunk,
  // exactly one chunk, one byte over, and several megabytes.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537},
                      size_t{3} * 1024 * 1024 + 5}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 13 + (i >> 16));
    std::string path = WriteFile("f" + std::to_string(size), content);
    server_.Enqueue(pt::Reply::JSON(200, R"({"files":[]})"));
    auto r = Send(client_, me_.recipient, path, {friends_[0]});
    ASSERT_TRUE(r) << r.error().Text();
    auto req = server_.Requests().back();
    EXPECT_EQ(req.Header("Content-Length").value_or(""), std::to_string(r->size));
    EXPECT_EQ(req.body_size, static_cast<uint64_t>(r->size));
    // Every chunk carries a 16-byte tag, and there is always at least one chunk: 65537 bytes give
    // max(1, 131072 / 65536) = 2 chunks, so 32 bytes of tags.
    size_t chunks = std::max<size_t>(1, (size + 65535) / 65536);
    // header also counts the 16-byte nonce that follows the text header, so the text ends at
    // header - 16 and its last byte, at header - 17, must be the newline after the MAC line.
    size_t header = static_cast<size_t>(r->size) - size - 16 * chunks;
    EXPECT_EQ(req.body.substr(0, header - 16).rfind("age-encryption.org/v1\n", 0), 0u);
    EXPECT_EQ(req.body.substr(header - 17, 1), "\n") << "the MAC line ends the header";
    EXPECT_EQ(Open(req.body, ann_.identity).value_or("x"), content);
  }
  // TMPDIR names a folder that does not exist, and Send must neither need it nor create it.
  EXPECT_FALSE(fs::exists(root_ / "no-such-dir"));
  EXPECT_EQ(TempLeft(), 0);
}

// A file that shrinks or grows while it is read fails its send with a clear message, and the
// relay never receives a complete payload.
TEST_F(UploadTest, AFileThatChangesSizeWhileSentFailsTheSend) {
  // Larger than what the upload reads ahead of the socket (a few blocks), so the change lands
  // while the file is still being read.
  const size_t size = 8 << 20;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"shrinks", [](const std::string& p) { fs::resize_file(p, (3 << 20) / 2); }},
      {"grows", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"grows by one byte", [](const std::string& p) { std::ofstream(p, std::ios::app) << "!"; }},
  };
  // Every request gets a success reply, so the only thing that can fail the send is the change to
  // the file.
  server_.SetHandler([](const pt::Recorded&) { return pt::Reply::JSON(200, R"({"files":[]})"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = WriteFile("live.log", std::string(size, 'x'));
    const size_t before = server_.Count();
    bool changed = false;
    // The first progress report changes the file once. It comes while most of the 8 MiB is still
    // unread, so the change lands mid-read.
    auto r = Send(client_, me_.recipient, path, {friends_[0]}, [&](int64_t, int64_t) {
      if (!changed) {
        changed = true;
        c.change(path);
      }
    });
    ASSERT_TRUE(changed);
    ASSERT_FALSE(r) << "the send must fail";
    // The message gives only the file's base name, not the full path.
    EXPECT_EQ(r.error().Text(), "live.log changed size while it was being sent");
    auto reqs = server_.Requests();
    for (size_t i = before; i < reqs.size(); ++i) {
      // Each body that reached the relay must be shorter than its declared length. A missing
      // header reads as "0", so it fails this check too.
      EXPECT_LT(reqs[i].body_size, std::stoull(reqs[i].Header("Content-Length").value_or("0")));
    }
  }
}

}  // namespace
}  // namespace parvelin::xfer
