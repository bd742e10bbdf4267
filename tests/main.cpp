// The test program's main: GoogleTest, with what each test prints on standard
// error held back and shown only if the test fails.
//
// Many tests provoke failures on purpose, and the code under test logs them
// at warning or error level; run as one process, the whole suite would print
// hundreds of such lines around a passing summary. So while a test runs,
// standard error (the file descriptor, so the log, Python's warnings and the
// programs a test starts are all caught) goes to a scratch file, which is
// copied to the real standard error, before GoogleTest's "[  FAILED  ]" line,
// if the test fails. Log levels and the tests' own LogCapture are untouched:
// this sits below them.
//
// When only one test runs (CTest starts one process per test) there is
// nothing to sort out, and standard error stays as it is. A sanitizer's
// report, and a process that ends in a test (exit, abort, a fatal signal),
// name the test and show what it printed.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

int g_stderr = -1;  // the real standard error
int g_held = -1;    // the scratch file: what the running test printed
pid_t g_owner = 0;  // a child forked by a test must not show it again
std::atomic<bool> g_holding{false};
char g_running[512];  // the running test's name

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Copies the scratch file to the real standard error. Async-signal-safe.
void show_held() {
  char buffer[8192];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(g_held, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    write_all(g_stderr, buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

// Ends the hold early: names the running test, says `why`, shows what the
// test printed so far and lets the rest through. Async-signal-safe.
void let_through(const char* why) {
  if (::getpid() != g_owner || !g_holding.exchange(false)) return;
  ::dup2(g_stderr, STDERR_FILENO);
  write_all(g_stderr, g_running, std::strlen(g_running));
  write_all(g_stderr, why, std::strlen(why));
  show_held();
}

void on_process_end() { let_through(" ended the process; it printed:\n"); }

void on_fatal_signal(int signal) {
  on_process_end();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

class HoldBackStandardError final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestIterationStart(const ::testing::UnitTest& unit_test, int) override {
    enabled_ = unit_test.test_to_run_count() > 1;
  }

  void OnTestStart(const ::testing::TestInfo& test) override {
    if (!enabled_) return;
    std::snprintf(g_running, sizeof g_running, "%s.%s", test.test_suite_name(), test.name());
    std::fflush(stderr);
    if (::ftruncate(g_held, 0) != 0 || ::dup2(g_held, STDERR_FILENO) < 0) return;
    g_holding = true;
  }

  void OnTestEnd(const ::testing::TestInfo& test) override {
    std::fflush(stderr);
    if (!g_holding.exchange(false)) return;
    ::dup2(g_stderr, STDERR_FILENO);
    if (test.result()->Failed()) {
      std::fflush(stdout);  // after the failure messages
      show_held();
    }
  }

 private:
  bool enabled_ = false;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file opened later takes the number of a standard stream: the scratch
// file would become standard error itself, and showing what it holds would
// copy it onto its own end without end. False if one stays closed.
bool open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower ones are open, so this takes the lowest free number: fd.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return false;
    }
  }
  return true;
}

// Sets the hold up; leaves standard error alone if it cannot.
void hold_back_standard_error() {
  std::error_code error;
  std::string path = (std::filesystem::temp_directory_path(error) / "velk_tests-stderr-XXXXXX").string();
  if (error) return;
  const int held = ::mkostemp(path.data(), O_APPEND | O_CLOEXEC);
  if (held < 0) return;
  ::unlink(path.c_str());
  const int real = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (real < 0) {
    ::close(held);
    return;
  }
  g_held = held;
  g_stderr = real;
  g_owner = ::getpid();

  std::atexit(on_process_end);  // code under test that calls exit()
  // Signals a sanitizer handles stay with it: it reports them (below).
  for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(signal, on_fatal_signal);
  }
  ::testing::UnitTest::GetInstance()->listeners().Append(new HoldBackStandardError);
}

}  // namespace

// The sanitizers call this with each piece of text they print, once it is
// written (to standard error: the scratch file). A report is never held
// back, whether it ends the process or not.
extern "C" void __sanitizer_on_print(const char*) { let_through(" printed:\n"); }

int main(int argc, char** argv) {
  // Before anything opens a file.
  const bool standard_open = open_standard_descriptors();
  ::testing::InitGoogleMock(&argc, argv);
  // A death test's child reports through standard error itself.
  if (standard_open && GTEST_FLAG_GET(internal_run_death_test).empty()) hold_back_standard_error();
  return RUN_ALL_TESTS();
}
