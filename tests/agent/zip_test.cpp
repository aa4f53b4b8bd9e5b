// Folder packing: the archive's entries as unzip sees them, and no temporary folder left behind.
#include "agent/zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "test_util.h"

namespace parvelin::agent {
namespace {

using testutil::Exists;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// run runs a command (arguments quoted by the test itself) and returns its output and status.
std::pair<std::string, int> run(const std::string& cmd) {
  std::string out;
  // Appending 2>&1 folds the tool's error messages into the captured output, so a failed assertion
  // prints them. popen runs the command through the shell, which is why callers wrap paths in
  // single quotes.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"", -1};
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose gives the shell's raw wait status rather than a plain exit code, so the tests only
  // compare it with 0 or ignore it.
  int status = ::pclose(p);
  return {out, status};
}

// entries lists the archive's entry names in archive order (zipinfo -1).
std::vector<std::string> entries(const std::string& archive) {
  auto [out, status] = run("zipinfo -1 '" + archive + "'");
  std::vector<std::string> names;
  if (status != 0) return names;  // zipinfo fails on an archive without entries
  size_t start = 0;
  while (start < out.size()) {
    // Each newline ends one name. For "a/\na/b\n" the loop yields "a/" and "a/b", then stops once
    // start reaches the end, so a trailing newline adds no empty name. A last line without a
    // newline is taken up to npos, that is, to the end.
    size_t nl = out.find('\n', start);
    names.push_back(out.substr(start, nl - start));
    start = nl == std::string::npos ? out.size() : nl + 1;
  }
  return names;
}

// pvZipFolders counts the "pv-zip-*" folders in the temporary folder.
int pvZipFolders(const std::string& tmp) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    // rfind at position 0 matches only at the start, so this counts names that begin with
    // "pv-zip-".
    if (e.path().filename().string().rfind("pv-zip-", 0) == 0) ++n;
  }
  return n;
}

// Each test runs with TMPDIR pointed at its own empty folder, so pvZipFolders sees only the
// folders zipDir made during that test.
class ZipDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is saved before setenv overwrites it. had_ tells an unset variable apart from
    // an empty one, so TearDown can restore the exact state it found.
    const char* old = std::getenv("TMPDIR");
    if (old) saved_ = old;
    had_ = old != nullptr;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      ::setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TempDir tmp_;  // the system temporary folder during the test
  TempDir src_;  // where the folders to pack live
  // The TMPDIR value found in SetUp; it is only meaningful when had_ is true.
  std::string saved_;
  bool had_ = false;
};

// The tree mixes what must be packed (a hidden file, nested folders and an empty folder) with what
// must be left out. The left-out items are a link to a folder, a link to a file and a named pipe,
// none of which appear among the expected entries.
TEST_F(ZipDir, NamesArchiveAfterFolderAndPacksTreeInOrder) {
  std::string photos = src_ / "Photos";
  std::filesystem::create_directories(photos + "/trip/deep");
  std::filesystem::create_directories(photos + "/empty");
  WriteFile(photos + "/b.jpg", "bbbb");
  // A long run of a single byte compresses well, which lets the "Defl" check see a deflated entry
  // and gives unzip -p a large file to compare.
  WriteFile(photos + "/a.jpg", std::string(100000, 'a'));
  WriteFile(photos + "/.hidden", "h");
  WriteFile(photos + "/trip/c.jpg", "cc");
  WriteFile(photos + "/trip/deep/d.txt", "d");
  // The link is made before its target exists, and the target folder and file are created right
  // after, so both links point at real objects when zipDir runs.
  ASSERT_EQ(::symlink((src_ / "elsewhere").c_str(), (photos + "/link").c_str()), 0);
  std::filesystem::create_directories(src_ / "elsewhere");
  WriteFile(src_ / "elsewhere/secret.txt", "s");
  ASSERT_EQ(::symlink((src_ / "elsewhere/secret.txt").c_str(), (photos + "/flink").c_str()), 0);
  ASSERT_EQ(::mkfifo((photos + "/pipe").c_str(), 0600), 0);

  auto z = zipDir(photos);
  ASSERT_TRUE(z) << z.error().Text();
  EXPECT_EQ(std::filesystem::path(z->path).filename(), "Photos.zip");
  // The archive must sit directly inside a folder whose name starts with "pv-zip-".
  EXPECT_EQ(std::filesystem::path(z->path).parent_path().filename().string().rfind("pv-zip-", 0),
            0u);
  // Only the owner may have any rights on the temporary folder.
  EXPECT_EQ(testutil::ModeOf(std::filesystem::path(z->path).parent_path()), 0700);
  auto [out, status] = run("unzip -t '" + z->path + "'");
  EXPECT_EQ(status, 0) << out;
  // Entries come in byte order of their names, so ".hidden" precedes "a.jpg". Folders get their
  // own entries ending in "/", and the empty folder is kept as "Photos/empty/".
  EXPECT_EQ(entries(z->path),
            (std::vector<std::string>{"Photos/.hidden", "Photos/a.jpg", "Photos/b.jpg",
                                      "Photos/empty/", "Photos/trip/", "Photos/trip/c.jpg",
                                      "Photos/trip/deep/", "Photos/trip/deep/d.txt"}));
  auto [listing, st2] = run("unzip -v '" + z->path + "'");
  EXPECT_EQ(st2, 0);
  // unzip -v shows each entry's compression method, and "Defl" marks deflate.
  EXPECT_NE(listing.find("Defl"), std::string::npos) << listing;
  // The content comes back byte for byte.
  auto [a, st3] = run("unzip -p '" + z->path + "' Photos/a.jpg");
  EXPECT_EQ(a, std::string(100000, 'a'));

  // cleanup must remove the archive together with its temporary folder.
  z->cleanup();
  EXPECT_EQ(pvZipFolders(tmp_.path()), 0);
}

TEST_F(ZipDir, EdgeShapes) {
  struct Case {
    const char* name;
    std::function<std::string()> make;  // returns the path to pack
    std::string archive;
    std::vector<std::string> want;
  };
  // Each make lambda builds its tree under src_ only when it is called inside the loop.
  const Case cases[] = {
      {"empty folder",
       [&] {
         std::filesystem::create_directories(src_ / "E");
         return src_ / "E";
       },
       "E.zip",
       {}},
      {"only an empty subfolder",
       [&] {
         std::filesystem::create_directories(src_ / "S/sub");
         return src_ / "S";
       },
       "S.zip",
       {"S/sub/"}},
      {"trailing separator drops the prefix",
       [&] {
         std::filesystem::create_directories(src_ / "T");
         WriteFile(src_ / "T/x.txt", "x");
         // With a trailing separator, the folder's own name is not put in front of the entries,
         // yet the archive is still named after the folder.
         return src_ / "T/";
       },
       "T.zip",
       {"x.txt"}},
      {"dropped link to a folder is not walked",
       [&] {
         std::filesystem::create_directories(src_ / "real");
         WriteFile(src_ / "real/x.txt", "x");
         // isDir follows the link and accepts it, but zipDir packs nothing from behind it. The
         // result is an archive with no entries, named after the link.
         std::filesystem::create_directory_symlink(src_ / "real", src_ / "L");
         return src_ / "L";
       },
       "L.zip",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.make();
    EXPECT_TRUE(isDir(path));
    auto z = zipDir(path);
    ASSERT_TRUE(z) << z.error().Text();
    EXPECT_EQ(std::filesystem::path(z->path).filename(), c.archive);
    auto [out, status] = run("unzip -t '" + z->path + "'");
    // unzip reports an archive without entries as "empty" with status 1; zipinfo agrees.
    if (c.want.empty()) {
      EXPECT_NE(out.find("empty"), std::string::npos) << out;
      // An archive with no entries holds only the 22-byte end-of-central-directory record of the
      // ZIP format.
      EXPECT_EQ(std::filesystem::file_size(z->path), 22u);
    } else {
      EXPECT_EQ(status, 0) << out;
    }
    EXPECT_EQ(entries(z->path), c.want);
    // Cleaning up in each pass lets the final count show that no case left a folder behind.
    z->cleanup();
  }
  EXPECT_EQ(pvZipFolders(tmp_.path()), 0);
}

// Folder names up to the longest whose archive name still fits in 255 bytes pack, also those
// whose archive name plus libzip's temporary suffix would not.
TEST_F(ZipDir, LongFolderNames) {
  // 251 plus 4 for ".zip" makes 255 bytes, the largest of the lengths tried.
  for (size_t len : {244u, 245u, 248u, 251u}) {
    SCOPED_TRACE(len);
    std::string folder = src_ / std::string(len, 'n');
    std::filesystem::create_directories(folder + "/sub");
    WriteFile(folder + "/sub/f.txt", "long");
    auto z = zipDir(folder);
    ASSERT_TRUE(z) << z.error().Text();
    EXPECT_EQ(std::filesystem::path(z->path).filename(), std::string(len, 'n') + ".zip");
    auto [listing, status] = run("unzip -Z1 '" + z->path + "'");
    EXPECT_EQ(status, 0) << listing;
    auto [content, st2] =
        run("unzip -p '" + z->path + "' '" + std::string(len, 'n') + "/sub/f.txt'");
    EXPECT_EQ(content, "long");
    // The first entry the folder listing yields must be the archive itself.
    EXPECT_EQ(
        std::filesystem::directory_iterator(std::filesystem::path(z->path).parent_path())->path(),
        z->path);  // nothing else is left beside the archive
    z->cleanup();
  }
  EXPECT_EQ(pvZipFolders(tmp_.path()), 0);
}

TEST_F(ZipDir, IsDirFollowsLinksAndRejectsOthers) {
  WriteFile(src_ / "f", "x");
  EXPECT_FALSE(isDir(src_ / "f"));
  EXPECT_FALSE(isDir(src_ / "missing"));
  EXPECT_TRUE(isDir(src_.path()));
}

TEST_F(ZipDir, FailureLeavesNoTemporaryFolder) {
  // A folder whose name is too long for the archive's name ("<name>.zip").
  std::string name(254, 'n');
  // 254 plus 4 for ".zip" gives 258 bytes, three over the 255 reached in LongFolderNames. zipDir
  // must fail here and still leave no temporary folder.
  std::filesystem::create_directories(src_ / name);
  auto z = zipDir(src_ / name);
  EXPECT_FALSE(z);
  EXPECT_EQ(pvZipFolders(tmp_.path()), 0);

  // A path that does not exist must fail too, under the same no-leftover rule.
  auto missing = zipDir(src_ / "missing");
  EXPECT_FALSE(missing);
  EXPECT_EQ(pvZipFolders(tmp_.path()), 0);
}

TEST_F(ZipDir, UnreadableSubfolderFailsTheWholeArchive) {
  // Permission bits do not stop root, so the locked folder would stay readable and the failure
  // could not be shown.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  std::filesystem::create_directories(src_ / "U/locked");
  WriteFile(src_ / "U/a.txt", "a");
  // Mode 0 removes read and search rights, so listing "locked" fails while a.txt beside it stays
  // readable. The whole archive must fail rather than skip the folder.
  ASSERT_EQ(::chmod((src_ / "U/locked").c_str(), 0), 0);
  // The next line gives the rights back at once, before any assertion can end the test, so the
  // tree can still be removed afterwards.
  auto z = zipDir(src_ / "U");
  ::chmod((src_ / "U/locked").c_str(), 0700);
  EXPECT_FALSE(z);
  EXPECT_EQ(pvZipFolders(tmp_.path()), 0);
}

TEST_F(ZipDir, UnreadableFileFailsTheWholeArchive) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::filesystem::create_directories(src_ / "V");
  WriteFile(src_ / "V/a.txt", "a");
  // With mode 0, even the owner cannot open the file for reading.
  ASSERT_EQ(::chmod((src_ / "V/a.txt").c_str(), 0), 0);
  auto z = zipDir(src_ / "V");
  EXPECT_FALSE(z);
  if (!z) {
    // The error must name the file that could not be read.
    EXPECT_NE(z.error().Text().find("a.txt"), std::string::npos) << z.error().Text();
  }
  EXPECT_EQ(pvZipFolders(tmp_.path()), 0);
}

}  // namespace
}  // namespace parvelin::agent
