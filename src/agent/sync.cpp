// Server synchronisation: Start, the poll loop, poll, refreshSlow and toFriend.
#include <algorithm>

#include "agent/agent.h"
#include "agent/internal.h"
#include "agent/text.h"

namespace parvelin::agent {

void Agent::Start() {
  std::lock_guard lock(mu);
  if (!api || started || stopped) return;
  started = true;
  ticker = opts.ticker ? opts.ticker : std::make_shared<PeriodicTicker>(opts.poll_interval);
  pollThread = std::jthread([this, t = ticker] { pollLoop(t); });
}

// pollLoop runs one cycle at once, then one per firing of the ticker, until it is stopped.
// Cycles run one after another on this thread, so they never overlap.
void Agent::pollLoop(const std::shared_ptr<Ticker>& t) {
  poll(true);
  if (opts.on_cycle_end) opts.on_cycle_end();
  while (t->Wait()) {
    poll(false);
    if (opts.on_cycle_end) opts.on_cycle_end();
  }
}

void Agent::poll(bool force) {
  std::shared_ptr<client::Client> c;
  uint64_t t = 0;
  {
    std::lock_guard lock(mu);
    if (!api || !cfg || polling) return;
    polling = true;
    t = tick;
    c = api;
  }
  auto inbox = c->Inbox();
  if (!inbox) {
    std::lock_guard lock(mu);
    serverOk = false;
    serverError = errMessage(inbox.error());
    polling = false;
    ++tick;
  } else {
    {
      std::lock_guard lock(mu);
      serverOk = true;
      serverError.clear();
    }
    for (const auto& f : *inbox) maybeDownload(f);
    bool first = false;
    {
      std::lock_guard lock(mu);
      first = !recordsResumed;
      recordsResumed = true;
    }
    if (first) resumeRecorded(*inbox);
    if (force || t % 3 == 0) {
      if (auto s = refreshSlow(); !s) {
        std::lock_guard lock(mu);
        serverOk = false;
        serverError = errMessage(s.error());
      }
    }
    std::lock_guard lock(mu);
    polling = false;
    ++tick;
  }
  changed();
}

Status Agent::refreshSlow() {
  auto c = getAPI();
  if (!c) return Ok();
  auto fetched = c->Friends();
  auto out = c->Outbox();
  if (!fetched) return fetched.error();
  if (!out) return out.error();

  // Online friends first, then by the relay's name lower-cased; ties keep the relay's order.
  struct keyed {
    std::string lower;
    client::Friend f;
  };
  std::vector<keyed> rows;
  rows.reserve(fetched->size());
  for (auto& f : *fetched) rows.push_back({toLower(f.Name), std::move(f)});
  std::stable_sort(rows.begin(), rows.end(), [](const keyed& a, const keyed& b) {
    if (a.f.Online != b.f.Online) return a.f.Online;
    return a.lower < b.lower;
  });
  std::vector<client::Friend> sorted;
  sorted.reserve(rows.size());
  for (auto& r : rows) sorted.push_back(std::move(r.f));
  {
    std::lock_guard lock(mu);
    friends = std::move(sorted);
    outbox = std::move(*out);
  }
  changed();
  return Ok();
}

Friend Agent::toFriend(const client::Friend& f) {
  Policy policy;
  {
    std::lock_guard lock(mu);
    policy = policyLocked(f.ID);
  }
  return friendOf(f, policy);
}

}  // namespace parvelin::agent
