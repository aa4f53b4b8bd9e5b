// PairingListener lets a pairing wait parked on one relay instance wake when its code is
// redeemed on another: one connection per instance LISTENs on PgStore::kPairingChannel, and
// every code announced there (PgStore::RedeemPairing notifies on commit) is handed to on_code
// on the listener's own thread. No polling: the thread sleeps in poll(2) on the connection's
// socket. When the connection breaks it reconnects, pausing longer each time up to 5 s, and
// then calls on_resync, since announcements made meanwhile are lost: the relay then wakes
// every parked wait so that each looks at its code again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"

namespace parvelin::relay {

class PairingListener {
 public:
  using OnCode = std::function<void(const std::string& code)>;
  using OnResync = std::function<void()>;

  // Start connects and LISTENs before returning, so that no redemption committed after it
  // returned is missed.
  static Result<std::unique_ptr<PairingListener>> Start(const std::string& url, OnCode on_code,
                                                        OnResync on_resync);
  // The destructor stops the thread; no callback runs after it returned.
  ~PairingListener();
  PairingListener(const PairingListener&) = delete;
  PairingListener& operator=(const PairingListener&) = delete;

  bool Connected() const { return connected_; }

 private:
  struct State;
  explicit PairingListener(std::unique_ptr<State> state);
  void run();

  std::unique_ptr<State> state_;
  std::atomic<bool> connected_{false};
  std::jthread thread_;
};

}  // namespace parvelin::relay
