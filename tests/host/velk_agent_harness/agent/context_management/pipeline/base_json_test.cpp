// The JSON form of a ProcessorContext.
#include <gtest/gtest.h>

#include <string>

#include "velk/errors.hpp"
#include "velk/llm/messages.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::pipeline;
using velk::Json;

// An empty type is enough: the test needs a value that JSON cannot express, not its contents.
struct HostObject {};

TEST(ContextJson, RoundTripsEveryMemberInOrder) {
  // The input lists the members in their written order, so the output can be compared as text. The
  // value of big is 2^64 - 1, which does not fit a signed 64-bit integer, and tokens_saved is the
  // largest value that does.
  const Json input = Json::parse(R"({"chat_id": "c1", "user_id": "u1", "user_query": "q 中", "is_resume": true,
    "metadata": {"turn_count": 2, "x": null, "big": 18446744073709551615}, "merged_context": {"k": [1]},
    "messages": [{"type": "human", "content": "hi", "name": "ann"},
                 {"type": "ai", "content": "", "tool_calls": [{"name": "t", "args": {}, "id": "c"}]},
                 {"type": "tool", "content": [{"type": "text", "text": "out"}], "tool_call_id": "c"}],
    "tokens_saved": 9223372036854775807, "operations": ["earlier"]})");
  ContextPtr ctx = context_from_json(input);
  EXPECT_EQ(ctx->chat_id, "c1");
  EXPECT_TRUE(ctx->is_resume);
  EXPECT_EQ(ctx->metadata.get("turn_count"), 2);
  EXPECT_EQ(ctx->tokens_saved, 9223372036854775807);
  ASSERT_EQ(ctx->messages->size(), 3u);
  EXPECT_TRUE(velk::llm::isinstance<velk::llm::ToolMessage>((*ctx->messages)[2]));
  // Comparing the dumped texts also catches a changed member order or a number that came back in
  // another form, such as an integer turned into a float.
  EXPECT_EQ(context_to_json(*ctx).dump(), input.dump());

  // Host objects in the metadata have no JSON form and stay out.
  ctx->metadata.set_object("record", std::make_shared<HostObject>());
  EXPECT_FALSE(context_to_json(*ctx)["metadata"].contains("record"));

  // Every member but the messages may be absent; the written form has them all.
  ContextPtr bare = context_from_json(Json::parse(R"({"messages": []})"));
  // The defaults are empty texts, maps and lists, false and 0; no member is written as null or
  // left out.
  EXPECT_EQ(context_to_json(*bare).dump(),
            R"({"chat_id":"","user_id":"","user_query":"","is_resume":false,"metadata":{},"merged_context":{},)"
            R"("messages":[],"tokens_saved":0,"operations":[]})");
}

TEST(ContextJson, UnknownMembersComeBackUnchangedInTheirPlace) {
  // Unknown members stand at the front, between known ones, inside a message and at the end, the
  // last one null, so that dropping nulls or gathering unknown members in one place would show.
  const Json input = Json::parse(R"({"version": 3, "chat_id": "c1", "foo": {"bar": [1, null]}, "user_id": "u1",
    "user_query": "q", "is_resume": false, "metadata": {}, "merged_context": {},
    "messages": [{"type": "human", "content": "hi", "usage_metadata": {"n": 1}}], "trace": "t",
    "tokens_saved": 0, "operations": [], "z": null})");
  EXPECT_EQ(context_to_json(*context_from_json(input)).dump(), input.dump());
  // The same round trip with both sides given up: Json(input) is a temporary copy, which leaves
  // input intact for the comparison.
  EXPECT_EQ(context_to_json(std::move(*context_from_json(Json(input)))).dump(), input.dump());

  // Absent members are written in their order; the unknown ones keep their neighbours.
  const Json bare = Json::parse(R"({"foo": 1, "messages": [], "bar": 2})");
  // foo came before messages and stays in front of the absent members that precede messages in the
  // written order. bar came right after messages, so it stays there and the two remaining members
  // follow it.
  EXPECT_EQ(context_to_json(*context_from_json(bare)).dump(),
            R"({"foo":1,"chat_id":"","user_id":"","user_query":"","is_resume":false,"metadata":{},)"
            R"("merged_context":{},"messages":[],"bar":2,"tokens_saved":0,"operations":[]})");

  // Carried unchanged means valid UTF-8, as everywhere else.
  const Json bad = Json::object({{"messages", Json::array()}, {"foo", "\xC3\x28"}});
  // The byte C3 opens a two-byte sequence, but 28 is a plain parenthesis and cannot continue it.
  EXPECT_THROW(context_from_json(bad), velk::ValueError);
}

TEST(ContextJson, AContextGivenUpGivesTheSameTextAndLeavesSharedListsWhole) {
  const Json input = Json::parse(R"({"chat_id": "c1", "metadata": {"turn_count": 2}, "merged_context": {"k": [1]},
    "messages": [{"type": "human", "content": "hi"}, {"type": "tool", "content": "out", "tool_call_id": "c"}],
    "operations": ["earlier"]})");
  // The expected text comes from the copying path rather than from input, because the written form
  // adds the members that input leaves out.
  const std::string expected = context_to_json(*context_from_json(input)).dump();

  // Read from a document given up and written from a context given up.
  ContextPtr alone = context_from_json(Json(input));
  // Writing from an rvalue may move texts out of the context, so alone is not read again after
  // this.
  EXPECT_EQ(context_to_json(std::move(*alone)).dump(), expected);

  // A list another holder shares is copied, not emptied.
  ContextPtr shared = context_from_json(input);
  // This second holder of the list is what must prevent the writer from moving the messages out.
  const auto list = shared->messages;
  EXPECT_EQ(context_to_json(std::move(*shared)).dump(), expected);
  EXPECT_EQ((*list)[1]->content, "out");
}

TEST(ContextJson, BadInputIsAValueErrorNamingThePlace) {
  struct Case {
    const char* input;
    const char* message;
  };
  // The place comes first, then the reason. Types are strict: 1.0 is refused as an integer
  // although it is whole, and null is not an empty text. The two range cases lie on either side of
  // the limits; 18446744073709551615 would turn into -1 if it were cast to a signed 64-bit integer
  // before the check.
  const Case cases[] = {
      {R"([])", "expected a map, got list"},
      {R"({"chat_id": "c"})", "messages: missing"},
      {R"({"chat_id": 1, "messages": []})", "chat_id: expected a text, got integer"},
      {R"({"user_query": null, "messages": []})", "user_query: expected a text, got null"},
      {R"({"is_resume": "yes", "messages": []})", "is_resume: expected a bool, got text"},
      {R"({"metadata": [], "messages": []})", "metadata: expected a map, got list"},
      {R"({"merged_context": "x", "messages": []})", "merged_context: expected a map, got text"},
      {R"({"tokens_saved": 1.0, "messages": []})", "tokens_saved: expected an integer, got number"},
      {R"({"tokens_saved": -1, "messages": []})",
       "tokens_saved: must be between 0 and 9223372036854775807, got -1"},
      {R"({"tokens_saved": 18446744073709551615, "messages": []})",
       "tokens_saved: must be between 0 and 9223372036854775807, got 18446744073709551615"},
      {R"({"operations": "x", "messages": []})", "operations: expected a list, got text"},
      {R"({"operations": ["a", 3], "messages": []})", "operations[1]: expected a text, got integer"},
      {R"({"messages": {}})", "messages: expected a list, got map"},
      {R"({"messages": [{"type": "human", "content": "x"}, {"type": "tool", "content": "x", "tool_calls": [{}]}]})",
       "messages[1].tool_calls: only an ai message carries tool calls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      context_from_json(Json::parse(c.input));
      // Reached only when no exception was thrown; an exception of another type passes this catch
      // and fails the test through the framework.
      ADD_FAILURE() << "accepted";
    } catch (const velk::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }

  // Texts outside the messages are carried too, so they must be valid UTF-8.
  const std::string bad = "x\xFF";
  Json doc = Json::parse(R"({"metadata": {"a": {"b": ["ok"]}}, "messages": []})");
  // The byte FF cannot occur in UTF-8. It sits three levels down, so the reported place must be
  // built up through map keys and a list index.
  doc["metadata"]["a"]["b"][0] = bad;
  EXPECT_THROW(
      {
        try {
          context_from_json(doc);
        } catch (const velk::ValueError& e) {
          // The text is checked here and the exception thrown again, so that EXPECT_THROW still
          // sees its type.
          EXPECT_STREQ(e.what(), "metadata.a.b[0]: text is not valid UTF-8");
          throw;
        }
      },
      velk::ValueError);
  for (const char* key : {"chat_id", "user_query"}) {
    Json d = Json::parse(R"({"messages": []})");
    d[key] = bad;
    EXPECT_THROW(context_from_json(d), velk::ValueError) << key;
  }
  Json keyed = Json::parse(R"({"merged_context": {}, "messages": []})");
  // Here the invalid text is a key, not a value, and keys are checked as well.
  keyed["merged_context"][bad] = 1;
  EXPECT_THROW(context_from_json(keyed), velk::ValueError);

  // A named document prefixes every place.
  try {
    // The name given as second argument is joined to the place with a dot: request.context and
    // messages[0].content.
    context_from_json(Json::parse(R"({"messages": [{"type": "human"}]})"), "request.context");
    ADD_FAILURE() << "accepted";
  } catch (const velk::ValueError& e) {
    EXPECT_STREQ(e.what(), "request.context.messages[0].content: missing");
  }
}

}  // namespace
