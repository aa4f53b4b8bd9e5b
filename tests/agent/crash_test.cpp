// Devices killed mid-transfer (SIGKILL), with real processes: a receiver killed in the middle
// of a download resumes after a restart and ends with the exact bytes; a sender killed in the
// middle of an upload never makes a partial file reach its recipient.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "world.h"

extern char** environ;

namespace parvelin::agent {
namespace {

using nlohmann::json;
using testutil::Device;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WaitUntil;
using testutil::World;
using testutil::WriteFile;

// AgentProcess runs tests/agent/agent_proc with a folder of its own and talks to it by lines.
class AgentProcess {
 public:
  AgentProcess(const TempDir& dir, int slow_ms, const std::string& tmpdir = "") {
    std::vector<std::string> args = {
        PV_AGENT_PROC,          "--config",    dir / "cfg/config.json", "--prefs",
        dir / "cfg/prefs.json", "--downloads", dir / "downloads",       "--slow-ms",
        std::to_string(slow_ms)};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("TMPDIR=", 0) != 0 || tmpdir.empty()) env.emplace_back(*e);
    }
    if (!tmpdir.empty()) env.push_back("TMPDIR=" + tmpdir);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { read(); });
  }
  ~AgentProcess() { Kill(); }

  // Command sends one command and returns its answer ({"ok":false} when the process is gone).
  json Command(json cmd) {
    std::string line = cmd.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return {{"ok", false}, {"error", "write failed"}};
    }
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, testutil::kWait, [&] { return !answers_.empty() || eof_; }) ||
        answers_.empty()) {
      return {{"ok", false}, {"error", "no answer"}};
    }
    json a = answers_.front();
    answers_.pop_front();
    return a;
  }

  // WaitEvent waits for an event line for which pred holds; false when the process ended or
  // the bound passed first.
  bool WaitEvent(const std::function<bool(const json&)>& pred) {
    std::unique_lock lock(mu_);
    auto matched = [&] {
      for (const auto& e : events_) {
        if (pred(e)) return true;
      }
      return false;
    };
    cv_.wait_for(lock, testutil::kWait, [&] { return matched() || eof_; });
    return matched();
  }

  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) ::close(from_);
    from_ = -1;
  }

 private:
  void read() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        json j = json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        std::lock_guard lock(mu_);
        if (j.contains("event")) {
          events_.push_back(j);
        } else {
          answers_.push_back(j);
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> answers_;
  std::vector<json> events_;
  bool eof_ = false;
};

int Percent(const json& e) {
  std::string d = e.value("detail", "");
  return d.empty() || d.back() != '%' ? -1 : std::atoi(d.c_str());
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Both ways a download can go: decrypted while it arrives (policy "auto": a hidden partial
// plaintext and its resume record, nothing under the final name until the end) and kept as
// ciphertext ("ask": the partial ciphertext, then a held file accepted after the restart).
class ReceiverCrash : public ::testing::TestWithParam<std::string> {
 protected:
  // PairAndSend registers Bob in a process of his own, pairs him with Ann, sets his policy for
  // her and has Ann send him data_ as "movie.bin".
  void PairAndSend() {
    ASSERT_TRUE(w_.relay);
    Device& ann = w_.Add("Ann");
    {
      AgentProcess bob(bob_dir_, 0);
      ASSERT_TRUE(
          bob.Command({{"op", "register"}, {"server", w_.relay->BaseURL()}, {"name", "Bob"}})
              .value("ok", false));
      auto p = ann.agent->CreatePairing();
      ASSERT_TRUE(p);
      ann.agent->WatchPairing(p->Code);
      json joined = bob.Command({{"op", "join"}, {"code", p->Code}});
      ASSERT_TRUE(joined.value("ok", false)) << joined.dump();
      bob_id_ = bob.Command({{"op", "id"}}).value("id", "");
      ASSERT_TRUE(
          bob.Command({{"op", "set_policy"}, {"friend", World::Id(ann)}, {"policy", GetParam()}})
              .value("ok", false));
      ASSERT_TRUE(bob.Command({{"op", "quit"}}).value("ok", false));
    }
    ASSERT_TRUE(WaitUntil([&] { return World::HasFriend(ann, bob_id_); }));
    WriteFile(src_ / "movie.bin", data_);
    ann.agent->Send(bob_id_, {src_ / "movie.bin"});
    ASSERT_TRUE(ann.emit->WaitToasts(2));  // "Paired with Bob.", then the summary
    EXPECT_EQ(ann.emit->Toasts().back(), "Sent movie.bin to Bob.");
  }

  // Left is what the killed receiver left in its download folder: file name extension -> size.
  std::map<std::string, int64_t> Left() const {
    std::map<std::string, int64_t> left;
    for (const auto& e : std::filesystem::directory_iterator(bob_dir_ / "downloads")) {
      std::string n = e.path().filename().string();
      left[n.substr(n.find('.', 1))] = static_cast<int64_t>(e.file_size());
    }
    return left;
  }

  // RestartAndReceive starts Bob again (accepting the held file for "ask") and checks that the
  // file arrives with the exact bytes and nothing else stays in the folder.
  void RestartAndReceive() {
    AgentProcess bob(bob_dir_, 0);
    ASSERT_TRUE(bob.Command({{"op", "start"}}).value("ok", false));
    if (GetParam() != "auto") {
      std::string id;
      ASSERT_TRUE(bob.WaitEvent([&](const json& e) {
        if (e.value("event", "") != "sealed") return false;
        id = e.value("id", "");
        return true;
      }));
      ASSERT_TRUE(bob.Command({{"op", "accept"}, {"id", id}}).value("ok", false));
    }
    ASSERT_TRUE(bob.WaitEvent([](const json& e) { return e.value("status", "") == "received"; }));
    EXPECT_EQ(ReadFile(bob_dir_ / "downloads/movie.bin"), data_);
    // The second fetch asked for the tail only.
    EXPECT_NE(w_.relay->Log().find("\" 206 "), std::string::npos);
    std::vector<std::string> rest;
    for (const auto& e : std::filesystem::directory_iterator(bob_dir_ / "downloads")) {
      rest.push_back(e.path().filename().string());
    }
    EXPECT_EQ(rest, std::vector<std::string>{"movie.bin"});
  }

  World w_;
  TempDir bob_dir_, src_;
  std::string bob_id_;
  const std::string data_ = Pattern(24 << 20);
};

TEST_P(ReceiverCrash, KilledMidDownloadResumesToTheExactBytes) {
  ASSERT_NO_FATAL_FAILURE(PairAndSend());

  // Bob comes back slowly and is killed part of the way through.
  {
    AgentProcess bob(bob_dir_, 40);
    ASSERT_TRUE(bob.Command({{"op", "start"}}).value("ok", false));
    ASSERT_TRUE(bob.WaitEvent([](const json& e) {
      return e.value("kind", "") == "down" && e.value("status", "") == "downloading" &&
             Percent(e) >= 40;
    }));
    bob.Kill();
  }
  auto left = Left();
  if (GetParam() == "auto") {
    EXPECT_EQ(left.size(), 3u) << "only the partial plaintext, its resume record and the "
                                  "download's record";
    ASSERT_EQ(left.count(".recv"), 1u);
    EXPECT_EQ(left.count(".recv.resume"), 1u);
    EXPECT_EQ(left.count(".incoming"), 1u);
    EXPECT_GT(left[".recv"], 0);
    EXPECT_EQ(left[".recv"] % 65536, 0);
    for (const auto& e : std::filesystem::directory_iterator(bob_dir_ / "downloads")) {
      if (e.path().extension() != ".recv") continue;
      const std::string kept = ReadFile(e.path());
      EXPECT_TRUE(kept == data_.substr(0, kept.size())) << "only verified plaintext";
    }
  } else {
    EXPECT_EQ(left.size(), 2u) << "only the partial ciphertext and the download's record";
    ASSERT_EQ(left.count(".part"), 1u);
    EXPECT_EQ(left.count(".incoming"), 1u);
    EXPECT_GT(left[".part"], 0);
    EXPECT_LT(left[".part"], static_cast<int64_t>(data_.size()));
  }
  RestartAndReceive();
}

// The relay hands the last byte to the kernel while megabytes of it are still on their way
// through the sockets and the receiver: a receiver killed then gets the file after a restart,
// although the relay no longer lists it (it still serves it for a grace period).
TEST_P(ReceiverCrash, KilledAfterTheRelaySentTheLastByteStillGetsTheFile) {
  ASSERT_NO_FATAL_FAILURE(PairAndSend());
  auto sent_all = [&] {
    std::istringstream log(w_.relay->Log());
    for (std::string line; std::getline(log, line);) {
      if (line.find("\"GET /v1/files/") != std::string::npos &&
          line.find("\" 200 ") != std::string::npos && line.find(" cut") == std::string::npos) {
        return true;
      }
    }
    return false;
  };
  {
    AgentProcess bob(bob_dir_, 40);
    ASSERT_TRUE(bob.Command({{"op", "start"}}).value("ok", false));
    ASSERT_TRUE(WaitUntil(sent_all));
    bob.Kill();
  }
  auto left = Left();
  ASSERT_EQ(left.count(".bin"), 0u) << "nothing under the final name yet";
  ASSERT_EQ(left.count(GetParam() == "auto" ? ".recv" : ".part"), 1u) << "killed before the end";
  RestartAndReceive();
}

INSTANTIATE_TEST_SUITE_P(Policies, ReceiverCrash, ::testing::Values("auto", "ask"));

TEST(Crash, SenderKilledMidUploadNeverDeliversAPartialFile) {
  World w;
  ASSERT_TRUE(w.relay);
  Device& bob = w.Add("Bob");
  TempDir ann_dir, ann_tmp, src;
  AgentProcess ann(ann_dir, 40, ann_tmp.path());
  ASSERT_TRUE(ann.Command({{"op", "register"}, {"server", w.relay->BaseURL()}, {"name", "Ann"}})
                  .value("ok", false));
  json code = ann.Command({{"op", "create_pairing"}});
  ASSERT_TRUE(code.value("ok", false)) << code.dump();
  auto f = bob.agent->JoinPairing(code.value("code", ""));
  ASSERT_TRUE(f);
  std::string ann_id = f->ID, bob_id = World::Id(bob);
  EXPECT_TRUE(bob.agent->SetPolicy(ann_id, "auto"));
  ASSERT_TRUE(ann.WaitEvent([](const json& e) { return e.value("event", "") == "paired"; }));
  // The watch refreshes Ann's list right after the toast.
  ASSERT_TRUE(WaitUntil([&] {
    json s = ann.Command({{"op", "state"}});
    for (const auto& fr : s["state"]["friends"]) {
      if (fr.value("id", "") == bob_id) return true;
    }
    return false;
  }));

  WriteFile(src / "big.bin", Pattern(24 << 20));
  ann.Command({{"op", "send"}, {"friend", bob_id}, {"paths", {src / "big.bin"}}});
  ASSERT_TRUE(ann.WaitEvent([](const json& e) {
    return e.value("kind", "") == "up" && e.value("status", "") == "uploading" && Percent(e) >= 30;
  }));
  ann.Kill();

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(bob.Poll());
    EXPECT_TRUE(World::Rows(bob, "down:").empty());
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(bob.Downloads(), ec) || ec);
}

}  // namespace
}  // namespace parvelin::agent
