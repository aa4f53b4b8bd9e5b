// The agent's core: lifecycle, registration and identity, the poll loop and server health,
// against a real parvelin-relay and, for answers a real relay never gives, the scripted server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent.h"
#include "agent_fixture.h"
#include "fake_relay.h"
#include "testing/relay_process.h"

namespace parvelin::agent {
namespace {

using parvelin::testing::RelayProcess;
using parvelin::testing::Reply;
using testutil::Device;
using testutil::FakeRelay;
using testutil::ReadFile;
using testutil::WaitUntil;
using testutil::WriteFile;
using testutil::WriteRegistration;

// Starts a real relay process with the flag pair shown. On failure it records a non-fatal test
// failure carrying the error text and returns null, so every caller must ASSERT_TRUE on the result
// before using it.
std::unique_ptr<RelayProcess> StartRelay() {
  auto r = RelayProcess::Start({"--min-free", "1MiB"});
  EXPECT_TRUE(r) << r.error().Text();
  return r ? std::move(*r) : nullptr;
}

// The snapshot is compared as one exact string, so any renamed, reordered or added field breaks
// it. An unregistered agent has no "me" object and reports serverOk true before any poll has run;
// the prefill and packaged values come from Device's defaults.
TEST(Lifecycle, UnregisteredSnapshotIsExact) {
  Device d;
  EXPECT_EQ(ToJSON(d.agent->State()),
            R"({"registered":false,"platform":"linux","serverOk":true,"friends":[],)"
            R"("transfers":[],"downloadDir":")" +
                d.Downloads() + R"(","serverPrefill":"http://prefill.invalid","packaged":false})");
  EXPECT_FALSE(d.agent->Registered());
}

// Each relay-bound operation must fail with "Not registered yet." and send nothing. WatchPairing
// and Send return no status, so they are checked instead through the relay's request count and the
// one toast Send raises for an unknown friend.
TEST(Lifecycle, UnregisteredAgentNeverCallsTheRelay) {
  FakeRelay relay;
  Device d(relay.URL());
  d.agent->Start();
  using Op = std::function<Status(Agent&)>;
  // Calls that return a Result are turned into a Status, so the loop below checks every operation
  // in the same way.
  const std::pair<const char*, Op> ops[] = {
      {"RenameSelf", [](Agent& a) { return a.RenameSelf("x"); }},
      {"CreatePairing",
       [](Agent& a) -> Status {
         auto r = a.CreatePairing();
         return r ? Ok() : Status(r.error());
       }},
      {"JoinPairing",
       [](Agent& a) -> Status {
         auto r = a.JoinPairing("code");
         return r ? Ok() : Status(r.error());
       }},
      {"AddTag", [](Agent& a) { return a.AddTag("f", "t"); }},
      {"RemoveTag", [](Agent& a) { return a.RemoveTag("f", "t"); }},
      {"SetAlias", [](Agent& a) { return a.SetAlias("f", "x"); }},
      {"ClearAlias", [](Agent& a) { return a.ClearAlias("f"); }},
      {"SetLimits", [](Agent& a) { return a.SetLimits("f", 1, 2); }},
      {"Unfriend", [](Agent& a) { return a.Unfriend("f"); }},
      {"Cancel", [](Agent& a) { return a.Cancel("id"); }},
  };
  for (const auto& [name, op] : ops) {
    // Labels any failure inside this iteration with the operation's name.
    SCOPED_TRACE(name);
    Status s = op(*d.agent);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "Not registered yet.");
  }
  d.agent->WatchPairing("code");
  d.agent->Send("f", {"/etc/hostname"});
  EXPECT_EQ(d.emit->Toasts(),
            std::vector<std::string>{"That friend isn\u2019t in your list anymore."});
  // Close returns only after the agent's threads have ended, so no late request can reach the
  // relay after the count below is taken.
  d.Close();
  EXPECT_EQ(relay.server.Count(), 0u);
  // Zero cycles shows that Start on an unregistered agent never runs the poll loop.
  EXPECT_EQ(d.Cycles(), 0);
}

TEST(Lifecycle, StopTwiceAndStartAfterStopDoNothing) {
  FakeRelay relay;
  Device d(relay.URL());
  // The registration is written straight to the config file, and the Close/Open restart makes the
  // new agent read it from disk.
  WriteRegistration(d.Files(), relay.URL());
  d.Close();
  d.Open();
  ASSERT_TRUE(d.agent->Registered());
  d.agent->Stop();
  d.agent->Stop();
  // Start after Stop must leave the loop unstarted: zero cycles and zero requests follow.
  d.agent->Start();
  d.Close();
  EXPECT_EQ(d.Cycles(), 0);
  EXPECT_EQ(relay.server.Count(), 0u);
}

TEST(Lifecycle, StartTwiceRunsOneLoop) {
  FakeRelay relay;
  Device d;
  WriteRegistration(d.Files(), relay.URL());
  d.Close();
  d.Open();
  d.agent->Start();
  d.agent->Start();
  // Waits for the first cycle, which Start runs at once. Otherwise Poll could read zero cycles,
  // fire, and then return as soon as that first cycle ends, shifting the expected call list.
  ASSERT_TRUE(d.WaitCycles(1));
  ASSERT_TRUE(d.Poll());
  d.Close();
  // One loop: the first cycle and the fired one; a second loop would have run a second first
  // cycle with friends and outbox.
  EXPECT_EQ(relay.Calls(), (std::vector<std::string>{"GET /v1/inbox", "GET /v1/friends",
                                                     "GET /v1/outbox", "GET /v1/inbox"}));
}

TEST(Registration, RegistersWithTheRealRelayAndRenames) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Device d;
  // The two trailing slashes must be stripped: the stored server below equals BaseURL exactly.
  ASSERT_TRUE(d.agent->Register(relay->BaseURL() + "//", "Ann"));
  ASSERT_TRUE(d.WaitCycles(1));
  EXPECT_TRUE(d.agent->Registered());

  // loadConfig yields a Result of an optional; the optional is empty when no config exists, so
  // both layers are checked.
  auto cfg = loadConfig(d.Files());
  ASSERT_TRUE(cfg && cfg->has_value());
  const deviceConfig& c = **cfg;
  EXPECT_EQ(c.Server, relay->BaseURL());
  EXPECT_EQ(c.Name, "Ann");
  EXPECT_FALSE(c.UserID.empty());
  EXPECT_FALSE(c.Token.empty());
  // Checks only the prefixes of the generated age identity and recipient, never their values.
  EXPECT_EQ(c.Identity.rfind("AGE-SECRET-KEY-1", 0), 0u);
  EXPECT_EQ(c.Pubkey.rfind("age1", 0), 0u);
  EXPECT_EQ(testutil::ModeOf(d.Files().config), 0600);

  EXPECT_EQ(ToJSON(d.agent->State()),
            R"({"registered":true,"platform":"linux","me":{"name":"Ann","userId":")" + c.UserID +
                R"(","server":")" + c.Server + R"(","pubkey":")" + c.Pubkey +
                R"("},"serverOk":true,"friends":[],"transfers":[],"downloadDir":")" +
                d.Downloads() + R"(","serverPrefill":"http://prefill.invalid","packaged":false})");

  // A second registration is refused while a config exists, and the error names the config path.
  Status again = d.agent->Register(relay->BaseURL(), "Other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "Already registered (config at " + d.Files().config + ").");

  ASSERT_TRUE(d.agent->RenameSelf("Bea"));
  EXPECT_EQ(d.agent->State().Me->Name, "Bea");
  EXPECT_EQ((*loadConfig(d.Files()))->Name, "Bea");

  // A restart finds the registration; Start runs the first cycle at once.
  d.Close();
  d.Open();
  EXPECT_TRUE(d.agent->Registered());
  EXPECT_EQ(d.agent->State().Me->Name, "Bea");
  d.agent->Start();
  EXPECT_TRUE(d.WaitCycles(1));
  EXPECT_TRUE(d.agent->State().ServerOk);
}

// The handler blocks on a shared future, so the first Register stays inside its POST. Waiting
// until the relay has seen that request makes the second call hit the in-progress rule rather than
// the already-registered one.
TEST(Registration, SecondConcurrentRegistrationIsTurnedAway) {
  FakeRelay relay;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  relay.On("POST /v1/users", [released](const auto&) {
    released.wait();
    return Reply::JSON(201, R"({"user_id":"u1","name":"Ann","token":"t1"})");
  });
  Device d;
  auto first =
      std::async(std::launch::async, [&] { return d.agent->Register(relay.URL(), "Ann"); });
  ASSERT_TRUE(WaitUntil([&] { return relay.server.Count() >= 1; }));
  Status second = d.agent->Register(relay.URL(), "Ann");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "Registration is already in progress.");
  // Releasing the handler lets the first registration finish. It must still succeed even though a
  // second call was turned away meanwhile.
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(d.agent->Registered());
}

TEST(Registration, TrailingSlashesNoAuthorizationAndTheRelaysName) {
  FakeRelay relay;
  // The relay answers with a name different from the one asked for; the stored config must keep
  // the relay's name.
  relay.OnJSON("POST /v1/users", R"j({"user_id":"u1","name":"Ann (2)","token":"t1"})j", 201);
  Device d;
  ASSERT_TRUE(d.agent->Register(relay.URL() + "///", "Ann"));
  ASSERT_TRUE(d.WaitCycles(1));
  d.Close();
  auto reqs = relay.server.Requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/v1/users");
  // Only the registration request goes out without credentials. Every later request must carry the
  // token taken from the registration reply.
  EXPECT_FALSE(reqs[0].Header("Authorization").has_value());
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["name"], "Ann");
  EXPECT_EQ(body["pubkey"].get<std::string>().rfind("age1", 0), 0u);
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].Header("Authorization"), "Bearer t1");
  }
  EXPECT_EQ(relay.Calls(), (std::vector<std::string>{"POST /v1/users", "GET /v1/inbox",
                                                     "GET /v1/friends", "GET /v1/outbox"}));
  auto cfg = **loadConfig(d.Files());
  EXPECT_EQ(cfg.Server, relay.URL());
  EXPECT_EQ(cfg.Name, "Ann (2)");
  EXPECT_EQ(cfg.UserID, "u1");
  EXPECT_EQ(cfg.Token, "t1");
}

// The config path lies under a plain file, so creating its folder fails. The relay has then
// accepted a user, yet the agent must stay unregistered and start no cycle.
TEST(Registration, FailedConfigWriteLeavesTheDeviceUnregistered) {
  FakeRelay relay;
  std::atomic<int> n{0};
  // Numbers the users u1, u2, … so each POST gets a distinct reply.
  relay.On("POST /v1/users", [&](const auto&) {
    int k = ++n;
    return Reply::JSON(201,
                       R"({"user_id":"u)" + std::to_string(k) + R"(","name":"Ann","token":"t"})");
  });
  Device d;
  std::string blocker = d.dir / "blocker";
  WriteFile(blocker, "a file where the folder should be");
  d.Close();
  d.Open([&](Options& o) { o.files.config = blocker + "/config.json"; });
  Status s = d.agent->Register(relay.URL(), "Ann");
  ASSERT_FALSE(s);
  EXPECT_FALSE(d.agent->Registered());
  EXPECT_EQ(d.Cycles(), 0);
  EXPECT_EQ(relay.Calls(), std::vector<std::string>{"POST /v1/users"});

  ASSERT_EQ(::unlink(blocker.c_str()), 0);
  ASSERT_TRUE(d.agent->Register(relay.URL(), "Ann"));
  ASSERT_TRUE(d.WaitCycles(1));
  auto reqs = relay.server.Requests();
  auto k1 = nlohmann::json::parse(reqs[0].body)["pubkey"];
  auto k2 = nlohmann::json::parse(reqs[1].body)["pubkey"];
  // Both POST bodies are compared; the first request came from the failed attempt.
  EXPECT_NE(k1, k2);  // every attempt makes a new identity
  // An empty prefs path is enough here because only the config is read.
  EXPECT_EQ((*loadConfig({blocker + "/config.json", ""}))->Pubkey, k2.get<std::string>());
}

// A config that is not JSON is treated as no registration, and a successful Register overwrites
// it.
TEST(Registration, BadConfigStartsUnregisteredAndIsReplaced) {
  FakeRelay relay;
  relay.OnJSON("POST /v1/users", R"({"user_id":"u1","name":"Ann","token":"t1"})", 201);
  Device d;
  d.Close();
  ::mkdir((d.dir / "cfg").c_str(), 0700);
  WriteFile(d.Files().config, "{not json");
  d.Open();
  EXPECT_FALSE(d.agent->Registered());
  ASSERT_TRUE(d.agent->Register(relay.URL(), "Ann"));
  EXPECT_EQ((*loadConfig(d.Files()))->UserID, "u1");
}

// A stored server with trailing slashes must still produce the target "/v1/inbox" with no doubled
// slash.
TEST(Registration, StoredServerWithTrailingSlashes) {
  FakeRelay relay;
  Device d;
  WriteRegistration(d.Files(), relay.URL() + "//");
  d.Close();
  d.Open();
  d.agent->Start();
  ASSERT_TRUE(d.WaitCycles(1));
  d.Close();
  auto reqs = relay.server.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].target, "/v1/inbox");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
}

// Notify defaults to true. Setting the value it already has writes nothing, so the prefs file does
// not exist until a real change occurs.
TEST(Registration, NotifySwitch) {
  Device d;
  EXPECT_TRUE(d.agent->GetNotify());
  EXPECT_TRUE(d.agent->SetNotify(true));  // unchanged: nothing written
  EXPECT_FALSE(testutil::Exists(d.Files().prefs));
  EXPECT_TRUE(d.agent->SetNotify(false));
  EXPECT_FALSE(d.agent->GetNotify());
  // The exact text pins the file format: two-space indent, an empty policy map, and no trailing
  // newline.
  EXPECT_EQ(ReadFile(d.Files().prefs), "{\n  \"policy\": {},\n  \"notify\": false\n}");
  d.Close();
  d.Open();
  EXPECT_FALSE(d.agent->GetNotify());
}

// With cfg a plain file, every prefs write fails with the system's "Not a directory" text, yet the
// new value is kept in memory.
TEST(Registration, PreferenceWritesThatFailAreReturned) {
  Device d;
  testutil::WriteFile(d.dir / "cfg", "a plain file where the folder should be");
  Status s = d.agent->SetNotify(false);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("Not a directory"), std::string::npos) << s.error().Text();
  EXPECT_FALSE(d.agent->GetNotify());  // holds in memory
  EXPECT_FALSE(d.agent->SetPolicy("u-friend", "ask"));
  EXPECT_FALSE(d.agent->DecideAlways("u-other"));
  // This succeeds only because the failed call above still set "ask" in memory, so the value is
  // unchanged and no write is tried.
  EXPECT_TRUE(d.agent->SetPolicy("u-friend", "ask"));  // unchanged: nothing written
}

// An unknown policy text is refused before anything is written: the prefs file stays absent.
TEST(Registration, SetPolicyRefusesTextsThatNameNoPolicy) {
  Device d;
  Status s = d.agent->SetPolicy("u-friend", "sometimes");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Unknown policy \"sometimes\": use \"auto\" or \"ask\".");
  EXPECT_FALSE(testutil::Exists(d.Files().prefs));
  ASSERT_TRUE(d.agent->SetPolicy("u-friend", "ask"));
  EXPECT_EQ(loadPrefs(d.Files()).Policy.at("u-friend"), "ask");
}

// The first cycle fetches inbox, friends and outbox. Fired cycles at t = 1 and 2 fetch only the
// inbox, t = 3 refreshes all three, and t = 4 is inbox only again, giving nine calls for four
// polls.
TEST(Poll, CadenceAndOrder) {
  FakeRelay relay;
  Device d;
  WriteRegistration(d.Files(), relay.URL());
  d.Close();
  d.Open();
  d.agent->Start();
  ASSERT_TRUE(d.WaitCycles(1));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(d.Poll());
  d.Close();
  const std::string in = "GET /v1/inbox", fr = "GET /v1/friends", out = "GET /v1/outbox";
  EXPECT_EQ(relay.Calls(), (std::vector<std::string>{in, fr, out, in, in, in, fr, out, in}));
}

// The real relay's access log shows the same cadence and order.
TEST(Poll, CadenceAgainstTheRealRelay) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Device d;
  ASSERT_TRUE(d.agent->Register(relay->BaseURL(), "Ann"));
  ASSERT_TRUE(d.WaitCycles(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.Poll());
  // Collects every quoted request line in the relay's access log that begins with a GET under
  // /v1/.
  auto gets = [&] {
    std::vector<std::string> out;
    std::string log = relay->Log();
    for (size_t pos = 0; (pos = log.find("\"GET /v1/", pos)) != std::string::npos; ++pos) {
      size_t end = log.find('"', pos + 1);
      out.push_back(log.substr(pos + 1, end - pos - 1));
    }
    return out;
  };
  // The log is written by another process, so the test polls the log until the eight expected
  // lines appear (three plus one plus one plus three).
  ASSERT_TRUE(WaitUntil([&] { return gets().size() >= 8; })) << relay->Log();
  const std::string in = "GET /v1/inbox", fr = "GET /v1/friends", out = "GET /v1/outbox";
  EXPECT_EQ(gets(), (std::vector<std::string>{in, fr, out, in, in, in, fr, out}));
}

TEST(Poll, ServerHealthFollowsTheRealRelayGoingAwayAndBack) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Device d;
  ASSERT_TRUE(d.agent->Register(relay->BaseURL(), "Ann"));
  ASSERT_TRUE(d.WaitCycles(1));
  EXPECT_TRUE(d.agent->State().ServerOk);
  // Once the relay has stopped, one poll must mark the server down and add serverError to the
  // JSON. After the restart, one poll clears it, and the key is then omitted.
  ASSERT_TRUE(relay->Stop());
  ASSERT_TRUE(d.Poll());
  AppState s = d.agent->State();
  EXPECT_FALSE(s.ServerOk);
  EXPECT_FALSE(s.ServerError.empty());
  EXPECT_NE(ToJSON(s).find("\"serverError\":"), std::string::npos);
  ASSERT_TRUE(relay->Restart());
  ASSERT_TRUE(d.Poll());
  s = d.agent->State();
  EXPECT_TRUE(s.ServerOk);
  EXPECT_EQ(ToJSON(s).find("serverError"), std::string::npos);
}

// Each case runs against a fresh relay and device. `cycles` extra polls follow the first cycle,
// and "*" accepts any non-empty error that lacks a "server:" prefix.
TEST(Poll, ServerHealthFromRelayAnswers) {
  struct Case {
    const char* name;
    // Scripts the relay; `cycles` poll cycles run after the first.
    std::function<void(FakeRelay&)> script;
    int cycles;
    bool ok;
    std::string error;  // exact text, or "*" for any non-empty text
  };
  const Case cases[] = {
      {"inbox refused: the relay's message alone",
       [](FakeRelay& r) {
         r.On("GET /v1/inbox", [](const auto&) {
           return Reply::Envelope(503, "busy", "The relay is busy, try again soon.");
         });
       },
       0, false, "The relay is busy, try again soon."},
      {"inbox undecodable", [](FakeRelay& r) { r.OnJSON("GET /v1/inbox", "this is not json"); }, 0,
       false, "*"},
      {"inbox without envelope: the trimmed body",
       [](FakeRelay& r) {
         r.On("GET /v1/inbox", [](const auto&) {
           return Reply::Text(502, "  <html>Bad gateway</html>\n", "text/html");
         });
       },
       0, false, "<html>Bad gateway</html>"},
      {"friends refused on the first cycle",
       [](FakeRelay& r) {
         r.On("GET /v1/friends",
              [](const auto&) { return Reply::Envelope(500, "db", "Friends are unavailable."); });
       },
       0, false, "Friends are unavailable."},
      {"outbox refused while friends succeed",
       [](FakeRelay& r) {
         r.On("GET /v1/outbox",
              [](const auto&) { return Reply::Envelope(500, "db", "Outbox is unavailable."); });
       },
       0, false, "Outbox is unavailable."},
      {"a later inbox success clears a refresh failure",
       [](FakeRelay& r) {
         // Friends fail only in the first cycle's refresh. The next cycle is inbox only, and its
         // success sets ServerOk back to true.
         r.On("GET /v1/friends",
              [](const auto&) { return Reply::Envelope(500, "db", "Friends are unavailable."); });
       },
       1, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    c.script(relay);
    Device d;
    WriteRegistration(d.Files(), relay.URL());
    d.Close();
    d.Open();
    d.agent->Start();
    ASSERT_TRUE(d.WaitCycles(1));
    for (int i = 0; i < c.cycles; ++i) ASSERT_TRUE(d.Poll());
    AppState s = d.agent->State();
    EXPECT_EQ(s.ServerOk, c.ok);
    if (c.error == "*") {
      EXPECT_FALSE(s.ServerError.empty());
      EXPECT_EQ(s.ServerError.find("server:"), std::string::npos) << s.ServerError;
    } else {
      EXPECT_EQ(s.ServerError, c.error);
    }
  }
}

// Only the first inbox call fails. That first cycle skips friends and outbox but still counts, so
// the next full refresh lands at t = 3, as it does after a successful first cycle.
TEST(Poll, FailedInboxSkipsTheRefreshButCounts) {
  FakeRelay relay;
  std::atomic<int> inbox{0};
  relay.On("GET /v1/inbox", [&](const auto&) {
    return ++inbox == 1 ? Reply::Envelope(500, "x", "down") : Reply::JSON(200, R"({"files":[]})");
  });
  Device d;
  WriteRegistration(d.Files(), relay.URL());
  d.Close();
  d.Open();
  d.agent->Start();
  ASSERT_TRUE(d.WaitCycles(1));
  ASSERT_TRUE(d.Poll());  // t = 1: inbox only
  ASSERT_TRUE(d.Poll());  // t = 2: inbox only
  ASSERT_TRUE(d.Poll());  // t = 3: inbox, friends, outbox
  d.Close();
  const std::string in = "GET /v1/inbox", fr = "GET /v1/friends", out = "GET /v1/outbox";
  EXPECT_EQ(relay.Calls(), (std::vector<std::string>{in, in, in, in, fr, out}));
}

// Online friends come first: Alice, ann, Ann, carol; then offline: bob, Ärger. ann and Ann tie
// after lower-casing and keep the relay's order, and Ärger sorts after bob because lower-casing
// leaves Ä above the ASCII letters.
TEST(Poll, FriendsAreSortedOnlineFirstThenByLowerCasedName) {
  FakeRelay relay;
  relay.OnJSON("GET /v1/friends", R"({"friends":[
      {"id":"b","name":"bob","pubkey":"k","online":false,"tags":null,"max_files":1,"max_bytes":2},
      {"id":"A","name":"Alice","pubkey":"k","online":true,"tags":["x"],"max_files":1,"max_bytes":2},
      {"id":"c","name":"carol","pubkey":"k","online":true,"max_files":1,"max_bytes":2},
      {"id":"n1","name":"ann","pubkey":"k","online":true,"max_files":1,"max_bytes":2},
      {"id":"n2","name":"Ann","pubkey":"k","online":true,"max_files":1,"max_bytes":2},
      {"id":"z","name":"\u00c4rger","pubkey":"k","online":false,"max_files":1,"max_bytes":2}]})");
  Device d;
  WriteRegistration(d.Files(), relay.URL());
  d.Close();
  d.Open();
  d.agent->Start();
  ASSERT_TRUE(d.WaitCycles(1));
  std::vector<std::string> ids;
  for (const auto& f : d.agent->State().Friends) ids.push_back(f.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "n1", "n2", "c", "b", "z"}));
}

// Concurrent snapshots, polls, registrations and Stop (run under ThreadSanitizer).
TEST(Concurrency, StatePollRegisterAndStop) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  for (int round = 0; round < 3; ++round) {
    Device d;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        while (!stop) (void)ToJSON(d.agent->State());
      });
    }
    threads.emplace_back([&] {
      while (!stop) d.ticker->Fire();
    });
    std::atomic<int> registered{0};
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        if (d.agent->Register(relay->BaseURL(), "Ann")) ++registered;
        (void)d.agent->RenameSelf("Bea");
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return d.agent->Registered(); }));
    // The wait's result is ignored; it only gives the poll loop time to run several cycles before
    // Stop.
    d.WaitCycles(3 + round);
    // Stop runs while the other threads are still snapshotting and firing, so Stop itself is
    // exercised under concurrent use before the threads are told to end and joined.
    d.agent->Stop();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(registered.load(), 1);
    d.Close();
  }
}

}  // namespace
}  // namespace parvelin::agent
