// The Agent's lifecycle: construction, the two workers, Stop, and the small services every
// operation uses (getAPI, errMessage, changed).
#include "agent/agent.h"

#include "agent/internal.h"

namespace parvelin::agent {

Error NotRegisteredError() { return Error(kNotRegistered); }

std::string errMessage(const Error& err) {
  if (const auto* api = err.Find<client::APIError>()) return api->Message;
  return err.Text();
}

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::shared_ptr<Agent> Agent::New(std::string downloadDir, std::string serverPrefill, bool packaged,
                                  std::shared_ptr<Emitter> emit, Options opts) {
  std::shared_ptr<Agent> a(new Agent(std::move(downloadDir), std::move(serverPrefill), packaged,
                                     std::move(emit), std::move(opts)));
  // Workers start only once the object is complete and owned.
  a->uploadWorker = std::jthread([p = a.get()] { p->worker(p->uploadQ); });
  a->downloadWorker = std::jthread([p = a.get()] { p->worker(p->downloadQ); });
  return a;
}

Agent::Agent(std::string downloadDir_, std::string serverPrefill_, bool packaged_,
             std::shared_ptr<Emitter> emit_, Options opts_)
    : downloadDir(std::move(downloadDir_)),
      serverPrefill(std::move(serverPrefill_)),
      packaged(packaged_),
      emit(std::move(emit_)),
      opts(std::move(opts_)) {
  prefs_ = loadPrefs(opts.files);
  // A missing file and a load error both leave cfg and api null, which is the unregistered state.
  // cfg and api are always set together.
  if (auto loaded = loadConfig(opts.files); loaded && loaded->has_value()) {
    cfg = std::make_shared<deviceConfig>(std::move(**loaded));
    api = std::make_shared<client::Client>(trimTrailingSlashes(cfg->Server), cfg->Token);
  }
  for (auto& meta : loadSealed(downloadDir)) {
    // The id is copied first because the right side of the assignment is evaluated before
    // sealed[...], and moving meta would empty meta.ID.
    std::string id = meta.ID;
    sealed[id] = std::make_shared<SealedMeta>(std::move(meta));
  }
}

Agent::~Agent() {
  Stop();
  // The jthread members join as they are destroyed (threads are declared last).
}

void Agent::Stop() {
  // call_once makes repeated or concurrent calls act only once.
  std::call_once(stopOnce, [this] {
    std::shared_ptr<Ticker> t;
    {
      std::lock_guard lock(mu);
      stopped = true;
      // The ticker is copied under mu and stopped after mu is released.
      t = ticker;
    }
    if (t) t->Stop();
    stopSource.request_stop();
    // Closing the queues lets each worker's Pop yield nothing, which ends its loop.
    uploadQ.Close();
    downloadQ.Close();
  });
}

void Agent::worker(BoundedQueue<Closure>& q) {
  while (auto job = q.Pop()) (*job)();
}

void Agent::changed() { emit->Changed(); }

std::shared_ptr<client::Client> Agent::getAPI() {
  std::lock_guard lock(mu);
  return api;
}

std::chrono::system_clock::time_point Agent::now() const {
  // opts.now lets tests fix the clock.
  return opts.now ? opts.now() : std::chrono::system_clock::now();
}

std::string Agent::isoNow() const { return isoTime(now()); }

}  // namespace parvelin::agent
