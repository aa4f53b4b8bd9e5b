/*
 * Runs Client against a ScriptedServer, which replays queued or handler-made replies and records
 * every request it receives. The Endpoints table pins each call's method, percent-encoded target,
 * exact JSON body and headers, and what the answer decodes to. AnswerRules covers how answers are
 * judged and when an APIError ends up inside the error. The remaining tests cover transport
 * failures, size limits on answers, the streamed upload of Send, and one Client shared across
 * threads.
 */
#include "client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "base/memio.h"
#include "testing/scripted_server.h"

namespace parvelin::client {
namespace {

namespace pt = parvelin::testing;

class ClientTest : public ::testing::Test {
 protected:
  // server is declared before client so that it already exists when client's initializer calls
  // server.URL().
  pt::ScriptedServer server;
  Client client{server.URL(), "tok-1"};

  // Only flags any count other than one. When there is no request it returns an empty record, so
  // the caller's checks fail instead of reading from an empty list.
  pt::Recorded Only() {
    auto reqs = server.Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? pt::Recorded{} : reqs.front();
  }
};

// "tags":null must decode to no tags, and the missing alias to "".
const char* kFriendJSON =
    R"({"id":"u2","name":"Bob","pubkey":"age1bob","online":true,"tags":null,"max_files":5,)"
    R"("max_bytes":1000})";

// Every endpoint: method, raw target, exact body and content type, and what the answer gives.
TEST_F(ClientTest, Endpoints) {
  struct Case {
    const char* name;
    std::function<Status(const Client&)> call;  // makes the request and checks its result
    const char* method;
    const char* target;
    const char* body;  // exact request body; nullptr: none (Content-Length 0 or absent)
    pt::Reply reply;
  } cases[] = {
      {"RenameSelf",
       [](const Client& c) -> Status {
         // The client returns the name the server answers with, not the one it sent.
         auto r = c.RenameSelf("Ann B");
         if (r) {
           EXPECT_EQ(*r, "Ann-B");
         }
         return r ? Ok() : Status(r.error());
       },
       "PATCH", "/v1/users/me", R"({"name":"Ann B"})", pt::Reply::JSON(200, R"({"name":"Ann-B"})")},
      {"CreatePairing",
       [](const Client& c) -> Status {
         auto r = c.CreatePairing();
         if (r) {
           EXPECT_EQ(r->Code, "K7Q-2ZP");
           // The fraction of a second in expires_at is dropped in the RFC3339 form, while the
           // +02:00 offset is kept.
           EXPECT_EQ(r->ExpiresAt.RFC3339(), "2030-01-02T03:04:05+02:00");
         }
         return r ? Ok() : Status(r.error());
       },
       "POST", "/v1/pairings", nullptr,
       pt::Reply::JSON(201, R"({"code":"K7Q-2ZP","expires_at":"2030-01-02T03:04:05.9+02:00"})")},
      {"RedeemPairing",
       [](const Client& c) -> Status {
         auto r = c.RedeemPairing("K7Q-2ZP");
         if (r) {
           EXPECT_EQ(r->ID, "u2");
           EXPECT_TRUE(r->Tags.empty());
           EXPECT_EQ(r->Alias, "");
         }
         return r ? Ok() : Status(r.error());
       },
       "POST", "/v1/pairings/redeem", R"({"code":"K7Q-2ZP"})",
       pt::Reply::JSON(200, std::string(R"({"friend":)") + kFriendJSON + "}")},
      {"WaitPairing paired",
       [](const Client& c) -> Status {
         auto r = c.WaitPairing("K7Q");
         if (r) {
           EXPECT_TRUE(r->has_value());
           if (r->has_value()) {
             EXPECT_EQ((*r)->Name, "Bob");
           }
         }
         return r ? Ok() : Status(r.error());
       },
       "POST", "/v1/pairings/wait", R"({"code":"K7Q"})",
       pt::Reply::JSON(200, std::string(R"({"friend":)") + kFriendJSON + "}")},
      {"WaitPairing 204",
       [](const Client& c) -> Status {
         // A bare 204 means no friend has paired yet, so the optional is empty.
         auto r = c.WaitPairing("K7Q");
         if (r) {
           EXPECT_FALSE(r->has_value());
         }
         return r ? Ok() : Status(r.error());
       },
       "POST", "/v1/pairings/wait", R"({"code":"K7Q"})", pt::Reply::Empty(204)},
      {"WaitPairing empty id",
       [](const Client& c) -> Status {
         // A friend whose id is empty also counts as no friend.
         auto r = c.WaitPairing("K7Q");
         if (r) {
           EXPECT_FALSE(r->has_value());
         }
         return r ? Ok() : Status(r.error());
       },
       "POST", "/v1/pairings/wait", R"({"code":"K7Q"})",
       pt::Reply::JSON(200, R"({"friend":{"id":"","name":"x"}})")},
      {"Friends",
       [](const Client& c) -> Status {
         auto r = c.Friends();
         if (r) {
           EXPECT_EQ(r->size(), 2u);
           if (r->size() == 2) {
             EXPECT_EQ((*r)[0].ID, "u2");
             EXPECT_EQ((*r)[1].Tags, std::vector<std::string>({"work"}));
             EXPECT_EQ((*r)[1].Alias, "Cee");
           }
         }
         return r ? Ok() : Status(r.error());
       },
       "GET", "/v1/friends", nullptr,
       pt::Reply::JSON(200, std::string(R"({"friends":[)") + kFriendJSON +
                                R"(,{"id":"u3","tags":["work"],"alias":"Cee"}]})")},
      {"Friends null",
       [](const Client& c) -> Status {
         auto r = c.Friends();
         if (r) {
           EXPECT_TRUE(r->empty());
         }
         return r ? Ok() : Status(r.error());
       },
       "GET", "/v1/friends", nullptr, pt::Reply::JSON(200, R"({"friends":null})")},
      {"AddTag", [](const Client& c) { return c.AddTag("a/b", "tag name"); }, "PUT",
       "/v1/friends/a%2Fb/tags/tag%20name", nullptr, pt::Reply::Empty(204)},
      {"RemoveTag", [](const Client& c) { return c.RemoveTag("u2", "w;x"); }, "DELETE",
       "/v1/friends/u2/tags/w%3Bx", nullptr, pt::Reply::JSON(200, "{}")},
      {"SetFriendAlias", [](const Client& c) { return c.SetFriendAlias("u2", "Bobby"); }, "PUT",
       "/v1/friends/u2/alias", R"({"alias":"Bobby"})", pt::Reply::Empty(204)},
      {"ClearFriendAlias", [](const Client& c) { return c.ClearFriendAlias("u 2"); }, "DELETE",
       "/v1/friends/u%202/alias", nullptr, pt::Reply::Empty(204)},
      {"Unfriend", [](const Client& c) { return c.Unfriend("u2"); }, "DELETE", "/v1/friends/u2",
       nullptr, pt::Reply::Empty(204)},
      {"SetFriendLimits",
       [](const Client& c) { return c.SetFriendLimits("u2", 5, int64_t{2} << 30); }, "PUT",
       "/v1/friends/u2/limits", R"({"max_bytes":2147483648,"max_files":5})", pt::Reply::Empty(204)},
      {"SetFriendLimits beyond 32 bits",
       [](const Client& c) { return c.SetFriendLimits("u2", 4294967306, 5); }, "PUT",
       "/v1/friends/u2/limits", R"({"max_bytes":5,"max_files":4294967306})", pt::Reply::Empty(204)},
      {"Inbox",
       [](const Client& c) -> Status {
         auto r = c.Inbox();
         if (r) {
           EXPECT_EQ(r->size(), 1u);
           if (!r->empty()) {
             // 6000000000 does not fit in 32 bits.
             EXPECT_EQ((*r)[0].Size, 6000000000);
             EXPECT_EQ((*r)[0].SenderName, "Ann");
           }
         }
         return r ? Ok() : Status(r.error());
       },
       "GET", "/v1/inbox", nullptr,
       pt::Reply::JSON(
           200, R"({"files":[{"id":"f1","sender_id":"u1","sender_name":"Ann",)"
                R"("name_enc":"x","size":6000000000,)"
                R"("created_at":"2024-05-01T12:00:00Z","deadline":"2024-05-01T12:20:00Z"}]})")},
      {"Inbox null",
       [](const Client& c) -> Status {
         auto r = c.Inbox();
         if (r) {
           EXPECT_TRUE(r->empty());
         }
         return r ? Ok() : Status(r.error());
       },
       "GET", "/v1/inbox", nullptr, pt::Reply::JSON(200, R"({"files":null})")},
      {"Outbox",
       [](const Client& c) -> Status {
         auto r = c.Outbox();
         if (r) {
           EXPECT_EQ(r->size(), 2u);
           if (r->size() == 2) {
             // A null delivered_at gives no value.
             EXPECT_FALSE((*r)[0].DeliveredAt.has_value());
             EXPECT_TRUE((*r)[1].DeliveredAt.has_value());
             EXPECT_EQ((*r)[1].Status, "delivered");
           }
         }
         return r ? Ok() : Status(r.error());
       },
       "GET", "/v1/outbox", nullptr,
       pt::Reply::JSON(
           200, R"({"files":[{"id":"o1","status":"waiting","delivered_at":null},)"
                R"({"id":"o2","status":"delivered","delivered_at":"2024-05-01T12:00:00Z"}]})")},
      {"Cancel", [](const Client& c) { return c.Cancel("f/1"); }, "DELETE", "/v1/files/f%2F1",
       nullptr, pt::Reply::Empty(204)},
  };
  // Every case gets a fresh server, so its request list holds only that case's request.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    pt::ScriptedServer srv;
    srv.Enqueue(c.reply);
    Client cl(srv.URL(), "tok-1");
    Status st = c.call(cl);
    EXPECT_TRUE(st) << st.error().Text();
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const pt::Recorded& r = reqs[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.Header("Authorization").value_or(""), "Bearer tok-1");
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.Header("Content-Type").has_value());
      // A body-carrying method without a body must still send Content-Length 0; GET and DELETE are
      // not checked for it.
      if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
        EXPECT_EQ(r.Header("Content-Length").value_or(""), "0");
      }
    }
  }
}

TEST_F(ClientTest, RegisterSendsNoAuthorization) {
  server.Enqueue(pt::Reply::JSON(201, R"({"user_id":"u1","name":"Ann 2","token":"t"})"));
  // An empty token means the request carries no Authorization header at all.
  Client anonymous(server.URL(), "");
  auto r = anonymous.Register("Ann", "age1ann");
  ASSERT_TRUE(r) << r.error().Text();
  // The name comes from the answer ("Ann 2"), not from the request.
  EXPECT_EQ(*r, (Registered{"u1", "Ann 2", "t"}));
  pt::Recorded req = Only();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/users");
  EXPECT_EQ(req.body, R"({"name":"Ann","pubkey":"age1ann"})");
  EXPECT_FALSE(req.Header("Authorization").has_value());
}

// The request routine's rules on answers, for an operation that expects a record.
TEST_F(ClientTest, AnswerRules) {
  struct Case {
    const char* name;
    pt::Reply reply;
    bool ok;
    std::optional<APIError> api;  // the APIError expected inside the error
    const char* text;             // a part of the error's text
  } cases[] = {
      {"204 leaves zero values", pt::Reply::Empty(204), true, std::nullopt, ""},
      {"200 with empty body", pt::Reply::JSON(200, ""), false, std::nullopt,
       "unexpected end of JSON input"},
      {"200 with a text that is no JSON", pt::Reply::Text(200, "hello"), false, std::nullopt,
       "invalid answer from POST "},
      {"200 with a wrong type", pt::Reply::JSON(200, R"({"code":1})"), false, std::nullopt,
       "field \"code\""},
      {"200 with unknown keys and trailing text",
       pt::Reply::JSON(200, R"({"code":"C","what":[1,2]} trailing)"), true, std::nullopt, ""},
      {"bad expires_at", pt::Reply::JSON(200, R"({"code":"C","expires_at":"soon"})"), false,
       std::nullopt, "parsing time \"soon\""},
      {"404 html page",
       pt::Reply::Text(404, "\n  <html><body>Not Found</body></html>\n", "text/html"), false,
       APIError{404, "http_error", "<html><body>Not Found</body></html>"},
       "server: <html><body>Not Found</body></html> (http_error, HTTP 404)"},
      {"429 envelope", pt::Reply::Envelope(429, "rate_limited", "Slow down"), false,
       APIError{429, "rate_limited", "Slow down"}, "server: Slow down (rate_limited, HTTP 429)"},
      {"envelope without code", pt::Reply::JSON(400, R"({"error":{"message":"m"}})"), false,
       APIError{400, "http_error", R"({"error":{"message":"m"}})"}, "(http_error, HTTP 400)"},
      {"302 not followed, empty body",
       [] {
         // The 302 is not followed but judged as the answer, and its empty body fails to decode as
         // the record.
         pt::Reply r = pt::Reply::Empty(302);
         r.headers.emplace_back("Location", "/elsewhere");
         return r;
       }(),
       false, std::nullopt, "unexpected end of JSON input"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    pt::ScriptedServer srv;
    srv.Enqueue(c.reply);
    // Every case goes through CreatePairing, a POST that expects a record. A 204 gives a
    // zero-valued Pairing. Unknown keys and text after the record are accepted here, unlike in
    // decodeAPIError, which falls back when an envelope has trailing text.
    auto r = Client(srv.URL(), "t").CreatePairing();
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(srv.Count(), 1u);  // never retried, never redirected
    if (r) {
      if (c.reply.status == 204) {
        EXPECT_EQ(*r, Pairing{});
      }
      continue;
    }
    EXPECT_NE(r.error().Text().find(c.text), std::string::npos) << r.error().Text();
    const APIError* api = r.error().Find<APIError>();
    // An APIError is inside the error exactly in the cases that list one.
    ASSERT_EQ(api != nullptr, c.api.has_value());
    if (api) {
      EXPECT_EQ(*api, *c.api);
    }
  }
}

TEST_F(ClientTest, ThreeXXWithoutRecordIsSuccess) {
  // For a call that expects no record, a 307 pointing back at the same server counts as success.
  // The count of 1 shows the redirect was not followed.
  pt::Reply r = pt::Reply::Empty(307);
  r.headers.emplace_back("Location", server.URL() + "/other");
  server.Enqueue(r);
  Status st = client.Unfriend("u2");
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(server.Count(), 1u);
}

TEST_F(ClientTest, LongErrorBodyIsJudgedOnItsFirstMebibyte) {
  pt::Reply r;
  r.status = 500;
  r.content_type = "text/plain";
  // 3u << 20 is 3 MiB of 'x' produced by the generator, yet the message keeps only the first
  // kMaxErrorBody bytes.
  r.gen_size = 3u << 20;
  // The generator's first argument is ignored here; each piece handed over is simply filled.
  r.gen = [](uint64_t, std::span<char> out) { std::fill(out.begin(), out.end(), 'x'); };
  server.Enqueue(r);
  Status st = client.Unfriend("u2");
  ASSERT_FALSE(st);
  const APIError* api = st.error().Find<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 500);
  EXPECT_EQ(api->Code, "http_error");
  EXPECT_EQ(api->Message, std::string(kMaxErrorBody, 'x'));
}

TEST_F(ClientTest, OversizedJSONAnswerIsRefused) {
  pt::Reply r;
  // One byte over kMaxJSONAnswer, all white space, is enough for the answer to be refused.
  r.gen_size = kMaxJSONAnswer + 1;
  r.gen = [](uint64_t, std::span<char> out) { std::fill(out.begin(), out.end(), ' '); };
  server.Enqueue(r);
  auto inbox = client.Inbox();
  ASSERT_FALSE(inbox);
  EXPECT_EQ(inbox.error().Text(),
            "invalid answer from GET " + server.URL() + "/v1/inbox: longer than 64 MiB");
}

TEST_F(ClientTest, TransportFailureNamesMethodAndURL) {
  std::string url;
  {
    pt::ScriptedServer gone;
    url = gone.URL();
  }  // the port is closed now
  // The server's scope has ended, so its port no longer accepts connections and the request fails
  // before any answer arrives.
  auto r = Client(url, "t").Inbox();
  ASSERT_FALSE(r);
  // rfind at position 0 is a starts-with check. A transport failure carries no APIError.
  EXPECT_EQ(r.error().Text().rfind("GET " + url + "/v1/inbox: ", 0), 0u) << r.error().Text();
  EXPECT_EQ(r.error().Find<APIError>(), nullptr);
}

TEST_F(ClientTest, DroppedConnectionIsATransportFailure) {
  // Drop closes the connection without sending an answer.
  server.Enqueue(pt::Reply::Drop());
  auto r = client.Friends();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("GET " + server.URL() + "/v1/friends: ", 0), 0u)
      << r.error().Text();
  EXPECT_EQ(r.error().Find<APIError>(), nullptr);
}

TEST_F(ClientTest, SendStreamsTheBodyWithItsLength) {
  std::string payload(300000, '\0');
  // Casting i * 7 to char puts zero bytes and every other byte value into the payload.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  server.Enqueue(pt::Reply::JSON(
      200, R"({"files":[{"id":"f1","recipient_id":"u1"},{"id":"f2","recipient_id":"u2"}]})"));
  BytesReader body(payload);
  // "YWJj-_" uses only characters that need no encoding and appears as is, while the comma joining
  // the recipient ids is encoded as %2C.
  auto r = client.Send({"u1", "u2"}, "YWJj-_", static_cast<int64_t>(payload.size()), body);
  ASSERT_TRUE(r) << r.error().Text();
  // The answer pairs each new file id with its recipient.
  EXPECT_EQ(*r, (std::vector<UploadedFile>{{"f1", "u1"}, {"f2", "u2"}}));
  pt::Recorded req = Only();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/v1/files?name=YWJj-_&to=u1%2Cu2");
  // The body is sent with its exact length, with no chunked Transfer-Encoding and no Content-Type.
  EXPECT_EQ(req.Header("Content-Length").value_or(""), std::to_string(payload.size()));
  EXPECT_FALSE(req.Header("Content-Type").has_value());
  EXPECT_FALSE(req.Header("Transfer-Encoding").has_value());
  EXPECT_EQ(req.body, payload);
}

TEST_F(ClientTest, SendRefusalAndShortBody) {
  // A 413 envelope on an upload comes back as an APIError with that status.
  server.Enqueue(pt::Reply::Envelope(413, "too_large", "File is over the limit"));
  BytesReader body("abc");
  auto r = client.Send({"u1"}, "n", 3, body);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().Find<APIError>(), nullptr);
  EXPECT_EQ(r.error().Find<APIError>()->Status, 413);

  // A body that ends before its declared length fails instead of leaving the relay waiting.
  BytesReader short_body("abc");
  // The reader gives 3 bytes against a declared length of 10.
  auto s = client.Send({"u1"}, "n", 10, short_body);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("the request body ended after 3 of 10 bytes"), std::string::npos)
      << s.error().Text();
}

// One Client serves several threads at once and reuses its connections.
TEST(ClientConcurrencyTest, SharedClientReusesConnections) {
  pt::ScriptedServer::Options opts;
  opts.keep_alive = true;
  pt::ScriptedServer server(opts);
  server.SetHandler([](const pt::Recorded&) {
    return pt::Reply::JSON(200, R"({"files":[{"id":"f1","size":3}]})");
  });
  Client client(server.URL(), "t");
  // With keep-alive, the five calls in a row share one connection.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Inbox());
  EXPECT_EQ(server.Connections(), 1u);

  constexpr int kThreads = 6, kEach = 15;
  std::atomic<int> ok{0};
  {
    // std::jthread joins when destroyed, so the block ends only after every thread has finished,
    // and the counts below are final.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        Client copy = client;  // copies share the connection pool
        for (int i = 0; i < kEach; ++i) {
          auto r = copy.Inbox();
          if (r && r->size() == 1 && (*r)[0].Size == 3) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // 5 + 6 * 15 = 95 requests in all.
  EXPECT_EQ(server.Count(), 5u + kThreads * kEach);
  // At most 1 + 6 + 8 = 15 connections for 95 requests means the pool reused connections across
  // threads.
  EXPECT_LE(server.Connections(), 1u + kThreads + 8u);
}

}  // namespace
}  // namespace parvelin::client
