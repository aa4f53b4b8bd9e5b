/*
 * Checks the text form of APIError and decodeAPIError, which turns an HTTP status and response
 * body into an APIError. An envelope whose code is a non-empty string gives that code and message,
 * with "" when the message is absent. The other listed bodies become code "http_error", with the
 * body trimmed of surrounding white space as the message. Only the first kMaxErrorBody bytes of a
 * body are judged.
 */
#include "client/apierror.h"

#include <gtest/gtest.h>

namespace parvelin::client {
namespace {

TEST(APIErrorTest, TextPutsTheMessageBeforeTheCode) {
  APIError e{429, "rate_limited", "Slow down"};
  EXPECT_EQ(e.Text(), "server: Slow down (rate_limited, HTTP 429)");
  // ToError keeps the APIError as a detail, so Find still reaches it under a wrap and returns an
  // equal value.
  Error err = e.ToError();
  EXPECT_EQ(err.Text(), e.Text());
  Error wrapped = Error::Wrap("download failed after 3 attempts: ", err);
  ASSERT_NE(wrapped.Find<APIError>(), nullptr);
  EXPECT_EQ(*wrapped.Find<APIError>(), e);
}

TEST(APIErrorTest, Decode) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    APIError want;
  } cases[] = {
      {"envelope",
       429,
       R"({"error":{"code":"rate_limited","message":"Slow down"}})",
       {429, "rate_limited", "Slow down"}},
      {"envelope without message", 400, R"({"error":{"code":"bad"}})", {400, "bad", ""}},
      {"extra keys ignored",
       403,
       R"({"error":{"code":"no","message":"m","x":1},"y":[]})",
       {403, "no", "m"}},
      {"message without code",
       500,
       "  {\"error\":{\"message\":\"oops\"}}\n",
       {500, "http_error", "{\"error\":{\"message\":\"oops\"}}"}},
      {"empty code",
       500,
       R"({"error":{"code":"","message":"m"}})",
       {500, "http_error", R"({"error":{"code":"","message":"m"}})"}},
      {"html page",
       404,
       "\n<html><body>Not Found</body></html>\r\n",
       {404, "http_error", "<html><body>Not Found</body></html>"}},
      {"empty body", 502, "", {502, "http_error", ""}},
      {"wrong types",
       400,
       R"({"error":{"code":7,"message":"m"}})",
       {400, "http_error", R"({"error":{"code":7,"message":"m"}})"}},
      {"message not text",
       400,
       R"({"error":{"code":"c","message":5}})",
       {400, "http_error", R"({"error":{"code":"c","message":5}})"}},
      {"trailing junk",
       400,
       R"({"error":{"code":"c","message":"m"}} x)",
       {400, "http_error", R"({"error":{"code":"c","message":"m"}} x)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text after a valid envelope makes it fall back to "http_error". Leading and trailing white
    // space, including "\r\n", is cut from the message.
    EXPECT_EQ(decodeAPIError(c.status, c.body), c.want);
  }
}

TEST(APIErrorTest, JudgesOnlyTheFirstMebibyte) {
  // An envelope padded with white space past 1 MiB: the first MiB is still the envelope.
  std::string padded = R"({"error":{"code":"big","message":"m"}})" + std::string(2 << 20, ' ');
  // 2 << 20 spaces is 2 MiB of padding. The envelope still decodes, because the white space after
  // it inside the judged part is allowed.
  EXPECT_EQ(decodeAPIError(500, padded), (APIError{500, "big", "m"}));
  // A long text: the message is its first MiB only.
  std::string text(kMaxErrorBody, 'a');
  // The text is exactly "tail" longer than the limit, and the message stops right before it.
  text += "tail";
  APIError e = decodeAPIError(500, text);
  EXPECT_EQ(e.Code, "http_error");
  EXPECT_EQ(e.Message, std::string(kMaxErrorBody, 'a'));
}

}  // namespace
}  // namespace parvelin::client
