// Relay is the whole server: it takes the data folder (locking it against a second relay),
// opens the records and the stored files, reconciles the two after a crash, and serves the
// API until Stop. Stop is graceful: no new connections, parked requests answered, uploads
// being flushed finished, then every connection closed.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "relay/config.h"

namespace parvelin::relay {

class Relay {
 public:
  // Start prepares the data folder and starts serving; address() tells where.
  static Result<std::unique_ptr<Relay>> Start(const Config& config);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // address is the bound "HOST:PORT".
  const std::string& address() const;
  void Stop();

  // ReloadTls reads the TLS certificate and key files again (on SIGHUP) and logs the outcome;
  // the new pair serves from the next handshake on, and a pair that cannot be used leaves the
  // old one serving. An error also when the relay serves plain HTTP. Besides, the files are
  // checked for changes every 2 seconds.
  Status ReloadTls();

  struct Parts;

 private:
  explicit Relay(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace parvelin::relay
