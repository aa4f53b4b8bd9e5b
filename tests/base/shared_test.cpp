// The helpers that packages share through base: MkdirAll, UTF-8 decoding, the in-memory
// streams, the lossy JSON dump and PV_ASSIGN_OR_RETURN.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "base/memio.h"
#include "base/result.h"
#include "base/utf8.h"
#include "testing/temp_dir.h"

namespace parvelin {
namespace {

TEST(MkdirAllTest, CreatesParentsAcceptsFoldersRefusesFiles) {
  testing::TempDir dir;
  // The trailing slash must not stop the last folder from being created.
  std::string deep = dir / "a/b/c/";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MkdirAll(dir / "a/b", 0700));  // already there
  // An empty path also succeeds.
  EXPECT_TRUE(MkdirAll("", 0700));
  std::ofstream(dir / "file") << "x";
  // In both cases the error names dir/file, the part of the path that is a file, rather than the
  // full path asked for.
  for (const std::string& p : {dir / "file", dir / "file/below"}) {
    SCOPED_TRACE(p);
    Status s = MkdirAll(p, 0700);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "mkdir " + (dir / "file") + ": Not a directory");
  }
}

TEST(Utf8Test, DecodesStrictlyAndReportsBadBytesOneByOne) {
  struct Case {
    const char* name;
    std::string text;
    char32_t code;
    size_t size;
    bool valid;
  } cases[] = {
      {"ascii", "a", 'a', 1, true},
      {"two bytes", "\xc3\xa4", 0xe4, 2, true},
      {"three bytes", "\xe2\x82\xac", 0x20ac, 3, true},
      {"four bytes", "\xf0\x9f\x98\x80", 0x1f600, 4, true},
      {"overlong", "\xc0\xaf", 0xfffd, 1, false},
      {"overlong three", "\xe0\x80\xaf", 0xfffd, 1, false},
      {"surrogate", "\xed\xa0\x80", 0xfffd, 1, false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0xfffd, 1, false},
      {"cut short", "\xe2\x82", 0xfffd, 1, false},
      {"lone continuation", "\x80", 0xfffd, 1, false},
      {"empty", "", 0, 0, false},
  };
  // Invalid input decodes to U+FFFD with size 1, so a caller steps over one bad byte at a time.
  // Empty input gives code 0, size 0 and not valid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utf8::Rune r = utf8::Decode(c.text);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.valid, c.valid);
    if (c.valid) {
      std::string back;
      // A valid rune must re-encode to the same bytes, and must still count as valid between two
      // ASCII letters.
      utf8::Append(back, r.code);
      EXPECT_EQ(back, c.text);
      EXPECT_TRUE(utf8::Valid("x" + c.text + "y"));
    } else if (!c.text.empty()) {
      EXPECT_FALSE(utf8::Valid("x" + c.text + "y"));
    }
  }
  // "a" followed by a complete three-byte sequence gives 3. With the last byte cut off, the final
  // rune is one bad byte, so the result is 1.
  EXPECT_EQ(utf8::LastSize("a\xe2\x82\xac"), 3u);
  EXPECT_EQ(utf8::LastSize("a\xe2\x82"), 1u);
}

TEST(MemioTest, ReaderInChunksAndWritersCollect) {
  // A chunk size of 4 turns "hello world" into reads of 4, 4 and 3 bytes, 11 in all.
  BytesReader r("hello world", 4);
  StringWriter s;
  auto n = Copy(s, r);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 11u);
  EXPECT_EQ(s.data, "hello world");
  uint8_t buf[8];
  EXPECT_EQ(*r.Read(buf), 0u);  // stays at the end
  VectorWriter v;
  // A zero-length write succeeds and adds nothing.
  ASSERT_TRUE(v.Write(std::span<const uint8_t>(buf, 0)));
  BytesReader again("ab");
  ASSERT_TRUE(Copy(v, again));
  EXPECT_EQ(v.data, (std::vector<uint8_t>{'a', 'b'}));
}

TEST(JsonTest, DumpLossyReplacesBadUtf8) {
  nlohmann::ordered_json j;
  // ordered_json keeps insertion order, so "b" is dumped before "a". The stray 0xff byte becomes
  // EF BF BD, the UTF-8 form of U+FFFD.
  j["b"] = "ok\xff";
  j["a"] = 1;
  EXPECT_EQ(DumpLossy(j), "{\"b\":\"ok\xef\xbf\xbd\",\"a\":1}");
  // The second argument is the indent width.
  EXPECT_EQ(DumpLossy(nlohmann::json{{"k", true}}, 2), "{\n  \"k\": true\n}");
}

Result<int> Parse(const std::string& s) {
  if (s.empty()) return Error("empty");
  return static_cast<int>(s.size());
}

Result<int> Twice(const std::string& s) {
  PV_ASSIGN_OR_RETURN(int n, Parse(s));
  int m = 0;
  // The macro also assigns into a variable declared earlier. For "ab", n is 2 and m is 4, giving
  // 6; for "" the first Parse already fails with "empty".
  PV_ASSIGN_OR_RETURN(m, Parse(s + s));
  return n + m;
}

TEST(ResultTest, AssignOrReturn) {
  EXPECT_EQ(*Twice("ab"), 6);
  auto bad = Twice("");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "empty");
}

}  // namespace
}  // namespace parvelin
