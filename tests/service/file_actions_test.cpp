// The desktop file actions on received files, against a private desktop: HOME, XDG_DATA_HOME
// and XDG_CONFIG_HOME point into a test folder, where a recorder program is the default
// application for text files and folders, and the freedesktop trash lives. No session bus is
// reachable, so revealing falls back to opening the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "platform/exists.h"
#include "platform/file_actions.h"
#include "service/app.h"
#include "service/dispatch.h"
#include "testing/temp_dir.h"

namespace parvelin::service {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Desktop is the private desktop, set up once before GIO reads the environment.
class Desktop {
 public:
  static Desktop& Get() {
    static Desktop d;
    return d;
  }
  const std::string& root() const { return dir_.path(); }
  std::string files() const { return dir_ / "files"; }
  std::string log() const { return dir_ / "opened.log"; }

  // Lines is the number of files the recorder was given so far.
  size_t Lines() const {
    std::string text = Read(log());
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Opened waits (up to 20 s) until the recorder logged `count` lines, and gives the log.
  std::string Opened(size_t count) const {
    for (int i = 0; i < 400; ++i) {
      std::string text = Read(log());
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Read(log());
  }

 private:
  Desktop() {
    fs::create_directories(dir_ / "data/applications");
    fs::create_directories(dir_ / "config");
    fs::create_directories(files());
    std::string recorder = dir_ / "recorder.sh";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log() << "'\n";
    ::chmod(recorder.c_str(), 0755);
    std::ofstream(dir_ / "data/applications/pv-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder
        << " %f\nMimeType=text/plain;inode/directory;\n";
    std::ofstream(dir_ / "config/mimeapps.list")
        << "[Default Applications]\ntext/plain=pv-recorder.desktop\n"
        << "inode/directory=pv-recorder.desktop\n";
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", "/usr/share", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus")).c_str(), 1);
    ::unsetenv("DISPLAY");
  }
  testing::TempDir dir_;
};

class Quiet final : public agent::Emitter {
 public:
  void Changed() override {}
  void Paired(const agent::Friend&) override {}
  void Sealed(const std::string&, const std::string&, const std::string&, bool) override {}
  void Toast(const std::string&) override {}
};

class FileActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Desktop::Get();
    agent::Options opts;
    opts.files.config = dir_ / "config.json";
    opts.files.prefs = dir_ / "prefs.json";
    app_.ag = agent::Agent::New(dir_ / "downloads", "", true, std::make_shared<Quiet>(), opts);
  }

  // Make writes a file below the desktop's files folder and gives its path.
  std::string Make(const std::string& name) {
    std::string path = Desktop::Get().files() + "/" + name;
    std::ofstream(path) << "some text\n";
    return path;
  }

  testing::TempDir dir_;
  App app_;
};

// Names from remote senders keep most punctuation.
const char* const kHostileName = "it's \"a\" & b; $(touch x) `id` %20 100%.txt";

TEST_F(FileActionsTest, OpenHandsTheVeryFileToTheDefaultApplication) {
  std::string path = Make(kHostileName);
  size_t before = Desktop::Get().Lines();
  auto r = Call(app_, "Open", json::array({path}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "null");
  std::string log = Desktop::Get().Opened(before + 1);
  EXPECT_NE(log.find(path + "\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(Desktop::Get().files() + "/x"));  // nothing ran the name as a command
}

TEST_F(FileActionsTest, OpenOfAMissingFileFails) {
  auto r = Call(app_, "Open", json::array({Desktop::Get().files() + "/missing.txt"}));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Text().empty());
  auto empty = Call(app_, "Open", json::array({""}));
  ASSERT_FALSE(empty);
}

TEST_F(FileActionsTest, RevealWithoutAFileManagerOpensTheFolder) {
  std::string path = Make("reveal me.txt");
  size_t before = Desktop::Get().Lines();
  auto r = Call(app_, "Reveal", json::array({path}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "null");
  std::string log = Desktop::Get().Opened(before + 1);
  EXPECT_NE(log.find(Desktop::Get().files() + "\n"), std::string::npos) << log;
  // A missing file is no failure.
  auto gone = Call(app_, "Reveal", json::array({Desktop::Get().files() + "/gone/x.txt"}));
  ASSERT_TRUE(gone);
}

TEST_F(FileActionsTest, TrashMovesTheFileToARestorableTrash) {
  std::string path = Make(kHostileName);
  auto r = Call(app_, "Trash", json::array({path, "file-1"}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "true");
  EXPECT_FALSE(platform::Exists(path));
  std::string trash = Desktop::Get().root() + "/data/Trash";
  std::string trashed = trash + "/files/" + kHostileName;
  ASSERT_TRUE(fs::exists(trashed));
  std::string info = Read(trash + "/info/" + kHostileName + ".trashinfo");
  EXPECT_NE(info.find("Path="), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
  // Restoring is moving it back to where the info file says it was.
  fs::rename(trashed, path);
  EXPECT_EQ(Read(path), "some text\n");
}

TEST_F(FileActionsTest, TrashOfAMissingFileIsFalseWithoutError) {
  for (const char* id : {"file-2", ""}) {
    SCOPED_TRACE(id);
    auto r = Call(app_, "Trash", json::array({Desktop::Get().files() + "/never.txt", id}));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "false");
  }
}

TEST_F(FileActionsTest, TrashThatTheDesktopRefusesFailsAndKeepsTheFile) {
  // The desktop keeps no trash on system mounts such as /dev/shm.
  std::string path = "/dev/shm/pv-trash-test-" + std::to_string(::getpid());
  std::ofstream(path) << "x";
  ASSERT_TRUE(platform::Exists(path)) << "/dev/shm is not writable here";
  auto r = Call(app_, "Trash", json::array({path, "file-3"}));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Text().empty());
  EXPECT_TRUE(platform::Exists(path));
  fs::remove(path);
}

}  // namespace
}  // namespace parvelin::service
