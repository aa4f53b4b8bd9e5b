/*
 * Starts helper programs with posix_spawnp, then waits for them, reads from them or stops them.
 * SpawnWith is the shared launcher: standard input comes from /dev/null, and standard output and
 * error go to descriptors the caller gives. RunToEnd points both at an appended log and waits for
 * the exit. Spawn instead gives standard output a pipe, which the caller reads with ReadLine and
 * ends with StopChild. When the test runs as root, UnprivilegedAccount yields "nobody" and
 * WithAccount wraps the command in setpriv.
 */
#include "testing/child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace parvelin::testing {

namespace {

// Must run right after the failing call, before anything else can overwrite errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// WithAccount prefixes argv with setpriv so that it runs as `as`.
std::vector<std::string> WithAccount(std::vector<std::string> argv,
                                     const std::optional<Account>& as) {
  if (!as) return argv;
  // For example, argv {"initdb","-D","x"} with uid 1 and gid 1 becomes setpriv --reuid=1 --regid=1
  // --clear-groups -- initdb -D x. The "--" keeps argv's own flags from being read as setpriv
  // options.
  std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(as->uid),
                                  "--regid=" + std::to_string(as->gid), "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Result<pid_t> SpawnWith(const std::vector<std::string>& argv_s, int out_fd, int err_fd) {
  // posix_spawnp wants mutable char pointers, so they point into this copy, which must outlive the
  // call; argv ends with nullptr as exec requires.
  std::vector<std::string> copy = argv_s;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err_fd, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawnp searches PATH when argv[0] has no slash, and it returns an error number instead
  // of setting errno, hence strerror(rc).
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Error("start " + argv_s[0] + ": " + std::strerror(rc));
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  // Retries only when interrupted by a signal.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<std::optional<Account>> UnprivilegedAccount() {
  if (geteuid() != 0) return std::optional<Account>();
  passwd* pw = getpwnam("nobody");
  if (pw == nullptr) return Error("the account \"nobody\" is missing");
  return std::optional<Account>(Account{pw->pw_uid, pw->pw_gid});
}

Status RunToEnd(const std::vector<std::string>& argv, const std::string& log_path,
                const std::optional<Account>& as) {
  int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return Error(Errno("open " + log_path));
  // Standard output and error share one descriptor, so both streams interleave in the log; the
  // parent's copy can be closed at once because the child holds its own.
  auto pid = SpawnWith(WithAccount(argv, as), log, log);
  close(log);
  if (!pid) return pid.error();
  int status = WaitFor(*pid);
  // Only a normal exit with code 0 succeeds; a nonzero exit or a death by signal gives an error
  // carrying the log's last 2000 bytes.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  return Error(argv[0] + " failed (wait status " + std::to_string(status) + "): " + Tail(log_path));
}

Result<Spawned> Spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Error(Errno("pipe"));
  int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    close(out[0]);
    close(out[1]);
    return Error(Errno("open " + log_path));
  }
  auto pid = SpawnWith(argv, out[1], log);
  // The parent drops its write end, so once the child exits, reads on out[0] reach end of file.
  close(out[1]);
  close(log);
  if (!pid) {
    close(out[0]);
    return pid.error();
  }
  // The caller owns out_fd and must close it, and must reap pid, for example with StopChild.
  return Spawned{*pid, out[0]};
}

// Reads one byte at a time so nothing past the newline is taken from the pipe; the poll timeout is
// recomputed from the deadline on every turn.
Result<std::string> ReadLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("no line in time");
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error("the program ended before writing a line");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// A pid of 0 or below is treated as no child and is never signalled, since kill would then reach a
// whole process group.
int StopChild(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return 0;
  kill(pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    // Polls every 20 ms until the child is reaped or waitpid fails for a reason other than EINTR.
    if (r == pid || (r < 0 && errno != EINTR)) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // SIGKILL cannot be caught, so the blocking wait that follows returns.
  kill(pid, SIGKILL);
  return WaitFor(pid);
}

Result<int> FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(Errno("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname reads which one it picked; the socket
  // is closed at once, so the port is only known to be free at that moment.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is captured before close can change it.
    std::string e = Errno("bind");
    close(fd);
    return Error(e);
  }
  close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

std::string Tail(const std::string& path, size_t max) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  // For example, a 5000-byte file with max 2000 yields its last 2000 bytes.
  return all.size() > max ? all.substr(all.size() - max) : all;
}

}  // namespace parvelin::testing
