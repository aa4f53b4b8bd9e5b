// agent_proc runs one Agent in a process of its own, for tests that kill a device mid-transfer.
// Flags: --config PATH --prefs PATH --downloads DIR [--slow-ms N]. With --slow-ms every Changed
// call sleeps N ms, which paces a transfer (progress reports call Changed) so that a test can
// kill the process in the middle of it.
//
// Commands arrive on standard input, one JSON object per line; each gets one answer line
// {"ok":true,...} or {"ok":false,"error":TEXT}. Events go to standard output as lines too:
// {"event":"toast","text":...} and {"event":"row","key":...,"status":...,"detail":...} whenever a
// row's status or detail changed. Commands: register {server,name}, id, create_pairing (also
// starts the watch), join {code}, set_policy {friend,policy}, accept {id}, send {friend,paths},
// start, poll
// (runs one poll cycle and waits for its end), state, quit.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "base/json.h"

namespace {

using nlohmann::json;
using parvelin::agent::Agent;
using parvelin::agent::AppState;
using parvelin::agent::Friend;

std::mutex out_mu;

void emitLine(const json& j) {
  std::lock_guard lock(out_mu);
  std::string s = parvelin::DumpLossy(j) + "\n";
  (void)!::write(STDOUT_FILENO, s.data(), s.size());
}

class procEmitter : public parvelin::agent::Emitter {
 public:
  explicit procEmitter(int slow_ms) : slow_ms_(slow_ms) {}
  void SetAgent(std::weak_ptr<Agent> a) {
    std::lock_guard lock(mu_);
    agent_ = std::move(a);
  }
  void Changed() override {
    std::shared_ptr<Agent> a;
    {
      std::lock_guard lock(mu_);
      a = agent_.lock();
    }
    if (a) {
      AppState s = a->State();
      std::lock_guard lock(mu_);
      for (const auto& r : s.Transfers) {
        std::string seen = std::string(StatusText(r)) + "|" + r.Detail;
        if (rows_[r.Key] == seen) continue;
        rows_[r.Key] = seen;
        emitLine({{"event", "row"},
                  {"key", r.Key},
                  {"status", StatusText(r)},
                  {"detail", r.Detail},
                  {"name", r.Name},
                  {"kind", Name(r.Kind)}});
      }
    }
    if (slow_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms_));
  }
  void Paired(const Friend& f) override { emitLine({{"event", "paired"}, {"id", f.ID}}); }
  void Sealed(const std::string& id, const std::string& name, const std::string&,
              bool first_time) override {
    emitLine({{"event", "sealed"}, {"id", id}, {"name", name}, {"first_time", first_time}});
  }
  void Toast(const std::string& text) override { emitLine({{"event", "toast"}, {"text", text}}); }

 private:
  int slow_ms_;
  std::mutex mu_;
  std::weak_ptr<Agent> agent_;
  std::map<std::string, std::string> rows_;
};

json fail(const parvelin::Error& e) { return {{"ok", false}, {"error", e.Text()}}; }

}  // namespace

int main(int argc, char** argv) {
  parvelin::agent::Options opts;
  std::string downloads;
  int slow_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--config") {
      opts.files.config = value;
    } else if (flag == "--prefs") {
      opts.files.prefs = value;
    } else if (flag == "--downloads") {
      downloads = value;
    } else if (flag == "--slow-ms") {
      slow_ms = std::stoi(value);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  auto ticker = std::make_shared<parvelin::agent::ManualTicker>();
  std::mutex cycle_mu;
  std::condition_variable cycle_cv;
  int cycles = 0;
  opts.ticker = ticker;
  opts.on_cycle_end = [&] {
    std::lock_guard lock(cycle_mu);
    ++cycles;
    cycle_cv.notify_all();
  };
  auto emit = std::make_shared<procEmitter>(slow_ms);
  auto agent = Agent::New(downloads, "", false, emit, opts);
  emit->SetAgent(agent);

  std::string line;
  while (std::getline(std::cin, line)) {
    json cmd = json::parse(line, nullptr, false);
    if (cmd.is_discarded()) {
      emitLine({{"ok", false}, {"error", "bad command"}});
      continue;
    }
    std::string op = cmd.value("op", "");
    json answer = {{"ok", true}};
    if (op == "register") {
      auto s = agent->Register(cmd.value("server", ""), cmd.value("name", ""));
      if (!s) answer = fail(s.error());
    } else if (op == "id") {
      auto st = agent->State();
      answer["id"] = st.Me ? st.Me->UserID : "";
    } else if (op == "create_pairing") {
      auto p = agent->CreatePairing();
      if (p) {
        agent->WatchPairing(p->Code);
        answer["code"] = p->Code;
      } else {
        answer = fail(p.error());
      }
    } else if (op == "join") {
      auto f = agent->JoinPairing(cmd.value("code", ""));
      if (f) {
        answer["id"] = f->ID;
      } else {
        answer = fail(f.error());
      }
    } else if (op == "set_policy") {
      (void)agent->SetPolicy(cmd.value("friend", ""), cmd.value("policy", ""));
    } else if (op == "accept") {
      agent->AcceptFile(cmd.value("id", ""));
    } else if (op == "send") {
      agent->Send(cmd.value("friend", ""), cmd.value("paths", std::vector<std::string>{}));
    } else if (op == "start") {
      agent->Start();
    } else if (op == "poll") {
      std::unique_lock lock(cycle_mu);
      int next = cycles + 1;
      if (cycles > 0) ticker->Fire();
      cycle_cv.wait(lock, [&] { return cycles >= next; });
    } else if (op == "state") {
      answer["state"] = json::parse(ToJSON(agent->State()));
    } else if (op == "quit") {
      emitLine(answer);
      break;
    } else {
      answer = {{"ok", false}, {"error", "unknown op " + op}};
    }
    emitLine(answer);
  }
  agent->Stop();
  return 0;
}
