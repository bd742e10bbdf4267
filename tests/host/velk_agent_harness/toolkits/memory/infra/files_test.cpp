#include "velk_agent_harness/toolkits/memory/infra/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/subprocess.hpp"
#include "velk/errors.hpp"

namespace {

namespace fs = std::filesystem;
using velk_agent_harness::toolkits::memory::infra::atomic_write;

TEST(AtomicWrite, ReplacesTheWholeFileAndLeavesNothingElse) {
  const std::string dir = velk::testing::make_temp_dir("velk-atomic");
  const std::string path = dir + "/hash_cache.json";
  atomic_write(path, R"({"hashes": ["a"]})");
  atomic_write(path, R"({"hashes": []})");
  EXPECT_EQ(velk::testing::read_file(path), R"({"hashes": []})");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_THROW(atomic_write(dir + "/missing/x.json", "{}"), velk::OSError);
  fs::remove_all(dir);
}

}  // namespace
