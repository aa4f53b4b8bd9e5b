// GtkShell is the desktop window: a GtkWindow holding a WebKitWebView that shows the page
// carried in the program (served through the URI scheme "app", start document
// app://app/index.html). The page reaches the backend through the script message handler "pv"
// (see frontend/assets/runtime.js); events are pushed into the page from any thread through the
// GTK main loop. Desktop file drags over the view are taken from WebKit: the page marks the drop
// target under the pointer, and a drop delivers the paths with the target's attributes to the
// drop handler. Held-file notifications go through libnotify.
//
// Page calls, drops and notification responses run on threads of their own (see Shell); every
// GTK and WebKit call happens on the main thread.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "shell/environment.h"
#include "shell/shell.h"

namespace parvelin::shell {

struct WindowSettings {
  std::string title = "Parvelin";
  int width = 400;
  int height = 600;
  int min_width = 340;
  int min_height = 480;
  WindowPosition position;  // centred unless set
  // automation lets WebKitWebDriver drive the window (the --automation flag).
  bool automation = false;
  // minimized opens the window minimised (started at login); a notification or the taskbar
  // brings it up.
  bool minimized = false;
  // console copies the page's console messages to the standard output (for diagnosis).
  bool console = false;
  // data_dir holds the web view's local storage; empty keeps WebKit's default folder.
  std::string data_dir;
  // icon_png is the application icon (PNG bytes that outlive the shell).
  std::span<const unsigned char> icon_png;
};

class GtkShell final : public Shell {
 public:
  // Create initialises GTK (argc and argv may be changed), starts the notification service and
  // builds the main window; an error when there is no display.
  static Result<std::unique_ptr<GtkShell>> Create(int* argc, char*** argv,
                                                  const WindowSettings& settings);
  ~GtkShell() override;

  void Push(std::string_view name, std::string data_json) override;
  void ShowWindow() override;
  void SetClipboard(std::string text) override;
  void Notify(Notification n) override;
  // Run shows the window and runs the GTK main loop until the window is closed.
  Status Run() override;

  struct Impl;
  struct Key {
   private:
    Key() = default;
    friend class GtkShell;
  };
  // Use Create; the key keeps this for it.
  explicit GtkShell(Key);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace parvelin::shell
