/*
 * Each method name maps to a table row holding its parameter labels and kinds and a lambda that
 * calls the matching App method and renders its result as JSON text. Call strips the qualified
 * prefix, finds the row, and turns null arguments into an empty list. It then runs Check, which
 * compares the count and then each argument's kind against the row. Only after that does the
 * lambda read the arguments through Args. Status methods answer through Done, methods that return
 * nothing answer "null", and the table is built once and only read afterwards.
 */
#include "service/dispatch.h"

#include <cstdint>
#include <functional>
#include <limits>

#include "agent/state.h"

namespace parvelin::service {
namespace {

using nlohmann::json;

// Kind is what one positional argument must be.
enum class Kind { kText, kTexts, kFlag, kInt };

// One parameter of a method; its label appears in both error texts Check writes, alone or joined
// by ParamList.
struct Param {
  const char* label;  // as the error texts name it: "friend id"
  Kind kind;
};

// Args reads arguments that were checked against the method's parameters.
class Args {
 public:
  // Args keeps a reference to the checked array, so it must not outlive it. Each getter converts
  // without checking again, which is why run is called only after Check accepted the array; a
  // wrong kind would make nlohmann's get throw.
  explicit Args(const json& a) : a_(a) {}
  std::string Text(size_t i) const { return a_[i].get<std::string>(); }
  bool Flag(size_t i) const { return a_[i].get<bool>(); }
  int64_t Int(size_t i) const { return a_[i].get<int64_t>(); }
  std::vector<std::string> Texts(size_t i) const {
    return a_[i].get<std::vector<std::string>>();
  }

 private:
  const json& a_;
};

// run receives the arguments only after they matched params in count and kinds; its text is the
// JSON answer, and its error fails the call.
struct Method {
  const char* name;
  std::vector<Param> params;
  std::function<Result<std::string>(App&, const Args&)> run;
};

// The JSON literal answered by every method without a result.
const char* const kNull = "null";

// Done turns a Status into the JSON answer of a method without results.
Result<std::string> Done(const Status& s) {
  // A failed Status passes its error through unchanged, so the caller sees the method's own error
  // text.
  if (!s) return s.error();
  return std::string(kNull);
}

const std::vector<Method>& Table() {
  // A function-local static is built on first use, and C++ makes that first initialisation
  // thread-safe; after that it is only read. The row order is the order MethodNames reports.
  static const std::vector<Method> table = {
      {"GetState", {}, [](App& app, const Args&) -> Result<std::string> {
         return agent::ToJSON(app.GetState());
       }},
      {"Register", {{"server URL", Kind::kText}, {"display name", Kind::kText}},
       [](App& app, const Args& a) -> Result<std::string> {
         PV_ASSIGN_OR_RETURN(agent::AppState st, app.Register(a.Text(0), a.Text(1)));
         return agent::ToJSON(st);
       }},
      {"CreatePairing", {}, [](App& app, const Args&) -> Result<std::string> {
         PV_ASSIGN_OR_RETURN(Pairing p, app.CreatePairing());
         return ToJSON(p);
       }},
      {"StopPairing", {}, [](App& app, const Args&) -> Result<std::string> {
         app.StopPairing();
         return std::string(kNull);
       }},
      {"JoinPairing", {{"code", Kind::kText}}, [](App& app, const Args& a) -> Result<std::string> {
         PV_ASSIGN_OR_RETURN(agent::Friend f, app.JoinPairing(a.Text(0)));
         return agent::ToJSON(f);
       }},
      {"SendTo", {{"friend id", Kind::kText}, {"list of paths", Kind::kTexts}},
       [](App& app, const Args& a) -> Result<std::string> {
         app.SendTo(a.Text(0), a.Texts(1));
         return std::string(kNull);
       }},
      {"SendToTag", {{"tag", Kind::kText}, {"list of paths", Kind::kTexts}},
       [](App& app, const Args& a) -> Result<std::string> {
         app.SendToTag(a.Text(0), a.Texts(1));
         return std::string(kNull);
       }},
      {"AddTag", {{"friend id", Kind::kText}, {"tag", Kind::kText}},
       [](App& app, const Args& a) { return Done(app.AddTag(a.Text(0), a.Text(1))); }},
      {"RemoveTag", {{"friend id", Kind::kText}, {"tag", Kind::kText}},
       [](App& app, const Args& a) { return Done(app.RemoveTag(a.Text(0), a.Text(1))); }},
      {"Cancel", {{"file id", Kind::kText}},
       [](App& app, const Args& a) { return Done(app.Cancel(a.Text(0))); }},
      {"DecideAlways", {{"friend id", Kind::kText}},
       [](App& app, const Args& a) { return Done(app.DecideAlways(a.Text(0))); }},
      {"DecideAsk", {{"file id", Kind::kText}},
       [](App& app, const Args& a) { return Done(app.DecideAsk(a.Text(0))); }},
      {"AcceptFile", {{"file id", Kind::kText}},
       [](App& app, const Args& a) { return Done(app.AcceptFile(a.Text(0))); }},
      {"DenyFile", {{"file id", Kind::kText}},
       [](App& app, const Args& a) { return Done(app.DenyFile(a.Text(0))); }},
      {"SetPolicy", {{"friend id", Kind::kText}, {"policy", Kind::kText}},
       [](App& app, const Args& a) { return Done(app.SetPolicy(a.Text(0), a.Text(1))); }},
      {"SetLimits",
       {{"friend id", Kind::kText}, {"maximum files", Kind::kInt}, {"maximum bytes", Kind::kInt}},
       [](App& app, const Args& a) {
         return Done(app.SetLimits(a.Text(0), a.Int(1), a.Int(2)));
       }},
      {"Unfriend", {{"friend id", Kind::kText}},
       [](App& app, const Args& a) { return Done(app.Unfriend(a.Text(0))); }},
      {"SetAlias", {{"friend id", Kind::kText}, {"alias", Kind::kText}},
       [](App& app, const Args& a) { return Done(app.SetAlias(a.Text(0), a.Text(1))); }},
      {"ClearAlias", {{"friend id", Kind::kText}},
       [](App& app, const Args& a) { return Done(app.ClearAlias(a.Text(0))); }},
      {"RenameSelf", {{"name", Kind::kText}},
       [](App& app, const Args& a) { return Done(app.RenameSelf(a.Text(0))); }},
      {"GetSettings", {}, [](App& app, const Args&) -> Result<std::string> {
         return ToJSON(app.GetSettings());
       }},
      {"SetNotify", {{"on or off", Kind::kFlag}},
       [](App& app, const Args& a) { return Done(app.SetNotify(a.Flag(0))); }},
      {"SetLaunchAtLogin", {{"on or off", Kind::kFlag}},
       [](App& app, const Args& a) { return Done(app.SetLaunchAtLogin(a.Flag(0))); }},
      {"Copy", {{"text", Kind::kText}},
       [](App& app, const Args& a) { return Done(app.Copy(a.Text(0))); }},
      {"CopyFile", {{"path", Kind::kText}},
       [](App& app, const Args& a) { return Done(app.CopyFile(a.Text(0))); }},
      {"Open", {{"path", Kind::kText}},
       [](App& app, const Args& a) { return Done(app.Open(a.Text(0))); }},
      {"Reveal", {{"path", Kind::kText}},
       [](App& app, const Args& a) { return Done(app.Reveal(a.Text(0))); }},
      {"Trash", {{"path", Kind::kText}, {"file id", Kind::kText}},
       [](App& app, const Args& a) -> Result<std::string> {
         PV_ASSIGN_OR_RETURN(bool existed, app.Trash(a.Text(0), a.Text(1)));
         // The bool becomes a bare JSON literal, true or false.
         return std::string(existed ? "true" : "false");
       }},
      {"Forget", {{"file id", Kind::kText}}, [](App& app, const Args& a) -> Result<std::string> {
         app.Forget(a.Text(0));
         return std::string(kNull);
       }},
      {"Exists", {{"path", Kind::kText}}, [](App& app, const Args& a) -> Result<std::string> {
         return std::string(app.Exists(a.Text(0)) ? "true" : "false");
       }},
      {"SetUnread", {{"count", Kind::kInt}}, [](App& app, const Args& a) -> Result<std::string> {
         app.SetUnread(a.Int(0));
         return std::string(kNull);
       }},
  };
  return table;
}

const Method* Find(std::string_view name) {
  // Linear search by exact, case-sensitive name; the first row with that name wins.
  for (const Method& m : Table()) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

const char* KindText(Kind k) {
  switch (k) {
    case Kind::kText:
      return "a text";
    case Kind::kTexts:
      return "a list of texts";
    case Kind::kFlag:
      return "true or false";
    case Kind::kInt:
      return "an integer";
  }
  return "";
}

bool Fits(const json& v, Kind k) {
  switch (k) {
    case Kind::kText:
      return v.is_string();
    case Kind::kTexts:
      // An empty array fits, so a list of paths may be []; one non-text element rejects the whole
      // list.
      if (!v.is_array()) return false;
      for (const json& e : v) {
        if (!e.is_string()) return false;
      }
      return true;
    case Kind::kFlag:
      return v.is_boolean();
    case Kind::kInt:
      // A JSON integer within int64 (the page's whole numbers arrive as JSON integers).
      if (v.is_number_integer()) {
        // nlohmann stores parsed non-negative integers as unsigned, so those get a range check:
        // 9223372036854775807 fits and 9223372036854775808 does not. A negative integer always
        // fits, while 3.0 or "3" never does.
        return !v.is_number_unsigned() ||
               v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      }
      return false;
  }
  return false;
}

// Labels joined by ", " in parameter order, e.g. "friend id, maximum files, maximum bytes" for
// SetLimits.
std::string ParamList(const Method& m) {
  std::string s;
  for (const Param& p : m.params) {
    if (!s.empty()) s += ", ";
    s += p.label;
  }
  return s;
}

// Check gives the error text for arguments that do not fit m, or nothing.
std::optional<std::string> Check(const Method& m, const json& args) {
  // The count is checked before any kind, so an error names either the count or the first
  // misfitting argument, never both.
  size_t n = args.size();
  if (n != m.params.size()) {
    // E.g. SetLimits given two arguments gives "SetLimits takes 3 arguments (friend id, maximum
    // files, maximum bytes), got 2", and GetState given one gives "GetState takes no arguments,
    // got 1".
    std::string want = m.params.empty() ? std::string("no arguments")
                       : m.params.size() == 1
                           ? "1 argument (" + ParamList(m) + ")"
                           : std::to_string(m.params.size()) + " arguments (" + ParamList(m) + ")";
    return std::string(m.name) + " takes " + want + ", got " + std::to_string(n);
  }
  for (size_t i = 0; i < n; ++i) {
    const Param& p = m.params[i];
    // Positions in the text count from 1, so args[1] of SetLimits is reported as argument 2.
    if (!Fits(args[i], p.kind)) {
      return std::string(m.name) + ": argument " + std::to_string(i + 1) + " (" + p.label +
             ") must be " + KindText(p.kind);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> Call(App& app, std::string_view name, const json& args) {
  // One leading prefix is removed, so "parvelin/service.App.GetState" becomes "GetState", and the
  // error texts below use the bare name.
  if (name.starts_with(kQualifiedPrefix)) name.remove_prefix(kQualifiedPrefix.size());
  const Method* m = Find(name);
  if (m == nullptr) return Error("unknown method \"" + std::string(name) + "\"");
  static const json kNoArgs = json::array();
  // Null becomes the shared empty array, so a method without parameters accepts null or []; being
  // static, it outlives this call's Args.
  const json& a = args.is_null() ? kNoArgs : args;
  // An object, text or number is rejected here, before Check indexes the arguments by position.
  if (!a.is_array()) return Error(std::string(m->name) + ": the arguments must be a list");
  if (auto bad = Check(*m, a)) return Error(*bad);
  return m->run(app, Args(a));
}

Result<std::string> CallJSON(App& app, std::string_view name, std::string_view args_json) {
  // With exceptions off, malformed text yields a discarded value instead of a throw; its error
  // names the method as given, with any prefix still on it.
  json args = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) {
    return Error(std::string(name) + ": the arguments are not valid JSON");
  }
  return Call(app, name, args);
}

std::vector<std::string> MethodNames() {
  std::vector<std::string> names;
  for (const Method& m : Table()) names.emplace_back(m.name);
  return names;
}

}  // namespace parvelin::service
