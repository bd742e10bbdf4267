// Runs a shell command for end-to-end tests of the example programs.
#pragma once

#include <string>

namespace velk::testing {

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `command` through /bin/sh with `input` on standard input.
CommandResult run_command(const std::string& command, const std::string& input = "");

// A fresh empty folder below the system's temporary folder.
std::string make_temp_dir(const std::string& prefix);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

}  // namespace velk::testing
