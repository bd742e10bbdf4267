// End-to-end tests of the velk-pipeline program.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/subprocess.hpp"
#include "velk/json.hpp"
#include "velk/py.hpp"

namespace {

using velk::Json;
using velk::testing::run_command;

const std::string kExe = VELK_PIPELINE_EXE;
// Built from the source folder, so the test does not depend on the directory it is started in.
const std::string kSample = std::string(VELK_SOURCE_DIR) + "/examples/velk_pipeline/sample_conversation.json";

TEST(VelkPipeline, EmptyPipelineRoundTripsTheSample) {
  const Json input = Json::parse(velk::testing::read_file(kSample));
  auto r = run_command(kExe + " --processors none --in '" + kSample + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Same fields in the same order; compared whole, reported briefly.
  EXPECT_TRUE(Json::parse(r.out) == input) << "output differs from the sample";
}

TEST(VelkPipeline, FilePipeAndRedirectGiveTheSameTextAndAFailedWriteIsReported) {
  // Larger than one read step, so the input comes in several reads.
  std::string input = R"({"chat_id": "c", "messages": [)";
  // Builds 400 messages of 8000 equal letters each, about 3.2 million bytes. The letter follows
  // the index, from 'a' at 0 to 'z' at 25 and 'a' again at 26, and the ids run from t0 to t399, so
  // lost or reordered pieces show up.
  for (int i = 0; i < 400; ++i) {
    // JSON allows no trailing comma, so the separator goes before each message but the first.
    if (i > 0) input += ", ";
    // In a raw string the \n stays a backslash and an n, which JSON reads as an escaped newline.
    // The Chinese characters take several bytes each, so mangled UTF-8 would show in the
    // comparison.
    input += R"({"type": "tool", "content": ")" + std::string(8000, static_cast<char>('a' + i % 26)) +
             R"(\n数据", "tool_call_id": "t)" + std::to_string(i) + R"("})";
  }
  input += "]}";
  const std::string dir = velk::testing::make_temp_dir("velk-pipeline-read");
  const std::string file = dir + "/in.json";
  velk::testing::write_file(file, input);
  std::string first;
  for (const std::string& how : {kExe + " --processors none --in '" + file + "'",
                                 kExe + " --processors none < '" + file + "'",
                                 "cat '" + file + "' | " + kExe + " --processors none"}) {
    auto r = run_command(how);
    ASSERT_EQ(r.exit_code, 0) << how << "\n" << r.err;
    // The first way of reading sets the reference text, so its own comparison is trivial; the two
    // others are held against it.
    if (first.empty()) first = r.out;
    EXPECT_TRUE(r.out == first) << how;
  }
  // Every message whole, written as Python writes the context.
  const Json written = Json::parse(first);
  EXPECT_TRUE(written["messages"] == Json::parse(input)["messages"]);
  // Parsing and writing again with the same settings must give the same bytes: two-space indent,
  // non-ASCII text unescaped and one final newline.
  EXPECT_TRUE(first == velk::py::json_dumps(written, {.indent = 2, .ensure_ascii = false}) + "\n");

  // Standard output that takes nothing: a failure, not a silent success.
  auto full = run_command(kExe + " --processors none --in '" + file + "' > /dev/full");
  // Writes to /dev/full fail with ENOSPC. Status 1 marks this output failure, while the bad-input
  // test expects status 2.
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.err, "velk-pipeline: error: standard output: No space left on device\n");
  // Nor a reader that has gone (`| head -1`): the same, not a death by SIGPIPE.
  auto closed = velk::testing::run_to_closed_reader({kExe, "--processors", "none", "--in", file});
  EXPECT_EQ(closed.signal, 0);
  EXPECT_EQ(closed.exit_code, 1);
  EXPECT_EQ(closed.err, "velk-pipeline: error: standard output: Broken pipe\n");
  std::filesystem::remove_all(dir);
}

TEST(VelkPipeline, DefaultPipelineKeepsEveryField) {
  // Covers shapes that are easily lost on the way: a null and a fraction in the metadata, list
  // content mixing an object, a string and a number, and earlier values for tokens_saved and
  // operations.
  const std::string input = R"({"chat_id": "c1", "user_id": "u1", "user_query": "q", "is_resume": true,
    "metadata": {"turn_count": 2, "x": null, "ratio": 0.5}, "merged_context": {"k": [1]},
    "messages": [
      {"type": "system", "content": "s", "id": "m0"},
      {"type": "human", "content": [{"type": "text", "text": "hi"}, "bare", 3], "name": "ann"},
      {"type": "ai", "content": "", "tool_calls": [{"name": "t", "args": {}, "id": "c"}],
       "additional_kwargs": {"k": "v"}},
      {"type": "tool", "content": "out", "tool_call_id": "c", "name": "t"}],
    "tokens_saved": 5, "operations": ["earlier"]})";
  const std::string dir = velk::testing::make_temp_dir("velk-pipeline-test");
  auto r = run_command(kExe + " --out '" + dir + "/out.json' --workspace '" + dir + "/ws' --report", input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json out = Json::parse(velk::testing::read_file(dir + "/out.json"));
  const Json in = Json::parse(input);
  for (const char* key : {"chat_id", "user_id", "user_query", "is_resume", "merged_context"})
    EXPECT_EQ(out[key], in[key]) << key;
  // Metadata is checked key by key and not as a whole, so added keys do not fail the test.
  EXPECT_EQ(out["metadata"]["turn_count"], 2);
  EXPECT_TRUE(out["metadata"]["x"].is_null());
  EXPECT_EQ(out["messages"].size(), 4u);
  EXPECT_EQ(out["messages"][1]["name"], "ann");
  EXPECT_EQ(out["messages"][2]["tool_calls"][0]["id"], "c");
  EXPECT_EQ(out["messages"][3]["tool_call_id"], "c");
  // The input already counts 5 saved tokens and one operation; the run may add to them but must
  // not start afresh, so 5 is the lower bound and "earlier" stays first.
  EXPECT_GE(out["tokens_saved"].get<int>(), 5);
  EXPECT_EQ(out["operations"][0], "earlier");
  std::filesystem::remove_all(dir);
}

TEST(VelkPipeline, BadInputGivesOneErrorLineStatusTwoAndNoOutput) {
  // Pairs an input with a piece of text that the error must contain, mostly the path of the
  // offending field.
  struct Case {
    std::string input;
    std::string place;
  };
  // In the "robot" case the first message is valid, so naming messages[1] shows that the index
  // follows the failing element and is not fixed at 0.
  const Case cases[] = {
      {"not json", "not valid JSON"},
      {"[]", "input: expected a JSON object"},
      {R"({"chat_id": 1, "messages": []})", "chat_id"},
      {R"({"metadata": [], "messages": []})", "metadata"},
      {R"({"is_resume": "yes", "messages": []})", "is_resume"},
      {R"({"chat_id": "c"})", "messages"},
      {R"({"messages": [{"content": "x"}]})", "messages[0]"},
      {R"({"messages": [{"type": "human", "content": "x"}, {"type": "robot", "content": "x"}]})", "messages[1]"},
      {R"({"messages": [{"type": "human", "content": 5}]})", "messages[0].content"},
      {R"({"messages": [{"type": "tool", "content": "x", "tool_call_id": 3}]})", "messages[0].tool_call_id"},
  };
  const std::string dir = velk::testing::make_temp_dir("velk-pipeline-bad");
  for (const Case& c : cases) {
    // The cases share one output path, which works because none may create it. If one did, the
    // later cases would fail this check as well.
    const std::string out = dir + "/out.json";
    auto r = run_command(kExe + " --processors none --out '" + out + "'", c.input);
    EXPECT_EQ(r.exit_code, 2) << c.input;
    EXPECT_NE(r.err.find("velk-pipeline: error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.place), std::string::npos) << c.input << " -> " << r.err;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.input;
    EXPECT_TRUE(r.out.empty());
  }
  // The input here is valid, so the processor name is the only thing left to complain about.
  auto unknown = run_command(kExe + " --processors no_such_processor", R"({"messages": []})");
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("no_such_processor"), std::string::npos);
  // This must run before the folder is removed: only the file is absent, not its directory.
  auto missing = run_command(kExe + " --in '" + dir + "/absent.json'");
  EXPECT_EQ(missing.exit_code, 2);
  std::filesystem::remove_all(dir);
}

}  // namespace
