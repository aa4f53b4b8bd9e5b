// Emitter is the agent's outlet to the desktop shell. The agent never pushes data itself: it
// tells the shell that something changed, that a shown pairing code was redeemed, that a received
// file is held for the user's decision, or that a short message should be shown. The shell
// implements it; the agent calls it only after releasing its lock, from any of its threads.
#pragma once

#include <string>

#include "agent/state.h"

namespace parvelin::agent {

class Emitter {
 public:
  virtual ~Emitter() = default;

  // Changed: something shown in the snapshot changed; the shell takes a fresh State() (which
  // takes the agent's lock) and pushes it to the page.
  virtual void Changed() = 0;

  // Paired: a pairing code shown by this device was redeemed by `f`.
  virtual void Paired(const Friend& f) = 0;

  // Sealed: a received file was stored as held and waits for the user's decision.
  // `first_time` is true when no acceptance policy is stored for the sender yet.
  virtual void Sealed(const std::string& file_id, const std::string& name,
                      const std::string& sender_name, bool first_time) = 0;

  // Toast: one line of text for the user.
  virtual void Toast(const std::string& text) = 0;
};

}  // namespace parvelin::agent
