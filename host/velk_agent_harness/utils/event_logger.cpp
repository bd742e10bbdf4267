/*
 * Appends each event to a file as one line of JSON. log builds the complete line in memory and
 * append_line opens the file, writes and closes it within the same call, so no descriptor is kept
 * between events and the path is the only state.
 */
#include "velk_agent_harness/utils/event_logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/time.hpp"

namespace velk_agent_harness::utils::event_logger {

namespace {

[[noreturn]] void raise_os_error(const std::string& what, const std::filesystem::path& path, int error) {
  throw velk::OSError(what + " '" + path.string() + "': " + std::strerror(error));
}

// Appends `line` with one write; O_APPEND keeps concurrent writers' lines whole.
void append_line(const std::filesystem::path& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) raise_os_error("Cannot open event log", path, errno);
  std::size_t written = 0;
  while (written < line.size()) {
    // write may take fewer bytes than offered; the loop goes on from the first unwritten one.
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause is saved first.
      const int error = errno;
      ::close(fd);
      raise_os_error("Cannot write event log", path, error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) raise_os_error("Cannot write event log", path, errno);
}

}  // namespace

velk::Awaitable<void> FileEventLogger::log(std::string event_type, velk::Json data) {
  velk::Json event = velk::Json::object();
  event["event_type"] = std::move(event_type);
  event["data"] = std::move(data);
  event["timestamp"] = velk::time::DateTime::now_local().isoformat();
  velk::py::DumpsOptions options;
  options.ensure_ascii = false;
  std::string line = velk::py::json_dumps(event, options);
  // The newline joins the string so that it goes out together with its event.
  line += '\n';
  append_line(path_, line);
  co_return;
}

}  // namespace velk_agent_harness::utils::event_logger
