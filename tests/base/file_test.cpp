/*
 * Writes 200000 bytes through File, copies them to a second file with Copy, and checks both the
 * count returned and the copy's size. It then checks that a failed Open reports "open <path>:
 * <error>".
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"

namespace parvelin {
namespace {

TEST(FileTest, WritesReadsAndCopiesInChunks) {
  std::string dir = ::testing::TempDir();
  std::string a = dir + "/pv_file_a", b = dir + "/pv_file_b";
  std::vector<uint8_t> data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  {
    auto f = File::Open(a, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE(f->Write(data));
    ASSERT_TRUE(f->Close());
  }
  auto in = File::Open(a, O_RDONLY);
  auto out = File::Open(b, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(in && out);
  // Copy takes the destination first and returns the number of bytes it moved.
  auto n = Copy(*out, *in);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(*out->Size(), data.size());
}

TEST(FileTest, OpenErrorNamesThePath) {
  auto f = File::Open("/nonexistent/pv/x", O_RDONLY);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "open /nonexistent/pv/x: No such file or directory");
}

}  // namespace
}  // namespace parvelin
