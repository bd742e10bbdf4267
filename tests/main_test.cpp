// Tests of the test program's main (tests/main.cpp), run through a small test
// program built on it (tests/main_sample.cpp): one test passes, one fails, and
// each prints a line on standard error.
#include <gtest/gtest.h>

#include <string>

#include "fakes/subprocess.hpp"

namespace {

using velk::testing::run_command;

const std::string kPassingLine = "printed by the passing test\n";
const std::string kFailingLine = "printed by the failing test\n";

// The sample program, killed if it runs on (so that no handler of its own
// runs) and stopped by a signal if it writes a file past 20,000 blocks (10 MB
// in dash's blocks of 512 bytes, 20 MB in bash's of 1 KiB).
const std::string kSample = "ulimit -f 20000; timeout -s KILL 20 '" + std::string(VELK_TESTS_MAIN_SAMPLE_EXE) + "'";

TEST(TestMain, AFailingTestsStandardErrorIsShownBeforeItsFailedLineAndAPassingTestsIsNot) {
  const auto r = run_command(kSample);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, kFailingLine);
  EXPECT_NE(r.out.find("[  FAILED  ] MainSample.Fails"), std::string::npos) << r.out;

  // Both streams on one file: the held line follows the failure message and
  // comes before GoogleTest's line that names the failed test.
  const auto merged = run_command(kSample + " 2>&1");
  EXPECT_EQ(merged.exit_code, 1) << merged.out << merged.err;
  EXPECT_EQ(merged.out.find(kPassingLine), std::string::npos) << merged.out;
  const auto message = merged.out.find("failed on purpose");
  const auto held = merged.out.find(kFailingLine);
  const auto failed = merged.out.find("[  FAILED  ] MainSample.Fails");
  ASSERT_NE(held, std::string::npos) << merged.out;
  EXPECT_LT(message, held) << merged.out;
  EXPECT_LT(held, failed) << merged.out;
}

TEST(TestMain, ARunStartedWithStandardErrorClosedEndsWithItsFailure) {
  // The scratch file that holds a test's standard error must not take the
  // closed descriptor's number: showing what it holds would copy it onto
  // itself without end.
  const auto r = run_command(kSample + " 2>&-");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("[  FAILED  ] 1 test, listed below:"), std::string::npos) << r.out;
}

TEST(TestMain, ARunStartedWithAnyStandardStreamClosedShowsTheFailureOnce) {
  // No file the main opens may take a closed descriptor's number: the
  // scratch file on descriptor 1 would catch GoogleTest's own lines and show
  // them as the failing test's output.
  struct Case {
    std::string closing;
    bool out_open;  // standard output, where the summary goes
    bool err_open;  // standard error, where the failing test's line is shown
  };
  const Case cases[] = {
      {"<&-", true, true},
      {">&-", false, true},
      {"<&- >&-", false, true},
      {"<&- >&- 2>&-", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closing);
    const auto r = run_command(kSample + " " + c.closing);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, c.err_open ? kFailingLine : "");
    if (c.out_open) {
      EXPECT_EQ(r.out.find(kFailingLine), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("[  FAILED  ] 1 test, listed below:"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

}  // namespace
