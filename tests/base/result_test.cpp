/*
 * Shows how a failure moves through Result and Status. PV_TRY passes an error up unchanged, while
 * Error::Wrap puts a prefix before the text and keeps the inner error as its Cause. Find<T>
 * reaches a detail attached with WithDetail through any number of wraps and returns nullptr when
 * there is none.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/result.h"

namespace parvelin {
namespace {

struct Detail {
  int status;
};

Result<int> Half(int n) {
  if (n % 2 != 0) return Error("odd: " + std::to_string(n));
  return n / 2;
}

Status Quarter(int n, int* out) {
  auto h = Half(n);
  PV_TRY(h);
  auto q = Half(*h);
  if (!q) return Error::Wrap("quarter: ", q.error());
  *out = *q;
  return Ok();
}

TEST(ResultTest, ValueAndErrorTravelThroughTry) {
  int out = 0;
  EXPECT_TRUE(Quarter(8, &out));
  EXPECT_EQ(out, 2);
  // Quarter(3) fails in the first Half, so PV_TRY returns "odd: 3" unwrapped. Quarter(6) gets 3
  // from the first Half and fails in the second, whose error is wrapped as "quarter: odd: 3".
  auto odd = Quarter(3, &out);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Text(), "odd: 3");
  auto wrapped = Quarter(6, &out);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().Text(), "quarter: odd: 3");
  ASSERT_NE(wrapped.error().Cause(), nullptr);
  EXPECT_EQ(wrapped.error().Cause()->Text(), "odd: 3");
}

TEST(ResultTest, FindReachesADetailThroughWrapping) {
  Error inner = Error::WithDetail(Detail{429}, "slow down");
  // Here the detail sits two wraps deep below the outer text.
  Error outer = Error::Wrap("download failed after 3 attempts: ", Error::Wrap("x: ", inner));
  const Detail* d = outer.Find<Detail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, 429);
  EXPECT_EQ(outer.Text(), "download failed after 3 attempts: x: slow down");
  EXPECT_EQ(Error("plain").Find<Detail>(), nullptr);
}

}  // namespace
}  // namespace parvelin
