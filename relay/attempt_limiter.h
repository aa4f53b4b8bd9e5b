// AttemptLimiter counts failures per key (wrong pairing codes per account) in a sliding
// window and refuses further attempts once the allowance is used up, so that codes cannot be
// guessed by trying many.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace parvelin::relay {

class AttemptLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  AttemptLimiter(int allowance, Clock::duration window) : allowance_(allowance), window_(window) {}
  // Blocked is true while `key` has used up its allowance.
  bool Blocked(const std::string& key);
  // Failed records one failure of `key`.
  void Failed(const std::string& key);
  // Forget drops keys with no failure inside the window.
  void Forget();

 private:
  void Prune(std::deque<Clock::time_point>& times, Clock::time_point now) const;
  int allowance_;
  Clock::duration window_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
};

}  // namespace parvelin::relay
