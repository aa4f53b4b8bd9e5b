// Agent is the application's core: the device's registration and persisted files, the poll loop
// that synchronises with the relay, the upload and download work queues, pairing, friend
// management, the acceptance policy and held files, and the snapshot of state the page renders.
// One exists per process. All its mutable state sits behind one lock, which is never held across
// a relay request, a file transfer, encryption, packing or a call of the Emitter; operations copy
// what they need under the lock, do the slow work without it, and record the result under it.
//
// Threads: callers (the shell's page calls, file drops and notification actions) run the work of
// the operations they call; the agent adds one upload worker, one download worker (each serving
// a queue of up to 512 closures), the poll loop once started, and a pairing watch per shown code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/emitter.h"
#include "agent/queue.h"
#include "agent/state.h"
#include "agent/store.h"
#include "agent/ticker.h"
#include "base/result.h"
#include "client/client.h"

namespace parvelin::agent {

// kNotRegistered is the text of the shared error of every operation that needs the relay
// before the device is registered.
inline constexpr const char* kNotRegistered = "Not registered yet.";
Error NotRegisteredError();

// errMessage is the text rows and the server status show for an error: the relay's own message
// when the error is or wraps a relay refusal (APIError), otherwise the error's text.
std::string errMessage(const Error& err);

// Options adjusts an Agent for tests and tools; the defaults are the application's.
struct Options {
  // Where config.json and prefs.json live; empty fields follow the environment and defaults.
  FilePaths files;
  // Period of the poll loop.
  std::chrono::milliseconds poll_interval{5000};
  // When set, paces the poll loop instead of a periodic ticker of poll_interval.
  std::shared_ptr<Ticker> ticker;
  // The wall clock for row times and upload keys; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Called on the poll loop's thread after every poll cycle that ran (tests wait on it).
  std::function<void()> on_cycle_end;
  // Replaces the 1-second pause between download attempts (see xfer::FetchOptions::pause).
  std::function<bool(std::chrono::milliseconds)> fetch_pause;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  using Closure = std::function<void()>;
  static constexpr size_t kQueueCapacity = 512;

  // New reads prefs.json, then config.json (an unreadable one leaves the device unregistered),
  // reloads the held files from downloadDir and starts the upload and download workers, but not
  // the poll loop. It never fails. `emit` must not be null.
  static std::shared_ptr<Agent> New(std::string downloadDir, std::string serverPrefill,
                                    bool packaged, std::shared_ptr<Emitter> emit,
                                    Options opts = {});

  // The destructor stops the agent (Stop) and waits for its threads.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Stop ends the poll loop and both workers (a running cycle or closure completes first);
  // closures still queued never run. Only the first call acts; the state is final.
  void Stop();

  // --- Registration and identity ---

  // Register creates a key pair, registers it with the relay at `server` under `name` and
  // stores config.json; then starts the poll loop. Errors: "Already registered (config at %s).",
  // "Registration is already in progress.", the relay's and the file system's errors.
  Status Register(const std::string& server, const std::string& name);
  // Registered: whether a device configuration is loaded.
  bool Registered();
  // RenameSelf renames the device at the relay and stores the relay's form of the name.
  Status RenameSelf(const std::string& name);
  // GetNotify and SetNotify: whether held files raise system notifications. A failed write of
  // prefs.json is returned; the switch holds in memory anyway.
  bool GetNotify();
  Status SetNotify(bool on);

  // --- Synchronisation ---

  // Start starts the poll loop (first cycle at once, then every period) if the device is
  // registered and the loop was never started.
  void Start();

  // --- Snapshot ---

  // State builds the snapshot under the lock and decrypts the file names not cached yet after
  // releasing it; never call it while holding the agent's lock (the Emitter is never called
  // with it held, so State may be called from Changed).
  AppState State();

  // --- Pairing ---

  // CreatePairing asks the relay for a new pairing code.
  Result<client::Pairing> CreatePairing();
  // JoinPairing redeems a code typed by the user (surrounding white space removed) and gives
  // the new friend.
  Result<Friend> JoinPairing(const std::string& code);
  // WatchPairing waits on a thread of its own for `code` to be redeemed; then raises Paired and
  // the toast "Paired with %s.". A newer watch or StopPairingWatch makes it stale.
  void WatchPairing(const std::string& code);
  // StopPairingWatch makes the current watch stale (its answer is discarded).
  void StopPairingWatch();

  // --- Friend management (the friend's id first) ---

  Status AddTag(const std::string& friend_id, const std::string& tag);  // sent lower-cased
  Status RemoveTag(const std::string& friend_id, const std::string& tag);
  Status SetAlias(const std::string& friend_id, const std::string& alias);
  Status ClearAlias(const std::string& friend_id);
  Status SetLimits(const std::string& friend_id, int64_t max_files, int64_t max_bytes);
  // Unfriend removes the friend at the relay, then its policy and its held files here. A failed
  // write of prefs.json is returned after everything else was done.
  Status Unfriend(const std::string& friend_id);

  // --- Outgoing transfers ---

  // Send posts a batch of paths (files or folders) for one friend; SendToTag for every friend
  // carrying the tag (exact match). Posting waits while 512 batches wait. Both toast why not
  // when there is nobody to send to.
  void Send(const std::string& friend_id, const std::vector<std::string>& paths);
  void SendToTag(const std::string& tag, const std::vector<std::string>& paths);
  // Cancel withdraws a sent file that still waits at the relay.
  Status Cancel(const std::string& file_id);

  // --- Held files and acceptance policy ---

  // The policy operations return a failed write of prefs.json (the policy holds in memory and
  // the files are unsealed anyway); unsealing reports its own failures in rows and toasts.
  void AcceptFile(const std::string& file_id);
  void DenyFile(const std::string& file_id);
  Status DecideAlways(const std::string& friend_id);
  Status DecideAsk(const std::string& file_id);
  // SetPolicy stores the policy ("auto", "ask", or "" for no decision); "auto" also unseals
  // every held file of that friend, on the caller's thread, before returning. Any other text is
  // refused and changes nothing.
  Status SetPolicy(const std::string& friend_id, const std::string& policy);
  // Forget removes the received-file row "down:" + file_id.
  void Forget(const std::string& file_id);

 private:
  Agent(std::string downloadDir, std::string serverPrefill, bool packaged,
        std::shared_ptr<Emitter> emit, Options opts);

  // Outcome of one path of a send batch.
  struct uploadOutcome {
    std::string errText;
    bool zipped = false;
    bool zipFailed = false;
  };

  void changed();
  std::shared_ptr<client::Client> getAPI();
  std::chrono::system_clock::time_point now() const;
  std::string isoNow() const;
  void worker(BoundedQueue<Closure>& q);

  // Synchronisation.
  void pollLoop(const std::shared_ptr<Ticker>& t);
  void poll(bool force);
  Status refreshSlow();
  Friend toFriend(const client::Friend& f);

  // Snapshot.
  std::string displayName(const std::string& name_enc);

  // Pairing.
  uint64_t pairGeneration();
  void pairingWatch(uint64_t g, std::shared_ptr<client::Client> api, std::string code);

  // Outgoing.
  void postBatch(std::vector<client::Friend> recipients, std::string label,
                 std::vector<std::string> paths);
  void runBatch(const std::vector<client::Friend>& recipients, const std::string& label,
                const std::vector<std::string>& paths);
  uploadOutcome uploadOne(const std::vector<client::Friend>& recipients, const std::string& label,
                          const std::string& path);

  // Incoming.
  void maybeDownload(const client::InboxFile& f);
  void resumeRecorded(const std::vector<client::InboxFile>& inbox);
  void downloadOne(const client::InboxFile& f);
  bool waitForFolder(const client::InboxFile& f, const std::string& name,
                     const std::string& reason);

  // Held files.
  void unsealOne(const std::string& file_id, bool automatic);
  Status setPolicy(const std::string& friend_id, Policy policy);
  Status setPolicyPref(const std::string& friend_id, Policy policy);
  // policyLocked reads a friend's policy from prefs_ (mu held); a text that is not one of the
  // policies counts as "ask": the friend's files are held.
  Policy policyLocked(const std::string& friend_id) const;

  // Persisted files, written outside mu: each write copies the newest content under mu after
  // taking fileMu, so concurrent writers leave the file with the latest state.
  Status writePrefs();
  Status writeConfig();

  // Set once by the constructor; read without the lock.
  const std::string downloadDir;
  const std::string serverPrefill;
  const bool packaged;
  const std::shared_ptr<Emitter> emit;
  const Options opts;

  // mu guards every field below except the queues and the stop flag, and every field of every
  // row in `local` and record in `sealed`.
  std::mutex mu;
  std::shared_ptr<deviceConfig> cfg;       // null while unregistered
  std::shared_ptr<client::Client> api;     // null exactly when cfg is null
  std::vector<client::Friend> friends;     // online first, then by lower-cased name
  std::vector<client::OutboxFile> outbox;  // the relay's order
  std::map<std::string, std::string> nameCache;
  std::map<std::string, std::shared_ptr<TransferRow>> local;
  std::map<std::string, std::shared_ptr<SealedMeta>> sealed;
  // heldReason: why the last attempt to save a held file failed here (the folder, the disk);
  // shown as the held row's detail until the file leaves `sealed`.
  std::map<std::string, std::string> heldReason;
  std::set<std::string> downloading;
  std::set<std::string> done;
  prefs prefs_;
  bool serverOk = true;
  std::string serverError;
  uint64_t tick = 0;
  bool polling = false;
  bool registering = false;
  uint64_t pairGen = 0;
  bool started = false;
  bool recordsResumed = false;  // the download records of the last run were looked at
  std::shared_ptr<Ticker> ticker;

  bool stopped = false;  // Stop was called; Start does nothing afterwards

  BoundedQueue<Closure> uploadQ{kQueueCapacity};
  BoundedQueue<Closure> downloadQ{kQueueCapacity};
  // fileMu orders the writes of prefs.json and config.json. It is taken before mu, never while
  // holding mu, and is held only across one file write.
  std::mutex fileMu;

  std::once_flag stopOnce;
  std::stop_source stopSource;  // raised by Stop; ends the download's pauses

  // Threads last, so that they end before the fields they use are destroyed.
  std::jthread pollThread;  // started by Start, guarded by mu until then
  std::jthread uploadWorker;
  std::jthread downloadWorker;
};

}  // namespace parvelin::agent
