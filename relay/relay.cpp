#include "relay/relay.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "relay/api/routes.h"
#include "relay/api/services.h"
#include "relay/blob_files.h"
#include "relay/clock.h"
#include "relay/folder_blobs.h"
#include "relay/http/listen.h"
#include "relay/http/server.h"
#include "relay/log.h"
#include "relay/pairing_waits.h"
#include "relay/presence.h"
#include "relay/reservations.h"
#include "relay/s3/s3_client.h"
#include "relay/s3_blobs.h"
#include "relay/scheduler.h"
#include "relay/store/pg_listener.h"
#include "relay/store/pg_store.h"
#include "relay/store/sqlite_store.h"
#include "relay/transport_security.h"
#include "relay/worker_pool.h"

namespace parvelin::relay {

namespace {

// A redeemed or expired pairing code is kept this long, so that its creator's wait can still
// learn what became of it.
constexpr int64_t kPairingGraceMs = 10 * 60'000;

// MakeDirs creates dir and its missing parents (mode 0700 for what it creates).
Status MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", part);
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return SysError("stat", dir);
  if (!S_ISDIR(st.st_mode)) return Error(dir + " is not a folder");
  return Ok();
}

void LogTlsReload(const http::TlsIdentity& tls, const Status& st) {
  if (st) {
    LogLine("TLS certificate loaded: " + tls.Subject());
  } else {
    LogLine("error: TLS certificate not reloaded, the previous one stays in use: " +
            st.error().Text());
  }
}

// OpenS3Blobs makes the object store of --blob-store and checks that it answers; its multipart
// uploads are recorded in `ledger`.
Result<std::unique_ptr<BlobStore>> OpenS3Blobs(const Config& config, MultipartLedger& ledger) {
  auto settings =
      s3::MakeS3Settings(config.blob_store, config.s3_endpoint, config.s3_region,
                         s3::kDefaultPartSize, [](const char* name) { return std::getenv(name); });
  if (!settings) return settings.error();
  auto client = s3::S3Client::Create(std::move(*settings));
  if (!client) return client.error();
  auto probe = (*client)->Head("parvelin-relay-probe");
  if (!probe) return probe.error();
  return std::unique_ptr<BlobStore>(std::make_unique<S3Blobs>(std::move(*client), ledger));
}

}  // namespace

struct Relay::Parts {
  explicit Parts(const Config& c, std::unique_ptr<Store> st, std::unique_ptr<BlobStore> b, File l)
      : config(c),
        store(std::move(st)),
        blobs(std::move(b)),
        lock(std::move(l)),
        presence(c.online_window_ms, dynamic_cast<SharedPresence*>(store.get())),
        waits(scheduler),
        workers(2),
        reservations(dynamic_cast<SharedReservations*>(store.get())),
        services{config, *store, *blobs, presence, waits, workers, reservations} {}

  Config config;
  std::unique_ptr<Store> store;
  std::unique_ptr<BlobStore> blobs;
  File lock;
  Presence presence;
  Scheduler scheduler;
  PairingWaits waits;
  WorkerPool workers;
  Reservations reservations;
  api::Services services;
  http::Router router;
  std::string address;
  std::unique_ptr<http::TlsIdentity> tls;  // null for plain HTTP; outlives the server
  std::unique_ptr<http::Server> server;
  // With PostgreSQL: redemptions made through any instance wake the waits parked here.
  std::unique_ptr<PairingListener> pairing_listener;
  bool stopped = false;

  void Sweep() {
    int64_t now = NowMs();
    auto freed = store->Sweep(now, now - config.history_ms, now - kPairingGraceMs,
                              now - std::max(config.redeem_window_ms, kRegistrationWindowMs));
    if (!freed) {
      LogLine("error: sweep: " + freed.error().Text());
      return;
    }
    blobs->Remove(*freed);
    blobs->Tidy(now);
    presence.Forget();
  }

  // Reconcile makes the records and the stored files agree after a crash: a blob file nobody
  // names is removed, a recorded blob whose file is gone fails its deliveries. An object store
  // shared by instances is left alone (an object not yet named may be an upload being
  // recorded by another instance).
  Status Reconcile() {
    if (config.database.empty()) {
      // The records are this process's alone (SQLite in the locked data folder): every write
      // they show in progress was left by a process that died, whatever its lease says.
      blobs->Tidy(INT64_MAX);
    }
    auto listed = blobs->Names();
    if (!listed) return listed.error();
    if (!*listed) {
      Sweep();
      return Ok();
    }
    const std::set<std::string>* on_disk = &**listed;
    auto recorded = store->AllBlobs();
    if (!recorded) return recorded.error();
    std::set<std::string> named(recorded->begin(), recorded->end());
    std::vector<std::string> stray;
    for (const auto& f : *on_disk) {
      if (!named.contains(f)) stray.push_back(f);
    }
    blobs->Remove(stray);
    // With records shared by several instances, the others keep files of their own.
    for (const auto& b : named) {
      if (blobs->Authoritative() && !on_disk->contains(b)) {
        LogLine("warning: stored file " + b + " is missing; its deliveries fail");
        PV_TRY(store->FailBlob(b, NowMs()));
      }
    }
    Sweep();
    return Ok();
  }
};

Relay::Relay(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Relay::~Relay() { Stop(); }

const std::string& Relay::address() const { return parts_->address; }

Result<std::unique_ptr<Relay>> Relay::Start(const Config& config) {
  auto tls = PrepareTls(config);
  if (!tls) return tls.error();
  const std::string& dir = config.data_dir;
  if (Status st = MakeDirs(dir); !st) {
    return Error::Wrap("cannot use the data folder: ", st.error());
  }
  auto lock = File::Open(dir + "/relay.lock", O_RDWR | O_CREAT, 0600);
  if (!lock) return Error::Wrap("cannot use the data folder: ", lock.error());
  if (flock(lock->fd(), LOCK_EX | LOCK_NB) != 0) {
    return Error("cannot use the data folder: another parvelin-relay is already using " + dir);
  }
  std::unique_ptr<Store> store;
  if (config.database.empty()) {
    auto sqlite = SqliteStore::Open(dir + "/relay.db");
    if (!sqlite) return Error::Wrap("cannot use the data folder: ", sqlite.error());
    store = std::move(*sqlite);
  } else {
    auto pg = PgStore::Open(config.database, std::max(4, config.threads * 2));
    if (!pg) return Error::Wrap("cannot use the database: ", pg.error());
    store = std::move(*pg);
  }
  std::unique_ptr<BlobStore> blobs;
  if (config.blob_store.empty()) {
    auto files = BlobFiles::Open(dir);
    if (!files) return Error::Wrap("cannot use the data folder: ", files.error());
    blobs = std::make_unique<FolderBlobs>(std::move(*files), !config.database.empty());
  } else {
    auto s3 = OpenS3Blobs(config, *store);
    if (!s3) return Error::Wrap("cannot use the blob store: ", s3.error());
    blobs = std::move(*s3);
  }

  auto parts =
      std::make_unique<Parts>(config, std::move(store), std::move(blobs), std::move(*lock));
  if (!config.database.empty()) {
    PairingWaits* waits = &parts->waits;
    auto listener = PairingListener::Start(
        config.database, [waits](const std::string& code) { waits->Notify(code); },
        [waits] { waits->WakeAll(); });
    if (!listener) return Error::Wrap("cannot use the database: ", listener.error());
    parts->pairing_listener = std::move(*listener);
  }
  if (Status st = parts->Reconcile(); !st) {
    return Error::Wrap("cannot use the data folder: ", st.error());
  }
  api::AddRoutes(parts->router, parts->services);
  parts->tls = std::move(*tls);

  auto listener = http::Listen(config.listen);
  if (!listener) return listener.error();
  parts->address = listener->address;
  http::ServerOptions options;
  options.threads = config.threads;
  options.max_connections = config.max_connections;
  options.idle_timeout_s = static_cast<int>(config.idle_timeout_s);
  options.access_log = config.access_log;
  options.header_timeout_ms = config.header_timeout_ms;
  options.body_stall_ms = config.upload_stall_ms;
  options.connections_per_address = config.connections_per_address;
  options.trusted_proxies = config.trust_proxy;
  options.tls = parts->tls.get();
  auto server = http::Server::Start(listener->fd, parts->router, options);
  if (!server) return server.error();
  parts->server = std::move(*server);

  int64_t sweep_ms = std::clamp<int64_t>(config.retention_ms / 4, 200, 5'000);
  Parts* p = parts.get();
  parts->scheduler.Every(std::chrono::milliseconds(sweep_ms), [p] { p->Sweep(); });
  // Leases of uploads in progress (reservations, multipart uploads) last a minute.
  parts->scheduler.Every(std::chrono::milliseconds(S3Blobs::kRenewMs), [p] {
    p->reservations.Renew();
    p->blobs->Renew();
  });
  if (p->tls) {
    // A renewal (certbot and the like replace the files) is served within seconds.
    parts->scheduler.Every(std::chrono::seconds(2), [p] {
      if (auto reloaded = p->tls->ReloadIfChanged()) LogTlsReload(*p->tls, *reloaded);
    });
  }
  return std::unique_ptr<Relay>(new Relay(std::move(parts)));
}

Status Relay::ReloadTls() {
  if (!parts_->tls) {
    LogLine("no TLS certificate to reload: the relay serves plain HTTP");
    return Error("no TLS certificate to reload: the relay serves plain HTTP");
  }
  Status st = parts_->tls->Reload();
  LogTlsReload(*parts_->tls, st);
  return st;
}

void Relay::Stop() {
  Parts& p = *parts_;
  if (p.stopped) return;
  p.stopped = true;
  if (p.server) p.server->Quiesce();
  p.waits.Shutdown();  // parked pairing waits answer 204
  p.workers.Stop();    // uploads being flushed finish and answer
  p.scheduler.Stop();
  p.pairing_listener.reset();
  if (p.server) p.server->Stop();
  p.server.reset();
}

}  // namespace parvelin::relay
