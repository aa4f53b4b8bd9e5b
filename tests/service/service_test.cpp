// The dispatch table: every method by name, positional JSON arguments, JSON results, clear
// texts for arguments that do not fit, and the error texts of failing methods. A real Agent
// (unregistered, or registered at a real relay) stands behind App.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "service/app.h"
#include "service/dispatch.h"
#include "testing/temp_dir.h"
#ifdef PV_HAVE_RELAY
#include "testing/relay_process.h"
#endif

namespace parvelin::service {
namespace {

using nlohmann::json;

// WholeSecondsRFC3339: "YYYY-MM-DDTHH:MM:SS" then "Z" or "+HH:MM" / "-HH:MM", nothing else.
bool WholeSecondsRFC3339(const std::string& t) {
  // The template is 19 characters long, so a valid text is 20 characters with "Z" or 25 with an
  // offset such as "+02:00". Any other length fails before a single character is read.
  const std::string shape = "dddd-dd-ddTdd:dd:dd";
  if (t.size() != shape.size() + 1 && t.size() != shape.size() + 6) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // Each 'd' slot must hold a digit, and every other slot must equal the template's character. A
    // date written with slashes, or with a space instead of T, fails here.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) {
      return false;
    }
  }
  // The zone is whatever follows the 19th character. A 20-character text whose last character is
  // not Z fails the six-character check below.
  std::string zone = t.substr(shape.size());
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && std::isdigit(zone[1]) &&
         std::isdigit(zone[2]) && zone[3] == ':' && std::isdigit(zone[4]) && std::isdigit(zone[5]);
}

// Quiet is an Emitter that drops every notice.
class Quiet final : public agent::Emitter {
 public:
  // All four notices are empty overrides, so the agent behind these tests reports to no window and
  // sends no notifications.
  void Changed() override {}
  void Paired(const agent::Friend&) override {}
  void Sealed(const std::string&, const std::string&, const std::string&, bool) override {}
  void Toast(const std::string&) override {}
};

// Device is one App over a fresh Agent with its own configuration and download folders.
struct Device {
  // Members are built in declaration order, so dir exists before the constructor body uses it.
  // They are destroyed in reverse order, so the folder outlives both app and ag.
  testing::TempDir dir;
  std::shared_ptr<agent::Agent> ag;
  App app;
  std::vector<std::string> copied;
  // copied and unread record, in call order, what Copy/CopyFile and SetUnread hand to the app's
  // hooks.
  std::vector<int64_t> unread;

  Device() {
    agent::Options opts;
    opts.files.config = dir / "config.json";
    opts.files.prefs = dir / "prefs.json";
    // GetState gives back the prefill URL as serverPrefill and the true flag as packaged, which
    // StateOfAnUnregisteredDevice checks.
    ag = agent::Agent::New(dir / "downloads", "http://prefill.example", true,
                           std::make_shared<Quiet>(), opts);
    app.ag = ag;
    // Both hooks capture this, so what they receive lands in this Device's own vectors.
    app.clipboard = [this](const std::string& t) { copied.push_back(t); };
    app.setUnread = [this](int64_t n) { unread.push_back(n); };
  }

  // Call goes through the same dispatch that the page uses, with an empty argument list by
  // default. It returns either the result text or the error.
  Result<std::string> Call(const std::string& name, const json& args = json::array()) {
    return service::Call(app, name, args);
  }
  // On failure, Ok records a non-fatal failure naming the method and its error, then returns null
  // so the test goes on. A result of "null" parses to the same null json, which is how methods
  // without a result compare equal to json().
  json Ok(const std::string& name, const json& args = json::array()) {
    auto r = Call(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().Text());
    return r ? json::parse(*r) : json();
  }
};

TEST(DispatchTest, ArgumentsThatDoNotFitGiveClearTexts) {
  Device d;
  struct Case {
    const char* name;
    json args;
    const char* error;
  } cases[] = {
      {"GetState", json::array({1}), "GetState takes no arguments, got 1"},
      {"Register", json::array({"http://x"}),
       "Register takes 2 arguments (server URL, display name), got 1"},
      {"Register", json::array({"http://x", 5}),
       "Register: argument 2 (display name) must be a text"},
      {"JoinPairing", json::array(), "JoinPairing takes 1 argument (code), got 0"},
      {"SendTo", json::array({"f", "/a"}),
       "SendTo: argument 2 (list of paths) must be a list of texts"},
      {"SendToTag", json::array({"work", json::array({"/a", 1})}),
       "SendToTag: argument 2 (list of paths) must be a list of texts"},
      {"SetLimits", json::array({"f", 1.5, 2}),
       "SetLimits: argument 2 (maximum files) must be an integer"},
      {"SetLimits", json::array({"f", 1, 18446744073709551615ULL}),
       "SetLimits: argument 3 (maximum bytes) must be an integer"},
      {"SetLimits", json::array({"f", "3", 2}),
       "SetLimits: argument 2 (maximum files) must be an integer"},
      {"SetNotify", json::array({"yes"}), "SetNotify: argument 1 (on or off) must be true or false"},
      {"SetUnread", json::array({nullptr}), "SetUnread: argument 1 (count) must be an integer"},
      {"Trash", json::array({"/a"}), "Trash takes 2 arguments (path, file id), got 1"},
      {"Copy", json::object({{"text", "a"}}), "Copy: the arguments must be a list"},
      {"Nope", json::array(), "unknown method \"Nope\""},
      {"parvelin/service.App.Nope", json::array(), "unknown method \"Nope\""},
      {"parvelin/service.Other.GetState", json::array(),
       "unknown method \"parvelin/service.Other.GetState\""},
  };
  // Each case must fail with its exact text. The table covers wrong counts, wrong types, and a
  // float, a quoted digit and a value above the signed 64-bit range where integers are needed. It
  // also covers a non-list argument, and qualified names whose prefix is stripped only when it is
  // the App's own.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    auto r = d.Call(c.name, c.args);
    // ASSERT_FALSE ends the test at the first call that unexpectedly succeeds, because the next
    // line reads r.error().
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // CallJSON takes the argument text before it is parsed, so a truncated list fails with a parse
  // message that still names the method.
  auto bad = CallJSON(d.app, "Copy", "[\"a\"");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Copy: the arguments are not valid JSON");
}

TEST(DispatchTest, EveryMethodOfTheServiceIsInTheTable) {
  std::vector<std::string> want = {
      "GetState",  "Register",     "CreatePairing", "StopPairing", "JoinPairing",
      "SendTo",    "SendToTag",    "AddTag",        "RemoveTag",   "Cancel",
      "DecideAlways", "DecideAsk", "AcceptFile",    "DenyFile",    "SetPolicy",
      "SetLimits", "Unfriend",     "SetAlias",      "ClearAlias",  "RenameSelf",
      "GetSettings", "SetNotify",  "SetLaunchAtLogin", "Copy",     "CopyFile",
      "Open",      "Reveal",       "Trash",         "Forget",      "Exists",
      "SetUnread"};
  // Comparing vectors checks order as well as membership, so a method inserted into the table at a
  // different position fails here.
  EXPECT_EQ(MethodNames(), want);
}

TEST(DispatchTest, QualifiedAndBareNamesReachTheSameMethod) {
  Device d;
  // Ok returns parsed values, so only the JSON values have to match, not the spacing of the texts.
  EXPECT_EQ(d.Ok(std::string(kQualifiedPrefix) + "GetSettings"), d.Ok("GetSettings"));
}

TEST(DispatchTest, SettingsCarryTheVersionTheNotificationSwitchAndOpeningAtLogin) {
  Device d;
  // The autostart entry goes to the device's own configuration folder.
  struct ConfigHome {
    std::optional<std::string> old;
    explicit ConfigHome(const std::string& dir) {
      // old stays empty when the variable was unset, which tells the destructor to unset it rather
      // than restore it.
      if (const char* v = std::getenv("XDG_CONFIG_HOME")) old = v;
      ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    ~ConfigHome() {
      if (old) {
        ::setenv("XDG_CONFIG_HOME", old->c_str(), 1);
      } else {
        ::unsetenv("XDG_CONFIG_HOME");
      }
    }
  } config_home(d.dir / "xdg");
  std::string entry = d.dir / "xdg/autostart/parvelin.desktop";
  // The expected text is compared as a string, so key order, spelling and the absence of spaces
  // all count, not just the values.
  auto settings = [&](bool notify, bool at_login) {
    return std::string(R"({"version":")") + kVersion + R"(","notify":)" +
           (notify ? "true" : "false") + R"(,"launchAtLogin":)" + (at_login ? "true" : "false") +
           R"(,"launchAtLoginSupported":true})";
  };

  // A fresh device starts with notifications on and launch at login off.
  EXPECT_EQ(*d.Call("GetSettings"), settings(true, false));
  EXPECT_EQ(d.Ok("SetLaunchAtLogin", json::array({true})), json());
  EXPECT_EQ(d.Ok("SetNotify", json::array({false})), json());
  // Both switches now read changed, and each setter returned null.
  EXPECT_EQ(*d.Call("GetSettings"), settings(false, true));
  std::stringstream text_in;
  text_in << std::ifstream(entry).rdbuf();
  std::string text = text_in.str();
  // The entry must start the running test binary itself, found through /proc/self/exe, with
  // --autostart.
  EXPECT_NE(text.find("Exec=" + std::filesystem::read_symlink("/proc/self/exe").string() +
                      " --autostart\n"),
            std::string::npos)
      << text;

  EXPECT_EQ(d.Ok("SetLaunchAtLogin", json::array({false})), json());
  // Turning launch at login off removes the entry file instead of rewriting it.
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(*d.Call("GetSettings"), settings(false, false));

  // A configuration folder that cannot hold the entry: the call fails with the reason.
  std::filesystem::remove_all(d.dir / "xdg/autostart");
  // A plain file now sits where the autostart folder has to go, so writing the entry beneath it
  // fails.
  std::ofstream(d.dir / "xdg/autostart") << "not a folder";
  auto failed = d.Call("SetLaunchAtLogin", json::array({true}));
  ASSERT_FALSE(failed);
  // The error text must name the path that could not be used.
  EXPECT_NE(failed.error().Text().find(d.dir / "xdg/autostart"), std::string::npos)
      << failed.error().Text();
  // After the failure launchAtLogin still reads false, so the setting never claims an entry it
  // could not write.
  EXPECT_EQ(*d.Call("GetSettings"), settings(false, false));
}

// A preference that cannot be stored fails the page's call with the system's text, while the
// new value holds in memory.
TEST(DispatchTest, PreferenceWritesThatFailFailTheCall) {
  Device d;
  std::filesystem::create_directory(d.dir / "prefs.json.tmp");  // the write cannot be made
  struct Case {
    const char* name;
    json args;
  } cases[] = {
      {"SetNotify", json::array({false})},
      {"SetPolicy", json::array({"u-friend", "ask"})},
      {"DecideAlways", json::array({"u-friend"})},
  };
  // Each setter must fail, and its error must carry the name of the blocked temporary file, so the
  // system's reason reaches the page.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = d.Call(c.name, c.args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("prefs.json.tmp"), std::string::npos) << r.error().Text();
  }
  // SetNotify failed above, yet notify now reads false.
  EXPECT_EQ(json::parse(*d.Call("GetSettings"))["notify"], false);
  // Nothing to write: nothing fails.
  EXPECT_EQ(d.Ok("SetPolicy", json::array({"u-friend", "auto"})), json());
}

TEST(DispatchTest, StateOfAnUnregisteredDevice) {
  Device d;
  json s = d.Ok("GetState");
  EXPECT_EQ(s["registered"], false);
  // An unregistered state has no me key at all, rather than a null one, and its friends and
  // transfers are empty lists.
  EXPECT_FALSE(s.contains("me"));
  EXPECT_EQ(s["friends"], json::array());
  EXPECT_EQ(s["transfers"], json::array());
  EXPECT_EQ(s["serverPrefill"], "http://prefill.example");
  EXPECT_EQ(s["packaged"], true);
}

TEST(DispatchTest, HooksAndMethodsWithoutResults) {
  Device d;
  struct Case {
    const char* name;
    json args;
  } cases[] = {
      {"Copy", json::array({"a text"})},
      {"CopyFile", json::array({"/home/a/it's \"here\" & 100%.txt"})},
      {"SetUnread", json::array({7})},
      {"StopPairing", json::array()},
      {"AcceptFile", json::array({"no-such-file"})},  // names no held file: nothing happens
      {"DenyFile", json::array({"no-such-file"})},
      {"DecideAsk", json::array({"no-such-file"})},
      {"Forget", json::array({"no-such-file"})},
      {"Reveal", json::array({""})},
      {"SendTo", json::array({"nobody", json::array()})},
  };
  // Every case must succeed with the literal text null. This includes ids that name no held file,
  // an empty path given to Reveal, and an empty send to an unknown friend.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = d.Call(c.name, c.args);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "null");
  }
  // The path containing an apostrophe, quotes, an ampersand and a percent sign reaches the
  // clipboard hook unchanged, after the plain Copy text.
  EXPECT_EQ(d.copied, (std::vector<std::string>{"a text", "/home/a/it's \"here\" & 100%.txt"}));
  // SetUnread hands its count to the hook exactly once.
  EXPECT_EQ(d.unread, (std::vector<int64_t>{7}));
}

TEST(DispatchTest, RelayOperationsBeforeRegistrationFailWithTheSharedText) {
  Device d;
  struct Case {
    const char* name;
    json args;
  } cases[] = {
      {"CreatePairing", json::array()},
      {"JoinPairing", json::array({"ABCD-EFGH"})},
      {"AddTag", json::array({"f", "work"})},
      {"RemoveTag", json::array({"f", "work"})},
      {"SetAlias", json::array({"f", "Al"})},
      {"ClearAlias", json::array({"f"})},
      {"SetLimits", json::array({"f", 5, 1000})},
      {"Unfriend", json::array({"f"})},
      {"Cancel", json::array({"file"})},
      {"RenameSelf", json::array({"New name"})},
  };
  // All of these methods need a relay, so before Register each one fails with the same text
  // whatever its arguments.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = d.Call(c.name, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Not registered yet.");
  }
}

TEST(DispatchTest, FailedRegistrationGivesTheErrorAndNoState) {
  Device d;
  // This registration is expected to fail. Only a non-empty error is required, because its wording
  // is not fixed here.
  auto r = d.Call("Register", json::array({"http://127.0.0.1:1", "Ann"}));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Text().empty());
  // A failed Register leaves the device unregistered.
  EXPECT_EQ(d.Ok("GetState")["registered"], false);
}

TEST(DispatchTest, ExistsAsksTheFileSystem) {
  Device d;
  std::string file = d.dir / "there.txt";
  std::ofstream(file) << "x";
  EXPECT_EQ(d.Ok("Exists", json::array({file})), true);
  // A path below a regular file reports false rather than an error, and so do a missing file and
  // an empty path.
  EXPECT_EQ(d.Ok("Exists", json::array({file + "/below"})), false);
  EXPECT_EQ(d.Ok("Exists", json::array({d.dir / "gone.txt"})), false);
  EXPECT_EQ(d.Ok("Exists", json::array({""})), false);
}

TEST(DispatchTest, PairingExpiryIsWholeSecondsInTheRelaysZone) {
  struct Case {
    const char* relay;
    const char* page;
  } cases[] = {
      {"2024-05-01T12:30:45.678901Z", "2024-05-01T12:30:45Z"},
      {"2024-05-01T14:30:45.5+02:00", "2024-05-01T14:30:45+02:00"},
      {"2024-05-01T12:30:45Z", "2024-05-01T12:30:45Z"},
  };
  // Each relay time is parsed and written back out. The fraction is cut rather than rounded
  // (.678901 keeps second 45), and the offset is kept, so a time with .5 and +02:00 keeps its
  // second and its +02:00 instead of turning into Z.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relay);
    auto t = client::Time::Parse(c.relay);
    ASSERT_TRUE(t);
    Pairing p{"CODE", t->RFC3339()};
    // ToJSON writes the code and the expiry under the keys code and expires_at, in that order.
    EXPECT_EQ(ToJSON(p), std::string(R"({"code":"CODE","expires_at":")") + c.page + "\"}");
  }
}

#ifdef PV_HAVE_RELAY
TEST(DispatchTest, RegisterAndPairThroughARelay) {
  // Start launches a relay for this test. If it cannot start, the test stops and reports the start
  // error.
  auto relay = testing::RelayProcess::Start();
  ASSERT_TRUE(relay) << relay.error().Text();
  Device ann;
  Device bob;
  // Register answers with the new state, which already holds the registered name.
  json state = ann.Ok("Register", json::array({(*relay)->BaseURL(), "Ann"}));
  EXPECT_EQ(state["registered"], true);
  EXPECT_EQ(state["me"]["name"], "Ann");
  bob.Ok("Register", json::array({(*relay)->BaseURL(), "Bob"}));

  json first = ann.Ok("CreatePairing");
  json pairing = ann.Ok("CreatePairing");  // a second code replaces the first one's watch
  // Both codes, the replaced one and the current one, must be non-empty and carry a whole-second
  // expiry.
  for (const json& p : {first, pairing}) {
    ASSERT_TRUE(p["code"].is_string());
    EXPECT_FALSE(p["code"].get<std::string>().empty());
    // RFC 3339 with whole seconds, in the relay's zone.
    EXPECT_TRUE(WholeSecondsRFC3339(p["expires_at"].get<std::string>())) << p.dump();
  }
  // Bob joins with the second code. The answer is the new friend entry for Ann, including an
  // integer file limit.
  json f = bob.Ok("JoinPairing", json::array({pairing["code"]}));
  EXPECT_EQ(f["name"], "Ann");
  EXPECT_EQ(f["max_files"].is_number_integer(), true);
  // StopPairing ends Ann's current code and returns null.
  EXPECT_EQ(ann.Ok("StopPairing"), json());

  // A code the relay does not know makes JoinPairing fail with a non-empty text.
  auto wrong = bob.Call("JoinPairing", json::array({"NOPE-NOPE"}));
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(wrong.error().Text().empty());
}
#endif

}  // namespace
}  // namespace parvelin::service
