/*
 * Runs the relay executable as a child process and controls its lifetime. Start makes a temporary
 * folder and calls Launch with port 0. Launch spawns the binary with --listen, --data and the
 * saved flags, then parses the port from its first line on standard output. pid_ is greater than 0
 * only while a child has not been reaped; Wait resets it to -1, so Stop, Kill, Signal and the
 * destructor then do nothing. Restart relaunches on the stored port_.
 */
#include "testing/relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace parvelin::testing {

namespace {

// ReadLine reads one line from fd within the deadline.
Result<std::string> ReadLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("the relay did not report its address in time");
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return Error("the relay exited before reporting its address");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

std::string RelayProcess::Binary() {
  if (const char* env = std::getenv("PV_RELAY_BIN"); env && *env) return env;
  // PV_RELAY_BIN is the default compiled into the build; a non-empty environment variable
  // overrides it.
  return PV_RELAY_BIN;
}

Result<std::unique_ptr<RelayProcess>> RelayProcess::Start(std::vector<std::string> extra_args) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pv-relay-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return Error("mkdtemp: " + std::string(strerror(errno)));
  std::unique_ptr<RelayProcess> p(new RelayProcess());
  p->root_ = tmpl;
  p->data_dir_ = tmpl + "/data";
  p->log_path_ = tmpl + "/relay.log";
  p->args_ = std::move(extra_args);
  // Port 0 lets the kernel choose; Launch reads the real port from the relay's first line.
  PV_TRY(p->Launch("127.0.0.1:0"));
  return p;
}

RelayProcess::~RelayProcess() {
  if (pid_ > 0) (void)Stop();
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

std::string RelayProcess::BaseURL() const {
  // TLS is detected only by "--tls-cert" appearing among the saved flags.
  bool tls = std::find(args_.begin(), args_.end(), "--tls-cert") != args_.end();
  return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string RelayProcess::Log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status RelayProcess::Launch(const std::string& listen) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Error("pipe: " + std::string(strerror(errno)));
  int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) {
    close(out[0]);
    close(out[1]);
    return Error("open " + log_path_ + ": " + strerror(errno));
  }
  std::vector<std::string> argv_s = {Binary(), "--listen", listen, "--data", data_dir_};
  argv_s.insert(argv_s.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, log, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: argv[0] is used as a path without searching PATH.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Closing the parent's write end lets a relay that dies before writing produce end of file, so
  // ReadLine fails then instead of waiting out the deadline.
  close(out[1]);
  close(log);
  if (rc != 0) {
    close(out[0]);
    return Error("start " + argv_s[0] + ": " + strerror(rc));
  }
  // pid_ is set before reading so Kill below can reap the child on failure.
  pid_ = pid;
  auto line = ReadLine(out[0], std::chrono::steady_clock::now() + std::chrono::seconds(15));
  close(out[0]);
  if (!line) {
    Kill();
    // The error carries the relay's standard error log to show why it failed.
    return Error(line.error().Text() + "; its log: " + Log());
  }
  constexpr std::string_view kPrefix = "listening on 127.0.0.1:";
  if (line->rfind(kPrefix, 0) != 0) {
    Kill();
    return Error("unexpected first line from the relay: " + *line);
  }
  port_ = std::atoi(line->c_str() + kPrefix.size());
  return Ok();
}

Result<int> RelayProcess::Wait() {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // pid_ is cleared even when waitpid fails, so later calls never wait on this process again.
  pid_ = -1;
  if (r < 0) return Error("waitpid: " + std::string(strerror(errno)));
  return status;
}

Status RelayProcess::Stop() {
  if (pid_ <= 0) return Ok();
  kill(pid_, SIGTERM);
  auto status = Wait();
  if (!status) return status.error();
  // Only an exit with status 0 counts, so a relay killed by SIGTERM without handling it is
  // reported as an error.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return Error("the relay did not exit cleanly (wait status " + std::to_string(*status) + ")");
  }
  return Ok();
}

void RelayProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  (void)Wait();
}

void RelayProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

Status RelayProcess::Restart() { return Restart(args_); }

Status RelayProcess::Restart(std::vector<std::string> new_args) {
  // A failed stop returns here, leaving args_ unchanged.
  if (pid_ > 0) PV_TRY(Stop());
  args_ = std::move(new_args);
  // Reuses port_ so a BaseURL taken before the restart still points at the relay.
  return Launch("127.0.0.1:" + std::to_string(port_));
}

}  // namespace parvelin::testing
