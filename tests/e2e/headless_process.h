// HeadlessProcess runs `parvelin --headless` as a child process with its own configuration and
// download folders, writes JSON lines to its input and collects every line it writes: call
// answers by id, and events in order. Waits end after a deadline so that a broken build fails
// instead of hanging.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace parvelin::testing {

class HeadlessProcess {
 public:
  using json = nlohmann::json;
  static constexpr std::chrono::seconds kWait{60};

  // Start runs the program with `env` added to this process's environment.
  static Result<std::unique_ptr<HeadlessProcess>> Start(
      const std::map<std::string, std::string>& env);
  HeadlessProcess() = default;  // use Start
  ~HeadlessProcess();
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;

  // Call runs a method and gives its result, or the error's text as an Error.
  Result<json> Call(const std::string& method, json args = json::array());
  // Send writes one input line.
  void Send(const json& line);
  // WaitEvent waits for the first event (since `from`, an index into Events()) of that name
  // whose data satisfies pred; gives its index, or -1 after the deadline.
  int WaitEvent(const std::string& name, const std::function<bool(const json&)>& pred,
                size_t from = 0);
  // Events is every event line so far, in order.
  std::vector<json> Events();
  // Close ends the input; the process answers what is pending and exits. Gives its status.
  int Close();

 private:
  void ReadLoop();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, json> answers_;
  std::vector<json> events_;
  int64_t next_id_ = 1;
  std::thread reader_;
};

}  // namespace parvelin::testing
