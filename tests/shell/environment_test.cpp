// Start-up settings from the environment: integers, the download folder, the relay URL and
// whether the installation is packaged, and the window's position.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "shell/environment.h"

namespace parvelin::shell {
namespace {

// Set sets (or, for nullopt, unsets) a variable.
void Set(const char* name, std::optional<std::string> value) {
  // Set lets each case start from a known environment: a value overwrites any earlier one, and
  // nullopt removes the variable.
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(EnvironmentTest, EnvInt) {
  struct Case {
    std::optional<std::string> text;
    bool ok;
    int64_t value;
  } cases[] = {
      {std::nullopt, false, 0},
      {"", false, 0},
      {"100", true, 100},
      {"+5", true, 5},
      {"-7", true, -7},
      {"0", true, 0},
      {"007", true, 7},
      {"12 ", false, 0},
      {" 12", false, 0},
      {"abc", false, 0},
      {"1_0", false, 0},
      {"0x10", false, 0},
      {"1.5", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
  };
  // The cases show what envInt accepts: an optional sign, leading zeros, and the full signed
  // 64-bit range. Spaces, hex, underscores, decimals, a bare or doubled sign, and one past the
  // maximum are all refused, with value 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    // The same variable is reused, so each case overwrites the previous one.
    Set("PV_TEST_INT", c.text);
    EnvInt got = envInt("PV_TEST_INT");
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.value, c.value);
  }
}

TEST(EnvironmentTest, WindowPosition) {
  struct Case {
    std::optional<std::string> x, y;
    bool centred;
    int64_t px, py;
  } cases[] = {
      {std::nullopt, std::nullopt, true, 0, 0},
      {"100", std::nullopt, false, 100, 40},
      {"100", "200", false, 100, 200},
      {"-30", "-5", false, -30, -5},
      {"abc", "200", true, 0, 0},
      {std::nullopt, "200", true, 0, 0},
      {"12 ", std::nullopt, true, 0, 0},
      {"12", "x", false, 12, 40},
  };
  // X decides the placement. A missing or unreadable X centres the window whatever Y says, while a
  // usable X with a missing or unreadable Y places the window at that X with Y 40.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x.value_or("-") + "," + c.y.value_or("-"));
    Set("PARVELIN_WINDOW_X", c.x);
    Set("PARVELIN_WINDOW_Y", c.y);
    WindowPosition p = windowPosition();
    EXPECT_EQ(p.centred, c.centred);
    // Coordinates are checked only for placed windows, since a centred result has none to compare.
    if (!c.centred) {
      EXPECT_EQ(p.x, c.px);
      EXPECT_EQ(p.y, c.py);
    }
  }
}

TEST(EnvironmentTest, ServerAndPackaged) {
  struct Case {
    std::optional<std::string> value;
    std::string prefill;
    bool packaged;
  } cases[] = {
      {std::nullopt, "http://default.example:8470", true},
      {"", "http://default.example:8470", true},
      {"https://relay.example/", "https://relay.example/", false},
      {"not a url at all ", "not a url at all ", false},
  };
  // An empty PARVELIN_SERVER counts as unset and gives the default with packaged true. Any other
  // value, even one that is not a URL, is used verbatim and marks the installation as not
  // packaged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    Set("PARVELIN_SERVER", c.value);
    Server s = server("http://default.example:8470");
    EXPECT_EQ(s.prefill, c.prefill);
    EXPECT_EQ(s.packaged, c.packaged);
  }
}

TEST(EnvironmentTest, DownloadDir) {
  struct Case {
    std::optional<std::string> dir, home;
    std::string want;
  } cases[] = {
      {"/data/in", "/home/a", "/data/in"},
      {"relative/./dir/", "/home/a", "relative/./dir/"},  // exactly as set
      {std::nullopt, "/home/a", "/home/a/Downloads"},
      {"", "/home/a", "/home/a/Downloads"},
      {std::nullopt, std::nullopt, "."},
      {std::nullopt, "", "."},
  };
  // An empty value counts as unset for both variables. The download folder falls back to
  // HOME/Downloads, and then to the current folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.value_or("(unset)") + " " + c.home.value_or("(unset)"));
    Set("PARVELIN_DOWNLOAD_DIR", c.dir);
    Set("HOME", c.home);
    EXPECT_EQ(downloadDir(), c.want);
  }
}

}  // namespace
}  // namespace parvelin::shell
