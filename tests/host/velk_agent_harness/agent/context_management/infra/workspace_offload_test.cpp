/*
 * Exercises storing tool output in files named by the SHA-256 of their content, using a real
 * temporary folder. An offload ends with the archive in tool_archives, newly written or reused, or
 * with a failed result whose path is empty. Planted files and links check that reuse depends on
 * the exact bytes of a regular file and that a linked archive folder is refused. The later tests
 * use the callback form, whose work runs under velk::run and whose raw answer is normalized before
 * its fields are checked. With a batch in the request, the flush is left to the batch's sync.
 */
#include "velk_agent_harness/agent/context_management/infra/workspace_offload.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk_agent_harness/agent/context_management/infra/tool_output_persister.hpp"
#include "velk_agent_harness/agent/context_management/infra/workspace.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::infra;
namespace fs = std::filesystem;

// Gives a test a temporary folder of its own and deletes it afterwards. remove_all deletes a
// symbolic link itself and not what it leads to, so tests may leave planted links behind.
class WorkspaceOffload : public ::testing::Test {
 protected:
  void SetUp() override { dir = velk::testing::make_temp_dir("velk-offload"); }
  void TearDown() override { fs::remove_all(dir); }

  // Every path below `folder`, links included (not followed).
  static std::set<fs::path> names_in(const fs::path& folder) {
    std::set<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) out.insert(e.path());
    return out;
  }

  // Counts direct entries of whatever kind, so an expected 1 also fails when a temporary file
  // stays beside the archive.
  std::size_t files_in(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
  }

  fs::path dir;
};

TEST_F(WorkspaceOffload, OneFilePerDigestThenReuse) {
  const std::string content = "line 1\nGrüße\n";
  // The tool name and scope hold path separators and dot-dot parts on purpose: neither may
  // influence where the archive lands, since its name comes from the content alone.
  const auto first = offload_to_workspace({.content = content, .tool_name = "../../etc", .scope_id = "a/../b"}, dir);
  ASSERT_TRUE(first.succeeded) << first.message.value_or("");
  const fs::path expected = fs::absolute(dir / "tool_archives" / (velk::sha256_hex(content) + ".txt"));
  EXPECT_EQ(first.path, expected.string());
  EXPECT_EQ(velk::testing::read_file(first.path), content);
  EXPECT_FALSE(first.reused);
  // Sizes are in bytes, not characters: in UTF-8 this content has 13 characters but 15 bytes, as ü
  // and ß take two each.
  EXPECT_EQ(first.original_bytes, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(first.stored_bytes, first.original_bytes);

  // Another tool and another scope with equal content share the archive, because the digest is the
  // whole key.
  const auto second = offload_to_workspace({.content = content, .tool_name = "other", .scope_id = "chat-2"}, dir);
  EXPECT_TRUE(second.succeeded);
  EXPECT_TRUE(second.reused);
  EXPECT_EQ(second.path, first.path);
  EXPECT_EQ(files_in(dir / "tool_archives"), 1u);  // no temporary left behind
}

TEST_F(WorkspaceOffload, DamagedArchiveIsWrittenAgain) {
  const std::string content = "the real output";
  const auto first = offload_to_workspace({.content = content}, dir);
  { std::ofstream(first.path, std::ios::trunc) << "cut"; }
  // The file name still matches the digest but the file now holds 3 bytes instead of 15, so a
  // check for existence alone would wrongly report reuse.
  const auto again = offload_to_workspace({.content = content}, dir);
  EXPECT_TRUE(again.succeeded);
  EXPECT_FALSE(again.reused);
  EXPECT_EQ(velk::testing::read_file(again.path), content);
}

TEST_F(WorkspaceOffload, OnlyAFileHoldingExactlyTheContentIsReused) {
  const std::string content = "the real output, 32 bytes long.\n";
  const fs::path target = dir / "tool_archives" / (velk::sha256_hex(content) + ".txt");
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  velk::testing::write_file(outside / "same", content);
  struct Case {
    std::string what;
    std::function<void()> plant;
  };
  // The cases rule out shortcuts in the reuse check: comparing sizes only, comparing just the
  // leading bytes, reading through a link, and opening a dangling link for writing, which would
  // create its target.
  const Case cases[] = {
      {"same size, other bytes", [&] { velk::testing::write_file(target, std::string(content.size(), 'x')); }},
      {"the content and more", [&] { velk::testing::write_file(target, content + "tail"); }},
      {"a link to the content", [&] { fs::create_symlink(outside / "same", target); }},
      {"a dangling link", [&] { fs::create_symlink(outside / "none", target); }},
  };
  for (const Case& c : cases) {
    // Starting from an empty archive folder keeps one case's file out of the next and makes the
    // count of 1 below meaningful.
    fs::remove_all(dir / "tool_archives");
    fs::create_directories(dir / "tool_archives");
    c.plant();
    const auto result = offload_to_workspace({.content = content}, dir);
    ASSERT_TRUE(result.succeeded) << c.what << ": " << result.message.value_or("");
    EXPECT_FALSE(result.reused) << c.what;
    EXPECT_EQ(result.path, fs::absolute(target).string());
    // The link must have been replaced by a regular file; reading the content back would succeed
    // through a link as well.
    EXPECT_FALSE(fs::is_symlink(target)) << c.what;
    EXPECT_EQ(velk::testing::read_file(target), content) << c.what;
    EXPECT_EQ(files_in(dir / "tool_archives"), 1u) << c.what;
  }
  // Neither link target may have been touched: the existing one keeps its bytes and the missing
  // one was not created.
  EXPECT_EQ(velk::testing::read_file(outside / "same"), content);
  EXPECT_FALSE(fs::exists(outside / "none"));

  // What cannot be replaced is reported, never linked.
  fs::remove_all(dir / "tool_archives");
  // A directory now sits under the archive's own name. A file cannot take its place, so the result
  // is a failure with no path, and the directory stays.
  fs::create_directories(target);
  const auto blocked = offload_to_workspace({.content = content}, dir);
  EXPECT_FALSE(blocked.succeeded);
  EXPECT_TRUE(blocked.path.empty());
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(WorkspaceOffload, NoArchiveIsWrittenOrReusedThroughALinkedFolder) {
  // tool_archives is a link: the offload is refused, whatever the link leads
  // to, even a file holding exactly the content under the archive's name.
  const std::string content = "the real output";
  const std::string name = velk::sha256_hex(content) + ".txt";
  const fs::path workspace = dir / "ws";
  // Made absolute because the expected error message quotes this path in full.
  const fs::path link = fs::absolute(workspace / "tool_archives");
  const fs::path outside = dir / "outside";
  struct Case {
    std::string what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link to an empty folder", [&] { fs::create_directory_symlink(outside, link); }},
      {"a link to a folder holding the archive",
       [&] {
         velk::testing::write_file(outside / name, content);
         fs::create_directory_symlink(outside, link);
       }},
      {"a dangling link", [&] { fs::create_directory_symlink(outside / "none", link); }},
  };
  for (const Case& c : cases) {
    // Both folders are rebuilt per case; otherwise the archive planted in outside by the second
    // case would still be there for the third.
    fs::remove_all(workspace);
    fs::remove_all(outside);
    fs::create_directories(workspace);
    fs::create_directories(outside);
    c.plant();
    // Taken after planting, so the comparison below shows whether the refused call added or
    // removed a name where the link leads.
    const std::set<fs::path> before = names_in(outside);
    const auto refused = offload_to_workspace({.content = content}, workspace);
    EXPECT_FALSE(refused.succeeded) << c.what;
    EXPECT_FALSE(refused.reused) << c.what;
    EXPECT_TRUE(refused.path.empty()) << c.what;
    EXPECT_EQ(refused.failure_kind, "permission_denied") << c.what;
    // Error 40 is ELOOP on Linux, what the system reports when a link is met where following links
    // was ruled out. The message names the archive folder, not the file in it.
    EXPECT_EQ(refused.message, "[Errno 40] Too many levels of symbolic links: '" + link.string() + "'") << c.what;
    EXPECT_EQ(names_in(outside), before) << c.what;
    EXPECT_TRUE(fs::is_symlink(link)) << c.what;
    EXPECT_FALSE(fs::exists(outside / "none")) << c.what;
  }

  // The workspace itself may be a link: the archive lies where it leads,
  // named under the path given, and is reused through it.
  fs::remove_all(workspace);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, workspace);
  const auto written = offload_to_workspace({.content = content}, workspace);
  ASSERT_TRUE(written.succeeded) << written.message.value_or("");
  // fs::absolute does not resolve links, so the reported path keeps the workspace name the caller
  // gave even though the file lies under outside.
  EXPECT_EQ(written.path, fs::absolute(workspace / "tool_archives" / name).string());
  EXPECT_EQ(velk::testing::read_file(outside / "tool_archives" / name), content);
  EXPECT_TRUE(offload_to_workspace({.content = content}, workspace).reused);
}

TEST_F(WorkspaceOffload, FileSystemErrorsBecomeFailedResults) {
  { std::ofstream(dir / "blocker") << "not a folder"; }
  // The workspace is a regular file here, so no archive folder can be created below it; the error
  // comes back in the result instead of as an exception.
  const auto failed = offload_to_workspace({.content = "x"}, dir / "blocker");
  EXPECT_FALSE(failed.succeeded);
  EXPECT_EQ(failed.failure_kind, "temporary_failure");
  EXPECT_TRUE(failed.message && !failed.message->empty());
  EXPECT_TRUE(failed.path.empty());
}

TEST_F(WorkspaceOffload, CallbackFollowsTheWorkspaceAtEachCall) {
  const fs::path before = get_workspace_dir();
  // The workspace folder is process-wide state, so the earlier value is saved first and put back
  // once the offload has run.
  set_workspace_dir(dir);
  auto callback = make_workspace_offload_callback();
  const auto raw = velk::run(callback({.content = "payload", .tool_name = "t", .scope_id = "c"}));
  set_workspace_dir(before);
  const auto result = normalize_context_offload_result(raw);
  EXPECT_TRUE(result.succeeded);
  EXPECT_EQ(fs::path(result.path).parent_path(), fs::absolute(dir / "tool_archives"));

  // A folder given when the callback is made takes precedence over the process-wide one.
  auto fixed = make_workspace_offload_callback(dir / "elsewhere");
  const auto other = normalize_context_offload_result(velk::run(fixed({.content = "payload"})));
  EXPECT_EQ(fs::path(other.path).parent_path(), fs::absolute(dir / "elsewhere" / "tool_archives"));
}

TEST_F(WorkspaceOffload, ARequestsBatchTakesOverTheFlush) {
  auto callback = make_workspace_offload_callback(dir);
  PersistBatch batch;
  // The request carries a plain pointer, so the batch has to outlive the offloads that use the
  // request.
  ContextOffloadRequest request{.content = "payload", .tool_name = "t", .scope_id = "c", .batch = &batch};
  const auto written = normalize_context_offload_result(velk::run(callback(request)));
  ASSERT_TRUE(written.succeeded) << written.message.value_or("");
  EXPECT_FALSE(written.reused);
  EXPECT_EQ(velk::testing::read_file(written.path), "payload");  // in place before the flush
  EXPECT_TRUE(batch.holds(written.path));
  // Reused within the pass: still one file, still the pass's own.
  const auto again = normalize_context_offload_result(velk::run(callback(request)));
  EXPECT_TRUE(again.reused);
  // The same path was handed to the batch twice, yet it counts once.
  EXPECT_EQ(batch.pending(), 1u);
  velk::run(batch.sync());
  EXPECT_EQ(velk::testing::read_file(written.path), "payload");

  // A later pass that reuses the archive flushes it too (its writer may not
  // have yet) but never removes it: a planted link fails the flush and stays.
  const auto reused = normalize_context_offload_result(velk::run(callback(request)));
  // The sync above ended the first pass, so for the batch this archive is now one it found, not
  // one it wrote.
  EXPECT_TRUE(reused.reused);
  EXPECT_TRUE(batch.holds(reused.path));
  const fs::path copy = dir / "copy";
  // Moving the file away and linking to it keeps the same bytes reachable under the archive's
  // name, so the failure below is due to the link and not to missing content.
  fs::rename(reused.path, copy);
  fs::create_symlink(copy, reused.path);
  EXPECT_THROW(velk::run(batch.sync()), velk::OSError);
  EXPECT_TRUE(fs::is_symlink(reused.path));

  // A failed offload leaves nothing in the batch.
  { std::ofstream(dir / "blocker") << "not a folder"; }
  auto blocked = make_workspace_offload_callback(dir / "blocker");
  EXPECT_FALSE(normalize_context_offload_result(velk::run(blocked(request))).succeeded);
  // Zero also means that the entry whose flush threw above is no longer pending.
  EXPECT_EQ(batch.pending(), 0u);
}

TEST_F(WorkspaceOffload, PendingOffloadOutlivesItsCallback) {
  const fs::path folder = dir / std::string(64, 'f');  // long enough to live on the heap
  auto callback = std::make_unique<ContextCompressOffloadCallback>(make_workspace_offload_callback(folder));
  // The request is a temporary that ends with this statement, and the callback goes next, so the
  // pending offload must own both the request and the folder it needs.
  auto pending = (*callback)({.content = "payload", .tool_name = "t", .scope_id = "c"});
  callback.reset();  // nothing ran yet: the offload starts when awaited
  const auto result = normalize_context_offload_result(velk::run(std::move(pending)));
  ASSERT_TRUE(result.succeeded) << result.message.value_or("");
  EXPECT_EQ(fs::path(result.path).parent_path(), fs::absolute(folder / "tool_archives"));
}

}  // namespace
