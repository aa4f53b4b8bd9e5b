/*
 * Keeps one dedicated LISTEN connection and a thread that blocks in poll on both its socket and a
 * self-pipe. A byte written to the pipe by the destructor ends the thread. Data on the socket is
 * read with PQconsumeInput, and the payload of each queued notification goes to on_code. A failed
 * read drops the connection; the loop then reconnects after doubling pauses and calls on_resync
 * before it listens again.
 */
#include "relay/store/pg_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "relay/store/pg.h"
#include "relay/store/pg_store.h"

namespace parvelin::relay {

struct PairingListener::State {
  std::string url;
  OnCode on_code;
  OnResync on_resync;
  pg::Conn conn;
  int wake[2] = {-1, -1};  // the destructor writes a byte to stop the thread
  ~State() {
    for (int fd : wake) {
      if (fd >= 0) close(fd);
    }
  }
};

namespace {

Result<pg::Conn> ListenOn(const std::string& url) {
  auto conn = pg::Connect(url);
  if (!conn) return conn.error();
  pg::Tx tx(conn->get());
  // The channel is a fixed identifier of ours, never outside input.
  auto r = tx.Exec(std::string("LISTEN ") + PgStore::kPairingChannel);
  if (!r) return r.error();
  return std::move(*conn);
}

}  // namespace

Result<std::unique_ptr<PairingListener>> PairingListener::Start(const std::string& url,
                                                                OnCode on_code,
                                                                OnResync on_resync) {
  auto state = std::make_unique<State>();
  state->url = url;
  state->on_code = std::move(on_code);
  state->on_resync = std::move(on_resync);
  // The pipe exists before the thread starts. O_NONBLOCK keeps the destructor's write from
  // blocking even if earlier bytes were never read.
  if (pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0)
    return Error(std::string("pipe: ") + std::strerror(errno));
  auto conn = ListenOn(url);
  if (!conn) return conn.error();
  state->conn = std::move(*conn);
  std::unique_ptr<PairingListener> l(new PairingListener(std::move(state)));
  l->connected_ = true;
  // The thread holds a raw pointer; the destructor joins it before the object and its State go
  // away.
  l->thread_ = std::jthread([p = l.get()] { p->run(); });
  return l;
}

PairingListener::PairingListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

PairingListener::~PairingListener() {
  if (thread_.joinable()) {
    char b = 1;
    (void)!write(state_->wake[1], &b, 1);
    thread_.join();
  }
}

void PairingListener::run() {
  State& s = *state_;
  int pause_ms = 100;
  for (;;) {
    if (!s.conn) {
      // Reconnecting: wait a while (or for the stop byte), then try again.
      pollfd stop{s.wake[0], POLLIN, 0};
      if (poll(&stop, 1, pause_ms) > 0) return;
      auto conn = ListenOn(s.url);
      if (!conn) {
        // Pauses run 100, 200, 400 … 3200 ms, then stay at 5000 until a connect succeeds, which
        // resets them to 100.
        pause_ms = std::min(pause_ms * 2, 5000);
        continue;
      }
      s.conn = std::move(*conn);
      connected_ = true;
      pause_ms = 100;
      s.on_resync();
    }
    pollfd fds[2] = {{s.wake[0], POLLIN, 0}, {PQsocket(s.conn.get()), POLLIN, 0}};
    int rc = poll(fds, 2, -1);
    if (rc < 0) continue;  // EINTR
    // The stop byte wins over pending notifications: none is delivered once stopping has begun.
    if (fds[0].revents != 0) return;
    if (PQconsumeInput(s.conn.get()) == 0 || PQstatus(s.conn.get()) != CONNECTION_OK) {
      s.conn.reset();
      connected_ = false;
      continue;
    }
    while (PGnotify* n = PQnotifies(s.conn.get())) {
      std::string code = n->extra != nullptr ? n->extra : "";
      PQfreemem(n);
      if (!code.empty()) s.on_code(code);
    }
  }
}

}  // namespace parvelin::relay
