// HeadlessShell is the shell without a window, for automation and end-to-end tests
// (`parvelin --headless`). It speaks JSON lines, one object per line, and opens no network port.
//
// Input (stdin):
//   {"id":1,"call":"GetState","args":[]}    a page call (bare or qualified method name)
//   {"drop":{"paths":[...],"attributes":{...}}}     files dropped on a drop target
//   {"notification":{"action":"ACCEPT","userData":{"fileId":"..."}}}   a notification response
// Output (stdout):
//   {"id":1,"result":...} or {"id":1,"error":"text"}    the call's answer, in completion order
//   {"event":"update","data":...}, "toast", "paired"     events pushed to the page
//   {"event":"notify","data":{"id","title","body","category","userData"}}  a system notification
//   {"event":"show"}                                      the window would be shown and focused
//   {"event":"clipboard","data":"text"}                   text put on the clipboard
// A line that cannot be read is answered by {"error":"text"} (with its "id" when it has one).
// Calls, drops and responses run on threads of their own. Run returns when the input ends and
// every call has been answered.
#pragma once

#include <istream>
#include <mutex>
#include <ostream>
#include <string>

#include "shell/shell.h"
#include "shell/tasks.h"

namespace parvelin::shell {

class HeadlessShell final : public Shell {
 public:
  HeadlessShell(std::istream& in, std::ostream& out) : in_(in), out_(out) {}
  ~HeadlessShell() override;

  void Push(std::string_view name, std::string data_json) override;
  void ShowWindow() override;
  void SetClipboard(std::string text) override;
  void Notify(Notification n) override;
  Status Run() override;

 private:
  void Handle(const std::string& line);
  void WriteLine(const std::string& line);

  std::istream& in_;
  std::ostream& out_;
  std::mutex out_mu_;
  Tasks tasks_;  // last: its destructor waits for tasks that write through out_
};

}  // namespace parvelin::shell
