/*
 * Each notice checks that its window or hooks are set before using them, so notices that arrive
 * early are dropped.
 */
#include "shell/emitter.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace parvelin::shell {

void emitter::Changed() {
  if (win == nullptr || !state) return;
  win->Push("update", agent::ToJSON(state()));
}

void emitter::Paired(const agent::Friend& f) {
  if (win == nullptr) return;
  win->Push("paired", agent::ToJSON(f));
}

void emitter::Sealed(const std::string& file_id, const std::string& name,
                     const std::string& sender_name, bool first_time) {
  if (!notify) return;
  // An unset notifyOn counts as wanting notifications; only a set hook that returns false
  // suppresses one.
  if (notifyOn && !notifyOn()) return;
  notify(file_id, name, sender_name, first_time);
}

void emitter::Toast(const std::string& text) {
  if (win == nullptr) return;
  win->Push("toast", DumpLossy(nlohmann::json(text)));
}

}  // namespace parvelin::shell
