// The download that decrypts while it arrives: whole files of every chunk shape, resuming at a
// chunk boundary after a cut connection and after a crash (the partial plaintext and its resume
// record left behind), damage that leaves no plaintext anywhere, refusals, name clashes and a
// relay that ignores the range.
#include "xfer/receive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "e2ecrypt/e2ecrypt.h"
#include "testing/scripted_server.h"

namespace parvelin::xfer {
namespace {

namespace fs = std::filesystem;
namespace pt = parvelin::testing;
using std::chrono::milliseconds;

constexpr size_t kEnc = e2ecrypt::kChunkSize + e2ecrypt::kChunkOverhead;

class StringWriter : public Writer {
 public:
  Status Write(std::span<const uint8_t> d) override {
    s.append(reinterpret_cast<const char*>(d.data()), d.size());
    return Ok();
  }
  std::string s;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<int>(st.st_mode & 0777);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) >> 3 ^ (i >> 16));
  return s;
}

std::string Seal(const std::string& plain, const std::string& recipient) {
  StringWriter out;
  auto w = e2ecrypt::Encrypt(out, {recipient});
  EXPECT_TRUE(w);
  EXPECT_TRUE((*w)->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size())));
  EXPECT_TRUE((*w)->Close());
  return out.s;
}

class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    root_ = fs::temp_directory_path() / ("pv-receive-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    dest_ = root_ / "Downloads";
    plain_ = dest_ / ".f1.recv";
    options_.pause = [](milliseconds) { return true; };
  }
  void TearDown() override { fs::remove_all(root_); }

  // Serve answers every request with `act` (given the request's number from 0) and records
  // each request's offset.
  void Serve(std::function<pt::Reply(int n, const pt::Recorded&)> act) {
    server_.SetHandler([this, act](const pt::Recorded& req) {
      std::lock_guard lock(mu_);
      auto range = req.Header("Range");
      offsets_.push_back(range ? std::stoll(range->substr(6)) : 0);
      return act(static_cast<int>(offsets_.size()) - 1, req);
    });
  }
  std::vector<int64_t> Offsets() {
    std::lock_guard lock(mu_);
    return offsets_;
  }

  Result<std::string> Receive(const std::string& payload, const std::string& name = "movie.bin",
                              const Progress& progress = nullptr) {
    return FetchAndUnseal(client_, "f1", static_cast<int64_t>(payload.size()), key_.identity, name,
                          dest_.string(), plain_.string(), progress, options_);
  }

  // Leftovers are the hidden files in the download folder.
  std::vector<std::string> Hidden() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dest_, ec)) {
      if (e.path().filename().string()[0] == '.') out.push_back(e.path().filename().string());
    }
    return out;
  }
  size_t Visible() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dest_, ec)) {
      if (e.path().filename().string()[0] != '.') ++n;
    }
    return n;
  }

  e2ecrypt::KeyPair key_ = *e2ecrypt::GenerateIdentity();
  pt::ScriptedServer server_;
  client::Client client_{server_.URL(), "tok"};
  fs::path root_, dest_, plain_;
  FetchOptions options_;
  std::mutex mu_;
  std::vector<int64_t> offsets_;
};

TEST_F(ReceiveTest, WholeFilesOfEveryChunkShape) {
  for (size_t size : {size_t{0}, size_t{1}, e2ecrypt::kChunkSize, 17 * e2ecrypt::kChunkSize + 5}) {
    SCOPED_TRACE(size);
    const std::string plain = Pattern(size);
    const std::string payload = Seal(plain, key_.recipient);
    Serve([&](int, const pt::Recorded& req) { return pt::Reply::Range(req, payload); });
    std::vector<std::pair<int64_t, int64_t>> reports;
    auto out = Receive(payload, "movie " + std::to_string(size) + ".bin",
                       [&](int64_t done, int64_t total) { reports.emplace_back(done, total); });
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, (dest_ / ("movie " + std::to_string(size) + ".bin")).string());
    EXPECT_EQ(ReadAll(*out), plain);
    EXPECT_EQ(Mode(*out), 0644);
    EXPECT_TRUE(Hidden().empty());
    ASSERT_FALSE(reports.empty());
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i].first, reports[i - 1].first);
    EXPECT_EQ(reports.back().first, static_cast<int64_t>(payload.size()));
    EXPECT_EQ(reports.back().second, static_cast<int64_t>(payload.size()));
  }
}

// A connection cut in the middle: the next attempt asks for the payload from the first chunk
// the partial file does not hold whole, and the file ends byte-exact.
TEST_F(ReceiveTest, ACutConnectionResumesAtAChunkBoundary) {
  const std::string plain = Pattern(40 * e2ecrypt::kChunkSize + 123);
  const std::string payload = Seal(plain, key_.recipient);
  const size_t header = payload.size() - plain.size() - 41 * e2ecrypt::kChunkOverhead;
  Serve([&](int n, const pt::Recorded& req) {
    pt::Reply r = pt::Reply::Range(req, payload);
    if (n == 0) r.cut_after = static_cast<int64_t>(header + 33 * kEnc + 1000);
    return r;
  });
  auto out = Receive(payload);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(ReadAll(*out), plain);
  auto offsets = Offsets();
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_EQ(offsets[0], 0);
  ASSERT_GT(offsets[1], static_cast<int64_t>(header));
  EXPECT_EQ((offsets[1] - static_cast<int64_t>(header)) % static_cast<int64_t>(kEnc), 0);
  EXPECT_GE(offsets[1], static_cast<int64_t>(header + 16 * kEnc)) << "the whole batches were kept";
  EXPECT_TRUE(Hidden().empty());
}

// A crash leaves the partial plaintext (whole chunks only, perhaps with half a chunk written
// after them) and its record; the next run resumes from them and ends byte-exact. Nothing is
// under the final name before that.
TEST_F(ReceiveTest, ACrashResumesFromThePartialFileAndItsRecord) {
  const std::string plain = Pattern(40 * e2ecrypt::kChunkSize + 7);
  const std::string payload = Seal(plain, key_.recipient);
  const size_t header = payload.size() - plain.size() - 41 * e2ecrypt::kChunkOverhead;
  Serve([&](int n, const pt::Recorded& req) {
    pt::Reply r = pt::Reply::Range(req, payload);
    if (n == 0) r.cut_after = static_cast<int64_t>(header + 20 * kEnc + 77);
    return r;
  });
  options_.pause = [](milliseconds) { return false; };  // the program stops: no more attempts
  auto first = Receive(payload);
  ASSERT_FALSE(first);
  EXPECT_EQ(Visible(), 0u) << "nothing under a final name yet";
  ASSERT_TRUE(fs::exists(plain_));
  ASSERT_TRUE(fs::exists(ResumePath(plain_.string())));
  const auto kept = fs::file_size(plain_);
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(kept % e2ecrypt::kChunkSize, 0u);
  EXPECT_EQ(ReadAll(plain_), plain.substr(0, kept));
  // The process died while writing the next chunk: half of it reached the file.
  std::ofstream(plain_, std::ios::binary | std::ios::app) << std::string(30000, '#');

  options_.pause = [](milliseconds) { return true; };
  auto second = Receive(payload);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(ReadAll(*second), plain);
  auto offsets = Offsets();
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_EQ(offsets[1], static_cast<int64_t>(header + kept / e2ecrypt::kChunkSize * kEnc));
  EXPECT_TRUE(Hidden().empty());
}

// A resume record damaged on the disk is no reason to call the payload damaged: the download
// starts afresh.
TEST_F(ReceiveTest, ADamagedResumeRecordStartsAfresh) {
  const std::string plain = Pattern(12 * e2ecrypt::kChunkSize);
  const std::string payload = Seal(plain, key_.recipient);
  Serve([&](int n, const pt::Recorded& req) {
    pt::Reply r = pt::Reply::Range(req, payload);
    if (n == 0) r.cut_after = static_cast<int64_t>(payload.size() / 2);
    return r;
  });
  options_.pause = [](milliseconds) { return false; };
  ASSERT_FALSE(Receive(payload));
  const std::string record = ResumePath(plain_.string());
  std::string text = ReadAll(record);
  ASSERT_GT(text.size(), 100u);
  text[text.size() - 40] = text[text.size() - 40] == 'A' ? 'B' : 'A';  // inside the MAC line
  std::ofstream(record, std::ios::binary | std::ios::trunc) << text;

  options_.pause = [](milliseconds) { return true; };
  auto out = Receive(payload);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(ReadAll(*out), plain);
  auto offsets = Offsets();
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_EQ(offsets[1], 0);
  EXPECT_TRUE(Hidden().empty());
}

// Damage anywhere, found on the first attempt or on a resumed one, leaves no plaintext behind:
// neither the partial file (which held verified chunks) nor a final file.
TEST_F(ReceiveTest, DamageLeavesNoPlaintextBehind) {
  const std::string plain = Pattern(40 * e2ecrypt::kChunkSize + 7);
  const std::string good = Seal(plain, key_.recipient);
  const size_t header = good.size() - plain.size() - 41 * e2ecrypt::kChunkOverhead;
  e2ecrypt::KeyPair stranger = *e2ecrypt::GenerateIdentity();
  struct Case {
    const char* name;
    std::string payload;
    int64_t cut_first;  // >= 0: the first attempt breaks after this many bytes
    std::string error;
    e2ecrypt::ErrorKind kind;
  };
  std::string flipped = good;
  flipped[header + 30 * kEnc + 9] ^= 0x20;
  std::string truncated = good.substr(0, header + 40 * kEnc);  // the final chunk is missing
  std::vector<Case> cases = {
      {"a flipped bit in chunk 30", flipped, -1,
       "decrypt: failed to decrypt and authenticate payload chunk", e2ecrypt::ErrorKind::kPayload},
      {"a flipped bit found after a resume", flipped, static_cast<int64_t>(header + 20 * kEnc + 5),
       "decrypt: failed to decrypt and authenticate payload chunk", e2ecrypt::ErrorKind::kPayload},
      {"the final chunk missing", truncated, -1,
       "decrypt: payload truncated: the final chunk is missing", e2ecrypt::ErrorKind::kPayload},
      {"for someone else", Seal(plain, stranger.recipient), -1,
       "decrypt: no identity matched any of the recipients", e2ecrypt::ErrorKind::kNoMatch},
      {"not a payload", std::string(5000, 'x'), -1, "decrypt: ", e2ecrypt::ErrorKind::kHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve([&](int n, const pt::Recorded& req) {
      pt::Reply r = pt::Reply::Range(req, c.payload);
      if (n == 0 && c.cut_first >= 0) r.cut_after = c.cut_first;
      return r;
    });
    offsets_.clear();
    auto out = Receive(c.payload);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text().rfind(c.error, 0), 0u) << out.error().Text();
    const e2ecrypt::ErrorKind* kind = out.error().Find<e2ecrypt::ErrorKind>();
    EXPECT_TRUE(kind != nullptr && *kind == c.kind);
    EXPECT_TRUE(Hidden().empty());
    EXPECT_EQ(Visible(), 0u);
  }
}

TEST_F(ReceiveTest, RefusalsNameClashesAndARelayThatIgnoresTheRange) {
  const std::string plain = Pattern(20 * e2ecrypt::kChunkSize + 3);
  const std::string payload = Seal(plain, key_.recipient);

  Serve([](int, const pt::Recorded&) { return pt::Reply::Envelope(404, "not_found", "gone"); });
  auto refused = Receive(payload);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().Find<client::APIError>(), nullptr);
  EXPECT_EQ(refused.error().Find<client::APIError>()->Status, 404);
  EXPECT_EQ(Offsets().size(), 1u) << "a refusal is not retried";
  EXPECT_EQ(Visible(), 0u);

  // First attempt cut, then a relay that answers 200 with the whole payload.
  offsets_.clear();
  Serve([&](int n, const pt::Recorded& req) {
    if (n == 0) {
      pt::Reply r = pt::Reply::Range(req, payload);
      r.cut_after = static_cast<int64_t>(payload.size() / 2);
      return r;
    }
    return pt::Reply::Text(200, payload, "application/octet-stream");
  });
  std::ofstream(dest_ / "movie.bin") << "already here";
  auto out = Receive(payload);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, (dest_ / "movie (1).bin").string());
  EXPECT_EQ(ReadAll(*out), plain);
  EXPECT_EQ(ReadAll(dest_ / "movie.bin"), "already here");
  EXPECT_TRUE(Hidden().empty());
}

}  // namespace
}  // namespace parvelin::xfer
