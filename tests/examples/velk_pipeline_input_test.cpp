// End to end: velk-pipeline carries the values it is given unchanged, or
// refuses them as bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/subprocess.hpp"
#include "velk/json.hpp"

namespace {

using velk::Json;
using velk::testing::run_command;

const std::string kExe = VELK_PIPELINE_EXE;

// Gives every test a temporary folder of its own, so an output file found at out_path() can only
// come from a run made by that same test.
class VelkPipelineInput : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = velk::testing::make_temp_dir("velk-pipeline-input"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string out_path() const { return dir_ + "/out.json"; }
  std::string command(const std::string& processors) const {
    // The folder is quoted for the shell but the processor list is not, so callers must pass a
    // plain word or comma-separated names.
    return kExe + " --processors " + processors + " --workspace '" + dir_ + "/ws' --out '" + out_path() + "'";
  }

  std::string dir_;
};

// A context whose metadata holds `value` as written.
std::string with_metadata_value(const std::string& value) {
  // The value is spliced in as raw text, because tokens such as NaN or 1e999 have to reach the
  // program unparsed. It starts at column 20, which is where the expected error positions below
  // come from; inside a list or a string the offending part is at column 21.
  return R"({"metadata": {"v": )" + value + R"(}, "messages": [{"type": "human", "content": "hi"}]})";
}

// Most cases fail while the text is parsed and are located by line and column. The tokens_saved
// cases are well-formed JSON refused for the field's range or type, so their errors name the field
// instead.
TEST_F(VelkPipelineInput, ValuesItCannotCarryAreBadInputNamingThePlace) {
  struct Case {
    std::string input;
    std::string place;  // what the one error line must name
  };
  // The integer cases sit one step outside the 64-bit limits: 18446744073709551616 is 2^64, and
  // -9223372036854775809 is one below the smallest signed value.
  const Case cases[] = {
      {with_metadata_value("NaN"), "NaN is not allowed: line 1 column 20"},
      {with_metadata_value("Infinity"), "Infinity is not allowed: line 1 column 20"},
      {with_metadata_value("-Infinity"), "-Infinity is not allowed: line 1 column 20"},
      {with_metadata_value("[1e999]"), "Number out of range: line 1 column 21"},
      {with_metadata_value("18446744073709551616"), "Integer out of 64-bit range: line 1 column 20"},
      {with_metadata_value("-9223372036854775809"), "Integer out of 64-bit range: line 1 column 20"},
      {with_metadata_value(R"("\ud800")"), "Lone surrogate escape: line 1 column 21"},
      {R"({"metadata": {"\udc00": 1}, "messages": []})", "Lone surrogate escape: line 1 column 16"},
      {R"({"messages": [{"type": "human", "content": "a\ud83d"}]})", "Lone surrogate escape: line 1 column 46"},
      {"{\"user_query\": \"caf\xE9\", \"messages\": []}", "Invalid UTF-8: line 1 column 20"},
      {"{\"metadata\": {\"k\xFF\": 1}, \"messages\": []}", "Invalid UTF-8: line 1 column 17"},
      {R"({"tokens_saved": 18446744073709551615, "messages": []})",
       "tokens_saved: must be between 0 and 9223372036854775807, got 18446744073709551615"},
      {R"({"tokens_saved": -5, "messages": []})", "tokens_saved: must be between 0 and 9223372036854775807, got -5"},
      {R"({"tokens_saved": 3.0, "messages": []})", "tokens_saved: expected an integer, got number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Running with and without a processor shows that the refusal does not depend on which
    // processors are chosen.
    for (const char* processors : {"none", "normalize"}) {
      auto r = run_command(command(processors), c.input);
      EXPECT_EQ(r.exit_code, 2) << processors;
      EXPECT_EQ(r.err.find("velk-pipeline: error: "), 0u) << r.err;
      EXPECT_NE(r.err.find(c.place), std::string::npos) << r.err;
      // The first newline must also be the last character. An empty error stream is already ruled
      // out by the prefix check above.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
      // The path is shared by all cases, so a file written by one would also fail those after it.
      EXPECT_FALSE(std::filesystem::exists(out_path())) << processors;
      EXPECT_TRUE(r.out.empty());
    }
  }
}

// The numbers are the extremes that must still pass: the largest unsigned and smallest signed
// 64-bit integers in metadata, and the largest signed one in tokens_saved.
TEST_F(VelkPipelineInput, EveryValueAJsonValueHoldsIsCarriedUnchanged) {
  const std::string input =
      R"({"chat_id": "c", "metadata": {"u": 18446744073709551615, "i": -9223372036854775808, "f": 1e+308,)"
      R"( "t": "\ud83d\ude00 \u00e9 \u4e2d", "z": -0.0},)"
      R"( "messages": [{"type": "human", "content": "\ud83d\ude00"}], "tokens_saved": 9223372036854775807})";
  auto r = run_command(command("none"), input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json out = Json::parse(velk::testing::read_file(out_path()));
  const Json in = Json::parse(input);
  // Text is compared because -0.0 and 0.0 are equal as numbers but print differently.
  EXPECT_EQ(out["metadata"].dump(), in["metadata"].dump());
  // The escaped pair d83d de00 stands for U+1F600, whose UTF-8 form is these four bytes. A literal
  // keeps this check independent of how the input was parsed here.
  EXPECT_EQ(out["messages"][0]["content"], "\xF0\x9F\x98\x80");
  EXPECT_EQ(out["tokens_saved"].get<std::int64_t>(), 9223372036854775807);
}

// The key before `key` in the map `m` ("" for the first).
std::string key_before(const Json& m, const std::string& key) {
  std::string before;
  for (const auto& [k, v] : m.items()) {
    if (k == key) return before;
    before = k;
  }
  // Differs from the empty string returned for a first key, so a lost key is not mistaken for one
  // in front.
  return "(absent)";
}

TEST_F(VelkPipelineInput, UnknownKeysComeBackUnchangedInTheirPlace) {
  const std::string big(200000, 'x');
  Json input = Json::parse(R"({"chat_id": "c", "foo": {"bar": [1, 2.5, null]}, "user_id": "u", "user_query": "q",
    "is_resume": false, "metadata": {"model_name": "claude-sonnet-4", "turn_count": 2}, "merged_context": {},
    "messages": [
      {"type": "system", "content": "s", "response_metadata": {}},
      {"type": "human", "content": "find it", "example": false},
      {"type": "ai", "content": "", "tool_calls": [{"name": "grep", "args": {}, "id": "c1", "type": "tool_call"}],
       "invalid_tool_calls": [{"name": "bad", "args": "{", "id": "c2", "error": null}], "id": "a1",
       "usage_metadata": {"input_tokens": 10, "output_tokens": 2, "total_tokens": 12},
       "response_metadata": {"model_name": "m", "finish_reason": "tool_calls"}},
      {"type": "tool", "content": "", "name": "grep", "tool_call_id": "c1", "artifact": null, "status": "success"},
      {"type": "ai", "content": "done", "usage_metadata": {"input_tokens": 20}, "id": "a2",
       "response_metadata": {"finish_reason": "stop"}}],
    "trace": "t-1", "tokens_saved": 0, "operations": []})");
  input["messages"][0]["content"] = std::string(5000, 's');  // enough for cache markers
  input["messages"][3]["content"] = big;
  // The empty string selects the default pipeline by leaving out --processors, since passing an
  // empty list is a usage error.
  for (const char* processors : {"none", ""}) {
    SCOPED_TRACE(processors);
    // Without this the second pass could read the file left by the first.
    std::filesystem::remove(out_path());
    const std::string cmd = *processors ? command(processors)
                                        : kExe + " --workspace '" + dir_ + "/ws' --out '" + out_path() + "'";
    auto r = run_command(cmd, input.dump());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json out = Json::parse(velk::testing::read_file(out_path()));
    if (*processors) {
      // Comparing the dumps covers key order as well as values.
      EXPECT_EQ(out.dump(), input.dump());
      continue;
    }
    // The sieve rewrote the tool result and the cache marker replaced the
    // last message with a marked copy; neither loses a field nor moves one.
    EXPECT_NE(out["messages"][3]["content"], big);
    EXPECT_TRUE(out["messages"][4].contains("additional_kwargs")) << out["messages"][4];
    for (const auto& [key, value] : input.items()) {
      // Messages are compared one by one below; the other two keys may be changed by the
      // processors that ran.
      if (key == "messages" || key == "tokens_saved" || key == "operations") continue;
      EXPECT_EQ(out[key], value) << key;
    }
    EXPECT_EQ(key_before(out, "foo"), "chat_id");
    EXPECT_EQ(key_before(out, "trace"), "messages");
    // Stops the test before the loop indexes messages that are not there.
    ASSERT_EQ(out["messages"].size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      const Json& was = input["messages"][i];
      const Json& now = out["messages"][i];
      for (const auto& [key, value] : was.items()) {
        // What remains are the extra keys, such as example, artifact, invalid_tool_calls and
        // usage_metadata.
        if (key == "type" || key == "content" || key == "name" || key == "tool_call_id" || key == "tool_calls" ||
            key == "id")
          continue;
        // The default makes a dropped key fail the comparison, even for artifact, whose expected
        // value is null.
        EXPECT_EQ(now.value(key, Json("(absent)")), value) << i << " " << key;
        // In the last message, for example, response_metadata must still follow id, so the added
        // additional_kwargs may not land between them.
        EXPECT_EQ(key_before(now, key), key_before(was, key)) << i << " " << key;
      }
    }
  }
}

}  // namespace
