// Transfers against the scripted server, for what a real relay never does: hostile names and
// file ids from a peer, refusals with chosen statuses (429, 404), chosen online flags and upload
// refusals for the summary toasts.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent_fixture.h"
#include "e2ecrypt/e2ecrypt.h"
#include "fake_relay.h"
#include "xfer/names.h"

namespace parvelin::agent {
namespace {

using parvelin::testing::Recorded;
using parvelin::testing::Reply;
using testutil::Device;
using testutil::FakeRelay;
using testutil::WaitUntil;
using testutil::WriteFile;
using testutil::WriteRegistration;

namespace fs = std::filesystem;

// One scripted inbox listing. id and name are sent as they stand, and the listed size is the
// length of payload, so AddRaw can list an entry whose bytes are never served.
struct inboxEntry {
  std::string id;
  std::string name;
  std::string payload;  // ciphertext
};

// receiver is a registered device at the fake relay whose inbox holds scripted files from
// sender "s1" (policy given), served with ranges.
class receiver {
 public:
  // Writes a registration that points at the fake relay and stores the policy for sender s1 unless
  // the policy is empty. It then scripts the inbox listing and reopens the device, so the agent
  // starts from what was just written. The fetch_pause hook returns true without waiting.
  explicit receiver(const std::string& policy = "auto") {
    cfg = WriteRegistration(d.Files(), relay.URL());
    if (!policy.empty()) {
      EXPECT_TRUE(savePrefs(prefs{{{"s1", policy}}, true}, d.Files()));
    }
    // The listing is rebuilt from entries under mu on every GET, so an entry added after Start
    // shows at the next poll. Each entry carries sender s1 and fixed timestamps, and its size is
    // the ciphertext length.
    relay.On("GET /v1/inbox", [this](const Recorded&) {
      std::lock_guard lock(mu);
      nlohmann::json files = nlohmann::json::array();
      for (const auto& e : entries) {
        files.push_back({{"id", e.id},
                         {"sender_id", "s1"},
                         {"sender_name", "Sam"},
                         {"name_enc", e.name},
                         {"size", e.payload.size()},
                         {"created_at", "2024-01-02T03:04:05.678901Z"},
                         {"deadline", "2024-01-02T04:04:05Z"}});
      }
      return Reply::JSON(200, nlohmann::json{{"files", files}}.dump());
    });
    // Reopening comes after the registration, prefs and routes are in place, so the first cycle
    // already sees them.
    d.Close();
    d.Open([](Options& o) { o.fetch_pause = [](std::chrono::milliseconds) { return true; }; });
  }

  // Add puts a file named `name` with `content` into the inbox and serves its download.
  void Add(const std::string& id, const std::string& name, const std::string& content) {
    // The content is sealed to the device's own public key, as a peer would seal it, so the agent
    // can decrypt it. The name is encrypted to the same key to form name_enc.
    auto sealed = e2ecrypt::EncryptBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()),
        {cfg.Pubkey});
    std::string payload(sealed->begin(), sealed->end());
    std::string enc = *xfer::EncryptName(name, {cfg.Pubkey});
    {
      std::lock_guard lock(mu);
      entries.push_back({id, enc, payload});
    }
    std::string escaped = id;  // tests' ids need no escaping
    // Each id gets its own download route through Reply::Range, which is given the request, so the
    // resume test can check the Range header it carried.
    relay.On("GET /v1/files/" + escaped,
             [payload](const Recorded& r) { return Reply::Range(r, payload); });
  }
  // AddRaw lists an entry with any id and name text, without serving it.
  void AddRaw(const std::string& id, const std::string& name_enc, size_t size) {
    std::lock_guard lock(mu);
    // Filler bytes only set the listed size. Nothing is routed for this id, so any fetch of it
    // still shows in the call log.
    entries.push_back({id, name_enc, std::string(size, 'x')});
  }

  // Starts the poll loop and waits for one full cycle, so the first inbox listing has been handled
  // before the test checks anything.
  void Start() {
    d.agent->Start();
    EXPECT_TRUE(d.WaitCycles(1));
  }

  // Counts logged calls whose text starts with "GET " plus the prefix. For example, "/v1/files/"
  // counts downloads of every id.
  size_t FetchesOf(const std::string& path_prefix) {
    size_t n = 0;
    for (const auto& c : relay.Calls()) n += c.rfind("GET " + path_prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  // Guards entries between the test thread and the relay's handlers.
  std::mutex mu;
  std::vector<inboxEntry> entries;  // guarded by mu
  // Declared before d, so the relay is constructed before the device and destroyed after it.
  FakeRelay relay;
  Device d;
  // The registration written by the constructor. Its Pubkey is the key that Add encrypts content
  // and names to.
  deviceConfig cfg;
};

// Counts rows in the current snapshot whose status text equals status. WaitUntil uses it to wait
// until downloads finish.
size_t CountStatus(Device& d, const std::string& status) {
  size_t n = 0;
  for (const auto& r : d.agent->State().Transfers) n += StatusText(r) == status ? 1 : 0;
  return n;
}

TEST(Hostile, NamesLandInsideTheDownloadFolderUnderSafeNames) {
  receiver r;
  struct Case {
    std::string name;
    std::string want;
  };
  // Each peer-supplied name must become the wanted file name. Path parts are dropped and reserved
  // device names get an underscore. The bytes between "invoice" and "gpj" and the control bytes
  // are removed, and trailing dots and spaces are trimmed. The 1000-character name keeps 251
  // characters plus ".txt", 255 in all. ".." and "/" both leave nothing and become "unnamed", so
  // the second one gets " (1)".
  const Case cases[] = {
      {"../../../../tmp/evil.txt", "evil.txt"},
      {"..\\..\\win\\evil2.txt", "evil2.txt"},
      {"C:\\Users\\x\\evil3.txt", "evil3.txt"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"invoice\xe2\x80\xaegpj.exe", "invoicegpj.exe"},
      {"..", "unnamed"},
      {"/", "unnamed (1)"},
      {std::string(1000, 'L') + ".txt", std::string(251, 'L') + ".txt"},
      {"ctl\x01\x1f"
       "a.txt",
       "ctla.txt"},
      {"trailing. . .", "trailing"},
  };
  int i = 0;
  for (const auto& c : cases) r.Add("f" + std::to_string(i++), c.name, "content of " + c.name);
  r.Start();
  // std::size(cases) keeps the awaited count, eleven, in step with the table.
  ASSERT_TRUE(WaitUntil([&] { return CountStatus(r.d, "received") == std::size(cases); }));

  std::set<std::string> got;
  for (const auto& e : fs::directory_iterator(r.d.Downloads())) {
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    got.insert(e.path().filename());
  }
  std::set<std::string> want;
  for (const auto& c : cases) want.insert(c.want);
  EXPECT_EQ(got, want);
  // Nothing appeared outside the download folder.
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(r.d.dir.path())) top.insert(e.path().filename());
  EXPECT_EQ(top, (std::set<std::string>{"cfg", "downloads"}));
  // Every row's path lies directly in the download folder, and no stored name exceeds 255 bytes.
  for (const auto& row : r.d.agent->State().Transfers) {
    EXPECT_EQ(fs::path(row.Path).parent_path(), r.d.Downloads()) << row.Path;
    EXPECT_LE(row.Name.size(), 255u);
  }
}

TEST(Hostile, IdsThatCouldSteerAPathAreNeverFetched) {
  receiver r;
  // The ids hold a slash, a backslash, a colon, an embedded NUL (the length 3 keeps it in the
  // string), nothing at all, and a newline. Each is listed with name "@" and size 10, and none has
  // a route.
  const std::vector<std::string> bad_ids = {"a/b", "..\\x", "c:d", std::string("e\0f", 3),
                                            "",    "g\nh"};
  for (const auto& id : bad_ids) {
    r.AddRaw(id, "@", 10);
  }
  r.Add("ok", "fine.txt", "fine");
  r.Start();
  ASSERT_TRUE(WaitUntil([&] { return CountStatus(r.d, "received") == 1; }));
  // One more poll after the good file arrives gives the agent another chance to try a bad id.
  // Exactly one GET under /v1/files/ then shows that only "ok" was ever fetched.
  ASSERT_TRUE(r.d.Poll());
  EXPECT_EQ(r.FetchesOf("/v1/files/"), 1u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(r.d.Downloads()))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"fine.txt"});
}

TEST(Downloads, RefusalWith429IsRetriedAtTheNextPollOthersAreFinal) {
  receiver r;
  const std::string content(40 * 65536, 'b');  // 40 chunks: the whole ones that arrived stay
  r.Add("busy", "busy.txt", content);
  r.Add("gone", "gone.txt", "g");
  std::atomic<int> busy{0};
  // The ciphertext made by Add, so the scripted replies below serve the same bytes.
  std::string payload = r.entries[0].payload;
  // Rerouting gone makes every request for it a 404 envelope.
  r.relay.On("GET /v1/files/gone", [](const Recorded&) {
    return Reply::Envelope(404, "not_found", "That file is gone.");
  });
  // The first answer for "busy" is cut after half: the download retries within the attempt
  // budget and then meets the 429. With the policy "auto" the file is decrypted as it arrives,
  // so what stays is whole verified chunks of plaintext, and the resume starts after them.
  r.relay.On("GET /v1/files/busy", [&busy, payload](const Recorded& req) {
    // k counts requests for busy. The first is cut after half the payload, the second is refused
    // with 429, and any later one serves the requested range, which is the resume after the next
    // poll.
    int k = ++busy;
    if (k == 1) {
      Reply half = Reply::Range(req, payload);
      half.cut_after = static_cast<int64_t>(payload.size() / 2);
      return half;
    }
    if (k == 2) return Reply::Envelope(429, "slow_down", "Too many downloads, wait a bit.");
    return Reply::Range(req, payload);
  });
  r.Start();
  auto row = [&](const std::string& id) {
    for (const auto& x : r.d.agent->State().Transfers) {
      if (x.Key == "down:" + id) return x;
    }
    return TransferRow{};
  };
  ASSERT_TRUE(WaitUntil(
      [&] { return StatusText(row("busy")) == "failed" && StatusText(row("gone")) == "failed"; }));
  EXPECT_EQ(row("busy").Detail, "Too many downloads, wait a bit.");
  EXPECT_EQ(row("gone").Detail, "That file is gone.");
  // The payload is a header followed by 40 chunks, each 16 bytes longer than its 65536 plaintext
  // bytes, so the header is whatever remains. The chunk bytes total 40 × 65552 = 2622080.
  const int64_t header = static_cast<int64_t>(payload.size() - content.size() - 40 * 16);
  // Every whole chunk within the half that arrived is kept (bytes followed each of them).
  const int64_t arrived = static_cast<int64_t>(payload.size() / 2) - header;
  // Only whole encrypted chunks after the header count: kept = floor((half − header) / 65552).
  // Each kept chunk leaves 65536 plaintext bytes in .busy.recv.
  const int64_t kept = arrived / (65536 + 16);
  ASSERT_GT(kept, 0);
  EXPECT_EQ(sizeOf(r.d.Downloads() + "/.busy.recv"), kept * 65536);
  // No ciphertext part file remains for busy, since under auto the kept data is the plaintext.
  EXPECT_FALSE(fs::exists(partPath(r.d.Downloads(), "busy")));

  // The next poll lists busy again. The 429 was not final, so this poll resumes and completes the
  // download.
  ASSERT_TRUE(r.d.Poll());
  ASSERT_TRUE(WaitUntil([&] { return StatusText(row("busy")) == "received"; }));
  EXPECT_EQ(testutil::ReadFile(r.d.Downloads() + "/busy.txt"), content);
  // The resumed request asked for the tail after the kept chunks only.
  auto reqs = r.relay.server.Requests();
  std::vector<std::string> ranges;
  for (const auto& q : reqs) {
    if (q.path == "/v1/files/busy") ranges.push_back(q.Header("Range").value_or(""));
  }
  // There are three requests: the first without a Range header, the one answered with 429, and the
  // resume. The resume asks for the byte right after the header and the kept chunks, for example
  // header + kept × 65552.
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[2], "bytes=" + std::to_string(header + kept * (65536 + 16)) + "-");
  ASSERT_TRUE(r.d.Poll());
  // Another poll does not request gone again, so the 404 stays final while this agent runs.
  EXPECT_EQ(r.FetchesOf("/v1/files/gone"), 1u);  // final for this run
}

// With the policy "auto" a payload damaged after its first batch of chunks fails as corrupted,
// without a toast, and leaves nothing in the download folder: neither the plaintext verified so
// far nor its resume record.
TEST(Downloads, ADamagedPayloadUnderAutoLeavesNoPlaintext) {
  receiver r;
  const std::string content(40 * 65536, 'd');
  r.Add("bad", "bad.bin", content);
  std::string damaged = r.entries[0].payload;
  // One flipped bit 5 × 65536 bytes before the end falls in a late chunk, after earlier chunks
  // have already been verified and written as plaintext.
  damaged[damaged.size() - 5 * 65536] ^= 1;
  r.relay.On("GET /v1/files/bad",
             [damaged](const Recorded& req) { return Reply::Range(req, damaged); });
  r.Start();
  auto status = [&] {
    for (const auto& x : r.d.agent->State().Transfers) {
      if (x.Key == "down:bad") return std::string(StatusText(x)) + "|" + x.Detail;
    }
    return std::string();
  };
  // Waits for any failed status first. The exact detail is compared next, so a mismatch prints the
  // actual text.
  ASSERT_TRUE(WaitUntil([&] { return status().rfind("failed|", 0) == 0; }));
  EXPECT_EQ(status(), "failed|arrived corrupted, ask the sender to resend");
  // No toast is raised, and the download folder must be empty, which shows that both the partial
  // plaintext and its resume record were removed.
  EXPECT_TRUE(r.d.emit->Toasts().empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(r.d.Downloads())) left.push_back(e.path().filename());
  EXPECT_TRUE(left.empty()) << left.size() << " files left, the first " << left[0];
}

TEST(Downloads, SidecarRecordsTheEntry) {
  // With policy "ask" the file is held rather than decrypted, and its listing is written to a
  // sidecar that loadSealed reads back.
  receiver r("ask");
  r.Add("keep", "keep.txt", "k");
  r.Start();
  ASSERT_TRUE(r.d.emit->WaitFor([](const auto& ev) { return !ev.empty(); }));
  auto held = loadSealed(r.d.Downloads());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].ID, "keep");
  EXPECT_EQ(held[0].SenderID, "s1");
  EXPECT_EQ(held[0].SenderName, "Sam");
  // The relay's microsecond time is kept to milliseconds with a Z suffix. SealedAt has the same
  // 24-character form.
  EXPECT_EQ(held[0].CreatedAt, "2024-01-02T03:04:05.678Z");
  EXPECT_EQ(held[0].SealedAt.size(), 24u);
  // The recorded size is that of the ciphertext, not of the one-byte content.
  EXPECT_EQ(held[0].Size, static_cast<int64_t>(r.entries[0].payload.size()));
  auto ev = r.d.emit->Events();
  EXPECT_EQ(ev[0].kind, "sealed");
  EXPECT_FALSE(ev[0].first_time);
  // Seen again at the next polls: held files are not fetched again.
  ASSERT_TRUE(r.d.Poll());
  EXPECT_EQ(r.FetchesOf("/v1/files/keep"), 1u);
}

TEST(Downloads, AnEntryWaitingInTheQueueIsQueuedOnce) {
  receiver r;
  r.Add("slow", "slow.txt", "slowly");
  std::string payload = r.entries[0].payload;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler blocks until release is set, so the first download stays in flight while two more
  // polls list the same entry.
  r.relay.On("GET /v1/files/slow", [released, payload](const Recorded& req) {
    released.wait();
    return Reply::Range(req, payload);
  });
  r.Start();
  ASSERT_TRUE(WaitUntil([&] { return r.FetchesOf("/v1/files/slow") == 1; }));
  ASSERT_TRUE(r.d.Poll());
  ASSERT_TRUE(r.d.Poll());
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return CountStatus(r.d, "received") == 1; }));
  // After completion and one more poll the file was still fetched once. The entry was never queued
  // again, neither while it waited nor after it was received.
  ASSERT_TRUE(r.d.Poll());
  EXPECT_EQ(r.FetchesOf("/v1/files/slow"), 1u);
}

TEST(Downloads, ACompletePartialFileNeedsNoTransfer) {
  receiver r;
  r.Add("done", "done.txt", "already here");
  ::mkdir(r.d.Downloads().c_str(), 0755);
  // The part file already holds the whole ciphertext, so the agent finishes from it. There are
  // zero fetches, and the plaintext appears under the decrypted name.
  WriteFile(partPath(r.d.Downloads(), "done"), r.entries[0].payload);
  r.Start();
  ASSERT_TRUE(WaitUntil([&] { return CountStatus(r.d, "received") == 1; }));
  EXPECT_EQ(r.FetchesOf("/v1/files/"), 0u);
  EXPECT_EQ(testutil::ReadFile(r.d.Downloads() + "/done.txt"), "already here");
}

// sender is a registered device at the fake relay with a scripted friends list.
struct sender {
  FakeRelay relay;
  Device d;
  testutil::TempDir src;
  std::vector<Recorded> uploads;

  // A non-empty put_reply makes every PUT /v1/files a 413 envelope carrying that text. Otherwise
  // one upload id for f1 is returned. Friends: f1 is online, while f2 (alias Bobby) and f3 are
  // offline. All three are tagged team, and f3 is also tagged Other. Fresh identities give real
  // keys to encrypt uploads to.
  explicit sender(const std::string& put_reply = "") {
    auto f1 = e2ecrypt::GenerateIdentity();
    auto f2 = e2ecrypt::GenerateIdentity();
    auto f3 = e2ecrypt::GenerateIdentity();
    WriteRegistration(d.Files(), relay.URL());
    relay.OnJSON(
        "GET /v1/friends",
        R"({"friends":[
      {"id":"f1","name":"Ann","pubkey":")" +
            f1->recipient + R"(","online":true,"tags":["team"],"max_files":9,"max_bytes":9},
      {"id":"f2","name":"Bob","pubkey":")" +
            f2->recipient +
            R"(","online":false,"tags":["team"],"alias":"Bobby","max_files":9,"max_bytes":9},
      {"id":"f3","name":"Cy","pubkey":")" +
            f3->recipient +
            R"(","online":false,"tags":["team","Other"],"max_files":9,"max_bytes":9}]})");
    relay.On("PUT /v1/files", [put_reply](const Recorded&) {
      if (!put_reply.empty()) return Reply::Envelope(413, "too_big", put_reply);
      return Reply::JSON(200, R"({"files":[{"id":"x1","recipient_id":"f1"}]})");
    });
    // Reopen, start and wait for one cycle, so the friends list is loaded before any send.
    d.Close();
    d.Open();
    d.agent->Start();
    EXPECT_TRUE(d.WaitCycles(1));
  }
  // Writes data under src, creating parent folders, and returns the path.
  std::string File(const std::string& name, const std::string& data = "data") {
    std::string p = src / name;
    fs::create_directories(fs::path(p).parent_path());
    WriteFile(p, data);
    return p;
  }
  // The folder holds one file, inside.txt, so it has content to zip.
  std::string Dir(const std::string& name) {
    fs::create_directories(src / name);
    WriteFile(src / (name + "/inside.txt"), "in");
    return src / name;
  }
  // Runs send, then waits until one more toast than before exists and returns the newest. A send
  // that raises no toast fails the wait.
  std::string Toast(const std::function<void(Agent&)>& send) {
    size_t before = d.emit->Toasts().size();
    send(*d.agent);
    EXPECT_TRUE(d.emit->WaitToasts(before + 1));
    return d.emit->Toasts().back();
  }
};

TEST(SendSummary, Toasts) {
  struct Case {
    const char* name;
    std::string put_reply;  // non-empty: the relay refuses uploads with this message
    std::function<std::string(sender&)> run;
    std::string want;
  };
  const std::string too_long(254, 'F');  // a folder whose archive name cannot be made
  const Case cases[] = {
      {"one file, online friend", "",
       [](sender& s) { return s.Toast([&](Agent& a) { a.Send("f1", {s.File("a.txt")}); }); },
       "Sent a.txt to Ann."},
      {"alias names the friend", "",
       [](sender& s) { return s.Toast([&](Agent& a) { a.Send("f2", {s.File("a.txt")}); }); },
       "Sent a.txt to Bobby. 1 offline, they have 20 min to start downloading."},
      {"group of three, two offline, with a folder", "",
       [](sender& s) {
         return s.Toast([&](Agent& a) {
           a.SendToTag("team", {s.File("a.txt"), s.Dir("Folder"), s.File("b.txt")});
         });
       },
       "Sent 3 files to team. 2 offline, they have 20 min to start downloading. A folder was "
       "zipped first."},
      {"two folders", "",
       [](sender& s) {
         return s.Toast([&](Agent& a) { a.Send("f1", {s.Dir("One"), s.Dir("Two")}); });
       },
       "Sent 2 files to Ann. 2 folders were zipped first."},
      {"a folder that cannot be packed", "",
       [&](sender& s) { return s.Toast([&](Agent& a) { a.Send("f1", {s.Dir(too_long)}); }); },
       "Couldn\u2019t send " + too_long + " to Ann. A folder couldn\u2019t be zipped."},
      {"second and third fail: the last message", "",
       [](sender& s) {
         return s.Toast([&](Agent& a) {
           a.Send("f1", {s.File("ok.txt"), s.src / "missing1", s.src / "missing2"});
         });
       },
       "Sent 1 of 3 to Ann. stat *missing2: No such file or directory"},
      {"one upload failure and two packing failures", "",
       [&](sender& s) {
         return s.Toast([&](Agent& a) {
           a.Send("f1", {s.Dir(too_long), s.src / "missing", s.Dir(std::string(253, 'G'))});
         });
       },
       "Sent 0 of 3 to Ann. stat *missing: No such file or directory 2 folders couldn\u2019t be "
       "zipped."},
      {"a packed folder whose upload fails still counts as zipped", "Too big for Ann.",
       [](sender& s) { return s.Toast([&](Agent& a) { a.Send("f1", {s.Dir("Big")}); }); },
       "Couldn\u2019t send Big to Ann. Too big for Ann. A folder was zipped first."},
      {"tags match exactly", "",
       [](sender& s) { return s.Toast([&](Agent& a) { a.SendToTag("Team", {s.File("a")}); }); },
       "The group Team is empty."},
      {"a friend no longer in the list", "",
       [](sender& s) { return s.Toast([&](Agent& a) { a.Send("zz", {s.File("a")}); }); },
       "That friend isn\u2019t in your list anymore."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh sender with its own relay, device and source folder, so toasts and
    // calls never carry over.
    sender s(c.put_reply);
    std::string got = c.run(s);
    // "*" stands for the source folder's path in the expected text.
    std::string want = c.want;
    // Each "*" becomes the source path plus a slash, so "stat *missing2" becomes "stat
    // <src>/missing2".
    for (size_t p; (p = want.find('*')) != std::string::npos;)
      want.replace(p, 1, s.src.path() + "/");
    EXPECT_EQ(got, want);
  }
}

TEST(SendSummary, UploadRowsAndTheirStates) {
  sender s("Too big for Ann.");
  std::string f = s.File("a.txt");
  s.Toast([&](Agent& a) { a.Send("f1", {f}); });
  s.Toast([&](Agent& a) { a.Send("f1", {f}); });
  std::vector<TransferRow> rows;
  for (const auto& r : s.d.agent->State().Transfers) rows.push_back(r);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].Key, rows[1].Key);  // the same path dropped twice: two rows
  for (const auto& r : rows) {
    // Each key starts with "up:", the path and a colon, and the part after that differs between
    // the two sends.
    EXPECT_EQ(r.Key.rfind("up:" + f + ":", 0), 0u);
    EXPECT_EQ(Name(r.Kind), "up");
    EXPECT_EQ(r.Name, "a.txt");
    EXPECT_EQ(r.Peer, "Ann");
    EXPECT_EQ(StatusText(r), "failed");
    EXPECT_EQ(r.Detail, "Too big for Ann.");
    EXPECT_FALSE(r.Cancelable);
    // At has the same 24-character timestamp form as the sidecar's.
    EXPECT_EQ(r.At.size(), 24u);
  }
}

TEST(SendSummary, EmptyBatchToastsNothingButRefreshes) {
  sender s;
  // Calls made before this point, including the setup cycle, are left out of the comparison.
  size_t before = s.relay.Calls().size();
  s.d.agent->Send("f1", {});
  s.d.agent->Send("f1", {s.File("a.txt")});  // a second batch runs after the first
  ASSERT_TRUE(s.d.emit->WaitToasts(1));
  EXPECT_EQ(s.d.emit->Toasts(), std::vector<std::string>{"Sent a.txt to Ann."});
  // The toast comes first, the refresh last.
  ASSERT_TRUE(WaitUntil([&] { return s.relay.Calls().size() >= before + 5; }));
  auto calls = s.relay.Calls();
  std::vector<std::string> after(calls.begin() + static_cast<long>(before), calls.end());
  // The first friends and outbox pair is the empty batch's refresh. Then come the second batch's
  // upload and its own refresh.
  EXPECT_EQ(after, (std::vector<std::string>{"GET /v1/friends", "GET /v1/outbox", "PUT /v1/files",
                                             "GET /v1/friends", "GET /v1/outbox"}));
  // The upload went to the one friend, encrypted, with an exact length.
  auto reqs = s.relay.server.Requests();
  for (const auto& q : reqs) {
    if (q.method != "PUT") continue;
    // The query names f1 as recipient, Content-Length matches the bytes actually sent, and the
    // body opens with the age header line.
    EXPECT_NE(q.query.find("&to=f1"), std::string::npos) << q.query;
    EXPECT_EQ(q.Header("Content-Length"), std::to_string(q.body_size));
    EXPECT_EQ(q.body.rfind("age-encryption.org/v1\n", 0), 0u);
  }
}

}  // namespace
}  // namespace parvelin::agent
