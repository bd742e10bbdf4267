// Runs a shell command for end-to-end tests of the example programs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velk::testing {

struct CommandResult {
  int exit_code = -1;  // -1 when a signal ended the process
  std::string out;
  std::string err;
  int signal = 0;  // the signal that ended the program, if one did (run_to_closed_reader, run_with_closed)
};

// Runs `command` through /bin/sh with `input` on standard input.
CommandResult run_command(const std::string& command, const std::string& input = "");

// Runs the program `argv[0]` (a path) with standard output a pipe whose
// reader is closed before the program starts, so that its first write to
// standard output fails, and standard input empty. SIGPIPE has its default
// action in the program whatever this process does with it, so a program
// that does not ignore it dies by it (`signal`). `out` stays empty.
CommandResult run_to_closed_reader(const std::vector<std::string>& argv);

// Runs the program `argv[0]` (a path) without a shell, started without the
// standard descriptors listed in `closed` (0, 1 or 2), as `<&-`, `>&-` and
// `2>&-` start it; `out` and `err` hold what it wrote on the others. Its
// standard input, unless closed, is a pipe that is handed `input` only once
// `while_running` (when given) has returned: called with the program's pid,
// it sees the program running, and a program that reads its standard input
// waits there until then.
CommandResult run_with_closed(const std::vector<std::string>& argv, const std::vector<int>& closed,
                              const std::string& input = "",
                              const std::function<void(pid_t)>& while_running = {});

// What descriptor `fd` of the process `pid` is, as /proc names it
// ("/dev/null", "anon_inode:[eventfd]", "pipe:[1234]"); empty when it is
// closed.
std::string descriptor_target(pid_t pid, int fd);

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
