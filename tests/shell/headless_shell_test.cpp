// The headless shell's JSON lines: calls answered by id (from threads of their own), malformed
// input answered with a text, drops and notification responses handed to their handlers, and
// events, notifications, window shows and clipboard texts written as lines.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/headless/headless_shell.h"

namespace parvelin::shell {
namespace {

using nlohmann::json;

// Lines parses each output line as its own JSON value, so a line that is not JSON throws and fails
// the test.
std::vector<json> Lines(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

TEST(HeadlessShellTest, CallsDropsAndResponses) {
  // The input mixes two calls, a line that is not JSON, a blank line, a call whose name is a
  // number, an object with none of the known keys, a drop, and a notification response.
  std::istringstream in(
      R"({"id":1,"call":"Echo","args":["a",2]})"
      "\n"
      R"({"id":"two","call":"parvelin/service.App.Fail"})"
      "\n"
      "not json\n"
      "\n"
      R"({"id":3,"call":5})"
      "\n"
      R"({"id":4,"something":"else"})"
      "\n"
      R"({"drop":{"paths":["/a b","/c"],"attributes":{"data-drop-kind":"friend"}}})"
      "\n"
      R"({"notification":{"action":"ACCEPT","userData":{"fileId":"f1","n":3}}})"
      "\n");
  std::ostringstream out;
  // The handlers take mu before writing, since the shell may run them on threads other than the
  // test's.
  std::mutex mu;
  json dropped;
  std::vector<std::string> responses;
  {
    // The shell lives in the inner block, so it is gone before out is read.
    HeadlessShell sh(in, out);
    sh.SetCallHandler([](std::string_view name, const json& args) -> Result<std::string> {
      if (name == "Echo") return args.dump();
      // The second call's expected error shows the qualified name exactly as it was sent, so the
      // shell passes names through without stripping the prefix.
      return Error("it failed: " + std::string(name));
    });
    sh.SetDropHandler([&](const json& paths, const json& attributes) {
      std::lock_guard lock(mu);
      dropped = {paths, attributes};
    });
    sh.SetResponseHandler([&](const std::string& action,
                              const std::map<std::string, std::string>& user_data) {
      std::lock_guard lock(mu);
      responses.push_back(action + " " + json(user_data).dump());
    });
    // Run reads until the input ends.
    ASSERT_TRUE(sh.Run());
  }
  // Ids are keyed by their JSON text, so the number 1 and the string "1" would stay apart.
  std::map<std::string, json> by_id;
  std::vector<json> unanswerable;
  for (const json& l : Lines(out.str())) {
    if (l.contains("id") && !l["id"].is_null()) {
      by_id[l["id"].dump()] = l;
    } else {
      unanswerable.push_back(l);
    }
  }
  EXPECT_EQ(by_id["1"], json::parse(R"({"id":1,"result":["a",2]})"));
  EXPECT_EQ(by_id["\"two\""],
            json::parse(R"({"id":"two","error":"it failed: parvelin/service.App.Fail"})"));
  EXPECT_EQ(by_id["3"], json::parse(R"({"id":3,"error":"\"call\" must be a method name"})"));
  EXPECT_EQ(by_id["4"]["error"], "input must hold \"call\", \"drop\" or \"notification\"");
  // Only the non-JSON line yields an answer without an id. The blank line, the drop and the
  // notification write nothing, or this count would be higher.
  ASSERT_EQ(unanswerable.size(), 1u);
  EXPECT_EQ(unanswerable[0]["error"], "input is not a JSON object");
  EXPECT_EQ(dropped, json::parse(R"([["/a b","/c"],{"data-drop-kind":"friend"}])"));
  // Only text values survive in the user data: the numeric n is dropped, while fileId passes
  // through.
  EXPECT_EQ(responses, (std::vector<std::string>{R"(ACCEPT {"fileId":"f1"})"}));
}

TEST(HeadlessShellTest, WhatTheAppShowsBecomesLines) {
  std::istringstream in("");
  std::ostringstream out;
  HeadlessShell sh(in, out);
  sh.Push("update", R"({"registered":false})");
  sh.Push("toast", R"("Paired with Bob.")");
  Notification n;
  n.id = "f1";
  n.title = "Bob sent a.txt";
  n.body = "Accept or deny in Parvelin.";
  n.category = "pv-decide";
  n.user_data = {{"fileId", "f1"}};
  sh.Notify(n);
  sh.ShowWindow();
  sh.SetClipboard("/tmp/a \"b\".txt");
  // With empty input Run returns at once, and the lines written by the calls above are left in
  // out.
  ASSERT_TRUE(sh.Run());
  std::vector<json> lines = Lines(out.str());
  std::vector<json> want = {
      json::parse(R"({"event":"update","data":{"registered":false}})"),
      json::parse(R"({"event":"toast","data":"Paired with Bob."})"),
      json::parse(R"({"event":"notify","data":{"id":"f1","title":"Bob sent a.txt",
          "body":"Accept or deny in Parvelin.","category":"pv-decide",
          "userData":{"fileId":"f1"}}})"),
      json::parse(R"({"event":"show"})"),
      json::parse(R"({"event":"clipboard","data":"/tmp/a \"b\".txt"})"),
  };
  // Lines appear in call order, and a pushed event's data is embedded as the given JSON rather
  // than quoted again.
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace parvelin::shell
