// File names: sanitising received names by the Windows path rules, clamping to 255 bytes,
// numbering free paths, and the encrypted-name format.
#include "xfer/names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2ecrypt/e2ecrypt.h"

namespace parvelin::xfer {
namespace {

namespace fs = std::filesystem;

// Each row goes through SanitizeName: keep only the last path element, whether "/" or "\"
// separates it, and drop drive and UNC prefixes. Trim trailing dots and spaces, then put "_"
// before a Windows device name. Remove control and direction characters, replace bad UTF-8 with
// U+FFFD, and fall back to "unnamed" when nothing is left.
TEST(SanitizeNameTest, MakesOneSafeName) {
  // 296 + 4 = 300 bytes; the expected result keeps ".txt" and cuts the stem to 251 so the name is
  // exactly 255 bytes.
  const std::string long_txt = std::string(296, 'a') + ".txt";  // 300 bytes
  // 150 two-byte characters plus ".txt" make 304 bytes, checked apart from the table at the end of
  // the test.
  const std::string long_utf8 = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xc3\xa9";  // é
    return s + ".txt";
  }();
  // The extension is 21 bytes with its dot, over the 16 that ClampBytes keeps, so the name is cut
  // as if it had none: 255 plain 'a's.
  const std::string long_ext = std::string(280, 'a') + ".averyveryverylongext";  // 21-byte ext
  // 100 + 1 + 154 = 255 bytes, right at the limit, so it must come back unchanged.
  const std::string exactly_255 = std::string(100, 'a') + "." + std::string(154, 'b');
  struct Case {
    std::string in, out;
  } cases[] = {
      // Ordinary names stay as they are.
      {"report.pdf", "report.pdf"},
      {".bashrc", ".bashrc"},
      {"caf\xc3\xa9 menu.txt", "caf\xc3\xa9 menu.txt"},
      {"what?*<>|:.txt", "what?*<>|:.txt"},
      // Paths keep only their last element.
      {"../../etc/passwd", "passwd"},
      {"..\\..\\windows\\system32\\evil.dll", "evil.dll"},
      {"C:\\Users\\me\\file.txt", "file.txt"},
      {"C:file.txt", "file.txt"},
      {"x/C:evil.txt", "evil.txt"},
      {"x/1:abc", "1:abc"},
      {"1:abc", "abc"},
      {"dir/sub/", "sub"},
      {"//server/share/dir/file.txt", "file.txt"},
      {"\\\\server\\share\\f.txt", "f.txt"},
      {"//server/share", "unnamed"},
      {"//server", "unnamed"},
      {"\\\\?\\C:\\dir\\f.txt", "f.txt"},
      {"\\\\.\\UNC\\host\\share\\f", "f"},
      {"\\\\.\\unc\\host\\share", "unnamed"},
      {"//./COM1", "unnamed"},
      {"/?"
       "?/x/y.txt",
       "y.txt"},
      {"/abs/path.txt", "path.txt"},
      // Windows device names get "_", after trailing dots and spaces are gone.
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"com1 ", "_com1"},
      {"LPT9.", "_LPT9"},
      {"Aux.tar.gz", "_Aux.tar.gz"},
      {"CON.txt . ", "_CON.txt"},
      {"console.txt", "console.txt"},
      {"com10", "com10"},
      {"com0", "com0"},
      {"lpt", "lpt"},
      // Trailing dots and spaces; nothing usable left.
      {"name. . .", "name"},
      {"..", "unnamed"},
      {".....", "unnamed"},
      {"", "unnamed"},
      {"///", "unnamed"},
      {"\\\\\\", "unnamed"},
      {"C:", "unnamed"},
      {"C:\\", "unnamed"},
      {" ", "unnamed"},
      // Invisible characters go; bytes that are not UTF-8 become U+FFFD.
      {"abc\xe2\x80\xae"
       "fdp.exe",
       "abcfdp.exe"},
      {"\xe2\x80\x8e"
       "a\xe2\x80\x8f"
       "b\xe2\x81\xa6"
       "c\xe2\x81\xa9",
       "abc"},
      {"a\x01"
       "b\tc\x7f"
       "d\xc2\x85"
       "e\n",
       "abcde"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"x\xe2\x80\x8b"
       "y",
       "x\xe2\x80\x8b"
       "y"},  // zero-width space is not removed
      // Length.
      {long_txt, std::string(251, 'a') + ".txt"},
      {long_ext, std::string(255, 'a')},
      {exactly_255, exactly_255},
  };
  // SCOPED_TRACE prints the input of a failing row, since the table gives no other way to tell
  // rows apart.
  for (const Case& c : cases) {
    SCOPED_TRACE("input: " + c.in);
    EXPECT_EQ(SanitizeName(c.in), c.out);
  }
  // The stem may take 255 - 4 = 251 bytes, but 251 would end halfway through an é. The cut backs
  // off to 250 bytes (125 characters), giving 250 + 4 = 254.
  std::string u = SanitizeName(long_utf8);
  EXPECT_LE(u.size(), 255u);
  EXPECT_EQ(u.size(), 254u) << "a cut inside a two-byte character leaves 254 bytes";
  EXPECT_EQ(u.substr(u.size() - 4), ".txt");
}

// The last extension is kept only if it is 16 bytes or fewer, counting its dot, and fits the
// limit. A leading dot does not start an extension. A cut never splits a UTF-8 character: two € at
// limit 4 leave one, 3 bytes.
TEST(ClampBytesTest, KeepsTheExtensionAndWholeCharacters) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcde", 5, "abcde"},
      {"abcdef.txt", 8, "abcd.txt"},
      {"a.b.c.d.e.f", 5, "a.b.f"},
      {".hidden-long", 5, ".hidd"},
      {"abcdefghij.0123456789abcde", 20, "abcd.0123456789abcde"},   // a 16-byte extension...
      {"abcdefghij.0123456789abcdef", 20, "abcdefghij.012345678"},  // ...17 bytes are none
      {"ab\xc3\xa9.txt", 6, "ab.txt"},
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac"},
      {"abcdef.txt", 3, "abc"},  // an extension longer than the limit is not kept
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + " / " + std::to_string(c.limit));
    EXPECT_EQ(ClampBytes(c.in, c.limit), c.out);
  }
}

// Each test gets its own directory made by mkdtemp under the gtest temporary folder, and TearDown
// removes it with everything inside.
class UniquePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/pv-names-XXXXXX";
    // mkdtemp fills in the XXXXXX inside tmpl's own buffer, so tmpl names the created directory
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Touch(const std::string& name) {
    // O_EXCL makes Touch fail if the name already exists, so a row cannot quietly reuse a file
    // that an earlier row made.
    int fd = ::open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  std::string dir_;
};

// The " (n)" goes before the last extension and the lowest free n is taken. Files from earlier
// rows stay in dir_ for later rows, so every row uses its own base name.
TEST_F(UniquePathTest, NumbersBeforeTheLastExtension) {
  // 251 + 4 = 255 bytes; adding " (1)" takes 4 more, so the stem is cut to 247 to stay at 255.
  const std::string name255 = std::string(251, 'n') + ".txt";
  struct Case {
    std::vector<std::string> existing;
    std::string want, got;
  } cases[] = {
      {{}, "free.txt", "free.txt"},
      {{"a.tar.gz"}, "a.tar.gz", "a.tar (1).gz"},
      {{"b.tar.gz", "b.tar (1).gz"}, "b.tar.gz", "b.tar (2).gz"},
      {{".bashrc"}, ".bashrc", " (1).bashrc"},
      {{"noext"}, "noext", "noext (1)"},
      {{name255}, name255, std::string(247, 'n') + " (1).txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    for (const std::string& e : c.existing) Touch(e);
    // UniquePath returns a Result holding the first free path, or the error tested further down.
    auto p = UniquePath(dir_ + "/" + c.want);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*p, dir_ + "/" + c.got);
  }
}

// The dot in the folder name "dir.d" is not taken as an extension of "file", so the number goes at
// the very end.
TEST_F(UniquePathTest, DotsInFoldersDoNotCount) {
  ASSERT_TRUE(fs::create_directory(dir_ + "/dir.d"));
  Touch("dir.d/file");
  auto p = UniquePath(dir_ + "/dir.d/file");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir_ + "/dir.d/file (1)");
}

// link.txt points at nothing, yet it still counts as taken: the check looks at the link itself,
// not at what it points to.
TEST_F(UniquePathTest, ADanglingLinkIsTaken) {
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), (dir_ + "/link.txt").c_str()), 0);
  auto p = UniquePath(dir_ + "/link.txt");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir_ + "/link (1).txt");
}

TEST_F(UniquePathTest, GivesUpWhenEveryProbeFails) {
  // Below a regular file every probe fails (not a directory): counted as taken, bounded.
  Touch("file");
  // The error text gives the full asked-for path and the kUniquePathTries bound.
  auto p = UniquePath(dir_ + "/file/x.txt");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "no free file name for \"" + dir_ + "/file/x.txt\" after " +
                                  std::to_string(kUniquePathTries) + " tries");
}

// DecryptName never fails. It returns the sanitized name, or a placeholder when the text cannot be
// opened.
TEST(EncryptedNameTest, RoundTripsAndFailsSoftly) {
  auto a = e2ecrypt::GenerateIdentity();
  auto b = e2ecrypt::GenerateIdentity();
  auto c = e2ecrypt::GenerateIdentity();
  ASSERT_TRUE(a && b && c);
  // One encrypted name serves several recipients; each of a and b opens the same string with its
  // own identity.
  auto enc = EncryptName("Quarterly report.pdf", {a->recipient, b->recipient});
  ASSERT_TRUE(enc) << enc.error().Text();
  // Only base64url letters may appear, so the name can go into a URL query unescaped.
  EXPECT_EQ(enc->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                   "0123456789-_"),
            std::string::npos)
      << "URL-safe, unpadded";
  EXPECT_EQ(DecryptName(a->identity, *enc), "Quarterly report.pdf");
  EXPECT_EQ(DecryptName(b->identity, *enc), "Quarterly report.pdf");

  // The name the sender chose is sanitized after decryption, so path parts and device names never
  // reach the receiver as they are.
  auto hostile = EncryptName("..\\..\\CON", {a->recipient});
  ASSERT_TRUE(hostile);
  EXPECT_EQ(DecryptName(a->identity, *hostile), "_CON") << "the sender's name is not trusted";

  // Text that is not valid unpadded base64url gives "(unreadable)": a "=" pad, "+", "/", a space,
  // or a single character. Text that decodes but does not open for c gives "(encrypted)": the real
  // name, the empty string, or a short valid string.
  struct Case {
    std::string encrypted, want;
  } cases[] = {
      {*enc, "(encrypted)"},  // for c: not one of its recipients
      {*enc + "=", "(unreadable)"},
      {enc->substr(0, 10) + "+" + enc->substr(11), "(unreadable)"},
      {enc->substr(0, 10) + "/" + enc->substr(11), "(unreadable)"},
      {"abc def", "(unreadable)"},
      {"A", "(unreadable)"},
      {"", "(encrypted)"},
      {"YWJjZA", "(encrypted)"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.encrypted);
    EXPECT_EQ(DecryptName(c->identity, t.encrypted), t.want);
  }
  // With an empty recipient list the encryption is refused with an error, not sealed for nobody.
  auto none = EncryptName("x", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no recipients");
}

}  // namespace
}  // namespace parvelin::xfer
