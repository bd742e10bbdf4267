// Scripted chat model and plain model call for tests.
//
// ScriptedChatModel answers from a script instead of a model:
//   - plain calls (ainvoke): queued replies first (texts or whole AIMessages),
//     then the reply function, if one is set;
//   - structured calls (ainvoke_structured): queued JSON replies (nullopt means
//     "no answer") first, then the structured reply function, if one is set;
//   - a call with nothing scripted fails with std::logic_error, so a test that
//     forgot a reply does not pass by accident.
// Before answering, each call (plain or structured) is recorded and counted,
// then it may wait, hang or fail on demand, in that order:
//   - delay: the call waits the given time first (for overlap and bound
//     tests); it can be cancelled like any wait;
//   - hang: the call waits on a timer that never fires, until the awaiting
//     operation is cancelled (for timeout and cancellation tests); a hanging
//     call takes no reply from the queue;
//   - fail: the call throws the given exception.
// `*_next` requests apply to one call each, in order; `*_always` to every call
// until cleared.
//
// ScriptedLLMFunc wraps a ScriptedChatModel as an llm::LLMFunc: each call is
// sent as [SystemMessage(system prompt), HumanMessage(user prompt)] and
// recorded the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velk/llm/chat_model.hpp"

namespace velk::testing {

struct ChatCall {
  // The list as passed: the same shared message objects, not snapshots.
  llm::MessageList messages;
  llm::RunnableConfig config;
  bool structured = false;
  // For structured calls: the schema asked for.
  std::string schema_name;
  std::optional<llm::StructuredOutputSchema> schema;

  // Text content of message `i` ("" for list content).
  std::string text(std::size_t i) const { return messages.at(i)->text(); }
};

class ScriptedChatModel : public llm::BaseChatModel {
 public:
  using ReplyFn = std::function<std::string(const llm::MessageList&)>;
  using StructuredFn =
      std::function<std::optional<Json>(const llm::MessageList&, const llm::StructuredOutputSchema&)>;

  static std::shared_ptr<ScriptedChatModel> make(std::vector<std::string> replies = {});

  // Plain replies.
  ScriptedChatModel& reply(std::string text);
  ScriptedChatModel& reply_message(std::shared_ptr<llm::AIMessage> message);
  ScriptedChatModel& reply_with(ReplyFn fn);

  // Structured replies.
  ScriptedChatModel& reply_structured(std::optional<Json> value);
  ScriptedChatModel& reply_structured_with(StructuredFn fn);

  // Failures.
  ScriptedChatModel& fail_next(std::exception_ptr error);
  ScriptedChatModel& fail_always(std::exception_ptr error);
  template <class E>
  ScriptedChatModel& fail_next(const E& error) {
    return fail_next(std::make_exception_ptr(error));
  }
  template <class E>
  ScriptedChatModel& fail_always(const E& error) {
    return fail_always(std::make_exception_ptr(error));
  }
  ScriptedChatModel& clear_failures();

  // Hangs.
  ScriptedChatModel& hang_next();
  ScriptedChatModel& hang_always(bool on = true);

  // A wait before every answer (zero: none).
  ScriptedChatModel& delay_always(std::chrono::steady_clock::duration delay);

  // What was asked.
  const std::vector<ChatCall>& calls() const noexcept { return calls_; }
  std::size_t call_count() const noexcept { return calls_.size(); }
  const ChatCall& last_call() const { return calls_.at(calls_.size() - 1); }
  // Replies still queued.
  std::size_t pending_replies() const noexcept { return replies_.size(); }
  std::size_t pending_structured() const noexcept { return structured_.size(); }

  Awaitable<std::shared_ptr<llm::AIMessage>> ainvoke(llm::MessageList messages,
                                                     llm::RunnableConfig config = Json::object()) override;
  Awaitable<std::optional<Json>> ainvoke_structured(llm::MessageList messages, llm::StructuredOutputSchema schema,
                                                    llm::RunnableConfig config) override;

 private:
  // Hangs or fails as scripted for the call just recorded.
  Awaitable<void> before_answer();

  std::deque<std::shared_ptr<llm::AIMessage>> replies_;
  ReplyFn reply_fn_;
  std::deque<std::optional<Json>> structured_;
  StructuredFn structured_fn_;
  std::deque<std::exception_ptr> failures_;
  std::exception_ptr failure_always_;
  std::size_t hangs_ = 0;
  bool hang_always_ = false;
  std::chrono::steady_clock::duration delay_{};
  std::vector<ChatCall> calls_;
};

struct LLMCall {
  std::string system_prompt;
  std::string user_prompt;
};

class ScriptedLLMFunc {
 public:
  using ReplyFn = std::function<std::string(const std::string& system_prompt, const std::string& user_prompt)>;

  explicit ScriptedLLMFunc(std::vector<std::string> replies = {});

  // The function to hand to the code under test; it shares this script.
  llm::LLMFunc func() const;
  operator llm::LLMFunc() const { return func(); }

  ScriptedLLMFunc& reply(std::string text);
  ScriptedLLMFunc& reply_with(ReplyFn fn);

  // Failures, hangs and raw recording, as on the model.
  ScriptedChatModel& model() const noexcept { return *model_; }

  std::vector<LLMCall> calls() const;
  std::size_t call_count() const noexcept { return model_->call_count(); }
  LLMCall last_call() const;

 private:
  std::shared_ptr<ScriptedChatModel> model_;
};

}  // namespace velk::testing
