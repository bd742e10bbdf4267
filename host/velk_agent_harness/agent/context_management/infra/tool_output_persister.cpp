#include "velk_agent_harness/agent/context_management/infra/tool_output_persister.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/agent/context_management/infra/workspace.hpp"

namespace velk_agent_harness::agent::context_management::infra {

namespace fs = std::filesystem;

namespace {

bool is_safe_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw velk::OSError(what + " " + path.string() + ": " + std::strerror(err));
}

// Writes the whole buffer, retrying short writes and interrupted calls.
void write_all(int fd, const std::string& data, const fs::path& path) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Makes the rename itself durable; a folder that cannot be opened or synced
// does not make the write fail, the file is complete either way.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void write_file_atomically(const fs::path& target, const std::string& content) {
  fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create", tmp, errno);
  try {
    write_all(fd, content, tmp);
    if (::fsync(fd) != 0) fail("cannot flush", tmp, errno);
    if (::close(fd) != 0) {
      fd = -1;
      fail("cannot close", tmp, errno);
    }
    fd = -1;
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail("cannot rename to", target, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  sync_dir(target.parent_path());
}

}  // namespace

std::string safe_file_name_part(std::string_view tool_name) {
  std::string out;
  for (unsigned char c : tool_name) {
    if (is_safe_char(c)) {
      out.push_back(static_cast<char>(c));
    } else if (out.empty() || out.back() != '_') {
      // A multi-byte character gives one '_' per byte; the collapse above
      // folds them into one.
      out.push_back('_');
    }
  }
  std::size_t begin = out.find_first_not_of("-_");
  if (begin == std::string::npos) return "tool";
  std::size_t end = out.find_last_not_of("-_");
  out = out.substr(begin, end - begin + 1);
  if (out.size() > MAX_TOOL_NAME_PART) {
    out.resize(MAX_TOOL_NAME_PART);
    std::size_t last = out.find_last_not_of("-_");
    out.resize(last + 1);
  }
  return out;
}

velk::Awaitable<std::string> persist_large_tool_output(std::string content, std::string tool_name) {
  const fs::path dir = (fs::absolute(get_workspace_dir()) / std::string(TOOL_OUTPUT_DIR_NAME)).lexically_normal();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw velk::OSError("cannot create folder " + dir.string() + ": " + ec.message());

  const auto millis = static_cast<long long>(std::floor(velk::time::epoch_seconds() * 1000.0));
  std::string random = velk::uuid4();
  random.erase(std::remove(random.begin(), random.end(), '-'), random.end());
  random.resize(12);
  const fs::path target =
      dir / (safe_file_name_part(tool_name) + "_" + std::to_string(millis) + "_" + random + ".txt");
  write_file_atomically(target, content);
  co_return target.string();
}

}  // namespace velk_agent_harness::agent::context_management::infra
