/*
 * Checks the conversion between JSON and message objects in both directions. Reading turns a map
 * or a list of maps into typed messages, and writing must give back the same text, including key
 * order and unknown keys. Both directions also accept a value given up with std::move, and the
 * tests compare buffer addresses to tell whether a long text was moved or copied. The rest covers
 * which optional fields are written, how null is read, and the exact error for bad input, which
 * names the place where it was found.
 */
#include "velk/llm/message_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velk/errors.hpp"

namespace velk::llm {
namespace {

// Every kind with every field it may carry, in the written order.
constexpr const char* kConversation = R"([
  {"type": "system", "content": "You are terse.", "id": "s1"},
  {"type": "human", "content": [{"type": "text", "text": "look"},
                                {"type": "image_url", "image_url": {"url": "https://x/a.png"}},
                                "bare text", 42, null, ["nested"], true],
   "name": "alice", "additional_kwargs": {"cache_control": {"type": "ephemeral", "ttl": "1h"}}},
  {"type": "ai", "content": "", "tool_calls": [{"name": "grep", "args": {"q": "é"}, "id": "c1", "type": "tool_call"}],
   "additional_kwargs": {"reasoning": 1.5}, "id": "a1"},
  {"type": "tool", "content": "found", "name": "grep", "tool_call_id": "c1"},
  {"type": "tool", "content": [], "tool_call_id": ""},
  {"type": "ai", "content": "done 中文"}
])";

TEST(LlmMessageJson, RoundTripsEveryKind) {
  const Json input = Json::parse(kConversation);
  MessageList messages = messages_from_json(input);
  // Stops the test here on a wrong count, since the lines below index up to messages[5].
  ASSERT_EQ(messages.size(), 6u);

  EXPECT_TRUE(isinstance<SystemMessage>(messages[0]));
  EXPECT_EQ(messages[0]->id, "s1");
  ASSERT_TRUE(isinstance<HumanMessage>(messages[1]));
  EXPECT_EQ(messages[1]->content, input[1]["content"]);
  EXPECT_EQ(messages[1]->name, "alice");
  EXPECT_EQ(messages[1]->additional_kwargs["cache_control"]["ttl"], "1h");
  // The kind is asserted before the cast because static_pointer_cast checks nothing at run time:
  // using a message of another kind as an AIMessage would be undefined behaviour.
  ASSERT_TRUE(isinstance<AIMessage>(messages[2]));
  EXPECT_EQ(std::static_pointer_cast<AIMessage>(messages[2])->tool_call_count(), 1u);
  ASSERT_TRUE(isinstance<ToolMessage>(messages[3]));
  EXPECT_EQ(std::static_pointer_cast<ToolMessage>(messages[3])->tool_call_id, "c1");
  EXPECT_EQ(messages[3]->name, "grep");
  EXPECT_EQ(messages[5]->text(), "done 中文");

  EXPECT_EQ(messages_to_json(messages), input);
  EXPECT_EQ(messages_to_json(messages).dump(), input.dump());  // key order too
}

// A text long enough to live outside the string object, so that where its
// bytes are tells a move from a copy.
const std::string kLong(4096, 'x');

// Gives the address of the text's bytes, valid while the value lives unchanged. The parameter must
// stay a reference: a copy would have bytes of its own, and the pointer would dangle on return.
const char* data_of(const Json& text) { return text.get_ref<const std::string&>().data(); }

TEST(LlmMessageJson, ReadingAValueGivenUpTakesItsTextsInsteadOfCopying) {
  const Json input = Json::parse(kConversation);
  Json given = input;
  given[0]["content"] = kLong;
  given[2]["tool_calls"][0]["args"]["q"] = kLong;
  // The addresses are noted before the value is given up. Moving a long std::string hands its heap
  // buffer over, so the same address found later inside a message proves that no copy was made on
  // the way.
  const char* content_bytes = data_of(given[0]["content"]);
  const char* call_bytes = data_of(given[2]["tool_calls"][0]["args"]["q"]);

  // This copy is made after the addresses were noted and has buffers of its own, so it can be read
  // for comparison while the other value is given up. The cast to const makes sure that the reader
  // cannot take from it.
  Json copy = given;
  const MessageList copied = messages_from_json(static_cast<const Json&>(copy));
  const MessageList taken = messages_from_json(std::move(given));
  EXPECT_EQ(messages_to_json(taken).dump(), messages_to_json(copied).dump());
  // Comparing two const char* with EXPECT_EQ compares the addresses and not the characters, which
  // is what is wanted here.
  EXPECT_EQ(data_of(taken[0]->content), content_bytes);
  EXPECT_EQ(data_of(std::static_pointer_cast<AIMessage>(taken[2])->tool_calls[0]["args"]["q"]), call_bytes);
  EXPECT_EQ(copy[0]["content"], kLong);  // a value read as const is left whole
}

TEST(LlmMessageJson, WritingAListGivenUpTakesOnlyFromMessagesNobodyElseHolds) {
  MessageList messages = messages_from_json(Json::parse(kConversation));
  messages[0]->content = kLong;
  messages[3]->content = kLong;
  // This second shared pointer raises the owner count of message 3 to two, while message 0 is
  // owned by the list alone. That difference decides which text may be taken when the list is
  // given up.
  const MessagePtr kept = messages[3];  // held outside the list too
  const char* alone_bytes = data_of(messages[0]->content);
  // Written from the list as an lvalue, which leaves the messages whole. It must come before the
  // move below, after which message 0 may have lost its content.
  const std::string expected = messages_to_json(messages).dump();

  const Json out = messages_to_json(std::move(messages));
  EXPECT_EQ(out.dump(), expected);
  EXPECT_EQ(data_of(out[0]["content"]), alone_bytes);  // taken
  EXPECT_EQ(kept->content, kLong);                      // copied: its holder still sees it
  // The written text has a buffer of its own, so changing or dropping the output cannot disturb
  // the message that is still held.
  EXPECT_NE(data_of(out[3]["content"]), data_of(kept->content));
}

TEST(LlmMessageJson, WritesOptionalFieldsOnlyWhenSet) {
  // A tool message writes its tool_call_id even when it is empty, while the empty name and id are
  // left out.
  auto t = std::make_shared<ToolMessage>(Json("r"), "");
  EXPECT_EQ(message_to_json(*t).dump(), R"({"type":"tool","content":"r","tool_call_id":""})");

  // Null tool calls and an empty map of additional_kwargs both count as not set, so neither key
  // appears in the output.
  auto a = std::make_shared<AIMessage>(Json("x"), nullptr);
  a->additional_kwargs = Json::object();
  EXPECT_EQ(message_to_json(*a).dump(), R"({"type":"ai","content":"x"})");

  auto h = human("q");
  h->name = "bob";
  h->id = "h9";
  EXPECT_EQ(message_to_json(*h).dump(), R"({"type":"human","content":"q","name":"bob","id":"h9"})");
}

TEST(LlmMessageJson, ReadsNullAsAbsent) {
  const Json input = Json::parse(R"({"type": "ai", "content": "x", "name": null, "id": null,
      "tool_calls": null, "additional_kwargs": null, "tool_call_id": null})");
  MessagePtr m = message_from_json(input);
  ASSERT_TRUE(isinstance<AIMessage>(m));
  EXPECT_EQ(m->name, "");
  EXPECT_EQ(m->id, "");
  EXPECT_EQ(m->additional_kwargs, Json::object());
  // Null tool calls read as an empty list, yet the next line shows that nothing is written for
  // them. This differs from an ai message whose input had an explicit empty list, which comes back
  // as an empty list.
  EXPECT_EQ(std::static_pointer_cast<AIMessage>(m)->tool_calls, Json::array());
  EXPECT_EQ(message_to_json(*m).dump(), R"({"type":"ai","content":"x"})");

  // Empty values of fields that belong to another kind lose nothing, so they pass.
  MessagePtr h = message_from_json(Json::parse(R"({"type": "human", "content": "q", "tool_calls": [],
                                                    "tool_call_id": ""})"));
  EXPECT_TRUE(isinstance<HumanMessage>(h));
  // The field was missing from the input and still must not be null.
  EXPECT_FALSE(h->additional_kwargs.is_null());
}

// Unknown keys are tied to the known member they follow. In the last case v follows content and u
// follows id, so once the known members are in the order type, content, id, the result reads type,
// content, v, id, u. A key before the first known member stays in front, as "example" does. The
// token count 18446744073709551615 is the largest unsigned 64-bit integer and must not be rounded
// through a floating-point number.
TEST(LlmMessageJson, UnknownKeysComeBackUnchangedInTheirPlace) {
  struct Case {
    const char* input;
    const char* written;  // "" when it is the input itself
  };
  const Case cases[] = {
      {R"({"type":"ai","content":"x","tool_calls":[{"name":"t","args":{},"id":"c"}],)"
       R"("invalid_tool_calls":[{"name":"u","args":"{","error":null}],"additional_kwargs":{"k":1},)"
       R"("response_metadata":{"model":"m","stop":null},"id":"a1","usage_metadata":{"input_tokens":18446744073709551615}})",
       ""},
      {R"({"example":false,"type":"human","content":[{"type":"text","text":"q"}],"name":"ann","x-1":{}})", ""},
      {R"({"type":"tool","content":"r","tool_call_id":"c","artifact":[1,2.5,"é"],"status":"success"})", ""},
      // A member that is not written takes its followers along to the last written one before it;
      // an ai message's empty list of tool calls is written back.
      {R"({"type":"ai","content":"x","name":null,"a":1,"tool_calls":[],"b":2,"id":"i","c":3})",
       R"({"type":"ai","content":"x","a":1,"tool_calls":[],"b":2,"id":"i","c":3})"},
      // A message of another kind holds no tool calls: an empty list is not written.
      {R"({"type":"human","content":"x","tool_calls":[],"b":2,"id":"i"})",
       R"({"type":"human","content":"x","b":2,"id":"i"})"},
      // A turn whose only call had arguments that do not parse: no tool calls, one invalid one, and
      // the raw call. Without the empty list a reader would parse the raw call again and replace the
      // invalid one.
      {R"({"type":"ai","content":"","tool_calls":[],"invalid_tool_calls":[{"name":"grep",)"
       R"("args":"{\"pattern\": \"TODO(velk) in","id":"call_1",)"
       R"("error":"Unterminated string in JSON at position 26","type":"invalid_tool_call"}],)"
       R"("additional_kwargs":{"tool_calls":[{"id":"call_1","type":"function",)"
       R"("function":{"name":"grep","arguments":"{\"pattern\": \"TODO(velk) in"}}]},)"
       R"("response_metadata":{"finish_reason":"tool_calls"},"id":"run-1","usage_metadata":{"input_tokens":12}})",
       ""},
      // Known members come in their own order; unknown ones stay after the member they followed.
      {R"({"id":"i","u":0,"content":"x","v":1,"type":"system"})",
       R"({"type":"system","content":"x","v":1,"id":"i","u":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Json input = Json::parse(c.input);
    // An empty "written" starts with the terminating zero, so the test is false and the input
    // itself is expected. It is dumped from the parsed value rather than taken from the literal,
    // so that spacing and escapes in the literal do not matter.
    const std::string expected = *c.written ? std::string(c.written) : input.dump();
    MessagePtr m = message_from_json(input);
    EXPECT_EQ(message_to_json(*m).dump(), expected);
    // Copies keep them, whatever content they get.
    EXPECT_EQ(message_to_json(*m->deep_copy()).dump(), expected);
    // The copy is given the content it already had, so the output must match completely. A
    // difference would mean that the copy dropped a field or the place of an unknown key.
    const Json recopied = message_to_json(*m->model_copy(m->content));
    EXPECT_EQ(recopied.dump(), expected);
    // Read from a value given up, and written from a list given up.
    MessageList taken;
    // The input is const, so a temporary copy is made to be given up. The list then is the only
    // holder of the new message, which lets the writer below take its parts; unknown keys have to
    // survive that path as well.
    taken.push_back(message_from_json(Json(input)));
    EXPECT_EQ(messages_to_json(std::move(taken))[0].dump(), expected);
  }
}

// One rejected input with the complete text of its error.
struct BadCase {
  const char* input;
  const char* message;
};

TEST(LlmMessageJson, RejectsBadInputNamingThePlace) {
  // No place is passed to the reader in these cases, so the errors start with the default
  // "messages[0]". Kind names are case-sensitive: "AI" is refused. Null content is an error
  // although null counts as absent for name, id and the other optional fields. Tool calls or a
  // tool call id on the wrong kind are refused when they hold something, because the message would
  // have no field to keep them in.
  const BadCase cases[] = {
      {R"("text")", "messages[0]: expected a map, got text"},
      {R"([1])", "messages[0]: expected a map, got list"},
      {R"({"content": "x"})", "messages[0].type: missing"},
      {R"({"type": 3, "content": "x"})", "messages[0].type: expected a text, got integer"},
      {R"({"type": "bot", "content": "x"})",
       R"(messages[0].type: unknown message type "bot" (expected system, human, ai or tool))"},
      {R"({"type": "AI", "content": "x"})",
       R"(messages[0].type: unknown message type "AI" (expected system, human, ai or tool))"},
      {R"({"type": "human"})", "messages[0].content: missing"},
      {R"({"type": "human", "content": null})", "messages[0].content: expected a text or a list, got null"},
      {R"({"type": "human", "content": 5})", "messages[0].content: expected a text or a list, got integer"},
      {R"({"type": "human", "content": {"text": "x"}})", "messages[0].content: expected a text or a list, got map"},
      {R"({"type": "human", "content": "x", "name": 1})", "messages[0].name: expected a text, got integer"},
      {R"({"type": "human", "content": "x", "id": ["a"]})", "messages[0].id: expected a text, got list"},
      {R"({"type": "tool", "content": "x", "tool_call_id": false})",
       "messages[0].tool_call_id: expected a text, got bool"},
      {R"({"type": "human", "content": "x", "additional_kwargs": []})",
       "messages[0].additional_kwargs: expected a map, got list"},
      {R"({"type": "ai", "content": "x", "tool_calls": {"name": "f"}})",
       "messages[0].tool_calls: expected a list, got map"},
      {R"({"type": "ai", "content": "x", "tool_calls": [{"name": "f"}, "g"]})",
       "messages[0].tool_calls[1]: expected a map, got text"},
      {R"({"type": "human", "content": "x", "tool_call_id": "c1"})",
       "messages[0].tool_call_id: only a tool message carries a tool call id"},
      {R"({"type": "tool", "content": "x", "tool_calls": [{"name": "f"}]})",
       "messages[0].tool_calls: only an ai message carries tool calls"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      message_from_json(Json::parse(c.input));
      // Reached when nothing was thrown. An exception of another type passes the catch below and
      // fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The inputs are built as values instead of being parsed from text, so the malformed bytes reach
// the message reader itself. Texts are checked at any of the depths tried here, keys as well as
// values, and under unknown members such as usage_metadata.
TEST(LlmMessageJson, RejectsTextThatIsNotUtf8) {
  const std::string bad = "ok \xC3\x28";  // a lead byte without its continuation
  struct Case {
    Json input;
    const char* message;
  };
  Json blocks = Json::array();
  blocks.push_back(Json::object({{"type", "text"}, {"text", "fine"}}));
  blocks.push_back(Json::object({{"type", "text"}, {"text", bad}}));
  // For a malformed key the error names the map that holds it, not the key, so the bad bytes do
  // not end up in the error text.
  Json bad_key = Json::object({{"type", "human"}, {"content", "x"}});
  bad_key["additional_kwargs"] = Json::object({{bad, 1}});
  // ED A0 80 has the shape of a three-byte sequence but would decode to U+D800, a surrogate. C0 AF
  // would decode to U+002F, which has to be written as one byte. Checking lead and continuation
  // bytes alone would let both pass.
  const Case cases[] = {
      {Json::object({{"type", "human"}, {"content", bad}}), "messages[0].content: text is not valid UTF-8"},
      {Json::object({{"type", "human"}, {"content", blocks}}),
       "messages[0].content[1].text: text is not valid UTF-8"},
      {Json::object({{"type", "human"}, {"content", "x"}, {"name", bad}}),
       "messages[0].name: text is not valid UTF-8"},
      {Json::object({{"type", "human"}, {"content", "x"}, {"id", "\xED\xA0\x80"}}),  // a surrogate
       "messages[0].id: text is not valid UTF-8"},
      {Json::object({{"type", "human"}, {"content", "\xC0\xAF"}}),  // an overlong form
       "messages[0].content: text is not valid UTF-8"},
      {bad_key, "messages[0].additional_kwargs: a key is not valid UTF-8"},
      {Json::object({{"type", "human"}, {"content", "x"}, {"usage_metadata", Json::object({{"k", bad}})}}),
       "messages[0].usage_metadata.k: text is not valid UTF-8"},
      {Json::object({{"type", "human"}, {"content", "x"}, {bad, 1}}), "messages[0]: a key is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      message_from_json(c.input);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Four-byte characters and the highest code point pass.
  EXPECT_EQ(message_from_json(Json::object({{"type", "human"}, {"content", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"}}))
                ->text(),
            "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF");
}

TEST(LlmMessageJson, ListErrorsNameTheIndexAndTheGivenPlace) {
  const Json input = Json::parse(R"([{"type": "human", "content": "a"}, {"type": "ai", "content": "b"},
                                     {"type": "human", "content": 3}])");
  // The inner catch checks the text and throws again, so that EXPECT_THROW can check the type.
  // Without the rethrow the outer check would see no exception and fail.
  EXPECT_THROW(
      {
        try {
          messages_from_json(input);
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), "messages[2].content: expected a text or a list, got integer");
          throw;
        }
      },
      ValueError);
  try {
    // The second argument replaces "messages" at the start of the error. As the value is not a
    // list, the place stands without an index.
    messages_from_json(Json::parse(R"({"messages": []})"), "context.messages");
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "context.messages: expected a list, got map");
  }
  try {
    message_from_json(Json::parse(R"({"type": "x", "content": ""})"), "input[7]");
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    // Searching backwards from position 0 can match at the very start or not at all, so a result
    // of 0 means that the error begins with this text. The single-message reader uses the given
    // place as it is and adds no index.
    EXPECT_EQ(std::string(e.what()).rfind("input[7].type: unknown message type", 0), 0u);
  }
  EXPECT_TRUE(messages_from_json(Json::array()).empty());

  // A null pointer in the list is an error that names its index, so a hole is neither skipped nor
  // written as null.
  MessageList with_hole{human("a"), nullptr};
  try {
    messages_to_json(with_hole);
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "messages[1]: no message");
  }
}

}  // namespace
}  // namespace velk::llm
