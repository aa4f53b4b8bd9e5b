// The persisted files: config.json, prefs.json and the held-file store.
#include "agent/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "test_util.h"

namespace parvelin::agent {
namespace {

using testutil::Exists;
using testutil::ModeOf;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// envGuard sets environment variables for one test and restores them.
class envGuard {
 public:
  // Set saves each variable's earlier value, or its absence, before changing it, so two Set calls
  // on one name keep both states; a null value unsets the variable instead of setting it.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The string that getenv returns may be invalidated by the setenv below, so the old value is
    // copied into an owned string first.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restoring in reverse order means a name that was Set twice ends at its value from before the
  // first Set, because that earliest saved entry is applied last.
  ~envGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // Each pair holds a variable name and its value from before Set; nullopt means the variable was
  // unset then.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every case sets all three variables, unsetting those given as nullptr, so nothing from the
// runner's own environment can change which path configPath picks.
TEST(Paths, FollowOverridesThenXdgThenHome) {
  struct Case {
    const char* name;
    const char* override_env;
    const char* xdg;
    const char* home;
    std::string want;  // empty: an error is expected
  };
  // In "empty override is ignored" the path falls through to XDG; in "relative xdg is ignored" it
  // falls past "rel" to HOME plus ".config"; with none of them set, configPath must fail.
  const Case cases[] = {
      {"override", "/x/my.json", "/xdg", "/home/u", "/x/my.json"},
      {"empty override is ignored", "", "/xdg", "/home/u", "/xdg/parvelin/config.json"},
      {"xdg", nullptr, "/xdg", "/home/u", "/xdg/parvelin/config.json"},
      {"relative xdg is ignored", nullptr, "rel", "/home/u",
       "/home/u/.config/parvelin/config.json"},
      {"home", nullptr, nullptr, "/home/u", "/home/u/.config/parvelin/config.json"},
      {"neither", nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh guard in each iteration restores the environment at the end of the case, before the
    // next case sets its own values.
    envGuard env;
    env.Set("PARVELIN_CONFIG_FILE", c.override_env);
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    auto p = configPath();
    if (c.want.empty()) {
      ASSERT_FALSE(p);
      // Only the word "defined" is checked in the error text, not the whole message.
      EXPECT_NE(p.error().Text().find("defined"), std::string::npos) << p.error().Text();
    } else {
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(*p, c.want);
    }
  }
}

// The second member of FilePaths is an explicit prefs path, and it wins over the
// PARVELIN_PREFS_FILE value set here.
TEST(Paths, PrefsOverrideAndExplicitPath) {
  envGuard env;
  env.Set("PARVELIN_PREFS_FILE", "/p/prefs.json");
  EXPECT_EQ(*prefsPath(), "/p/prefs.json");
  EXPECT_EQ(*prefsPath({"", "/explicit.json"}), "/explicit.json");
}

// A missing file is a success holding an empty optional, which is distinct from an error result.
TEST(Config, MissingFileIsUnregistered) {
  TempDir dir;
  auto c = loadConfig({dir / "config.json", ""});
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->has_value());
}

// Neither "a" nor "a/b" exists beforehand, so saveConfig must create both parents as well as the
// file.
TEST(Config, SaveCreatesPrivateFolderAndFileAndRoundTrips) {
  TempDir dir;
  FilePaths paths{dir / "a/b/config.json", ""};
  deviceConfig cfg{"http://r", "u1", "Ann", "tok", "AGE-SECRET-KEY-1X", "age1x"};
  ASSERT_TRUE(saveConfig(cfg, paths));
  EXPECT_EQ(ModeOf(dir / "a"), 0700);
  EXPECT_EQ(ModeOf(dir / "a/b"), 0700);
  EXPECT_EQ(ModeOf(dir / "a/b/config.json"), 0600);
  // No ".tmp" is left beside the target, so the temporary file was renamed into place.
  EXPECT_FALSE(Exists(dir / "a/b/config.json.tmp"));
  // The exact text pins two-space indentation, keys in field order and no trailing newline.
  EXPECT_EQ(ReadFile(dir / "a/b/config.json"),
            "{\n  \"server\": \"http://r\",\n  \"user_id\": \"u1\",\n  \"name\": \"Ann\",\n"
            "  \"token\": \"tok\",\n  \"identity\": \"AGE-SECRET-KEY-1X\",\n"
            "  \"pubkey\": \"age1x\"\n}");
  auto back = loadConfig(paths);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->Name, "Ann");
  EXPECT_EQ((*back)->Identity, "AGE-SECRET-KEY-1X");
}

// When ok is false loadConfig returns an error; when ok is true a registration must be present,
// with Server equal to the case's value.
TEST(Config, DecodingRules) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    const char* server;
  };
  const Case cases[] = {
      {"empty object is a registration", "{}", true, ""},
      {"unknown keys ignored", R"({"server":"s","extra":1})", true, "s"},
      {"null value leaves empty", R"({"server":null})", true, ""},
      {"bad JSON", "{", false, ""},
      {"wrong type", R"({"server":5})", false, ""},
      {"not an object", "[]", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "config.json", c.text);
    auto got = loadConfig({dir / "config.json", ""});
    EXPECT_EQ(static_cast<bool>(got), c.ok);
    if (got) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->Server, c.server);
    }
  }
}

// loadPrefs returns a plain prefs value, so each failure (no file, bad JSON, a wrong type
// anywhere) gives the defaults: empty Policy and Notify true.
TEST(Prefs, DefaultsAndLegacy) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    std::map<std::string, std::string> policy;
    bool notify;
  };
  // In "autoAccept beats policy" an id listed in autoAccept becomes "auto" even though policy says
  // "ask", and ids not listed keep their policy.
  const Case cases[] = {
      {"no file", nullptr, {}, true},
      {"bad JSON", "{", {}, true},
      {"no notify key", R"({"policy":{"a":"ask"}})", {{"a", "ask"}}, true},
      {"notify false", R"({"policy":{},"notify":false})", {}, false},
      {"notify null", R"({"notify":null})", {}, true},
      {"policy null", R"({"policy":null,"notify":false})", {}, false},
      {"autoAccept beats policy",
       R"({"policy":{"a":"ask","b":"ask"},"autoAccept":["a"]})",
       {{"a", "auto"}, {"b", "ask"}},
       true},
      {"wrong type gives defaults", R"({"policy":{"a":1},"notify":false})", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.text) WriteFile(dir / "prefs.json", c.text);
    prefs p = loadPrefs({"", dir / "prefs.json"});
    EXPECT_EQ(p.Policy, c.policy);
    EXPECT_EQ(p.Notify, c.notify);
  }
}

// Loading folds the autoAccept list into policy, and saving writes only policy and notify, with
// policy keys sorted, so "amy" precedes "zed" even though the input had "zed" first.
TEST(Prefs, WrittenFormDropsAutoAcceptAndSortsKeys) {
  TempDir dir;
  FilePaths paths{"", dir / "prefs.json"};
  WriteFile(*prefsPath(paths), R"({"policy":{"zed":"ask","amy":"ask"},"autoAccept":["zed"]})");
  prefs p = loadPrefs(paths);
  ASSERT_TRUE(savePrefs(p, paths));
  EXPECT_EQ(ReadFile(dir / "prefs.json"),
            "{\n  \"policy\": {\n    \"amy\": \"ask\",\n    \"zed\": \"auto\"\n  },\n"
            "  \"notify\": true\n}");
  EXPECT_EQ(ModeOf(dir / "prefs.json"), 0600);

  // An empty policy is still written, as "{}", rather than being left out.
  ASSERT_TRUE(savePrefs(prefs{{}, false}, paths));
  EXPECT_EQ(ReadFile(dir / "prefs.json"), "{\n  \"policy\": {},\n  \"notify\": false\n}");
}

// With no paths argument, savePrefs and loadPrefs both take the path from PARVELIN_PREFS_FILE, and
// missing parents are made with mode 0700.
TEST(Prefs, OverrideFolderIsCreatedAtFirstWrite) {
  TempDir dir;
  envGuard env;
  std::string path = dir / "new/deeper/prefs.json";
  env.Set("PARVELIN_PREFS_FILE", path.c_str());
  ASSERT_TRUE(savePrefs(prefs{{{"f", "auto"}}, true}));
  EXPECT_EQ(ModeOf(dir / "new"), 0700);
  EXPECT_EQ(ModeOf(dir / "new/deeper"), 0700);
  EXPECT_EQ(loadPrefs().Policy.at("f"), "auto");
}

// When the final rename fails, savePrefs must report it and leave the temporary file in place.
TEST(Prefs, FailedRenameLeavesTemporaryAndTarget) {
  TempDir dir;
  // A folder in the target's place makes the rename fail.
  ASSERT_EQ(::mkdir((dir / "prefs.json").c_str(), 0700), 0);
  ::mkdir((dir / "prefs.json/x").c_str(), 0700);
  auto s = savePrefs(prefs{}, {"", dir / "prefs.json"});
  EXPECT_FALSE(s);
  EXPECT_TRUE(Exists(dir / "prefs.json.tmp"));
}

// A process killed while it rewrites config.json leaves the old or the new content, never a
// truncated file.
TEST(Config, KilledWriterNeverLeavesATruncatedFile) {
  TempDir dir;
  FilePaths paths{dir / "config.json", ""};
  // A 20000-character Name makes each write large, which widens the window in which the kill can
  // land mid-write.
  deviceConfig first{"http://r", "u", std::string(20000, 'a'), "t", "i", "p"};
  ASSERT_TRUE(saveConfig(first, paths));
  // Each round waits briefly for a temporary file to appear, then kills later than in the previous
  // round: 1, 2, 3, 4 and 5 ms.
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child rewrites forever and only ends through SIGKILL. Name lengths cycle from 20000 to
    // 26000, so any complete file has a Name of at least 20000.
    if (pid == 0) {
      deviceConfig c = first;
      for (int i = 0;; ++i) {
        c.Name = std::string(20000 + (i % 7) * 1000, static_cast<char>('a' + i % 26));
        (void)saveConfig(c, paths);
      }
    }
    // Let the child run into the middle of some write, then kill it.
    for (int i = 0; i < 20 && !Exists(dir / "config.json.tmp"); ++i) ::usleep(1000);
    ::usleep(static_cast<useconds_t>(1000 * (round + 1)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A truncated file would fail to parse or would give a shorter Name, so both checks after the
    // kill catch it.
    auto got = loadConfig(paths);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(got->has_value());
    EXPECT_GE((*got)->Name.size(), 20000u);
  }
}

// Empty ids and ids with a slash, backslash, colon, NUL, newline or the other control byte are
// rejected, while ".." and a non-ASCII UTF-8 sequence pass.
TEST(FileID, Rule) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"abc-123", true},
      {"", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"..", true},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\x7f", false},
      {"\xc3\xa4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ValidFileID(c.id), c.ok);
  }
}

// writeMeta writes single-line JSON with keys in field order, mode 0600 and no leftover ".tmp"; it
// refuses an ID that ValidFileID rejects.
TEST(Sealed, MetaIsCompactAndPrivate) {
  TempDir dir;
  SealedMeta m{
      "f1", "ENC", 1000, "s1", "Sam", "2024-01-02T03:04:05.006Z", "2024-01-02T03:04:06.000Z"};
  ASSERT_TRUE(writeMeta(dir.path(), m));
  EXPECT_EQ(ReadFile(dir / ".f1.meta"),
            R"({"id":"f1","name_enc":"ENC","size":1000,"sender_id":"s1","sender_name":"Sam",)"
            R"("created_at":"2024-01-02T03:04:05.006Z","sealed_at":"2024-01-02T03:04:06.000Z"})");
  EXPECT_EQ(ModeOf(dir / ".f1.meta"), 0600);
  EXPECT_FALSE(Exists(dir / ".f1.meta.tmp"));
  m.ID = "../x";
  EXPECT_FALSE(writeMeta(dir.path(), m));
}

// An entry is kept when its ".part" is at least the recorded size (1000 and 1001 pass, 999 does
// not) or when the size is zero. Short or part-less entries lose both files, while files it cannot
// parse and names not ending in ".meta" are left alone.
TEST(Sealed, LoadKeepsCompleteDiscardsIncompleteIgnoresJunk) {
  TempDir dir;
  auto meta = [&](const std::string& id, int64_t size) {
    ASSERT_TRUE(writeMeta(dir.path(), SealedMeta{id, "E", size, "s", "S", "c", "d"}));
  };
  meta("complete", 1000);
  WriteFile(dir / ".complete.part", std::string(1000, 'x'));
  meta("longer", 1000);
  WriteFile(dir / ".longer.part", std::string(1001, 'x'));
  meta("short", 1000);
  WriteFile(dir / ".short.part", std::string(999, 'x'));
  meta("nopart", 5);
  meta("zero", 0);
  WriteFile(dir / ".junk.meta", "not json");
  WriteFile(dir / ".tmpfile.meta.tmp", R"({"id":"tmpfile","size":0})");
  WriteFile(dir / ".bad.meta", R"({"id":"a/b","size":0})");
  WriteFile(dir / ".orphan.part", "data");

  // The expected vector also fixes the order in which loadSealed returns the kept entries.
  auto held = loadSealed(dir.path());
  std::vector<std::string> ids;
  for (const auto& m : held) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"complete", "longer", "zero"}));

  EXPECT_FALSE(Exists(dir / ".short.meta"));
  EXPECT_FALSE(Exists(dir / ".short.part"));
  EXPECT_FALSE(Exists(dir / ".nopart.meta"));
  EXPECT_TRUE(Exists(dir / ".junk.meta"));
  EXPECT_TRUE(Exists(dir / ".bad.meta"));
  EXPECT_TRUE(Exists(dir / ".tmpfile.meta.tmp"));
  EXPECT_TRUE(Exists(dir / ".orphan.part"));
  EXPECT_TRUE(Exists(dir / ".complete.part"));
}

// A folder that doesn't exist gives an empty list, discarding an id with no files has no effect,
// and sizeOf a missing path is 0.
TEST(Sealed, MissingFolderGivesNothingAndDiscardIgnoresMissingFiles) {
  TempDir dir;
  EXPECT_TRUE(loadSealed(dir / "nope").empty());
  discardSealed(dir.path(), "gone");
  EXPECT_EQ(sizeOf(dir / "nope"), 0);
}

}  // namespace
}  // namespace parvelin::agent
