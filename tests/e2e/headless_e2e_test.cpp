// Two devices, each a `parvelin --headless` process, and a real relay: they register, pair,
// hand off files dropped on a friend, and the receiver answers the notifications of held files
// with Accept and Deny, while their snapshots follow. The whole runs twice: over plain HTTP, and
// over HTTPS with a certificate from a test authority that the devices trust through
// PARVELIN_CA_FILE.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "headless_process.h"
#include "parvelin/version.h"
#include "testing/relay_process.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace parvelin::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ExpectOrigin checks that a received file names the relay it came from in
// "user.xdg.origin.url", where the file system keeps user attributes.
void ExpectOrigin(const std::string& path, const std::string& relay) {
  char buf[512];
  ssize_t n = ::getxattr(path.c_str(), "user.xdg.origin.url", buf, sizeof buf);
  if (n < 0 && errno == ENOTSUP) return;
  ASSERT_GE(n, 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), relay);
}

// Device is one installation: its folders and its process.
struct Device {
  TempDir dir;
  std::unique_ptr<HeadlessProcess> p;

  std::string downloads() const { return dir / "downloads"; }

  void Start(const std::string& relay, const std::string& ca_file = "") {
    std::map<std::string, std::string> env = {
        {"PARVELIN_CONFIG_FILE", dir / "config.json"},
        {"PARVELIN_PREFS_FILE", dir / "prefs.json"},
        {"PARVELIN_DOWNLOAD_DIR", downloads()},
        {"PARVELIN_SERVER", relay},
        {"HOME", dir.path()},
        {"XDG_CONFIG_HOME", dir / "xdg"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
    if (!ca_file.empty()) env["PARVELIN_CA_FILE"] = ca_file;
    auto started = HeadlessProcess::Start(env);
    ASSERT_TRUE(started) << started.error().Text();
    p = std::move(*started);
  }

  json Ok(const std::string& method, json args = json::array()) {
    auto r = p->Call(method, std::move(args));
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().Text());
    return r ? *r : json();
  }

  // Row gives the transfer row `key` of a snapshot, or null.
  static json Row(const json& state, const std::string& key) {
    for (const json& r : state.value("transfers", json::array())) {
      if (r["key"] == key) return r;
    }
    return nullptr;
  }
};

class HeadlessEndToEndTest : public ::testing::TestWithParam<bool> {};

TEST_P(HeadlessEndToEndTest, RegisterPairHandOffAndDecide) {
  const bool tls = GetParam();
  TempDir certs;
  std::vector<std::string> relay_args;
  std::string ca_file;
  if (tls) {
    auto pki = TestPki::Make(certs.path());
    ASSERT_TRUE(pki) << pki.error().Text();
    auto issued = pki->Issue("relay", "relay");
    ASSERT_TRUE(issued) << issued.error().Text();
    relay_args = {"--tls-cert", issued->cert, "--tls-key", issued->key};
    ca_file = pki->CaFile();
  }
  auto relay = RelayProcess::Start(relay_args);
  ASSERT_TRUE(relay) << relay.error().Text();
  std::string url = (*relay)->BaseURL();
  ASSERT_EQ(url.rfind(tls ? "https://" : "http://", 0), 0u);
  Device ann;
  Device bob;
  ann.Start(url, ca_file);
  bob.Start(url, ca_file);

  // Registration: the prefill is the server from the environment, so not packaged.
  json fresh = ann.Ok("GetState");
  EXPECT_EQ(fresh["registered"], false);
  EXPECT_EQ(fresh["serverPrefill"], url);
  EXPECT_EQ(fresh["packaged"], false);
  EXPECT_EQ(ann.Ok("Register", {url, "Ann"})["me"]["name"], "Ann");
  EXPECT_EQ(bob.Ok("Register", {url, "Bob"})["me"]["name"], "Bob");

  // Pairing: Ann shows a code, Bob types it; Ann hears "paired".
  json code = ann.Ok("CreatePairing");
  json ann_for_bob = bob.Ok("JoinPairing", {code["code"]});
  ASSERT_EQ(ann_for_bob["name"], "Ann");
  ASSERT_GE(ann.p->WaitEvent("paired", [](const json& f) { return f["name"] == "Bob"; }), 0);
  std::string ann_id = ann_for_bob["id"];
  int seen = ann.p->WaitEvent("update", [](const json& s) {
    return !s["friends"].empty() && s["friends"][0]["name"] == "Bob";
  });
  ASSERT_GE(seen, 0);
  std::string bob_id = ann.p->Events()[seen]["data"]["friends"][0]["id"];

  // Three files dropped on Bob's row: one batch, one summary.
  fs::create_directories(ann.dir / "out");
  std::vector<std::string> names = {"one.txt", "two \"quoted\" & more.txt", "three.txt"};
  json paths = json::array();
  for (const auto& n : names) {
    std::ofstream(ann.dir / ("out/" + n)) << "content of " << n;
    paths.push_back(ann.dir / ("out/" + n));
  }
  ann.p->Send({{"drop",
                {{"paths", paths},
                 {"attributes",
                  {{"data-file-drop-target", ""},
                   {"data-drop-kind", "friend"},
                   {"data-drop-id", bob_id}}}}}});
  ASSERT_GE(ann.p->WaitEvent("toast", [](const json& t) { return t == "Sent 3 files to Bob."; }),
            0);

  // Bob has no policy for Ann yet: each file is held with a plain notification.
  std::map<std::string, std::string> ids;  // name -> file id
  for (const auto& n : names) {
    int i = bob.p->WaitEvent("notify", [&](const json& d) {
      return d["title"] == "Ann wants to send you " + n;
    });
    ASSERT_GE(i, 0) << n;
    json d = bob.p->Events()[i]["data"];
    EXPECT_EQ(d["body"], "Open Parvelin: always accept, ask every time, or deny.");
    EXPECT_EQ(d["category"], "");
    EXPECT_EQ(d["userData"]["fileId"], d["id"]);
    ids[n] = d["id"];
  }
  json held = bob.Ok("GetState");
  for (const auto& n : names) {
    EXPECT_EQ(Device::Row(held, "down:" + ids[n])["status"], "sealed") << n;
  }

  // Accept the first: it is decrypted into the download folder, without the window.
  size_t mark = bob.p->Events().size();
  bob.p->Send({{"notification", {{"action", "ACCEPT"}, {"userData", {{"fileId", ids["one.txt"]}}}}}});
  int got = bob.p->WaitEvent(
      "update",
      [&](const json& s) { return Device::Row(s, "down:" + ids["one.txt"])["status"] == "received"; },
      mark);
  ASSERT_GE(got, 0);
  json row = Device::Row(bob.p->Events()[got]["data"], "down:" + ids["one.txt"]);
  EXPECT_EQ(Read(row["path"]), "content of one.txt");
  ExpectOrigin(row["path"], url);

  // Deny the second: its row and its held file go.
  std::string second = ids["two \"quoted\" & more.txt"];
  bob.p->Send({{"notification", {{"action", "DENY"}, {"userData", {{"fileId", second}}}}}});
  ASSERT_GE(bob.p->WaitEvent(
                "update", [&](const json& s) { return Device::Row(s, "down:" + second).is_null(); },
                mark),
            0);
  EXPECT_FALSE(fs::exists(bob.downloads() + "/." + second + ".part"));

  // A click on a notification shows the window; Accept and Deny never did.
  for (const json& e : bob.p->Events()) EXPECT_NE(e["event"], "show");
  bob.p->Send({{"notification", {{"action", "default"}, {"userData", {{"fileId", ids["three.txt"]}}}}}});
  ASSERT_GE(bob.p->WaitEvent("show", [](const json&) { return true; }), 0);
  EXPECT_EQ(Device::Row(bob.Ok("GetState"), "down:" + ids["three.txt"])["status"], "sealed");

  // "Ask every time": the notification with Accept and Deny.
  bob.Ok("SetPolicy", {ann_id, "ask"});
  std::ofstream(ann.dir / "out/four.txt") << "four";
  ann.p->Send({{"drop",
                {{"paths", {ann.dir / "out/four.txt"}},
                 {"attributes", {{"data-drop-kind", "friend"}, {"data-drop-id", bob_id}}}}}});
  int ask = bob.p->WaitEvent("notify", [](const json& d) { return d["title"] == "Ann sent four.txt"; });
  ASSERT_GE(ask, 0);
  json note = bob.p->Events()[ask]["data"];
  EXPECT_EQ(note["body"], "Accept or deny in Parvelin.");
  EXPECT_EQ(note["category"], "pv-decide");
  std::string four = note["id"];
  mark = bob.p->Events().size();
  bob.p->Send({{"notification", {{"action", "ACCEPT"}, {"userData", {{"fileId", four}}}}}});
  got = bob.p->WaitEvent(
      "update", [&](const json& s) { return Device::Row(s, "down:" + four)["status"] == "received"; },
      mark);
  ASSERT_GE(got, 0);
  EXPECT_EQ(Read(Device::Row(bob.p->Events()[got]["data"], "down:" + four)["path"]), "four");
  ExpectOrigin(Device::Row(bob.p->Events()[got]["data"], "down:" + four)["path"], url);

  // With notifications off a held file shows in the list only.
  bob.Ok("SetNotify", {false});
  std::ofstream(ann.dir / "out/five.txt") << "five";
  ann.p->Send({{"drop",
                {{"paths", {ann.dir / "out/five.txt"}},
                 {"attributes", {{"data-drop-kind", "friend"}, {"data-drop-id", bob_id}}}}}});
  ASSERT_GE(bob.p->WaitEvent("update",
                             [](const json& s) {
                               for (const json& r : s["transfers"]) {
                                 if (r["name"] == "five.txt" && r["status"] == "sealed") return true;
                               }
                               return false;
                             }),
            0);
  bob.Ok("GetState");
  for (const json& e : bob.p->Events()) {
    if (e["event"] == "notify") {
      EXPECT_NE(e["data"]["title"], "Ann sent five.txt");
    }
  }

  EXPECT_EQ(ann.p->Close(), 0);
  EXPECT_EQ(bob.p->Close(), 0);
}

TEST(HeadlessEndToEndTest, VersionIsTheProjects) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen("'" PV_PARVELIN_BIN "' --version", "r"), pclose);
  ASSERT_TRUE(p);
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, p.get()) ? buf : "";
  EXPECT_EQ(pclose(p.release()), 0);
  EXPECT_EQ(out, std::string("parvelin ") + kVersion + "\n");
}

TEST(HeadlessEndToEndTest, OpenAtLoginThroughTheApp) {
  Device d;
  d.Start("http://127.0.0.1:9");
  std::string entry = d.dir / "xdg/autostart/parvelin.desktop";
  json settings = d.Ok("GetSettings");
  EXPECT_EQ(settings["launchAtLoginSupported"], true);
  EXPECT_EQ(settings["launchAtLogin"], false);

  EXPECT_EQ(d.Ok("SetLaunchAtLogin", {true}), nullptr);
  EXPECT_EQ(d.Ok("GetSettings")["launchAtLogin"], true);
  // The entry starts this very program, minimised.
  std::string text = Read(entry);
  auto exec = text.find("\nExec=");
  ASSERT_NE(exec, std::string::npos) << text;
  std::string line = text.substr(exec + 6, text.find('\n', exec + 1) - exec - 6);
  const std::string flag = " --autostart";
  ASSERT_GT(line.size(), flag.size());
  EXPECT_EQ(line.substr(line.size() - flag.size()), flag);
  EXPECT_TRUE(fs::equivalent(line.substr(0, line.size() - flag.size()), PV_PARVELIN_BIN)) << line;
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry + "'").c_str()), 0);
  }

  EXPECT_EQ(d.Ok("SetLaunchAtLogin", {false}), nullptr);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(d.Ok("GetSettings")["launchAtLogin"], false);
  EXPECT_EQ(d.p->Close(), 0);
}
INSTANTIATE_TEST_SUITE_P(PlainAndTls, HeadlessEndToEndTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Https" : "PlainHttp";
                         });

}  // namespace
}  // namespace parvelin::testing
