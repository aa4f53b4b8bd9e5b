// The shell's side of the agent: the emitter, the held-file notifications and the responses to
// them, and the routing of dropped files; with a real (unregistered) Agent behind them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "fake_shell.h"
#include "shell/drop.h"
#include "shell/emitter.h"
#include "shell/notifications.h"
#include "testing/temp_dir.h"

namespace parvelin::shell {
namespace {

using nlohmann::json;

// Device is an unregistered Agent whose emitter pushes to a FakeShell.
struct Device {
  testing::TempDir dir;
  FakeShell shell;
  // em serves both as the agent's Emitter and as the object the test wires to the FakeShell after
  // the agent exists.
  std::shared_ptr<emitter> em = std::make_shared<emitter>();
  std::shared_ptr<agent::Agent> ag;

  Device() {
    agent::Options opts;
    opts.files.config = dir / "config.json";
    opts.files.prefs = dir / "prefs.json";
    ag = agent::Agent::New(dir / "downloads", "http://relay.example", true, em, opts);
    // The window and the state and notification queries are attached after New, so any notice sent
    // during New finds no window and is dropped.
    em->win = &shell;
    // The lambdas hold a raw pointer to the agent, which stays valid while ag owns it.
    em->state = [a = ag.get()] { return a->State(); };
    em->notifyOn = [a = ag.get()] { return a->GetNotify(); };
  }
  // Stop runs before the members are destroyed, so the agent is halted while the shell and emitter
  // it reports to still exist.
  ~Device() { ag->Stop(); }

  std::vector<std::string> Toasts() {
    std::vector<std::string> out;
    // Toast payloads are JSON strings, so each is parsed back to plain text, and other events are
    // skipped.
    for (const auto& [name, data] : shell.pushed()) {
      if (name == "toast") out.push_back(json::parse(data).get<std::string>());
    }
    return out;
  }
};

TEST(EmitterTest, NoticesBeforeTheWindowExistsAreDropped) {
  FakeShell shell;
  emitter em;
  int states = 0;
  em.state = [&] {
    ++states;
    return agent::AppState{};
  };
  // With no window, every notice is dropped and the state callback is never called.
  em.Changed();
  em.Toast("hello");
  em.Paired(agent::Friend{});
  em.Sealed("f1", "a.txt", "Bob", true);  // no notifier yet
  EXPECT_EQ(states, 0);
  EXPECT_TRUE(shell.pushed().empty());

  // Once a window exists, Changed pulls the state once and pushes it as update. Toast and Paired
  // then push their payloads in call order.
  em.win = &shell;
  em.Changed();
  em.Toast("Sent 1 file to Bob.");
  agent::Friend f;
  f.ID = "u1";
  f.Name = "Bob";
  em.Paired(f);
  EXPECT_EQ(states, 1);
  auto pushed = shell.pushed();
  ASSERT_EQ(pushed.size(), 3u);
  EXPECT_EQ(pushed[0].first, "update");
  // The update payload is exactly agent::ToJSON of whatever state returned, here a default
  // AppState.
  EXPECT_EQ(pushed[0].second, agent::ToJSON(agent::AppState{}));
  EXPECT_EQ(pushed[1].first, "toast");
  EXPECT_EQ(json::parse(pushed[1].second), "Sent 1 file to Bob.");
  EXPECT_EQ(pushed[2].first, "paired");
  EXPECT_EQ(pushed[2].second, agent::ToJSON(f));
}

TEST(EmitterTest, SealedNotifiesOnlyWhileTheUserWantsNotifications) {
  emitter em;
  std::vector<std::string> calls;
  em.notify = [&](const std::string& id, const std::string& name, const std::string& sender,
                  bool first) {
    calls.push_back(id + "|" + name + "|" + sender + "|" + (first ? "first" : "ask"));
  };
  bool on = false;
  em.notifyOn = [&] { return on; };
  // With notifyOn false the notifier is not called. No window is set in this test, so Sealed needs
  // only notify and notifyOn.
  em.Sealed("f1", "a.txt", "Bob", true);
  EXPECT_TRUE(calls.empty());
  on = true;
  em.Sealed("f2", "b.txt", "Bob", false);
  // first=false reaches the notifier as the ask form.
  EXPECT_EQ(calls, (std::vector<std::string>{"f2|b.txt|Bob|ask"}));
}

TEST(NotificationsTest, TheTwoShapes) {
  // A first request asks for a standing decision and carries no category, while a later one says
  // the file was sent and uses pv-decide. Both carry the file id as fileId.
  Notification first = HeldFileNotification("id-1", "plan.pdf", "Bob", true);
  EXPECT_EQ(first.id, "id-1");
  EXPECT_EQ(first.title, "Bob wants to send you plan.pdf");
  EXPECT_EQ(first.body, "Open Parvelin: always accept, ask every time, or deny.");
  EXPECT_EQ(first.category, "");
  EXPECT_EQ(first.user_data, (std::map<std::string, std::string>{{"fileId", "id-1"}}));

  Notification ask = HeldFileNotification("id-2", "plan.pdf", "Bob", false);
  EXPECT_EQ(ask.title, "Bob sent plan.pdf");
  EXPECT_EQ(ask.body, "Accept or deny in Parvelin.");
  EXPECT_EQ(ask.category, "pv-decide");
  EXPECT_EQ(ask.user_data, (std::map<std::string, std::string>{{"fileId", "id-2"}}));

  FakeShell shell;
  // makeNotifier returns a callable that builds the same notification and hands it to the shell's
  // Notify.
  makeNotifier(shell)("id-3", "x.zip", "Ann", false);
  ASSERT_EQ(shell.notes().size(), 1u);
  EXPECT_EQ(shell.notes()[0].title, "Ann sent x.zip");
}

TEST(NotificationsTest, ResponsesActOnTheFileOrShowTheWindow) {
  Device d;
  struct Case {
    const char* action;
    std::map<std::string, std::string> user_data;
    int shows;
  } cases[] = {
      {"ACCEPT", {}, 0},                       // no file id: nothing, no window
      {"DENY", {}, 0},
      {"ACCEPT", {{"fileId", ""}}, 0},
      {"ACCEPT", {{"fileId", "no-such-file"}}, 0},  // names no held file: nothing
      {"DENY", {{"fileId", "no-such-file"}}, 0},
      {"accept", {{"fileId", "no-such-file"}}, 1},  // compared exactly: a click
      {"default", {{"fileId", "f"}}, 1},
      {"", {}, 1},
  };
  // Only the exact actions ACCEPT and DENY act on a file, and only when fileId is non-empty, and
  // neither opens the window. Any other action, including lowercase accept, counts as a click and
  // shows the window once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    int before = d.shell.shows();
    HandleResponse(*d.ag, d.shell, c.action, c.user_data);
    // Counting the difference keeps each case independent, since one Device serves all of them.
    EXPECT_EQ(d.shell.shows() - before, c.shows);
  }
}

TEST(DropTest, RoutesByTheTargetsMarking) {
  // The friend text is the agent's answer to a send to a friend not in the list, and the group
  // text is its answer to an empty group. Each toast therefore shows which send the drop reached.
  const std::string gone = "That friend isn\u2019t in your list anymore.";
  json three = json::array({"/home/a/1.txt", "/home/a/2.txt", "/home/a/folder"});
  struct Case {
    const char* what;
    json paths;
    json attributes;
    std::vector<std::string> toasts;  // the agent's answer shows which operation was called
  } cases[] = {
      {"friend row", three,
       {{"data-file-drop-target", ""}, {"data-drop-kind", "friend"}, {"data-drop-id", "u1"}},
       {gone}},
      {"group row", three,
       {{"data-drop-kind", "tag"}, {"data-drop-name", "work"}, {"data-drop-id", "u1"}},
       {"The group work is empty."}},
      {"friend without id", three, {{"data-drop-kind", "friend"}, {"data-drop-id", ""}}, {}},
      {"group without name", three, {{"data-drop-kind", "tag"}}, {}},
      {"kind with a capital", three, {{"data-drop-kind", "Friend"}, {"data-drop-id", "u1"}}, {}},
      {"unmarked element", three, json::object(), {}},
      {"no target", three, nullptr, {}},
      {"target of the wrong type", three, "friend", {}},
      {"id of the wrong type", three, {{"data-drop-kind", "friend"}, {"data-drop-id", 5}}, {}},
      {"no paths", json::array(), {{"data-drop-kind", "friend"}, {"data-drop-id", "u1"}}, {}},
      {"paths of the wrong type", json::array({"/a", 1}),
       {{"data-drop-kind", "friend"}, {"data-drop-id", "u1"}}, {}},
      {"paths not a list", "/a", {{"data-drop-kind", "friend"}, {"data-drop-id", "u1"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Device per case keeps the toasts of one drop out of the next.
    Device d;
    // Routing needs a lower-case kind with a non-empty text id (friend) or name (tag), plus a
    // non-empty list of text paths. Anything else calls nothing and leaves no toast, and a tag
    // target ignores data-drop-id.
    RouteDrop(*d.ag, c.paths, c.attributes);
    EXPECT_EQ(d.Toasts(), c.toasts);
  }
}

}  // namespace
}  // namespace parvelin::shell
