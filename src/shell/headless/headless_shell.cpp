/*
 * Reads JSON lines from the input stream, sorts each into a page call, a drop or a notification
 * response, and posts the work to the task pool so that reading goes on while it runs. Every
 * answer and event goes through WriteLine, which holds a mutex and flushes each line so lines from
 * different threads never interleave. Run stops reading at the end of input and then waits for the
 * posted tasks; the destructor waits as well, so no task outlives the streams.
 */
#include "shell/headless/headless_shell.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace parvelin::shell {
namespace {

using nlohmann::json;

std::string Dump(const json& j) { return DumpLossy(j); }

// Event is the output line of an event whose data is already JSON text.
// ErrorLine is the answer {"id":...,"error":"text"}.
std::string ErrorLine(const json& id, const std::string& text) {
  // A missing id is json(), which Dump writes as null, giving {"id":null,"error":"..."}.
  return "{\"id\":" + Dump(id) + ",\"error\":" + Dump(text) + "}";
}

std::string Event(std::string_view name, const std::string& data_json) {
  // data_json is spliced in unchecked, so callers must pass valid JSON text; SetClipboard("hi")
  // yields {"event":"clipboard","data":"hi"}.
  return "{\"event\":" + Dump(json(name)) + ",\"data\":" + data_json + "}";
}

}  // namespace

HeadlessShell::~HeadlessShell() { tasks_.Wait(); }

void HeadlessShell::WriteLine(const std::string& line) {
  std::lock_guard lock(out_mu_);
  out_ << line << '\n';
  out_.flush();
}

void HeadlessShell::Push(std::string_view name, std::string data_json) {
  WriteLine(Event(name, data_json));
}

void HeadlessShell::ShowWindow() { WriteLine("{\"event\":\"show\"}"); }

void HeadlessShell::SetClipboard(std::string text) { WriteLine(Event("clipboard", Dump(text))); }

void HeadlessShell::Notify(Notification n) {
  json data = {{"id", n.id},
               {"title", n.title},
               {"body", n.body},
               {"category", n.category},
               {"userData", n.user_data}};
  WriteLine(Event("notify", Dump(data)));
}

void HeadlessShell::Handle(const std::string& line) {
  // Blank or whitespace-only lines get no answer.
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  // Parsing without exceptions marks bad input as discarded, which is checked next.
  json msg = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded() || !msg.is_object()) {
    WriteLine(ErrorLine(json(), "input is not a JSON object"));
    return;
  }
  // Keys are tried in the order call, drop, notification, so a line holding both "call" and "drop"
  // runs only as a call.
  if (auto call = msg.find("call"); call != msg.end()) {
    json id = msg.value("id", json());
    if (!call->is_string()) {
      WriteLine(ErrorLine(id, "\"call\" must be a method name"));
      return;
    }
    json args = msg.value("args", json::array());
    // The task runs after line is gone, so id, name and args are copied into the closure.
    tasks_.Post([this, id, name = call->get<std::string>(), args] {
      // Without a call handler every call is answered "no service".
      Result<std::string> r = call_ ? call_(name, args) : Result<std::string>(Error("no service"));
      if (r) {
        // The result is already JSON text and goes out unchanged.
        WriteLine("{\"id\":" + Dump(id) + ",\"result\":" + *r + "}");
      } else {
        WriteLine(ErrorLine(id, r.error().Text()));
      }
    });
    return;
  }
  if (auto drop = msg.find("drop"); drop != msg.end()) {
    if (!drop->is_object() || !drop_) return;  // malformed drops are ignored, as in the window
    tasks_.Post([this, paths = drop->value("paths", json()),
                 attributes = drop->value("attributes", json())] { drop_(paths, attributes); });
    return;
  }
  if (auto note = msg.find("notification"); note != msg.end()) {
    if (!note->is_object() || !response_) return;
    json action = note->value("action", json());
    std::map<std::string, std::string> user_data;
    if (auto ud = note->find("userData"); ud != note->end() && ud->is_object()) {
      for (const auto& [k, v] : ud->items()) {
        // Non-string userData values are dropped.
        if (v.is_string()) user_data[k] = v.get<std::string>();
      }
    }
    // A missing or non-string action is passed on as an empty string.
    tasks_.Post([this, action = action.is_string() ? action.get<std::string>() : std::string(),
                 user_data] { response_(action, user_data); });
    return;
  }
  WriteLine(
      ErrorLine(msg.value("id", json()), "input must hold \"call\", \"drop\" or \"notification\""));
}

Status HeadlessShell::Run() {
  std::string line;
  while (std::getline(in_, line)) Handle(line);
  tasks_.Wait();
  return Ok();
}

}  // namespace parvelin::shell
