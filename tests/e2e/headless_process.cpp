/*
 * Runs the program binary with `--headless` as a child process connected by two pipes, with extra
 * variables merged into the inherited environment. A reader thread splits the child's output into
 * lines and files each one either as an event, appended in order, or as an answer keyed by its
 * integer id. Call takes the next id, writes one JSON line, then sleeps on the condition variable
 * until the reader stores that id's answer or kWait runs out; WaitEvent scans the event list the
 * same way. The answers, the events and the id counter are all guarded by mu_, and every stored
 * line wakes all waiters.
 */
#include "headless_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace parvelin::testing {

Result<std::unique_ptr<HeadlessProcess>> HeadlessProcess::Start(
    const std::map<std::string, std::string>& env) {
  // Copies the parent's environment into a sorted map so that entries in env replace inherited
  // ones of the same name; inherited HOME=/a with env {HOME: /b} gives HOME=/b. Entries without
  // '=' are dropped.
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : all) env_text.push_back(k + "=" + v);
  // envp points into env_text's strings, so env_text must stay alive until posix_spawn has
  // returned.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the adddup2 actions give the child
  // its copies on descriptors 0 and 1 without that flag.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return Error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::string bin = PV_PARVELIN_BIN;
  std::string flag = "--headless";
  char* argv[] = {bin.data(), flag.data(), nullptr};
  auto p = std::make_unique<HeadlessProcess>();
  // pid_ is written straight into the object, so the destructor can always find the child to reap
  // it.
  int rc = ::posix_spawn(&p->pid_, bin.c_str(), &fa, nullptr, argv, envp.data());
  // The parent closes its copies of the child's ends below: while out_pipe[1] stays open here,
  // ReadLoop would never see end of file after the child exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return Error(bin + ": " + std::strerror(rc));
  }
  p->in_ = in_pipe[1];
  p->out_ = out_pipe[0];
  // The reader holds a raw pointer to the object; the destructor joins it before the object goes
  // away.
  p->reader_ = std::thread([raw = p.get()] { raw->ReadLoop(); });
  return p;
}

// Closing in_ ends the child's input, and SIGKILL plus waitpid make sure the child is gone.
// ReadLoop's read then returns 0 and the join can finish. out_ is closed only after the join
// because the reader still reads from it. Close sets pid_ to -1, so a process that was already
// closed is not killed here.
HeadlessProcess::~HeadlessProcess() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void HeadlessProcess::ReadLoop() {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    // Output can arrive split at any byte, so only complete lines are parsed and the tail stays in
    // buf; a chunk "{..}\n{\"ev" stores the first line and keeps the second part.
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      // With exceptions off, an unparsable line becomes a discarded value that holds neither
      // "event" nor "id", so it is dropped.
      json line = json::parse(buf.substr(0, nl), nullptr, false);
      buf.erase(0, nl + 1);
      std::lock_guard lock(mu_);
      if (line.contains("event")) {
        events_.push_back(line);
      } else if (line.contains("id") && line["id"].is_number_integer()) {
        // A repeated id replaces the earlier answer.
        answers_[line["id"].get<int64_t>()] = line;
      }
      cv_.notify_all();
    }
  }
}

// Loops because write may take only part of the line. A failed write returns silently, and Call
// then ends with "no answer" after kWait.
void HeadlessProcess::Send(const json& line) {
  std::string text = line.dump() + "\n";
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

Result<HeadlessProcess::json> HeadlessProcess::Call(const std::string& method, json args) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    // Ids start at 1 and are taken under the lock, so concurrent Calls get distinct ids.
    id = next_id_++;
  }
  // The line is written without the lock held, so the answer can be stored before wait_for starts;
  // the predicate checks answers_ first and does not miss it.
  Send({{"id", id}, {"call", method}, {"args", std::move(args)}});
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, kWait, [&] { return answers_.count(id) > 0; })) {
    return Error(method + ": no answer");
  }
  json answer = answers_[id];
  // An "error" field takes precedence over "result"; it has to be a string, or get throws.
  if (answer.contains("error")) return Error(answer["error"].get<std::string>());
  return answer["result"];
}

int HeadlessProcess::WaitEvent(const std::string& name,
                               const std::function<bool(const json&)>& pred, size_t from) {
  std::unique_lock lock(mu_);
  int found = -1;
  // pred runs with mu_ held, so it must not call Call or Events. found is the first match at or
  // after from, and stays -1 if the deadline passes.
  cv_.wait_for(lock, kWait, [&] {
    for (size_t i = from; i < events_.size(); ++i) {
      if (events_[i]["event"] == name && pred(events_[i].value("data", json()))) {
        found = static_cast<int>(i);
        return true;
      }
    }
    return false;
  });
  return found;
}

// Gives a copy taken under the lock, so the caller can iterate it while the reader keeps
// appending.
std::vector<HeadlessProcess::json> HeadlessProcess::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

// Closing the input is the child's signal to finish, and waitpid then waits with no deadline. A
// child killed by signal 9 gives 128 + 9 = 137.
int HeadlessProcess::Close() {
  ::close(in_);
  in_ = -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace parvelin::testing
