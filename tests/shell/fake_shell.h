// FakeShell records what the shell was asked to do: events pushed to the page, window shows,
// clipboard texts and notifications. Safe to use from several threads.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.h"

namespace parvelin::shell {

class FakeShell final : public Shell {
 public:
  void Push(std::string_view name, std::string data_json) override {
    std::lock_guard lock(mu_);
    pushed_.emplace_back(std::string(name), std::move(data_json));
  }
  void ShowWindow() override {
    std::lock_guard lock(mu_);
    ++shows_;
  }
  void SetClipboard(std::string text) override {
    std::lock_guard lock(mu_);
    clipboard_.push_back(std::move(text));
  }
  void Notify(Notification n) override {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(n));
  }
  Status Run() override { return Ok(); }

  std::vector<std::pair<std::string, std::string>> pushed() {
    std::lock_guard lock(mu_);
    return pushed_;
  }
  int shows() {
    std::lock_guard lock(mu_);
    return shows_;
  }
  std::vector<Notification> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> pushed_;
  int shows_ = 0;
  std::vector<std::string> clipboard_;
  std::vector<Notification> notes_;
};

}  // namespace parvelin::shell
