/*
 * Maps path texts onto a local folder and answers existence and listing requests there. Both
 * requests go through _resolve first, which settles ".." by text, then follows symbolic links and
 * compares the outcome with the canonical root. Listings carry the caller's own spelling of the
 * path, not the resolved one.
 */
#include "velk_agent_harness/agent/storage.hpp"

#include <algorithm>
#include <system_error>

#include "velk/errors.hpp"
#include "velk/fs.hpp"

namespace velk_agent_harness::agent {

namespace fs = std::filesystem;

namespace {

// os.path.join(base, name) for a plain name.
std::string join(std::string_view base, const std::string& name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  return out.append(name);
}

// Compares whole components, so /data/root2 is not within /data/root although the text begins the
// same.
bool is_within(const fs::path& inner, const fs::path& outer) {
  const auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

void list_into(const fs::path& dir, std::string_view shown, bool recursive, std::vector<std::string>& out) {
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) entries.push_back(entry);
  // Directory iteration has no set order, so the entries are gathered and sorted before output or
  // descent.
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const fs::directory_entry& entry : entries) {
    std::string text = join(shown, entry.path().filename().string());
    out.push_back(text);
    std::error_code ec;
    // The link test is needed because is_directory follows links; without it a link to a parent
    // folder could recurse in circles.
    if (recursive && !entry.is_symlink(ec) && entry.is_directory(ec)) list_into(entry.path(), text, true, out);
  }
}

}  // namespace

StorageProvider::~StorageProvider() = default;

LocalStorageProvider::LocalStorageProvider(const fs::path& root) {
  std::error_code ec;
  // The root must be canonical, as _resolve compares it with paths whose links are resolved.
  root_ = fs::canonical(root, ec);
  if (ec || !fs::is_directory(root_, ec)) throw velk::FileNotFoundError(std::string("No such folder: ").append(root.string()));
}

std::optional<fs::path> LocalStorageProvider::_resolve(std::string_view path) const {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  for (std::string_view part : velk::fs::path_segments(path)) {
    if (part != "..") {
      parts.push_back(part);
    } else if (parts.empty()) {
      return std::nullopt;  // climbs above the root
    } else {
      // In "docs/../../x" the first ".." removes docs and the second finds nothing left, so the
      // path is refused.
      parts.pop_back();
    }
  }
  fs::path target = root_;
  for (std::string_view part : parts) target /= fs::path(std::string(part));
  std::error_code ec;
  // The weak form accepts a tail that does not exist, so a missing file still resolves and callers
  // can report it as missing.
  fs::path real = fs::weakly_canonical(target, ec);
  if (ec || !is_within(real, root_)) return std::nullopt;
  return real;
}

velk::Awaitable<bool> LocalStorageProvider::path_exists(std::string path) {
  const std::optional<fs::path> real = _resolve(path);
  if (!real) co_return false;
  std::error_code ec;
  co_return fs::exists(*real, ec);
}

velk::Awaitable<std::vector<std::string>> LocalStorageProvider::list_files(std::string path, bool recursive) {
  const std::optional<fs::path> real = _resolve(path);
  if (!real) throw velk::PermissionError(std::string("Path leads outside the storage root: ").append(path));
  std::error_code ec;
  const fs::file_status status = fs::status(*real, ec);
  if (!fs::exists(status)) throw velk::FileNotFoundError(std::string("No such file or directory: ").append(path));
  if (!fs::is_directory(status)) throw velk::OSError(std::string("Not a directory: ").append(path));
  std::vector<std::string> out;
  list_into(*real, path, recursive, out);
  co_return out;
}

}  // namespace velk_agent_harness::agent
