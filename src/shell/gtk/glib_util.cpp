/*
 * Runs a std::function on the main loop through GLib's main-context invoke.
 */
#include "shell/gtk/glib_util.h"

namespace parvelin::shell::gtkutil {

void RunOnMain(std::function<void()> fn) {
  using Fn = std::function<void()>;
  // The heap box passes to GLib through release, and the destroy callback deletes it after the
  // run.
  auto box = std::make_unique<Fn>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<Fn*>(p))();
        return G_SOURCE_REMOVE;
      },
      box.release(), [](gpointer p) { std::unique_ptr<Fn> owned(static_cast<Fn*>(p)); });
}

}  // namespace parvelin::shell::gtkutil
