#include "velk_agent_harness/agent/context_management/strategies/filter.hpp"

#include <gtest/gtest.h>

#include "fakes/chat_model.hpp"
#include "fakes/log_capture.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/utils/text_utils.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::strategies;
using velk_agent_harness::utils::text_utils::get_token_count;
using velk::testing::ScriptedChatModel;

// Runs one request to its end with the default time limit. Without a model, text is described by
// structure alone.
FilteredResult make(std::string content, std::shared_ptr<velk::llm::BaseChatModel> llm = nullptr,
                    std::string user_query = "") {
  FilteredResultRequest request;
  request.content = std::move(content);
  request.user_query = std::move(user_query);
  request.llm = std::move(llm);
  return velk::run(create_filtered_result(std::move(request)));
}

// The ü takes two bytes in UTF-8, so byte counts and character counts differ on each line. For
// 5000 lines that is 78890 characters in 83890 bytes.
std::string numbered_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "row " + std::to_string(i) + " ümlaut\n";
  return out;
}

TEST(ShouldFilter, StrictlyAboveTheThreshold) {
  const std::string text(400, 'a');  // 100 tokens with the reference estimator
  ASSERT_EQ(get_token_count(text), 100);
  // 400 characters make 100 tokens, which is above 99 but not above 100. Empty text is 0 tokens,
  // so even a threshold of 0 does not filter it.
  EXPECT_TRUE(should_filter(text, 99));
  EXPECT_FALSE(should_filter(text, 100));
  EXPECT_FALSE(should_filter("", 0));
}

TEST(CreateFilteredResult, PreviewKeepsStartAndEndOnCharacterBoundaries) {
  const std::string content = numbered_lines(5000);
  const FilteredResult r = make(content);
  EXPECT_EQ(r.content_kind, "text");
  EXPECT_TRUE(r.description.empty());
  // Counts are in characters, not bytes, and the final newline does not start another line: 5000
  // newlines give 5000 lines.
  EXPECT_EQ(r.original_chars, velk::py::len(content));
  EXPECT_EQ(r.original_lines, 5000u);
  EXPECT_EQ(r.original_tokens, get_token_count(content));
  EXPECT_EQ(r.preview_head, velk::py::slice(content, 0, PREVIEW_HEAD_CHARS));
  // A negative start counts from the end, as in Python. The cast comes first because negating an
  // unsigned constant would wrap round to a huge positive number.
  EXPECT_EQ(r.preview_tail, velk::py::slice(content, -static_cast<std::int64_t>(PREVIEW_TAIL_CHARS)));
  EXPECT_EQ(r.omitted_chars, r.original_chars - PREVIEW_HEAD_CHARS - PREVIEW_TAIL_CHARS);
  // A cut made by bytes could fall inside an ü and leave half a character at the edge of the
  // preview.
  EXPECT_TRUE(velk::py::is_valid_utf8(r.preview_head));
  EXPECT_TRUE(velk::py::is_valid_utf8(r.preview_tail));
}

TEST(CreateFilteredResult, JsonIsOutlinedByStructure) {
  velk::Json rows = velk::Json::array();
  // Not `"n" + std::to_string(i)`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
  for (int i = 0; i < 300; ++i)
    rows.push_back({{"id", i}, {"name", std::string("n").append(std::to_string(i))}, {"tags", {"a"}}});
  velk::Json doc = {{"total", 300}, {"rows", rows}, {"next", nullptr}};
  const FilteredResult obj = make(doc.dump());
  EXPECT_EQ(obj.content_kind, "json");
  // Keys are listed in the order they were inserted; sorted by name, 'next' would come first.
  // Containers give their item count and null is named as a kind of its own.
  EXPECT_EQ(obj.description,
            "JSON object with 3 keys: 'total' (integer), 'rows' (list, 300 items), 'next' (null).");
  // Indented output parses to the same structure, so line breaks and spaces do not turn it into
  // text. For a list, the first item stands for the rest, and one tag reads "1 item".
  const FilteredResult list = make(rows.dump(2));
  EXPECT_EQ(list.description,
            "JSON list of 300 items; the first item has the keys 'id' (integer), 'name' (text), 'tags' (list, 1 item).");
  // Text that only looks like JSON is plain text.
  EXPECT_EQ(make("[not json " + std::string(5000, 'x')).content_kind, "text");
}

TEST(CreateFilteredResult, EstimateCoversTheReplacementText) {
  // Covers a long output and one short enough that the message around it outweighs the content.
  for (const std::string& content : {numbered_lines(3000), std::string("short output")}) {
    const FilteredResult r = make(content);
    // 148 characters, about 37 tokens at four characters a token. The path is unknown when the
    // estimate is made, so the fixed allowance has to absorb it.
    const std::string path = "/workspace/tool_outputs/" + std::string(120, 'p') + ".txt";
    EXPECT_GE(r.estimated_tokens, get_token_count(format_filtered_message(r, path)));
    // Pins how the estimate is built: the message formatted without a path, plus the allowance.
    // Changing the wording of the message moves both sides together.
    EXPECT_EQ(r.estimated_tokens, get_token_count(format_filtered_message(r, "")) + SAVED_PATH_TOKEN_ALLOWANCE);
  }
}

TEST(CreateFilteredResult, ModelSummarisesPlainTextForTheUsersRequest) {
  auto model = ScriptedChatModel::make({"  Build log: 3 failures in module x.  "});
  const std::string content = numbered_lines(4000);
  const FilteredResult r = make(content, model, "why did the build fail?");
  EXPECT_TRUE(r.summarized_by_model);
  // The reply is trimmed before it becomes the description.
  EXPECT_EQ(r.description, "Build log: 3 failures in module x.");
  ASSERT_EQ(model->call_count(), 1u);
  const std::string asked = model->last_call().text(1);
  EXPECT_NE(asked.find("User request: why did the build fail?"), std::string::npos);
  // The model sees a bounded excerpt: start and end of the output.
  EXPECT_LT(velk::py::len(asked), SUMMARY_INPUT_CHARS + 300);
  // The space after the number matters: "row 0 " cannot match "row 10" or "row 400". Rows 0 and
  // 3999 are the first and last of the 4000.
  EXPECT_NE(asked.find("row 0 "), std::string::npos);
  EXPECT_NE(asked.find("row 3999 "), std::string::npos);
  // JSON never goes to the model.
  EXPECT_EQ(make("[1, 2, 3]", model).content_kind, "json");
  // Still one call, so the list above was described without asking the model although one was
  // passed in.
  EXPECT_EQ(model->call_count(), 1u);
}

TEST(CreateFilteredResult, FailingOrEmptyModelFallsBackToStructure) {
  auto model = ScriptedChatModel::make();
  model->fail_next(velk::RuntimeError("model down"));
  velk::testing::LogCapture logs;
  const FilteredResult failed = make(numbered_lines(100), model);
  EXPECT_FALSE(failed.summarized_by_model);
  // Plain text has no structure to describe, so the fallback is an empty description and the
  // preview has to speak for the output.
  EXPECT_TRUE(failed.description.empty());
  EXPECT_TRUE(logs.contains("model down", velk::LogLevel::warning)) << velk::testing::describe(logs);

  // A reply of spaces is treated like a failure, not as a summary that happens to be empty.
  model->reply("   ");
  EXPECT_FALSE(make(numbered_lines(100), model).summarized_by_model);
}

TEST(CreateFilteredResult, AModelCallPastTheTimeLimitFallsBackToStructure) {
  auto model = ScriptedChatModel::make();
  model->hang_next();
  velk::testing::LogCapture logs;
  // Built by hand because make() has no parameter for the time limit.
  FilteredResultRequest request;
  request.content = numbered_lines(100);
  request.llm = model;
  request.model_timeout = 0.02;
  const FilteredResult r = velk::run(create_filtered_result(std::move(request)));
  // One call was made and not repeated after the timeout.
  EXPECT_EQ(model->call_count(), 1u);
  EXPECT_FALSE(r.summarized_by_model);
  EXPECT_TRUE(r.description.empty());
  EXPECT_EQ(r.original_lines, 100u);
  // The exact list shows that the timeout is logged once, as a warning, instead of reaching the
  // caller.
  EXPECT_EQ(logs.texts(velk::LogLevel::warning),
            (std::vector<std::string>{"Tool output summary failed, describing by structure only: "}));
}

TEST(FormatFilteredMessage, CarriesTheMarkerThePreviewAndThePath) {
  const FilteredResult r = make(numbered_lines(3000));
  const std::string text = format_filtered_message(r, "/ws/tool_outputs/x.txt");
  // rfind from position 0 matches just at the start. The marker has to open the message: it is how
  // the compress step's test data marks a result that is already a preview and must stay as it is.
  EXPECT_EQ(text.rfind("[LARGE OUTPUT TRUNCATED]", 0), 0u);
  EXPECT_NE(text.find("Full output saved to: /ws/tool_outputs/x.txt"), std::string::npos);
  EXPECT_NE(text.find(r.preview_head), std::string::npos);
  EXPECT_NE(text.find(r.preview_tail), std::string::npos);
  EXPECT_NE(text.find("characters omitted"), std::string::npos);
  // Without a path, the one given to create_filtered_result; without either, a plain note.
  FilteredResult with_path = r;
  // The path stored in the result is used when the argument is empty. The change is made on a
  // copy, so r still has no path for the check after it.
  with_path.file_path = "/given.txt";
  EXPECT_NE(format_filtered_message(with_path, "").find("Full output saved to: /given.txt"), std::string::npos);
  const std::string unsaved = format_filtered_message(r, "");
  EXPECT_NE(unsaved.find(std::string(LARGE_OUTPUT_MARKER)), std::string::npos);
  EXPECT_NE(unsaved.find("not saved"), std::string::npos);
}

}  // namespace
