// emitter is the shell's Emitter: it turns the agent's notices into what the user sees. Every
// change becomes a full snapshot pushed to the page as "update", a one-line message becomes
// "toast", a completed pairing becomes "paired", and a held file becomes a system notification
// (through `notify`, while the user wants notifications).
//
// Its members are set during start-up, before the agent starts, and never change afterwards, so
// the agent's threads read them without a lock. Until `win` is set, Changed, Toast and Paired
// drop their notice; until `notify` is set, Sealed does nothing.
#pragma once

#include <functional>
#include <string>

#include "agent/emitter.h"
#include "agent/state.h"
#include "shell/shell.h"

namespace parvelin::shell {

class emitter final : public agent::Emitter {
 public:
  using NotifyFn = std::function<void(const std::string& file_id, const std::string& name,
                                      const std::string& sender_name, bool first_time)>;

  // The main window's shell: the target of page events; none until the window exists.
  Shell* win = nullptr;
  // state gives the snapshot (the agent's State).
  std::function<agent::AppState()> state;
  // notify is the notifier (see MakeNotifier).
  NotifyFn notify;
  // notifyOn tells whether the user wants notifications (the agent's GetNotify).
  std::function<bool()> notifyOn;

  void Changed() override;
  void Paired(const agent::Friend& f) override;
  void Sealed(const std::string& file_id, const std::string& name,
              const std::string& sender_name, bool first_time) override;
  void Toast(const std::string& text) override;
};

}  // namespace parvelin::shell
