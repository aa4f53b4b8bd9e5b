// Open at login: the XDG autostart entry in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart) is written and removed, read back (also when the desktop switched it off
// inside the file), quoted for programs in awkward folders, and accepted by
// desktop-file-validate when that is installed. HOME and XDG_CONFIG_HOME point into a test folder.
#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace parvelin::platform {
namespace {

namespace fs = std::filesystem;

// Returns the whole file as text, or an empty string when the file cannot be opened, since
// inserting the buffer of an unopened stream adds nothing.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Validate runs desktop-file-validate on path: nullopt when the tool is missing, else whether it
// accepted the file.
std::optional<bool> Validate(const std::string& path) {
  // "command -v" exits non-zero when the shell cannot find the tool; the nullopt result lets
  // callers skip the validator check instead of failing.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) return std::nullopt;
  // The path is passed to the shell inside single quotes, so spaces in the test folder do not
  // split it into several arguments.
  std::string cmd = "desktop-file-validate '" + path + "'";
  return std::system(cmd.c_str()) == 0;
}

// SavedEnv puts a variable back as it was.
class SavedEnv {
 public:
  // Keeps the value seen at construction, or no value when the variable was unset, so the
  // destructor can tell an empty variable from an absent one.
  explicit SavedEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  // Restores by overwriting with the saved text, or by unsetting when nothing was saved.
  ~SavedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copies are deleted so that two objects can never restore the same variable.
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class AutostartTest : public ::testing::Test {
 protected:
  // Points both variables into the test folder without creating either subfolder, so
  // SetLaunchAtLogin has to create the autostart folder itself.
  void SetUp() override {
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  std::string Entry() const { return dir_ / "config/autostart/parvelin.desktop"; }

  // Members are built in declaration order, so both SavedEnv objects capture the real variables
  // before SetUp overwrites them. They are destroyed in reverse order, which means dir_ goes
  // first.
  SavedEnv home_{"HOME"};
  SavedEnv xdg_{"XDG_CONFIG_HOME"};
  testing::TempDir dir_;
};

TEST_F(AutostartTest, SwitchWritesAndRemovesTheEntry) {
  // Before any switch the path already resolves, but no file exists, so LaunchAtLogin reads as
  // off.
  EXPECT_EQ(*AutostartEntryPath(), Entry());
  EXPECT_FALSE(LaunchAtLogin());

  ASSERT_TRUE(SetLaunchAtLogin(true, "/usr/bin/parvelin"));
  EXPECT_TRUE(LaunchAtLogin());
  EXPECT_EQ(Read(Entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Parvelin\n"
            "Comment=Hand files to friends, live — end-to-end encrypted.\n"
            "Exec=/usr/bin/parvelin --autostart\n"
            "Icon=parvelin\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Masking with perms::all drops the special bits, leaving the expected mode 0644.
  EXPECT_EQ(fs::status(Entry()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_FALSE(fs::exists(Entry() + ".tmp"));
  // When the validator is not installed, this check is skipped rather than failed.
  if (auto ok = Validate(Entry())) {
    EXPECT_TRUE(*ok);
  }

  // On again replaces the entry (a moved program); off removes it; off again is no error.
  ASSERT_TRUE(SetLaunchAtLogin(true, "/opt/parvelin/bin/parvelin"));
  EXPECT_NE(Read(Entry()).find("Exec=/opt/parvelin/bin/parvelin --autostart\n"), std::string::npos);
  ASSERT_TRUE(SetLaunchAtLogin(false, {}));
  EXPECT_FALSE(fs::exists(Entry()));
  EXPECT_FALSE(LaunchAtLogin());
  EXPECT_TRUE(SetLaunchAtLogin(false, {}));
}

TEST_F(AutostartTest, WithoutXdgConfigHomeTheEntryIsInHomeConfig) {
  // Unset, empty and relative values must all fall back to $HOME/.config, so only an absolute
  // XDG_CONFIG_HOME is used.
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/config"}) {
    SCOPED_TRACE(xdg ? xdg : "(unset)");
    if (xdg) {
      ::setenv("XDG_CONFIG_HOME", xdg, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    std::string entry = dir_ / "home/.config/autostart/parvelin.desktop";
    EXPECT_EQ(*AutostartEntryPath(), entry);
    ASSERT_TRUE(SetLaunchAtLogin(true, "/usr/bin/parvelin"));
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(LaunchAtLogin());
    ASSERT_TRUE(SetLaunchAtLogin(false, {}));
    EXPECT_FALSE(fs::exists(entry));
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no path, the state reads as off, and switching on fails
  // with the text checked below.
  EXPECT_FALSE(AutostartEntryPath());
  EXPECT_FALSE(LaunchAtLogin());
  Status st = SetLaunchAtLogin(true, "/usr/bin/parvelin");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

// Only Hidden=true or X-GNOME-Autostart-enabled=false inside [Desktop Entry] turns the entry off,
// and spaces around a line are ignored. The same key in another group is ignored, and an empty
// file counts as on because it exists.
TEST_F(AutostartTest, AnEntryTheDesktopSwitchedOffReadsAsOff) {
  struct {
    const char* text;
    bool on;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=parvelin\n", true},
      {"[Desktop Entry]\nExec=parvelin\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=parvelin\n  Hidden=true  \n", false},
      {"[Desktop Entry]\nExec=parvelin\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=parvelin\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=parvelin\n[Desktop Action x]\nHidden=true\n", true},
      {"", true},
  };
  fs::create_directories(dir_ / "config/autostart");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // LaunchAtLogin reads it.
    std::ofstream(Entry()) << c.text;
    EXPECT_EQ(LaunchAtLogin(), c.on);
  }
  // Switching on writes a fresh entry over one that was switched off.
  ASSERT_TRUE(SetLaunchAtLogin(true, "/usr/bin/parvelin"));
  EXPECT_TRUE(LaunchAtLogin());
}

TEST_F(AutostartTest, ProgramsInAwkwardFoldersAreQuoted) {
  struct {
    const char* program;
    const char* exec;  // the Exec line as written in the file
  } cases[] = {
      {"/opt/My Apps/parvelin", R"(Exec="/opt/My Apps/parvelin" --autostart)"},
      {"/home/ann/100%/parvelin", R"(Exec="/home/ann/100%%/parvelin" --autostart)"},
      {"/home/ann/$HOME/parvelin", R"(Exec="/home/ann/\\$HOME/parvelin" --autostart)"},
      {"/home/ann/a\"b`c/parvelin", R"(Exec="/home/ann/a\\"b\\`c/parvelin" --autostart)"},
      {"/home/ann/back\\slash/parvelin", R"(Exec="/home/ann/back\\\\slash/parvelin" --autostart)"},
      {"/home/ann/it's/parvelin", R"(Exec="/home/ann/it's/parvelin" --autostart)"},
      {"/home/ann/Übung/parvelin", R"(Exec=/home/ann/Übung/parvelin --autostart)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ASSERT_TRUE(SetLaunchAtLogin(true, c.program));
    EXPECT_NE(Read(Entry()).find(std::string(c.exec) + "\n"), std::string::npos) << Read(Entry());
    if (auto ok = Validate(Entry())) {
      EXPECT_TRUE(*ok);
    }
  }
  // A newline or tab cannot be quoted, so it is refused with this exact error instead.
  for (const char* bad : {"/opt/new\nline/parvelin", "/opt/tab\there"}) {
    SCOPED_TRACE(bad);
    Status st = SetLaunchAtLogin(true, bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "the program's path holds a control character");
  }
}

// A plain file where the folder should be makes the write fail. The error must name that path, and
// the blocking file must keep its content.
TEST_F(AutostartTest, AFailedWriteIsReportedAndLeavesNothing) {
  // The autostart folder is a plain file: the entry cannot be written.
  fs::create_directories(dir_ / "config");
  std::ofstream(dir_ / "config/autostart") << "not a folder";
  Status st = SetLaunchAtLogin(true, "/usr/bin/parvelin");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(dir_ / "config/autostart"), std::string::npos)
      << st.error().Text();
  EXPECT_FALSE(LaunchAtLogin());
  EXPECT_EQ(Read(dir_ / "config/autostart"), "not a folder");
}

TEST(ProgramPathTest, IsThisProgram) {
  auto p = ProgramPath();
  ASSERT_TRUE(p) << p.error().Text();
  // The test binary's own file name, and it must resolve to the same file as /proc/self/exe.
  EXPECT_EQ(fs::path(*p).filename(), "platform_test");
  EXPECT_TRUE(fs::equivalent(*p, "/proc/self/exe"));
}

}  // namespace
}  // namespace parvelin::platform
