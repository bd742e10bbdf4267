#include "velk_agent_harness/agent/storage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace velk_agent_harness::agent {
namespace {

namespace fs = std::filesystem;
using velk::run;
using Paths = std::vector<std::string>;

// root/          docs/{b.md, a.md, sub/c.md, outfile -> ../../outside/secret.txt}
//                top.txt, escape -> ../outside, inner -> docs
// outside/       secret.txt
class LocalStorageProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = velk::testing::make_temp_dir("velk-storage");
    const fs::path root = base_ / "root";
    fs::create_directories(root / "docs" / "sub");
    fs::create_directories(base_ / "outside");
    velk::testing::write_file((root / "docs" / "b.md").string(), "b");
    velk::testing::write_file((root / "docs" / "a.md").string(), "a");
    velk::testing::write_file((root / "docs" / "sub" / "c.md").string(), "c");
    velk::testing::write_file((root / "top.txt").string(), "t");
    velk::testing::write_file((base_ / "outside" / "secret.txt").string(), "s");
    fs::create_symlink(base_ / "outside" / "secret.txt", root / "docs" / "outfile");
    fs::create_directory_symlink(base_ / "outside", root / "escape");
    fs::create_directory_symlink(root / "docs", root / "inner");
    storage_ = std::make_unique<LocalStorageProvider>(root);
  }
  void TearDown() override { fs::remove_all(base_); }

  bool exists(const std::string& path) { return run(storage_->path_exists(path)); }
  Paths list(const std::string& path, bool recursive = false) { return run(storage_->list_files(path, recursive)); }

  fs::path base_;
  std::unique_ptr<LocalStorageProvider> storage_;
};

TEST_F(LocalStorageProviderTest, ListsEntriesByNameJoinedWithTheGivenPath) {
  EXPECT_EQ(list("docs"), (Paths{"docs/a.md", "docs/b.md", "docs/outfile", "docs/sub"}));
  EXPECT_EQ(list("docs/"), (Paths{"docs/a.md", "docs/b.md", "docs/outfile", "docs/sub"}));
  EXPECT_EQ(list("/docs/sub"), Paths{"/docs/sub/c.md"});
  EXPECT_EQ(list(""), (Paths{"docs", "escape", "inner", "top.txt"}));
  EXPECT_EQ(list("."), (Paths{"./docs", "./escape", "./inner", "./top.txt"}));
  EXPECT_EQ(list("/"), (Paths{"/docs", "/escape", "/inner", "/top.txt"}));
  // A link that stays inside the root is followed.
  EXPECT_EQ(list("inner/sub"), Paths{"inner/sub/c.md"});
  // A recursive listing follows no link.
  EXPECT_EQ(list("", true), (Paths{"docs", "docs/a.md", "docs/b.md", "docs/outfile", "docs/sub", "docs/sub/c.md",
                                   "escape", "inner", "top.txt"}));
}

TEST_F(LocalStorageProviderTest, PathsCountFromTheRootAndNeverLeaveIt) {
  for (const char* inside : {"top.txt", "/top.txt", "docs/../top.txt", "./docs//a.md", "inner/a.md", ""}) {
    EXPECT_TRUE(exists(inside)) << inside;
  }
  // "/etc" is the root's own etc, which does not exist.
  EXPECT_FALSE(exists("/etc/passwd"));
  EXPECT_THROW(list("/etc"), velk::FileNotFoundError);

  const std::string refused[] = {"..", "../outside", "/../outside", "docs/../../outside", "inner/../../outside",
                                 "escape", "escape/secret.txt", "docs/outfile", std::string("docs\0x", 6)};
  for (const std::string& path : refused) {
    EXPECT_FALSE(exists(path)) << path;
    EXPECT_THROW(list(path), velk::PermissionError) << path;
  }
}

TEST_F(LocalStorageProviderTest, ListingNeedsAFolder) {
  EXPECT_THROW(list("missing"), velk::FileNotFoundError);
  EXPECT_THROW(list("top.txt"), velk::OSError);
  EXPECT_THROW(LocalStorageProvider(base_ / "no-such-root"), velk::FileNotFoundError);
}

}  // namespace
}  // namespace velk_agent_harness::agent
