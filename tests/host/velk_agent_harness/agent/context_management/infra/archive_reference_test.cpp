/*
 * Checks the text that stands in for an archived tool result: a reference is built from the tool
 * name, archive path and content, and its rendered form must lead the model back to the file.
 */
#include "velk_agent_harness/agent/context_management/infra/archive_reference.hpp"

#include <gtest/gtest.h>

#include "velk/py.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::infra;

TEST(ArchiveReference, PlaceholderNamesThePathAndHowToRestore) {
  // 300 x's and the 4 letters of TAIL give the 304 characters stated below. The preview stops at
  // 200, so TAIL showing up in the text would mean the full content had leaked in.
  const std::string content = std::string(300, 'x') + "TAIL";
  const auto ref = build_tool_result_archive_reference(
      {.tool_name = "read_log", .archive_path = "/ws/tool_archives/ab.txt", .content = content,
       .original_tokens = 76, .original_chars = 304});
  EXPECT_EQ(velk::py::len(ref.preview), 200u);
  const std::string text = ref.render_for_model();
  EXPECT_TRUE(velk::py::contains(text, "read_log"));
  EXPECT_TRUE(velk::py::contains(text, "\n/ws/tool_archives/ab.txt\n"));
  EXPECT_TRUE(velk::py::contains(text, "304 characters"));
  EXPECT_TRUE(velk::py::contains(text, "Read that file"));
  EXPECT_FALSE(velk::py::contains(text, "TAIL"));
  // Equal input must render to equal text, so nothing that varies per call, such as a time or a
  // random id, may enter it.
  EXPECT_EQ(text, build_tool_result_archive_reference({.tool_name = "read_log",
                                                       .archive_path = "/ws/tool_archives/ab.txt",
                                                       .content = content,
                                                       .original_tokens = 76,
                                                       .original_chars = 304})
                      .render_for_model());
}

TEST(ArchiveReference, PreviewCutsOnCharacters) {
  std::string cjk;
  for (int i = 0; i < 250; ++i) cjk += "語";
  const auto ref = build_tool_result_archive_reference({.content = cjk, .original_chars = 250});
  EXPECT_EQ(ref.preview.size(), 600u);  // 200 three-byte characters, never a split one
  EXPECT_TRUE(velk::py::is_valid_utf8(ref.render_for_model()));
}

}  // namespace
