// The origin mark of received files: the extended attribute "user.xdg.origin.url" with the
// relay's URL (without user information), nothing written for an empty URL, no
// "name:Zone.Identifier" file, and file systems without user attributes ignored. The files live
// under the build folder, on the work disk (a tmpfs /tmp may keep no user attributes).
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/zone.h"

namespace parvelin::platform {
namespace {

namespace fs = std::filesystem;

// WorkDir is a fresh folder under the build folder, removed at the end.
class OriginMarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(PV_BINARY_DIR) + "/pv-origin-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/report final.pdf";
    std::ofstream(file_) << "plaintext";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Attribute is the value of the origin attribute, or "" with errno set.
  static std::string Attribute(const std::string& path) {
    char buf[512];
    ssize_t n = ::getxattr(path.c_str(), kOriginAttribute, buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }

  // UserAttributesHere is false when this file system keeps no user attributes.
  bool UserAttributesHere() {
    if (::setxattr(file_.c_str(), "user.pv-probe", "1", 1, 0) == 0) {
      ::removexattr(file_.c_str(), "user.pv-probe");
      return true;
    }
    return errno != ENOTSUP;
  }

  std::string dir_;
  std::string file_;
};

TEST(OriginForMarkTest, LeavesOutUserInformation) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://relay.example", "https://relay.example"},
      {"http://127.0.0.1:8470", "http://127.0.0.1:8470"},
      {"https://ann:secret@relay.example:8443/base", "https://relay.example:8443/base"},
      {"https://token@relay.example", "https://relay.example"},
      {"https://a:b@c@relay.example/x", "https://relay.example/x"},
      {"https://relay.example/path@not-userinfo", "https://relay.example/path@not-userinfo"},
      {"https://relay.example?q=a@b", "https://relay.example?q=a@b"},
      {"relay.example", "relay.example"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(OriginForMark(c.in), c.want);
  }
}

TEST_F(OriginMarkTest, ReceivedFileCarriesTheRelaysURL) {
  if (!UserAttributesHere())
    GTEST_SKIP() << "the build folder's file system keeps no user attributes";
  ASSERT_TRUE(MarkFromInternet(file_, "https://ann:pw@relay.example:8443"));
  EXPECT_EQ(Attribute(file_), "https://relay.example:8443");

  // Marking again replaces the value; nothing but the file is in the folder.
  ASSERT_TRUE(MarkFromInternet(file_, "http://127.0.0.1:8470"));
  EXPECT_EQ(Attribute(file_), "http://127.0.0.1:8470");
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().string(), file_);
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(fs::exists(file_ + ":Zone.Identifier"));
}

TEST_F(OriginMarkTest, EmptyURLWritesNothing) {
  ASSERT_TRUE(MarkFromInternet(file_, ""));
  EXPECT_EQ(Attribute(file_), "");
  EXPECT_TRUE(errno == ENODATA || errno == ENOTSUP) << errno;
}

TEST_F(OriginMarkTest, FileSystemWithoutUserAttributesIsNoError) {
  // procfs keeps no user attributes: setxattr fails there with ENOTSUP.
  ASSERT_NE(::setxattr("/proc/self/comm", kOriginAttribute, "x", 1, 0), 0);
  ASSERT_EQ(errno, ENOTSUP);
  EXPECT_TRUE(MarkFromInternet("/proc/self/comm", "https://relay.example"));
}

TEST_F(OriginMarkTest, OtherFailuresAreReported) {
  Status st = MarkFromInternet(dir_ + "/missing.txt", "https://relay.example");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "setxattr " + dir_ + "/missing.txt: No such file or directory");
}

}  // namespace
}  // namespace parvelin::platform
