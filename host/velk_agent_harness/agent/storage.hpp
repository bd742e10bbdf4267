// [INPUT]
// - (none)
//
// [OUTPUT]
// - StorageProvider: the file storage a code executor works in.
// - LocalStorageProvider: a local folder, with every path confined to it.
//
// [POS]
// Host stand-in: the storage of the host's code executor, as the evolution
// agent's tools and the tool shim's missing-file guidance reach it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/async.hpp"

namespace velk_agent_harness::agent {

class StorageProvider {
 public:
  virtual ~StorageProvider();

  // Whether something exists at `path`.
  virtual velk::Awaitable<bool> path_exists(std::string path) = 0;

  // The entries of the folder `path`, as path texts, in the provider's order;
  // with `recursive`, the entries below them too.
  virtual velk::Awaitable<std::vector<std::string>> list_files(std::string path, bool recursive = false) = 0;
};

// A local folder. A path counts from the folder (a leading "/" is the
// folder itself), so "/etc/x" names <root>/etc/x. Paths come from models, so
// none may lead outside: a path whose ".." climbs above the root, or that
// leaves it through a symbolic link, is refused, and nothing outside is ever
// tested or listed.
//
// Filesystem calls are made synchronously on the calling thread.
class LocalStorageProvider : public StorageProvider {
 public:
  // `root` must name an existing folder (velk::FileNotFoundError otherwise).
  explicit LocalStorageProvider(const std::filesystem::path& root);

  // The root folder, with its symbolic links resolved.
  const std::filesystem::path& root() const noexcept { return root_; }

  // False for a refused path, and when the check itself fails.
  velk::Awaitable<bool> path_exists(std::string path) override;

  // Entries sorted by name, each the given path joined with the name
  // ("docs" -> "docs/a.md", "" -> "a.md", "/" -> "/a.md"). A recursive listing
  // puts a folder's contents right after the folder and follows no symbolic
  // link. A refused path raises velk::PermissionError, a missing folder
  // velk::FileNotFoundError, a path naming a file velk::OSError; a folder
  // that cannot be read raises its std::filesystem::filesystem_error.
  velk::Awaitable<std::vector<std::string>> list_files(std::string path, bool recursive = false) override;

 private:
  // Where `path` leads, symbolic links resolved, or nullopt when that is
  // outside the root (or the path holds a NUL byte).
  std::optional<std::filesystem::path> _resolve(std::string_view path) const;

  std::filesystem::path root_;
};

}  // namespace velk_agent_harness::agent
