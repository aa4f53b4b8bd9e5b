// Fixtures for the agent's tests: an Emitter that records what the agent reports, and a Device
// (one agent with its own config.json, prefs.json and download folder, paced by a manual
// ticker so that tests run poll cycles one at a time without waiting for real 5-second ticks).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "test_util.h"

namespace parvelin::agent::testutil {

// kWait bounds every wait for something the agent does on its own threads. Waits end as soon
// as the condition holds; the bound only keeps a broken build from hanging.
inline constexpr auto kWait = std::chrono::seconds(60);

// Event is one call of the Emitter other than Changed.
struct Event {
  std::string kind;  // "paired", "sealed", "toast"
  std::string text;  // toast text, friend JSON, or the file id
  std::string name;  // sealed: display name
  std::string sender;
  bool first_time = false;
};

class RecordingEmitter : public Emitter {
 public:
  void Changed() override {
    std::lock_guard lock(mu_);
    ++changed_;
    cv_.notify_all();
  }
  void Paired(const Friend& f) override { add({"paired", ToJSON(f), f.Name, "", false}); }
  void Sealed(const std::string& id, const std::string& name, const std::string& sender,
              bool first_time) override {
    add({"sealed", id, name, sender, first_time});
  }
  void Toast(const std::string& text) override { add({"toast", text, "", "", false}); }

  int ChangedCount() {
    std::lock_guard lock(mu_);
    return changed_;
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Toasts() {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.kind == "toast") out.push_back(e.text);
    }
    return out;
  }
  // WaitFor waits until pred(events) holds; false when the bound passed first.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return pred(events_); });
  }
  bool WaitToasts(size_t n) {
    return WaitFor([n](const std::vector<Event>& ev) {
      size_t k = 0;
      for (const auto& e : ev) k += e.kind == "toast" ? 1 : 0;
      return k >= n;
    });
  }

 private:
  void add(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int changed_ = 0;
  std::vector<Event> events_;
};

// Device is one agent in a folder of its own: cfg/config.json, cfg/prefs.json, downloads/.
class Device {
 public:
  explicit Device(std::string server_prefill = "http://prefill.invalid", bool packaged = false)
      : prefill_(std::move(server_prefill)), packaged_(packaged) {
    Open();
  }
  ~Device() { Close(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Open makes a new agent over this device's files (after Close: a restart).
  void Open(std::function<void(Options&)> adjust = nullptr) {
    emit = std::make_shared<RecordingEmitter>();
    ticker = std::make_shared<ManualTicker>();
    Options o;
    o.files = Files();
    o.ticker = ticker;
    o.on_cycle_end = [this] {
      std::lock_guard lock(mu_);
      ++cycles_;
      cv_.notify_all();
    };
    if (adjust) adjust(o);
    {
      std::lock_guard lock(mu_);
      cycles_ = 0;
    }
    agent = Agent::New(Downloads(), prefill_, packaged_, emit, std::move(o));
  }

  // Close stops and drops the agent (its threads end before this returns).
  void Close() {
    if (agent) agent->Stop();
    agent.reset();
  }

  FilePaths Files() const { return {dir / "cfg/config.json", dir / "cfg/prefs.json"}; }
  std::string Downloads() const { return dir / "downloads"; }

  // Cycles is how many poll cycles ended so far (the first runs when the loop starts).
  int Cycles() {
    std::lock_guard lock(mu_);
    return cycles_;
  }
  bool WaitCycles(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return cycles_ >= n; });
  }
  // Poll runs one more poll cycle and waits for its end.
  bool Poll() {
    int next = Cycles() + 1;
    ticker->Fire();
    return WaitCycles(next);
  }

  TempDir dir;
  std::shared_ptr<RecordingEmitter> emit;
  std::shared_ptr<ManualTicker> ticker;
  std::shared_ptr<Agent> agent;

 private:
  std::string prefill_;
  bool packaged_;
  std::mutex mu_;
  std::condition_variable cv_;
  int cycles_ = 0;
};

// WaitUntil re-checks pred every few milliseconds (for what only shows outside the agent, such
// as files on disk or another process's log); false when the bound passed first.
inline bool WaitUntil(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace parvelin::agent::testutil
