/*
 * Captures standard error around a limiter's whole life and compares the text exactly, so both the
 * messages let through and the closing count are checked.
 */
#include "message_limit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvex {
namespace {

// What a limiter writes over its whole life for a number of messages.
std::string written(int messages, uint64_t most) {
  testing::internal::CaptureStderr();
  {
    // The inner block destroys the limiter before the capture is read; the count of held-back
    // messages would otherwise be missing.
    message_limit limit("x at %d", most);
    for (int i = 0; i < messages; ++i) limit.warn("x at %d\n", i);
  }
  return testing::internal::GetCapturedStderr();
}

TEST(MessageLimit, WritesTheFirstMostThenCountsTheRest) {
  EXPECT_EQ("", written(0, 3));
  EXPECT_EQ("x at 0\nx at 1\n", written(2, 3));
  EXPECT_EQ("x at 0\nx at 1\nx at 2\n", written(3, 3));  // exactly the limit: nothing held back
  // 5 messages less the 3 shown leave 2; the limiter's own text is quoted with its %d unfilled.
  EXPECT_EQ("x at 0\nx at 1\nx at 2\n2 more messages like \"x at %d\" were not shown\n", written(5, 3));
  EXPECT_EQ("1 more messages like \"x at %d\" were not shown\n", written(1, 0));
}

TEST(MessageLimit, DefaultsToOneHundred) {
  std::string want;
  for (int i = 0; i < 100; ++i) want += "m\n";
  want += "150 more messages like \"m\" were not shown\n";
  testing::internal::CaptureStderr();
  {
    message_limit limit("m");
    for (int i = 0; i < 250; ++i) limit.warn("m\n");
    // Read while the limiter still lives: 250 - 100 = 150.
    EXPECT_EQ(150u, limit.held_back());
    EXPECT_FALSE(limit.open());
  }
  EXPECT_EQ(want, testing::internal::GetCapturedStderr());
}

}  // namespace
}  // namespace corvex
