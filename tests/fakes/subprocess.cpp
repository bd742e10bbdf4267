/*
 * Runs child programs for tests and collects how they ended and what they wrote. Output goes to
 * files in a temporary folder that is read after the child ends and then removed, so a child can
 * write a lot without anyone draining a pipe meanwhile. run_command leaves the redirections to a
 * shell, while the other two runners set up the child's descriptors through posix_spawn file
 * actions and share waited_for() to turn the wait status into a result.
 */
#include "fakes/subprocess.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

// POSIX leaves this declaration to the program; it is passed on so that spawned programs inherit
// the environment.
extern char** environ;

namespace velk::testing {

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, not as an error.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string make_temp_dir(const std::string& prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
  // buffer.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

ScopedTempDir::ScopedTempDir(const std::string& prefix) : path_(make_temp_dir(prefix)) {}

ScopedTempDir::~ScopedTempDir() {
  // With an error code remove_all reports failure instead of throwing, which would end the process
  // from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

CommandResult run_command(const std::string& command, const std::string& input) {
  const std::string dir = make_temp_dir("velk-cmd");
  const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
  write_file(in, input);
  // The parentheses make the redirections cover the whole command: for "a; b" they would otherwise
  // apply to b alone. The quotes keep paths with spaces in one piece.
  const std::string full = "(" + command + ") <'" + in + "' >'" + out + "' 2>'" + err + "'";
  int status = std::system(full.c_str());
  CommandResult r;
  // This is the status of the shell that ran the command; `signal` stays 0 here.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  std::filesystem::remove_all(dir);
  return r;
}

namespace {

// `argv` as posix_spawn takes it, ending with a null pointer.
std::vector<char*> argument_pointers(const std::vector<std::string>& argv) {
  // The pointers borrow the strings of `argv`, which must outlive the result and stay unchanged.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return args;
}

// Waits for the program `pid` to end; its exit status or signal.
CommandResult waited_for(pid_t pid) {
  int status = 0;
  // A signal handled by this process can interrupt the wait, which is then simply started again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  CommandResult r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return r;
}

}  // namespace

CommandResult run_to_closed_reader(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("run_to_closed_reader: no program");
  int pipe_ends[2];
  // Close-on-exec keeps the original ends out of the program, while the copy that dup2 puts on
  // standard output stays open.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  ::close(pipe_ends[0]);
  const std::string dir = make_temp_dir("velk-cmd");
  const std::string err = dir + "/err";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  // The set is copied into the attributes, so it can be reused below for the signals to reset.
  posix_spawnattr_setsigmask(&attributes, &signals);  // nothing blocked
  sigaddset(&signals, SIGPIPE);
  // An ignored signal stays ignored across exec, so SIGPIPE has to be reset explicitly. Neither
  // setting takes effect without its flag below.
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args = argument_pointers(argv);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, and does not search PATH.
  const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (spawned != 0) {
    std::filesystem::remove_all(dir);
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(spawned));
  }
  CommandResult r = waited_for(pid);
  r.err = read_file(err);
  std::filesystem::remove_all(dir);
  return r;
}

CommandResult run_with_closed(const std::vector<std::string>& argv, const std::vector<int>& closed,
                              const std::string& input, const std::function<void(pid_t)>& while_running) {
  if (argv.empty()) throw std::invalid_argument("run_with_closed: no program");
  const auto is_closed = [&](int fd) { return std::find(closed.begin(), closed.end(), fd) != closed.end(); };
  int pipe_ends[2];
  // Without close-on-exec the program would inherit the write end of its own input pipe and never
  // see the end of its input.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  const std::string dir = make_temp_dir("velk-cmd");
  const std::string out = dir + "/out", err = dir + "/err";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (is_closed(STDIN_FILENO)) {
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], STDIN_FILENO);
  }
  for (const auto& [fd, path] : {std::pair{STDOUT_FILENO, &out}, std::pair{STDERR_FILENO, &err}}) {
    if (is_closed(fd)) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
  }
  std::vector<char*> args = argument_pointers(argv);
  pid_t pid = 0;
  // Spawned before SIGPIPE is blocked below, because the program inherits this thread's signal
  // mask.
  const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  // The parent's read end is closed next, so that writing to a program that has gone fails with
  // EPIPE instead of filling the pipe and blocking.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[0]);
  if (spawned != 0) {
    ::close(pipe_ends[1]);
    std::filesystem::remove_all(dir);
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(spawned));
  }
  if (while_running) while_running(pid);

  // A program that has gone, or never reads, must not end this one by SIGPIPE.
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  bool broken = false;
  // A write may take only part of the input: if 4 of 10 bytes go through, the next one starts at
  // offset 4 with 6 left.
  for (std::size_t at = 0; at < input.size();) {
    const ssize_t n = ::write(pipe_ends[1], input.data() + at, input.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      broken = errno == EPIPE;
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  ::close(pipe_ends[1]);
  // The SIGPIPE of the failed write is still pending and would strike once the old mask is back. A
  // zero timeout takes it without waiting.
  if (broken) {
    const timespec now{};
    (void)::sigtimedwait(&pipe_signal, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);

  // Waits only after the write end is closed, since a program that reads to the end of its input
  // would not finish before that.
  CommandResult r = waited_for(pid);
  // A descriptor listed in `closed` has no file, so its text is empty.
  r.out = read_file(out);
  r.err = read_file(err);
  std::filesystem::remove_all(dir);
  return r;
}

std::string descriptor_target(pid_t pid, int fd) {
  std::error_code error;
  const auto target =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  // A process that has gone or may not be inspected also gives the empty string.
  return error ? std::string() : target.string();
}

}  // namespace velk::testing
