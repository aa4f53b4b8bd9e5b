// Shell is the desktop around the page: it pushes named events to the page, shows and focuses
// the main window, puts text on the clipboard, shows system notifications and runs the event
// loop. Two implement it: the GTK window with its web view (gtk/) and the headless shell that
// speaks JSON lines on stdin and stdout (headless/).
//
// Start-up binds three handlers before Run: page calls (by qualified method name, positional
// JSON arguments, a JSON result), files dropped on a drop target, and the user's responses to
// notifications. The shell runs each on a thread of its own, never on its event loop, since they
// make relay requests and decrypt files. Push, ShowWindow, SetClipboard and Notify may be called
// from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace parvelin::shell {

// Notification is one system notification about a held file.
struct Notification {
  std::string id;     // the held file's id
  std::string title;
  std::string body;
  std::string category;                          // "pv-decide" (Accept, Deny) or empty (plain)
  std::map<std::string, std::string> user_data;  // {"fileId": id}
};

// CallHandler runs a page call: the method's qualified name and its arguments (a JSON array);
// the result as JSON text, or the error whose text the page shows.
using CallHandler =
    std::function<Result<std::string>(std::string_view name, const nlohmann::json& args)>;

// DropHandler receives files dropped on the page: "droppedFiles" (meant to be a list of
// absolute paths) and the attributes of the drop target under the pointer (meant to be an
// object of texts; null when the drop was not on a target). Malformed values must be ignored.
using DropHandler =
    std::function<void(const nlohmann::json& paths, const nlohmann::json& attributes)>;

// ResponseHandler receives the user's response to a notification: the action id ("ACCEPT",
// "DENY", or another id for a click on the notification's body) and the notification's user
// data.
using ResponseHandler =
    std::function<void(const std::string& action, const std::map<std::string, std::string>&)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // The handlers are set during start-up, before Run, and not changed afterwards.
  void SetCallHandler(CallHandler h) { call_ = std::move(h); }
  void SetDropHandler(DropHandler h) { drop_ = std::move(h); }
  void SetResponseHandler(ResponseHandler h) { response_ = std::move(h); }

  // Push sends the event `name` with its data (JSON text) to the page.
  virtual void Push(std::string_view name, std::string data_json) = 0;
  // ShowWindow shows the main window and gives it focus.
  virtual void ShowWindow() = 0;
  // SetClipboard puts text on the clipboard; failures are not reported.
  virtual void SetClipboard(std::string text) = 0;
  // Notify shows a system notification; failures are ignored.
  virtual void Notify(Notification n) = 0;
  // Run runs the event loop until the application quits (the main window was closed, or the
  // input ended); an error means the loop could not run.
  virtual Status Run() = 0;

 protected:
  CallHandler call_;
  DropHandler drop_;
  ResponseHandler response_;
};

}  // namespace parvelin::shell
