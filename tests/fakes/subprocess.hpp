// Runs a shell command for end-to-end tests of the example programs.
#pragma once

#include <filesystem>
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

// A fresh folder that is removed with everything in it when the object goes.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& prefix);
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

}  // namespace velk::testing
