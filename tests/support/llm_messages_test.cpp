/*
 * Checks the message classes themselves: copying, kind tests and the small content helpers.
 * model_copy replaces the content and keeps the other fields, deep_copy keeps everything, and both
 * go through virtual clone functions so that a derived class can keep its own type. The copy tests
 * change the copy afterwards and compare the source with values saved earlier, which would reveal
 * shared data.
 */
#include "velk/llm/messages.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace velk::llm {
namespace {

// A specialisation written outside the framework, as a provider binding would.
class AIMessageChunk : public AIMessage {
 public:
  using AIMessage::AIMessage;
  // Copies everything but the content, which comes from the second argument. A field added by the
  // derived class has to be copied here by hand; without it chunk_index would go back to 0 in a
  // model_copy.
  AIMessageChunk(const AIMessageChunk& other, Json c)
      : AIMessage(other, std::move(c)), chunk_index(other.chunk_index) {}
  AIMessageChunk(const AIMessageChunk&) = default;
  int chunk_index = 0;

 private:
  // Both overrides may be private, since the base class reaches them by virtual call. Without them
  // the inherited ones would run, and those know nothing of this class or its chunk_index.
  std::shared_ptr<BaseMessage> clone() const override { return std::make_shared<AIMessageChunk>(*this); }
  std::shared_ptr<BaseMessage> clone_with(Json c) const override {
    return std::make_shared<AIMessageChunk>(*this, std::move(c));
  }
};

// Builds a new message on each call, so a test may change it freely. The fields are filled with
// nested values, because sharing below the top level would not show with plain texts.
std::shared_ptr<AIMessage> rich_ai() {
  auto m = std::make_shared<AIMessage>(
      Json::parse(R"([{"type": "text", "text": "hi"}, "bare", 7, null])"),
      Json::parse(R"([{"name": "search", "args": {"q": "x"}, "id": "call_1"}])"));
  m->additional_kwargs = Json::parse(R"({"cache_control": {"type": "ephemeral"}})");
  m->name = "assistant";
  m->id = "m1";
  return m;
}

TEST(LlmMessages, ModelCopyReplacesContentOnlyAndKeepsKind) {
  auto src = rich_ai();
  const Json src_content = src->content;

  MessagePtr copy = src->model_copy("new text");
  ASSERT_NE(copy.get(), src.get());
  EXPECT_EQ(copy->type(), "ai");
  ASSERT_TRUE(isinstance<AIMessage>(copy));
  EXPECT_EQ(copy->text(), "new text");
  EXPECT_EQ(copy->additional_kwargs, src->additional_kwargs);
  EXPECT_EQ(copy->name, "assistant");
  EXPECT_EQ(copy->id, "m1");
  EXPECT_EQ(std::static_pointer_cast<AIMessage>(copy)->tool_calls, src->tool_calls);

  // The source is untouched, also after the copy is changed.
  copy->additional_kwargs["cache_control"]["ttl"] = "1h";
  std::static_pointer_cast<AIMessage>(copy)->tool_calls.clear();
  EXPECT_EQ(src->content, src_content);
  EXPECT_FALSE(src->additional_kwargs["cache_control"].contains("ttl"));
  EXPECT_EQ(src->tool_call_count(), 1u);
}

TEST(LlmMessages, ModelCopyKeepsEveryKindAndItsFields) {
  auto t = std::make_shared<ToolMessage>(Json("result"), "call_9", "grep");
  // The new content may be of another form than the old one: here a text is replaced by a list.
  MessagePtr tc = t->model_copy(Json::array());
  ASSERT_TRUE(isinstance<ToolMessage>(tc));
  EXPECT_EQ(std::static_pointer_cast<ToolMessage>(tc)->tool_call_id, "call_9");
  EXPECT_EQ(tc->name, "grep");
  EXPECT_TRUE(tc->content_is_list());
  EXPECT_EQ(t->text(), "result");

  EXPECT_EQ(system("s")->model_copy("x")->type(), "system");
  EXPECT_TRUE(isinstance<SystemMessage>(system("s")->model_copy("x")));
  EXPECT_TRUE(isinstance<HumanMessage>(human("h")->model_copy("x")));
}

TEST(LlmMessages, DeepCopySharesNothing) {
  auto src = rich_ai();
  // Saved by value before the copy is made, so they cannot follow later changes to either message.
  const Json content = src->content, kwargs = src->additional_kwargs, calls = src->tool_calls;

  auto copy = std::static_pointer_cast<AIMessage>(src->deep_copy());
  ASSERT_NE(copy.get(), src.get());
  EXPECT_EQ(copy->content, content);
  copy->content[0]["text"] = "changed";
  copy->content.push_back("more");
  copy->additional_kwargs["cache_control"]["type"] = "other";
  copy->tool_calls[0]["args"]["q"] = "y";
  copy->name = "other";

  EXPECT_EQ(src->content, content);
  EXPECT_EQ(src->additional_kwargs, kwargs);
  EXPECT_EQ(src->tool_calls, calls);
  EXPECT_EQ(src->name, "assistant");
}

TEST(LlmMessages, IsinstanceCountsSpecialisations) {
  auto chunk = std::make_shared<AIMessageChunk>(Json("part"));
  chunk->chunk_index = 3;
  // Held through the base pointer, so the copies below depend on virtual dispatch and not on the
  // static type.
  MessagePtr m = chunk;
  EXPECT_TRUE(isinstance<AIMessage>(m));
  EXPECT_TRUE(isinstance<AIMessageChunk>(m));
  EXPECT_TRUE(isinstance<BaseMessage>(m));
  EXPECT_FALSE(isinstance<HumanMessage>(m));
  EXPECT_FALSE(isinstance<AIMessageChunk>(ai("plain")));
  // An empty pointer is of no kind and gives false instead of being dereferenced.
  EXPECT_FALSE(isinstance<AIMessage>(MessagePtr()));
  // A chunk reports the same type text as its base class, so this text cannot tell the two apart;
  // isinstance can.
  EXPECT_EQ(m->type(), "ai");

  // A specialisation that provides its own clones keeps its kind through copies.
  MessagePtr copy = m->model_copy("other");
  ASSERT_TRUE(isinstance<AIMessageChunk>(copy));
  EXPECT_EQ(std::static_pointer_cast<AIMessageChunk>(copy)->chunk_index, 3);
  EXPECT_TRUE(isinstance<AIMessageChunk>(m->deep_copy()));
  EXPECT_EQ(m->text(), "part");
}

TEST(LlmMessages, ListContentHasNoTextAndNullToolCallsCountZero) {
  // text() answers for content that is itself a text. It does not gather the text blocks of a
  // list, so the result is empty although a block holds "x".
  EXPECT_EQ(human(Json::parse(R"([{"type": "text", "text": "x"}])"))->text(), "");
  EXPECT_EQ(std::static_pointer_cast<AIMessage>(ai("x", nullptr))->tool_call_count(), 0u);
  EXPECT_EQ(std::static_pointer_cast<AIMessage>(ai("x", Json::object()))->tool_call_count(), 0u);
}

}  // namespace
}  // namespace velk::llm
