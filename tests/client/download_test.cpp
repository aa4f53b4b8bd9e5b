/*
 * Drives Client::Download against a scripted local server that records each request and replays
 * queued or computed replies. The Collect sink records the status passed to Open and every byte
 * written, so each test can tell whether the body was opened, how much of it arrived, and which
 * error came back. The cases cover the Range and Authorization headers, the statuses that count as
 * refusals along with their APIError, and failures during or before the body: a cut stream, a
 * dropped connection and a sink that refuses to open.
 */
#include <gtest/gtest.h>

#include "client/client.h"
#include "testing/scripted_server.h"

namespace parvelin::client {
namespace {

namespace pt = parvelin::testing;

// Collect is a DownloadSink that keeps what arrives.
class Collect : public DownloadSink {
 public:
  // opened stays 0 until Open is called, which lets tests see that a reply was refused before the
  // sink was touched; it is recorded even when fail_open makes the call fail.
  Status Open(int status) override {
    opened = status;
    if (fail_open) return Error("open refused");
    return Ok();
  }
  Status Write(std::span<const uint8_t> data) override {
    got.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Ok();
  }
  int opened = 0;
  bool fail_open = false;
  std::string got;
};

// The bytes cycle with period 251, so a slice taken at the wrong offset differs from the expected
// one; for example byte 1000 is 1000 % 251 = 247.
const std::string kPayload = [] {
  std::string s(200000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
  return s;
}();

TEST(DownloadTest, RangeHeaderAndAuthorization) {
  struct Case {
    const char* name;
    std::string token;
    int64_t offset;
    std::optional<std::string> range;
    int status;
  } cases[] = {
      {"from the start", "tok", 0, std::nullopt, 200},
      {"resumed", "tok", 1000, "bytes=1000-", 206},
      {"empty token still sends the header", "", 5, "bytes=5-", 206},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pt::ScriptedServer srv;
    // The handler answers from the request's Range header, giving 200 with the whole payload or
    // 206 with the tail, as the status column expects.
    srv.SetHandler([](const pt::Recorded& r) { return pt::Reply::Range(r, kPayload); });
    Collect sink;
    Status st = Client(srv.URL(), c.token).Download("f/1", c.offset, sink);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(sink.opened, c.status);
    EXPECT_EQ(sink.got, kPayload.substr(static_cast<size_t>(c.offset)));
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    // The slash in "f/1" is escaped as %2F, so the id stays a single path segment.
    EXPECT_EQ(reqs[0].target, "/v1/files/f%2F1");
    EXPECT_EQ(reqs[0].Header("Range"), c.range);
    // The header is sent even with an empty token, as the third case requires; its exact value is
    // compared only when the token is not empty.
    EXPECT_TRUE(reqs[0].Header("Authorization").has_value());
    if (!c.token.empty()) {
      EXPECT_EQ(*reqs[0].Header("Authorization"), "Bearer " + c.token);
    }
  }
}

// Only 200 and 206 open the sink. Any other status, including 204 and an unfollowed 302, ends in
// an APIError; an empty or non-envelope body yields code "http_error" with the body text, if any,
// as the message.
TEST(DownloadTest, EveryOtherStatusIsARefusal) {
  struct Case {
    pt::Reply reply;
    APIError want;
  } cases[] = {
      {pt::Reply::Empty(416), {416, "http_error", ""}},
      {pt::Reply::Envelope(404, "not_found", "No such file"), {404, "not_found", "No such file"}},
      {pt::Reply::Envelope(429, "busy", "Try later"), {429, "busy", "Try later"}},
      {pt::Reply::Empty(204), {204, "http_error", ""}},
      {pt::Reply::Text(302, "moved"), {302, "http_error", "moved"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.Status);
    pt::ScriptedServer srv;
    srv.Enqueue(c.reply);
    Collect sink;
    Status st = Client(srv.URL(), "t").Download("f1", 0, sink);
    ASSERT_FALSE(st);
    const APIError* api = st.error().Find<APIError>();
    ASSERT_NE(api, nullptr) << st.error().Text();
    EXPECT_EQ(*api, c.want);
    EXPECT_EQ(sink.opened, 0);  // never opened
  }
}

TEST(DownloadTest, CutStreamAndFailures) {
  pt::ScriptedServer srv;
  Client client(srv.URL(), "t");

  pt::Reply cut = pt::Reply::Text(200, kPayload, "application/octet-stream");
  // The server stops after 70000 bytes of a 200 reply. The sink keeps exactly those bytes, and the
  // error is a transport error prefixed with method and URL, not an APIError.
  cut.cut_after = 70000;
  srv.Enqueue(cut);
  Collect got;
  Status st = client.Download("f1", 0, got);
  ASSERT_FALSE(st);
  EXPECT_EQ(got.opened, 200);
  EXPECT_EQ(got.got, kPayload.substr(0, 70000));
  EXPECT_EQ(st.error().Find<APIError>(), nullptr);
  EXPECT_EQ(st.error().Text().rfind("GET " + srv.URL() + "/v1/files/f1: ", 0), 0u)
      << st.error().Text();

  // The connection closes with no reply, so Open is never called.
  srv.Enqueue(pt::Reply::Drop());
  Collect dropped;
  st = client.Download("f1", 0, dropped);
  ASSERT_FALSE(st);
  EXPECT_EQ(dropped.opened, 0);
  EXPECT_EQ(st.error().Find<APIError>(), nullptr);

  srv.Enqueue(pt::Reply::Text(200, kPayload));
  Collect refusing;
  // The error from Open is returned unchanged, without a prefix, and no body bytes are written.
  refusing.fail_open = true;
  st = client.Download("f1", 0, refusing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open refused");
  EXPECT_TRUE(refusing.got.empty());
}

}  // namespace
}  // namespace parvelin::client
