// State() and its JSON for a large account: 500 friends, 1,000 outbox entries and 100 held
// files, every encrypted name already in the name cache (the steady state of a running app,
// where each Changed call makes the shell take one such snapshot).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent_fixture.h"
#include "fake_relay.h"
#include "xfer/names.h"

namespace {

using namespace parvelin::agent;
using namespace parvelin::agent::testutil;

// One fake relay and one device whose agent has already polled it and filled its name cache, so
// each timed State call finds every name cached.
struct world {
  FakeRelay relay;
  Device d;

  world() {
    deviceConfig cfg = WriteRegistration(d.Files(), relay.URL());
    // Every friend carries the device's own public key. Every third friend is online, odd-numbered
    // ones have two tags, and every fifth has an alias.
    nlohmann::json friends = nlohmann::json::array();
    for (int i = 0; i < 500; ++i) {
      friends.push_back({{"id", "friend-" + std::to_string(i)},
                         {"name", "Friend number " + std::to_string(i)},
                         {"pubkey", cfg.Pubkey},
                         {"online", i % 3 == 0},
                         {"tags", i % 2 ? nlohmann::json{"family", "work"} : nlohmann::json()},
                         {"alias", i % 5 ? "" : "Alias " + std::to_string(i)},
                         {"max_files", 10},
                         {"max_bytes", 2147483648LL}});
    }
    relay.OnJSON("GET /v1/friends", nlohmann::json{{"friends", friends}}.dump());
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < 1000; ++i) {
      // Names are encrypted to the device's own key so the agent can decrypt them.
      std::string enc =
          *parvelin::xfer::EncryptName("holiday photo " + std::to_string(i) + ".jpg", {cfg.Pubkey});
      // Recipients cycle with i % 500, so each friend gets two entries. One in four entries (i % 4
      // == 0) is waiting and has no delivered_at.
      nlohmann::json f = {{"id", "out-" + std::to_string(i)},
                          {"recipient_id", "friend-" + std::to_string(i % 500)},
                          {"recipient_name", "Friend number " + std::to_string(i % 500)},
                          {"name_enc", enc},
                          {"size", 1000 + i},
                          {"status", i % 4 ? "delivered" : "waiting"},
                          {"attempts", 0},
                          {"created_at", "2024-01-02T03:04:05.678Z"}};
      if (i % 4) f["delivered_at"] = "2024-01-02T04:04:05Z";
      files.push_back(f);
    }
    relay.OnJSON("GET /v1/outbox", nlohmann::json{{"files", files}}.dump());
    ::mkdir(d.Downloads().c_str(), 0755);
    for (int i = 0; i < 100; ++i) {
      // Each held file gets sealed metadata and an empty file at its part path.
      std::string id = "held-" + std::to_string(i);
      (void)writeMeta(
          d.Downloads(),
          SealedMeta{id, *parvelin::xfer::EncryptName("doc" + id + ".pdf", {cfg.Pubkey}), 0,
                     "friend-1", "Friend number 1", "2024-01-01T00:00:00.000Z",
                     "2024-01-01T00:00:01.000Z"});
      WriteFile(partPath(d.Downloads(), id), "");
    }
    // Reopened after the registration and held files are written, so the agent it starts begins
    // from them.
    d.Close();
    d.Open();
    d.agent->Start();
    d.WaitCycles(1);
    (void)d.agent->State();  // fills the name cache
  }
};

void BM_StateWithJSON(benchmark::State& state) {
  // Built once on first use and never deleted. Each benchmark has its own static, so each builds
  // its own world.
  static world* w = new world();  // kept for the process's life
  size_t bytes = 0;
  for (auto _ : state) {
    std::string j = ToJSON(w->d.agent->State());
    bytes = j.size();
    benchmark::DoNotOptimize(j);
  }
  // Size of the last iteration's JSON; every iteration serialises the same state.
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["friends"] = static_cast<double>(w->d.agent->State().Friends.size());
}
BENCHMARK(BM_StateWithJSON)->Unit(benchmark::kMicrosecond);

void BM_StateOnly(benchmark::State& state) {
  static world* w = new world();
  // Same snapshot without ToJSON, so the gap between the two benchmarks is the serialisation cost.
  for (auto _ : state) benchmark::DoNotOptimize(w->d.agent->State());
}
BENCHMARK(BM_StateOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
