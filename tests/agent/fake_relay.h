// FakeRelay scripts the relay's answers per endpoint on the scripted server, for what a real
// relay never answers (error envelopes, undecodable bodies, chosen friends and outboxes, hostile
// names and ids). Unscripted endpoints answer as an idle relay: an empty inbox, no friends, an
// empty outbox; anything else 404 with an error envelope.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/store.h"
#include "e2ecrypt/e2ecrypt.h"
#include "test_util.h"
#include "testing/scripted_server.h"

namespace parvelin::agent::testutil {

class FakeRelay {
 public:
  using Route = std::function<parvelin::testing::Reply(const parvelin::testing::Recorded&)>;

  FakeRelay() {
    server.SetHandler([this](const parvelin::testing::Recorded& r) { return handle(r); });
  }

  std::string URL() const { return server.URL(); }

  // On scripts "METHOD /path" (the path as sent, escapes untouched).
  void On(const std::string& method_path, Route route) {
    std::lock_guard lock(mu_);
    routes_[method_path] = std::move(route);
  }
  void OnJSON(const std::string& method_path, const std::string& body, int status = 200) {
    On(method_path,
       [body, status](const auto&) { return parvelin::testing::Reply::JSON(status, body); });
  }

  // Calls lists "METHOD /path" of every request so far, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  parvelin::testing::ScriptedServer server;

 private:
  parvelin::testing::Reply handle(const parvelin::testing::Recorded& r) {
    Route route;
    {
      std::lock_guard lock(mu_);
      if (auto it = routes_.find(r.method + " " + r.path); it != routes_.end()) route = it->second;
    }
    if (route) return route(r);
    using parvelin::testing::Reply;
    if (r.method == "GET" && r.path == "/v1/inbox") return Reply::JSON(200, R"({"files":[]})");
    if (r.method == "GET" && r.path == "/v1/friends") return Reply::JSON(200, R"({"friends":[]})");
    if (r.method == "GET" && r.path == "/v1/outbox") return Reply::JSON(200, R"({"files":[]})");
    return Reply::Envelope(404, "not_found", "No such endpoint.");
  }

  std::mutex mu_;
  std::map<std::string, Route> routes_;
};

// WriteRegistration stores a config.json for `server` with a fresh key pair, as if the device
// had registered there as user "me" with token "tok"; returns the configuration.
inline deviceConfig WriteRegistration(const FilePaths& files, const std::string& server,
                                      const std::string& name = "Me") {
  auto keys = e2ecrypt::GenerateIdentity();
  deviceConfig cfg{server, "me", name, "tok", keys->identity, keys->recipient};
  (void)saveConfig(cfg, files);
  return cfg;
}

}  // namespace parvelin::agent::testutil
