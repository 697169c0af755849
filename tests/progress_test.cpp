/*
 * Checks the bytes a progress line writes, using a temporary file in place of the terminal. A line
 * is built on the file, drawn once enough time has passed, and cleared when it goes out of scope;
 * the file is then read back. Passing true turns drawing on for a file that is no terminal. The
 * last test also captures standard error, because warn() reaches the shown line without being
 * handed it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "error.hpp"
#include "progress.hpp"

namespace corvex {
namespace {

std::string contents(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  // c is an int so that a 0xff byte stays distinct from EOF.
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  return s;
}

TEST(ProgressLine, SilentUnlessATerminal) {
  FILE* f = std::tmpfile();
  {
    progress_line p(f);
    EXPECT_FALSE(p.enabled());
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(p.due());
    p.draw("chr1", 5, 7);
  }
  EXPECT_EQ("", contents(f));
  std::fclose(f);
}

TEST(ProgressLine, OverwritesItselfAndIsClearedAtTheEnd) {
  FILE* f = std::tmpfile();
  {
    progress_line p(f, true);
    int due = 0;
    for (int i = 0; i < 512; ++i) due += p.due();
    // 512 calls give two true results, one per 256 on average.
    EXPECT_EQ(2, due);
    p.draw("chr1", 0, 1);  // too soon after the start: nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.draw("chrX", 99, 1234);
  }
  const std::string s = contents(f);
  // Position 99 is shown as 100: draw takes it counted from 0 and prints it from 1.
  EXPECT_EQ(0u, s.find("\r\033[K[mpileup] chrX:100  1234 reads  ")) << s;
  EXPECT_EQ(std::string::npos, s.find('\n'));
  EXPECT_EQ("\r\033[K", s.substr(s.size() - 4));
  std::fclose(f);
}

TEST(ProgressLine, PairStageShowsUpdatesAhead) {
  FILE* f = std::tmpfile();
  {
    progress_line p(f, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.draw_pair_updates(250, 1000);
  }
  const std::string s = contents(f);
  EXPECT_EQ(0u, s.find("\r\033[K[pairs] 250 of 1000 pair updates (25%)  ")) << s;
  EXPECT_NE(std::string::npos, s.find(" updates/s")) << s;
  EXPECT_EQ("\r\033[K", s.substr(s.size() - 4));
  std::fclose(f);
}

// Any stage's message clears a shown line first: the stage need not know the
// line is there.
TEST(ProgressLine, EveryMessageClearsItFirst) {
  FILE* f = std::tmpfile();
  {
    progress_line p(f, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.draw("chr1", 9, 3);
    testing::internal::CaptureStderr();
    warn("a message\n");
    EXPECT_EQ("a message\n", testing::internal::GetCapturedStderr());
    // Read while p still exists, so the clearing bytes can only come from warn(), not from the end
    // of p's scope.
    const std::string shown = contents(f);
    EXPECT_EQ("\r\033[K", shown.substr(shown.size() - 4)) << "the line was not cleared before the message";
  }
  std::fclose(f);
  testing::internal::CaptureStderr();
  warn("after\n");  // no line is shown any more
  EXPECT_EQ("after\n", testing::internal::GetCapturedStderr());
}

}  // namespace
}  // namespace corvex
