// What both programs do with -h and --help.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fakes/subprocess.hpp"

namespace velk::testing {

// -h and --help print the usage (beginning with `usage_start`) and end with
// status 0; a usage that cannot be written (a reader that has closed, a full
// disk, a standard output closed at start) fails as any other output does:
// one line "<program>: error: standard output: ...", status 1.
inline void expect_usage_and_its_failed_writes(const std::string& exe, const std::string& program,
                                               const std::string& usage_start) {
  for (const std::string flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    auto shown = run_command(exe + " " + flag);
    EXPECT_EQ(shown.exit_code, 0);
    EXPECT_EQ(shown.out.rfind(usage_start, 0), 0u) << shown.out;
    EXPECT_EQ(shown.err, "");
    struct Failed {
      CommandResult result;
      std::string error;
    };
    const Failed failed[] = {
        {run_to_closed_reader({exe, flag}), "standard output: Broken pipe"},
        {run_command(exe + " " + flag + " > /dev/full"), "standard output: No space left on device"},
        {run_command(exe + " " + flag + " >&-"), "standard output: Bad file descriptor"},
    };
    for (const Failed& f : failed) {
      EXPECT_EQ(f.result.signal, 0);
      EXPECT_EQ(f.result.exit_code, 1);
      EXPECT_EQ(f.result.err, program + ": error: " + f.error + "\n");
    }
  }
}

}  // namespace velk::testing
