// agent_handoff RELAY_BIN [MIB=1024] [WORKDIR=$TMPDIR or /tmp] [ROUNDS=3]
//
// Hands a payload of MIB mebibytes from one agent to another through a local parvelin-relay,
// each agent in a process of its own (forked from this one), and moves the same bytes through
// the same relay with curl (one upload, one download, no encryption) for comparison, ROUNDS
// times, the two taking turns at going first. Prints each round's wall times, the medians, their
// ratio and the peak resident memory of each agent process.
//
// Why the turns: on a virtual machine, memory the guest has not touched for a while can cost a
// fault in the host on its first write, and each part writes two fresh GiB (the relay's copy and
// the download), so whichever part runs second tends to get the costlier pages (curl's download
// took 0.8 s or 3 s into /dev/shm depending on it). Each part's download is removed after it
// was checked, so the next part can reuse its pages.
//
// The hand-off is timed from the sender's Send call until the receiver's row says "received"
// (encryption streamed into the upload, the receiver's next poll, the download decrypted as it
// arrives).
// The receiver polls every 100 ms here instead of 5 s, so the poll interval does not dominate.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"

extern char** environ;

namespace {

using namespace parvelin::agent;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "agent_handoff: %s\n", what.c_str());
  std::_Exit(1);
}

// lineIO reads and writes newline-terminated messages on a pair of pipe ends.
struct lineIO {
  int in = -1, out = -1;
  std::string buf;
  void Send(const std::string& line) {
    std::string l = line + "\n";
    if (::write(out, l.data(), l.size()) != static_cast<ssize_t>(l.size())) die("write");
  }
  std::string Read() {
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      char c[4096];
      ssize_t n = ::read(in, c, sizeof c);
      if (n <= 0) die("peer ended");
      buf.append(c, static_cast<size_t>(n));
    }
  }
};

// watcher is the agent's Emitter in a child: it records toasts and pairing and wakes waiters.
class watcher : public Emitter {
 public:
  void Changed() override {
    std::lock_guard lock(mu_);
    ++reports_;
    cv_.notify_all();
  }
  void Paired(const Friend&) override {
    std::lock_guard lock(mu_);
    paired_ = true;
    ++reports_;
    cv_.notify_all();
  }
  void Sealed(const std::string&, const std::string&, const std::string&, bool) override {}
  void Toast(const std::string& text) override {
    std::lock_guard lock(mu_);
    toasts_.push_back(text);
    ++reports_;
    cv_.notify_all();
  }
  // Reports counts the agent's reports so far. A caller takes the count before it looks at the
  // agent's state; NapAfter then returns at once if a report came in meanwhile, else at the
  // next one or after 50 ms, and the caller looks again.
  uint64_t Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  void NapAfter(uint64_t seen) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return reports_ != seen; });
  }
  bool paired() {
    std::lock_guard lock(mu_);
    return paired_;
  }
  size_t toasts() {
    std::lock_guard lock(mu_);
    return toasts_.size();
  }
  std::string last() {
    std::lock_guard lock(mu_);
    return toasts_.empty() ? "" : toasts_.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool paired_ = false;
  uint64_t reports_ = 0;
  std::vector<std::string> toasts_;
};

std::shared_ptr<Agent> newAgent(const std::string& dir, std::shared_ptr<watcher> w,
                                std::chrono::milliseconds interval) {
  Options o;
  o.files = {dir + "/config.json", dir + "/prefs.json"};
  o.poll_interval = interval;
  return Agent::New(dir + "/downloads", "", false, std::move(w), o);
}

// registered is an agent in dir, registered under `name`; the parent is told its ID.
std::shared_ptr<Agent> registered(const std::string& url, const std::string& dir,
                                  const std::string& name, std::shared_ptr<watcher> w,
                                  std::chrono::milliseconds interval, lineIO& io) {
  auto a = newAgent(dir, std::move(w), interval);
  if (auto s = a->Register(url, name); !s) die(s.error().Text());
  io.Send("id " + a->State().Me->UserID);
  return a;
}

// Sender: register, then until "quit": "code" shows a pairing code, "friend ID" waits until
// that account is a friend, "send PATH" sends to the last friend and reports the toast.
void runSender(const std::string& url, const std::string& dir, lineIO io) {
  auto w = std::make_shared<watcher>();
  auto a = registered(url, dir, "Sender", w, std::chrono::milliseconds(5000), io);
  std::string friend_id;
  for (std::string line; (line = io.Read()) != "quit";) {
    if (line == "code") {
      auto p = a->CreatePairing();
      if (!p) die(p.error().Text());
      a->WatchPairing(p->Code);
      io.Send("code " + p->Code);
    } else if (line.rfind("friend ", 0) == 0) {
      friend_id = line.substr(7);
      for (;;) {
        uint64_t seen = w->Reports();
        bool listed = false;
        for (const auto& f : a->State().Friends) listed = listed || f.ID == friend_id;
        if (listed) break;
        w->NapAfter(seen);
      }
      io.Send("paired");
    } else if (line.rfind("send ", 0) == 0) {
      size_t before = w->toasts();
      a->Send(friend_id, {line.substr(5)});
      for (uint64_t seen = w->Reports(); w->toasts() <= before; seen = w->Reports()) {
        w->NapAfter(seen);
      }
      io.Send("sent " + w->last());
    }
  }
  a->Stop();
  std::_Exit(0);
}

// Receiver: register, redeem the code, accept the sender's files, report each received file.
void runReceiver(const std::string& url, const std::string& dir, lineIO io) {
  auto w = std::make_shared<watcher>();
  auto a = registered(url, dir, "Receiver", w, std::chrono::milliseconds(100), io);
  std::string sender = io.Read().substr(7);  // "sender ID"
  std::string code = io.Read().substr(5);    // "code CODE"
  if (auto s = a->SetPolicy(sender, "auto"); !s) die(s.error().Text());
  if (auto f = a->JoinPairing(code); !f) die(f.error().Text());
  io.Send("ready");
  std::set<std::string> reported;
  while (io.Read() == "expect") {
    for (bool found = false; !found;) {
      uint64_t seen = w->Reports();
      for (const auto& r : a->State().Transfers) {
        if (r.Status == RowStatus::kReceived && reported.insert(r.Key).second) {
          io.Send("received " + r.Path);
          found = true;
          break;
        }
        if (r.Kind == RowKind::kDown && r.Status == RowStatus::kFailed) {
          die("download failed: " + r.Detail);
        }
      }
      if (!found) w->NapAfter(seen);
    }
  }
  a->Stop();
  std::_Exit(0);
}

// Baseline: the account curl's bytes go to. It registers, redeems a code of the sender's and
// stops, so no agent fetches what curl uploads to it.
void runBaseline(const std::string& url, const std::string& dir, lineIO io) {
  auto w = std::make_shared<watcher>();
  auto a = registered(url, dir, "Baseline", w, std::chrono::milliseconds(5000), io);
  std::string code = io.Read().substr(5);  // "code CODE"
  if (auto f = a->JoinPairing(code); !f) die(f.error().Text());
  a->Stop();
  io.Send("ready");
  std::_Exit(0);
}

pid_t forkChild(const std::function<void(lineIO)>& body, lineIO& parent) {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    lineIO io;
    io.in = to_child[0];
    io.out = from_child[1];
    body(io);
    std::_Exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  parent.in = from_child[0];
  parent.out = to_child[1];
  return pid;
}

// spawn runs argv with standard output to out_path ("" keeps it) and waits for it.
int run(std::vector<std::string> args, const std::string& out_path = "") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!out_path.empty()) {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("spawn");
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::string readFile(const std::string& p) {
  std::string out;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + p);
  char c[4096];
  for (ssize_t n; (n = ::read(fd, c, sizeof c)) > 0;) out.append(c, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: agent_handoff RELAY_BIN [MIB] [WORKDIR] [ROUNDS]");
  std::string relay_bin = argv[1];
  int64_t mib = argc > 2 ? std::stoll(argv[2]) : 1024;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = argc > 3 ? argv[3] : (tmp && *tmp ? tmp : "/tmp");
  const int rounds = argc > 4 ? std::max(1, std::stoi(argv[4])) : 3;
  std::string work = base + "/pv-handoff-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) die("mkdtemp");
  std::filesystem::create_directories(work + "/relay");
  std::filesystem::create_directories(work + "/src");

  // The payload: MIB mebibytes of a non-repeating pattern.
  std::string payload = work + "/src/payload.bin";
  {
    std::ofstream out(payload, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    uint32_t x = 2463534242u;
    for (int64_t i = 0; i < mib; ++i) {
      for (auto& c : chunk) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }

  // The relay, on a free port.
  int port_pipe[2];
  if (::pipe(port_pipe) != 0) die("pipe");
  // A delivered file leaves the relay at once (no grace period), so the rounds do not pile up
  // gigabytes of copies in memory.
  std::vector<std::string> rargs = {
      relay_bin,    "--listen", "127.0.0.1:0",       "--data", work + "/relay", "--no-access-log",
      "--min-free", "1MiB",     "--delivered-grace", "0s"};
  std::vector<char*> rargv;
  for (auto& a : rargs) rargv.push_back(a.data());
  rargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, port_pipe[1], STDOUT_FILENO);
  pid_t relay_pid;
  if (posix_spawn(&relay_pid, rargv[0], &fa, nullptr, rargv.data(), environ) != 0) die("relay");
  ::close(port_pipe[1]);
  lineIO relay_io{port_pipe[0], -1, {}};
  std::string listening = relay_io.Read();
  std::string url = "http://" + listening.substr(listening.rfind(' ') + 1);

  lineIO snd, rcv;
  pid_t sender_pid = forkChild([&](lineIO io) { runSender(url, work + "/sender", io); }, snd);
  pid_t receiver_pid = forkChild([&](lineIO io) { runReceiver(url, work + "/receiver", io); }, rcv);
  std::string sender_id = snd.Read().substr(3);
  // First the baseline account for curl, then the receiver: the sender sends to its last friend.
  lineIO bl;
  pid_t baseline_pid = forkChild([&](lineIO io) { runBaseline(url, work + "/baseline", io); }, bl);
  std::string baseline_id = bl.Read().substr(3);
  snd.Send("code");
  bl.Send(snd.Read());
  if (bl.Read() != "ready") die("baseline not ready");
  ::waitpid(baseline_pid, nullptr, 0);
  snd.Send("friend " + baseline_id);
  if (snd.Read() != "paired") die("sender not paired with the baseline");
  std::string receiver_id = rcv.Read().substr(3);
  snd.Send("code");
  std::string code = snd.Read().substr(5);
  rcv.Send("sender " + sender_id);
  rcv.Send("code " + code);
  if (rcv.Read() != "ready") die("receiver not ready");
  snd.Send("friend " + receiver_id);
  if (snd.Read() != "paired") die("sender not paired");

  auto token = [&](const std::string& who) {
    return nlohmann::json::parse(readFile(work + "/" + who + "/config.json"))["token"]
        .get<std::string>();
  };
  const std::string sender_token = token("sender"), baseline_token = token("baseline");

  // The agents' part: the sender's Send until the receiver's row says "received".
  struct Times {
    double total = 0, first = 0;  // the whole part; the sender's batch done, or curl's upload
  };
  std::string toast;
  bool same = true, curl_same = true;
  auto agents = [&]() {
    rcv.Send("expect");
    auto t0 = Clock::now();
    snd.Send("send " + payload);
    toast = snd.Read().substr(5);
    auto t_sent = Clock::now();
    std::string got = rcv.Read().substr(9);
    auto t1 = Clock::now();
    same = same && run({"cmp", "-s", payload, got}) == 0;
    std::filesystem::remove(got);
    return Times{seconds(t1 - t0), seconds(t_sent - t0)};
  };
  // curl through the same relay: the sender's upload and the receiver's download, raw bytes.
  auto curl = [&]() {
    std::string answer = work + "/curl-upload.json", out = work + "/curl-out.bin";
    auto c0 = Clock::now();
    run({"curl", "-sS", "-X", "PUT", "-T", payload, "-H", "Authorization: Bearer " + sender_token,
         url + "/v1/files?name=YmFzZWxpbmU&to=" + baseline_id},
        answer);
    auto c_up = Clock::now();
    std::string file_id = nlohmann::json::parse(readFile(answer))["files"][0]["id"];
    run({"curl", "-sS", "-o", out, "-H", "Authorization: Bearer " + baseline_token,
         url + "/v1/files/" + file_id});
    auto c1 = Clock::now();
    curl_same = curl_same && run({"cmp", "-s", payload, out}) == 0;
    std::filesystem::remove(out);
    return Times{seconds(c1 - c0), seconds(c_up - c0)};
  };

  std::vector<double> a_total, a_sent, c_total, c_up;
  std::printf("round  first   agents (batch done)      curl (up + down)\n");
  for (int r = 0; r < rounds; ++r) {
    // Each timed part starts with no dirty pages left to write back from the steps before it
    // (the payload just written, the other part's copies), so neither pays for the other's disk.
    Times a, c;
    if (r % 2 == 0) {
      ::sync();
      a = agents();
      ::sync();
      c = curl();
    } else {
      ::sync();
      c = curl();
      ::sync();
      a = agents();
    }
    a_total.push_back(a.total);
    a_sent.push_back(a.first);
    c_total.push_back(c.total);
    c_up.push_back(c.first);
    std::printf("%5d  %-6s  %5.2f s (%4.2f s)       %5.2f s (%4.2f + %4.2f s)\n", r + 1,
                r % 2 == 0 ? "agents" : "curl", a.total, a.first, c.total, c.first,
                c.total - c.first);
    std::fflush(stdout);
  }
  snd.Send("quit");
  rcv.Send("quit");
  rusage ru_s{}, ru_r{};
  int st = 0;
  ::wait4(sender_pid, &st, 0, &ru_s);
  ::wait4(receiver_pid, &st, 0, &ru_r);

  ::kill(relay_pid, SIGTERM);
  ::waitpid(relay_pid, &st, 0);

  const double agent_s = median(a_total), curl_s = median(c_total);
  std::printf("payload                 %lld MiB, %d rounds, medians below\n",
              static_cast<long long>(mib), rounds);
  std::printf("agent to agent          %.2f s (send batch done after %.2f s; %s)\n", agent_s,
              median(a_sent), same ? "bytes equal" : "BYTES DIFFER");
  std::printf("curl up + down          %.2f s (up %.2f s; %s)\n", curl_s, median(c_up),
              curl_same ? "bytes equal" : "BYTES DIFFER");
  const double agent_best = *std::min_element(a_total.begin(), a_total.end());
  const double curl_best = *std::min_element(c_total.begin(), c_total.end());
  std::printf("ratio                   %.2fx (best rounds: %.2f s against %.2f s, %.2fx)\n",
              agent_s / curl_s, agent_best, curl_best, agent_best / curl_best);
  std::printf("peak RSS sender         %.1f MiB\n", static_cast<double>(ru_s.ru_maxrss) / 1024);
  std::printf("peak RSS receiver       %.1f MiB\n", static_cast<double>(ru_r.ru_maxrss) / 1024);
  std::printf("sender's toast          %s\n", toast.c_str());
  std::filesystem::remove_all(work);
  return same && curl_same ? 0 : 1;
}
