// Child runs helper programs for the test harnesses (database and object-store servers):
// started with posix_spawn, never through a shell, their output appended to a log file.
// When the tests run as root, RunAs names an unprivileged account to run a program as
// (through setpriv), for servers that refuse to run as root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace parvelin::testing {

// Account is who a program runs as; nullopt: as the test itself.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// UnprivilegedAccount is "nobody" when the test runs as root, else nullopt (the current user
// is unprivileged already).
Result<std::optional<Account>> UnprivilegedAccount();

// RunToEnd runs argv[0] (looked up in PATH when it has no slash) with its arguments as
// `as`, appends its standard output and error to log_path, and waits for it: an error
// naming the program and its exit status when it fails, with the log's tail.
Status RunToEnd(const std::vector<std::string>& argv, const std::string& log_path,
                const std::optional<Account>& as = std::nullopt);

// Spawned is a running child whose standard output is a pipe (out_fd) and whose standard
// error is appended to a log file.
struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;
};
Result<Spawned> Spawn(const std::vector<std::string>& argv, const std::string& log_path);

// ReadLine reads one line from fd before the deadline.
Result<std::string> ReadLine(int fd, std::chrono::steady_clock::time_point deadline);

// StopChild sends SIGTERM, waits up to `grace`, then SIGKILL; returns the wait status.
int StopChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

// FreeLoopbackPort is a TCP port of 127.0.0.1 that nothing listens on right now.
Result<int> FreeLoopbackPort();

// Tail is the last `max` bytes of a file ("" when it cannot be read).
std::string Tail(const std::string& path, size_t max = 2000);

}  // namespace parvelin::testing
