// The resumable download into a partial file (attempts, ranges, refusals, relays that misbehave)
// and the unsealing of a complete partial file into a fresh, safe name.
#include "xfer/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/memio.h"
#include "e2ecrypt/e2ecrypt.h"
#include "testing/scripted_server.h"

namespace parvelin::xfer {
namespace {

namespace fs = std::filesystem;
namespace pt = parvelin::testing;
using std::chrono::milliseconds;

// Reads a file as raw bytes; a missing file gives an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Keeps only the permission bits, compared as octal like 0600; a failed stat is also reported as a
// test failure.
int Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<int>(st.st_mode & 0777);
}

// A payload encrypted for one identity, shared by every test.
struct Sealed {
  // One identity for every test, so S().key.identity decrypts S().payload.
  e2ecrypt::KeyPair key = *e2ecrypt::GenerateIdentity();
  std::string plain;
  std::string payload;
  Sealed() {
    plain.resize(300000);
    // Deterministic 300000-byte plain text in which byte i is the low 8 bits of (i*131)>>3; for
    // example, byte 8 is 1048>>3 = 131.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 131) >> 3);
    StringWriter out;
    auto w = e2ecrypt::Encrypt(out, {key.recipient});
    EXPECT_TRUE(w && (*w)->Write(std::span<const uint8_t>(
                         reinterpret_cast<const uint8_t*>(plain.data()), plain.size())));
    EXPECT_TRUE((*w)->Close());
    // payload is the encrypted form, and its size, not the plain size, is what the downloads
    // fetch.
    payload = out.data;
  }
};
// Built once on first use and shared, so encryption runs once per test process.
const Sealed& S() {
  static const Sealed s;
  return s;
}

class DownloadTest : public ::testing::Test {
 protected:
  // umask 022 makes the file and folder modes that the tests check predictable.
  void SetUp() override {
    ::umask(022);
    // The root is named after the process id and emptied first, so leftovers under the same name
    // do not leak into this run.
    root_ = fs::temp_directory_path() / ("pv-download-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The partial file sits two folders below root_/dl, which do not exist yet, so the fetch must
    // create them.
    part_ = root_ / "dl" / "sub" / ".f1.part";
    // Records each wait instead of sleeping; returning true lets the retry go on, and tests then
    // check how many pauses there were and their lengths.
    options_.pause = [this](milliseconds d) {
      pauses_.push_back(d);
      return true;
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  // Fetches file f1 into part_ through server_, with the sealed payload's size as the expected
  // size.
  Status Fetch(const Progress& progress = nullptr) {
    return FetchToPart(client_, "f1", static_cast<int64_t>(S().payload.size()), part_.string(),
                       progress, options_);
  }

  // Declared before client_ because members are built in declaration order, so server_.URL() is
  // ready when client_ is built.
  pt::ScriptedServer server_;
  client::Client client_{server_.URL(), "tok"};
  fs::path root_, part_;
  FetchOptions options_;
  std::vector<milliseconds> pauses_;
};

// Attempt is what the scripted relay does on one attempt.
enum class Do { kServe, kCut, kShort, kDrop, k404, k429, kWhole, kTooMuch };

// Maps one scripted step to a reply for this request; the range-aware steps answer from its Range
// header.
pt::Reply Act(Do what, const pt::Recorded& req) {
  const std::string& p = S().payload;
  const size_t half = p.size() / 2;
  switch (what) {
    case Do::kServe:
      return pt::Reply::Range(req, p);
    case Do::kCut: {  // the stream breaks half-way through what was asked for
      pt::Reply r = pt::Reply::Range(req, p);
      // cut_after is half of what this reply would send. A fresh request therefore stops at n/2,
      // and a resume from n/2 stops at n/2 + (n - n/2)/2, as the cases below expect.
      r.cut_after = static_cast<int64_t>(r.body.size() / 2);
      return r;
    }
    case Do::kShort: {  // a complete answer that holds only 1000 bytes
      pt::Reply r = pt::Reply::Range(req, p);
      // Shrinks the body itself, so the reply is a well-formed 1000-byte answer rather than a cut
      // stream. Each attempt then advances by 1000, as the ranges bytes=1000- and bytes=2000-
      // show.
      r.body.resize(1000);
      return r;
    }
    case Do::kDrop:
      return pt::Reply::Drop();
    case Do::k404:
      return pt::Reply::Envelope(404, "not_found", "File is gone");
    case Do::k429:
      return pt::Reply::Envelope(429, "busy", "Too many downloads");
    case Do::kWhole:  // a relay that ignores Range
      return pt::Reply::Text(200, p, "application/octet-stream");
    case Do::kTooMuch:
      // The whole payload followed by n/2 extra bytes of 'X'.
      return pt::Reply::Text(200, p + std::string(half, 'X'), "application/octet-stream");
  }
  // Reached only for a value outside the enum.
  return pt::Reply::Drop();
}

TEST_F(DownloadTest, Attempts) {
  const std::string& p = S().payload;
  const size_t n = p.size();
  // Each case runs against its own server. before and has_before seed the partial file, and
  // attempts scripts one reply per request. The remaining fields give the expected outcome:
  // success, error prefix, API status, pause count and the Range header of each request.
  struct Case {
    const char* name;
    std::string before;  // the partial file's content before (nullopt: none)
    bool has_before;
    std::vector<Do> attempts;  // the relay's behaviour per request
    bool ok;
    std::string want_prefix;  // the error's text beginning
    int api_status;           // the APIError inside, 0 for none
    size_t pauses;
    std::vector<std::string> ranges;  // the Range header per request ("" for none)
  } cases[] = {
      {"fresh", "", false, {Do::kServe}, true, "", 0, 0, {""}},
      {"already complete", p, true, {}, true, "", 0, 0, {}},
      {"larger than the size", p + "x", true, {}, true, "", 0, 0, {}},
      {"resumes a partial file",
       p.substr(0, 1000),
       true,
       {Do::kServe},
       true,
       "",
       0,
       0,
       {"bytes=1000-"}},
      {"cut then resumed",
       "",
       false,
       {Do::kCut, Do::kServe},
       true,
       "",
       0,
       1,
       {"", "bytes=" + std::to_string(n / 2) + "-"}},
      {"dropped twice then served",
       "",
       false,
       {Do::kDrop, Do::kDrop, Do::kServe},
       true,
       "",
       0,
       2,
       {"", "", ""}},
      {"three short answers",
       "",
       false,
       {Do::kShort, Do::kShort, Do::kShort},
       false,
       "download failed after 3 attempts: stream ended short of " + std::to_string(n) + " bytes",
       0,
       2,
       {"", "bytes=1000-", "bytes=2000-"}},
      {"three cut streams",
       "",
       false,
       {Do::kCut, Do::kCut, Do::kCut},
       false,
       "download failed after 3 attempts: GET " + std::string("http://127.0.0.1:"),
       0,
       2,
       {"", "bytes=" + std::to_string(n / 2) + "-",
        "bytes=" + std::to_string(n / 2 + (n - n / 2) / 2) + "-"}},
      {"no answer three times",
       "",
       false,
       {Do::kDrop, Do::kDrop, Do::kDrop},
       false,
       "GET http://127.0.0.1:",
       0,
       2,
       {"", "", ""}},
      {"404 at once",
       "",
       false,
       {Do::k404},
       false,
       "server: File is gone (not_found, HTTP 404)",
       404,
       0,
       {""}},
      {"429 after a cut",
       "",
       false,
       {Do::kCut, Do::k429},
       false,
       "server: Too many downloads",
       429,
       1,
       {"", "bytes=" + std::to_string(n / 2) + "-"}},
      {"relay ignores the range",
       std::string(5000, 'J'),
       true,
       {Do::kWhole},
       true,
       "",
       0,
       0,
       {"bytes=5000-"}},
      {"relay sends too much", "", false, {Do::kTooMuch}, true, "", 0, 0, {""}},
  };
  // Each case starts with no dl folder, so the previous case's partial file never counts.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "dl");
    if (c.has_before) {
      fs::create_directories(part_.parent_path());
      WriteAll(part_, c.before);
    }
    pauses_.clear();
    std::atomic<size_t> calls{0};
    std::vector<Do> script = c.attempts;
    pt::ScriptedServer srv;  // after what its handler uses: stopped before that goes
    srv.SetHandler([&](const pt::Recorded& req) {
      size_t i = calls++;
      // Requests past the script get an empty 500, and the size check on ranges then catches any
      // extra request.
      return i < script.size() ? Act(script[i], req) : pt::Reply::Empty(500);
    });
    client::Client cl(srv.URL(), "tok");
    // A fresh client for this case's server; options_ still carries the recording pause from
    // SetUp.
    Status st = FetchToPart(cl, "f1", static_cast<int64_t>(n), part_.string(), nullptr, options_);

    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Text());
    if (!st) {
      EXPECT_EQ(st.error().Text().rfind(c.want_prefix, 0), 0u) << st.error().Text();
      const client::APIError* api = st.error().Find<client::APIError>();
      EXPECT_EQ(api ? api->Status : 0, c.api_status);
    }
    if (c.ok) {
      // A partial file already longer than the size is left as it was; in every other case, it
      // must end as exactly the payload.
      EXPECT_EQ(ReadAll(part_), c.before.size() > n ? c.before : p);
    } else if (fs::exists(part_)) {
      // After a failure, the file may hold only a prefix of the payload, with none of a short, cut
      // or refused answer's bytes written past it.
      EXPECT_EQ(ReadAll(part_), p.substr(0, fs::file_size(part_)));  // only payload bytes
    }
    EXPECT_EQ(pauses_.size(), c.pauses);
    // Every retry in these cases waits the same 1000 ms.
    for (milliseconds d : pauses_) EXPECT_EQ(d, milliseconds(1000));
    auto reqs = srv.Requests();
    // One expected Range header per request; "" means the request asked for the whole file.
    ASSERT_EQ(reqs.size(), c.ranges.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].target, "/v1/files/f1");
      EXPECT_EQ(reqs[i].Header("Range").value_or(""), c.ranges[i]) << "request " << i;
    }
  }
}

TEST_F(DownloadTest, ProgressCountsWhatIsOnDisk) {
  const size_t n = S().payload.size();
  std::atomic<int> calls{0};
  // The first attempt is cut at n/2, and every later one is served from its range.
  server_.SetHandler(
      [&](const pt::Recorded& req) { return Act(calls++ == 0 ? Do::kCut : Do::kServe, req); });
  std::vector<int64_t> seen;
  Status st = Fetch([&](int64_t done, int64_t total) {
    EXPECT_EQ(total, static_cast<int64_t>(n));
    seen.push_back(done);
  });
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), static_cast<int64_t>(n));
  // The first attempt ends at the half; the first report of the second attempt already counts
  // that half.
  auto first_end = std::find(seen.begin(), seen.end(), static_cast<int64_t>(n / 2));
  ASSERT_NE(first_end, seen.end());
  ASSERT_NE(first_end + 1, seen.end());
  EXPECT_GT(*(first_end + 1), static_cast<int64_t>(n / 2));
  // Reports strictly increase, so none repeats or goes back across the retry.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  // With umask 022, the partial file is 0600, while the folders made for it are 0755.
  EXPECT_EQ(Mode(part_), 0600);
  EXPECT_EQ(Mode(part_.parent_path()), 0755);
  EXPECT_EQ(Mode(part_.parent_path().parent_path()), 0755);
}

TEST_F(DownloadTest, StopEndsThePauseAtOnce) {
  server_.SetHandler([](const pt::Recorded&) { return pt::Reply::Drop(); });
  std::stop_source stop;
  // The stop is requested before the fetch starts; the first request still goes out, as Count
  // shows, and the wait after its dropped connection ends without a second attempt.
  stop.request_stop();
  // A fresh FetchOptions removes the recording pause, so the stop token alone decides the wait.
  options_ = FetchOptions{};
  options_.stop = stop.get_token();
  Status st = Fetch();
  ASSERT_FALSE(st);
  EXPECT_EQ(server_.Count(), 1u);
  // No answer arrived, so the error carries no APIError.
  EXPECT_EQ(st.error().Find<client::APIError>(), nullptr);
}

TEST_F(DownloadTest, UnopenablePartialFile) {
  server_.SetHandler([](const pt::Recorded& req) { return Act(Do::kServe, req); });
  // A folder at the partial file's path makes opening the file fail.
  fs::create_directories(part_);  // a folder where the partial file should be
  Status st = Fetch();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("open " + part_.string() + ": ", 0), 0u) << st.error().Text();
  // One request reaches the server before the open error ends the fetch.
  EXPECT_EQ(server_.Count(), 1u);
}

class UnsealTest : public DownloadTest {
 protected:
  // Each unseal test starts with a complete partial file holding the sealed payload.
  void SetUp() override {
    DownloadTest::SetUp();
    dest_ = root_ / "Downloads";
    fs::create_directories(dest_);
    fs::create_directories(part_.parent_path());
    WriteAll(part_, S().payload);
  }
  std::vector<std::string> DestFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dest_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dest_;
};

TEST_F(UnsealTest, WritesAFreshSafeName) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::string want;
  } cases[] = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf"}, "report (1).pdf"},
      {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"../../etc/passwd", {}, "passwd"},
      {"..", {}, "unnamed"},
      {"", {"unnamed"}, "unnamed (1)"},
      {"C:\\Users\\x\\CON.txt", {}, "_CON.txt"},
  };
  // Each case starts from a fresh Downloads holding only its existing files, each with the content
  // "old".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    for (const auto& e : c.existing) WriteAll(dest_ / e, "old");
    WriteAll(part_, S().payload);
    auto r = Unseal(S().key.identity, part_.string(), c.name, dest_.string());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, (dest_ / c.want).string());
    EXPECT_EQ(ReadAll(*r), S().plain);
    // Unsealed files get 0644 under umask 022, unlike the 0600 partial file.
    EXPECT_EQ(Mode(*r), 0644);
    // The partial file is removed once it is unsealed.
    EXPECT_FALSE(fs::exists(part_));
    // Files that already hold a wanted name are left untouched, and a numbered name is used
    // instead.
    for (const auto& e : c.existing) EXPECT_EQ(ReadAll(dest_ / e), "old");
  }
}

TEST_F(UnsealTest, Failures) {
  const std::string& p = S().payload;
  std::string flipped = p;
  // One flipped bit near the end means earlier chunks decrypt before the failure, and none of
  // their output may stay in Downloads.
  flipped[flipped.size() - 100] ^= 1;  // damage in the last chunk
  struct Case {
    const char* name;
    std::string identity;
    std::string part;  // the partial file's content
    std::string dest;  // destination folder
    std::string want_prefix;
    std::vector<std::string> left;  // files in Downloads afterwards
  } cases[] = {
      {"wrong identity", e2ecrypt::GenerateIdentity()->identity, p, "", "decrypt: ", {}},
      {"not an identity", "AGE-SECRET-KEY-1XYZ", p, "", "decrypt: invalid identity: ", {}},
      {"damaged header",
       S().key.identity,
       "age-encryption.org/v1\n-> nonsense\n",
       "",
       "decrypt: ",
       {}},
      {"damage further in", S().key.identity, flipped, "", "decrypt: ", {}},
      {"truncated", S().key.identity, p.substr(0, p.size() - 10), "", "decrypt: ", {}},
      {"missing folder", S().key.identity, p, "nope", "open ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(part_, c.part);
    fs::path dest = c.dest.empty() ? dest_ : dest_ / c.dest;
    auto r = Unseal(c.identity, part_.string(), "file.bin", dest.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().rfind(c.want_prefix, 0), 0u) << r.error().Text();
    // Every failure leaves Downloads empty, including the ones found after part of the data was
    // decrypted.
    EXPECT_EQ(DestFiles(), c.left);
    EXPECT_EQ(ReadAll(part_), c.part);  // the partial file stays
  }
  // A partial file that does not exist fails with an open error.
  auto missing = Unseal(S().key.identity, (root_ / "none.part").string(), "a", dest_.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("open ", 0), 0u);
}

// The whole way: fetch with a relay that breaks, then unseal.
TEST_F(UnsealTest, FetchThenUnseal) {
  // Removes the complete partial file that SetUp wrote, so the fetch starts from nothing.
  fs::remove(part_);
  std::atomic<int> calls{0};
  server_.SetHandler([&](const pt::Recorded& req) {
    int i = calls++;
    // A drop, then a cut at half, then a full serve, so the file is built over three attempts.
    return Act(i == 0 ? Do::kDrop : i == 1 ? Do::kCut : Do::kServe, req);
  });
  Status st = Fetch();
  ASSERT_TRUE(st) << st.error().Text();
  auto r = Unseal(S().key.identity, part_.string(), "big.bin", dest_.string());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ReadAll(*r), S().plain);
}

}  // namespace
}  // namespace parvelin::xfer
