/*
 * Checks the two percent-escapers against fixed pairs. PathEscape keeps a single path segment: it
 * leaves $&+:=@ and ".." alone but escapes / ; , ? # and %, and it escapes UTF-8 bytes in
 * uppercase hex. QueryEscape is form encoding, where a space becomes + and + / = & are escaped.
 */
#include "client/escape.h"

#include <gtest/gtest.h>

namespace parvelin::client {
namespace {

TEST(EscapeTest, PathSegment) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"u_1-a.b~c", "u_1-a.b~c"},
      {"a/b", "a%2Fb"},
      {"tag name", "tag%20name"},
      {"$&+:=@", "$&+:=@"},
      {";,?#%", "%3B%2C%3F%23%25"},
      {"\xc3\xbc", "%C3%BC"},
      {"..", ".."},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathEscape(c.in), c.out);
  }
}

TEST(EscapeTest, FormQuery) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"u1,u2", "u1%2Cu2"},
      {"a b", "a+b"},
      {"YWdlLWVuY3J5cHRpb24-_", "YWdlLWVuY3J5cHRpb24-_"},
      {"a+b/c=d&e", "a%2Bb%2Fc%3Dd%26e"},
      {"~.", "~."},
      {"\xe2\x82\xac", "%E2%82%AC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.out);
  }
}

}  // namespace
}  // namespace parvelin::client
