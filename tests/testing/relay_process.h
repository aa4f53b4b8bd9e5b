// RelayProcess runs the built parvelin-relay as a child process for tests: a fresh temporary
// data folder, a free loopback port ("--listen 127.0.0.1:0", the port read from the relay's
// "listening on HOST:PORT" line), standard error captured in a log file beside the data.
// Stop ends it with SIGTERM, Kill with SIGKILL (a crash); Restart starts it again on the same
// data folder and port. The destructor stops a running relay and removes the folder.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace parvelin::testing {

class RelayProcess {
 public:
  // Start launches the relay with extra flags after the standard ones (e.g. "--retention",
  // "2s"). Fails when the relay does not report its address within 15 seconds.
  static Result<std::unique_ptr<RelayProcess>> Start(std::vector<std::string> extra_args = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // BaseURL is "http://127.0.0.1:PORT" ("https://" when the relay was given --tls-cert).
  std::string BaseURL() const;
  int Port() const { return port_; }
  const std::string& DataDir() const { return data_dir_; }
  // Log is what the relay wrote to standard error so far.
  std::string Log() const;
  bool Running() const { return pid_ > 0; }

  // Stop sends SIGTERM and waits; an error when the relay did not exit with status 0.
  Status Stop();
  // Kill sends SIGKILL and waits.
  void Kill();
  // Signal sends `sig` (such as SIGHUP) to the running relay.
  void Signal(int sig);
  // Restart starts the relay again on the same data folder and port (stopping it first if it
  // runs), with the same flags, or with `new_args` when given.
  Status Restart();
  Status Restart(std::vector<std::string> new_args);

  // Binary is the relay executable's path.
  static std::string Binary();

 private:
  RelayProcess() = default;
  Status Launch(const std::string& listen);
  Result<int> Wait();

  std::string root_;      // temporary folder holding data/ and relay.log
  std::string data_dir_;
  std::string log_path_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace parvelin::testing
