/*
 * Plays back a test's script in place of a language model. The scripting methods fill queues or
 * set standing behaviour and return the object, so they can be chained. Both kinds of call record
 * themselves, wait in before_answer, and only then take the front of their own queue or ask their
 * reply function; delays, hangs and failures are shared between the two kinds. ScriptedLLMFunc
 * puts a two-prompt interface on the same model. Nothing here is locked, so overlapping calls
 * belong on one thread or strand.
 */
#include "fakes/chat_model.hpp"

#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk::testing {

std::shared_ptr<ScriptedChatModel> ScriptedChatModel::make(std::vector<std::string> replies) {
  auto model = std::make_shared<ScriptedChatModel>();
  for (auto& r : replies) model->reply(std::move(r));
  return model;
}

// The text is wrapped as a JSON string, so the message has plain string content.
ScriptedChatModel& ScriptedChatModel::reply(std::string text) {
  replies_.push_back(std::make_shared<llm::AIMessage>(Json(std::move(text))));
  return *this;
}
ScriptedChatModel& ScriptedChatModel::reply_message(std::shared_ptr<llm::AIMessage> message) {
  replies_.push_back(std::move(message));
  return *this;
}
ScriptedChatModel& ScriptedChatModel::reply_with(ReplyFn fn) {
  reply_fn_ = std::move(fn);
  return *this;
}
ScriptedChatModel& ScriptedChatModel::reply_structured(std::optional<Json> value) {
  structured_.push_back(std::move(value));
  return *this;
}
ScriptedChatModel& ScriptedChatModel::reply_structured_with(StructuredFn fn) {
  structured_fn_ = std::move(fn);
  return *this;
}
ScriptedChatModel& ScriptedChatModel::fail_next(std::exception_ptr error) {
  failures_.push_back(std::move(error));
  return *this;
}
ScriptedChatModel& ScriptedChatModel::fail_always(std::exception_ptr error) {
  failure_always_ = std::move(error);
  return *this;
}
// Drops both the queued failures and the standing one; scripted hangs and delays stay in force.
ScriptedChatModel& ScriptedChatModel::clear_failures() {
  failures_.clear();
  failure_always_ = nullptr;
  return *this;
}
ScriptedChatModel& ScriptedChatModel::hang_next() {
  ++hangs_;
  return *this;
}
ScriptedChatModel& ScriptedChatModel::hang_always(bool on) {
  hang_always_ = on;
  return *this;
}

ScriptedChatModel& ScriptedChatModel::delay_always(std::chrono::steady_clock::duration delay) {
  delay_ = delay;
  return *this;
}

// Returning normally lets the caller take its reply; throwing leaves the reply queued. With one
// reply and one fail_next, the first call throws and the second gets the reply.
Awaitable<void> ScriptedChatModel::before_answer() {
  if (delay_ > std::chrono::steady_clock::duration::zero()) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay_);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  bool hang = hang_always_;
  // While hang_always_ is on, the counted hangs are not used up; they still apply after it is
  // switched off.
  if (!hang && hangs_ > 0) {
    --hangs_;
    hang = true;
  }
  if (hang) {
    // Never fires: only cancellation of the awaiting operation ends the wait
    // (it then throws operation_aborted).
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    // The loop keeps a hanging call from ever falling through to an answer; the exception from a
    // cancelled wait is the way out.
    for (;;) co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (!failures_.empty()) {
    std::exception_ptr error = failures_.front();
    // Removed before the throw, so each queued failure hits one call. Queued failures go before
    // the standing one.
    failures_.pop_front();
    std::rethrow_exception(error);
  }
  if (failure_always_) std::rethrow_exception(failure_always_);
}

Awaitable<std::shared_ptr<llm::AIMessage>> ScriptedChatModel::ainvoke(llm::MessageList messages,
                                                                      llm::RunnableConfig config) {
  ChatCall call;
  call.messages = messages;
  call.config = std::move(config);
  calls_.push_back(std::move(call));
  // Taken before the wait, because overlapping calls may grow calls_ meanwhile; the first of two
  // still reports itself as call 1.
  const std::size_t number = calls_.size();
  co_await before_answer();
  if (!replies_.empty()) {
    // Replies are taken after the wait, so overlapping calls get them in the order their waits
    // end, not the order they were made.
    std::shared_ptr<llm::AIMessage> reply = std::move(replies_.front());
    replies_.pop_front();
    co_return reply;
  }
  if (reply_fn_) co_return std::make_shared<llm::AIMessage>(Json(reply_fn_(messages)));
  throw std::logic_error("ScriptedChatModel: no reply scripted for call " + std::to_string(number));
}

Awaitable<std::optional<Json>> ScriptedChatModel::ainvoke_structured(llm::MessageList messages,
                                                                     llm::StructuredOutputSchema schema,
                                                                     llm::RunnableConfig config) {
  ChatCall call;
  call.messages = messages;
  call.config = std::move(config);
  call.structured = true;
  call.schema_name = schema.name;
  call.schema = schema;
  calls_.push_back(std::move(call));
  const std::size_t number = calls_.size();
  co_await before_answer();
  // Tests the queue and not the value: a queued nullopt is a scripted answer and is returned as
  // such.
  if (!structured_.empty()) {
    std::optional<Json> reply = std::move(structured_.front());
    structured_.pop_front();
    co_return reply;
  }
  if (structured_fn_) co_return structured_fn_(messages, schema);
  throw std::logic_error("ScriptedChatModel: no structured reply scripted for call " + std::to_string(number));
}

namespace {

// Takes its arguments by value so that the coroutine frame owns them across the suspension.
Awaitable<std::string> call_model(std::shared_ptr<ScriptedChatModel> model, std::string system_prompt,
                                  std::string user_prompt) {
  llm::MessageList messages;
  messages.push_back(llm::system(std::move(system_prompt)));
  messages.push_back(llm::human(std::move(user_prompt)));
  std::shared_ptr<llm::AIMessage> reply = co_await model->ainvoke(std::move(messages));
  co_return reply->text();
}

}  // namespace

ScriptedLLMFunc::ScriptedLLMFunc(std::vector<std::string> replies)
    : model_(ScriptedChatModel::make(std::move(replies))) {}

llm::LLMFunc ScriptedLLMFunc::func() const {
  // Captures the shared model and not this, so the function keeps working after the
  // ScriptedLLMFunc is gone. The lambda is no coroutine itself; it passes the model on to
  // call_model, so a running call does not depend on the lambda's lifetime.
  std::shared_ptr<ScriptedChatModel> model = model_;
  return [model](std::string system_prompt, std::string user_prompt) {
    return call_model(model, std::move(system_prompt), std::move(user_prompt));
  };
}

ScriptedLLMFunc& ScriptedLLMFunc::reply(std::string text) {
  model_->reply(std::move(text));
  return *this;
}

ScriptedLLMFunc& ScriptedLLMFunc::reply_with(ReplyFn fn) {
  // call_model sends the system prompt at index 0 and the user prompt at 1. A shorter list, sent
  // directly through model(), makes at() throw std::out_of_range.
  model_->reply_with([fn = std::move(fn)](const llm::MessageList& messages) {
    return fn(messages.at(0)->text(), messages.at(1)->text());
  });
  return *this;
}

std::vector<LLMCall> ScriptedLLMFunc::calls() const {
  std::vector<LLMCall> out;
  for (const ChatCall& c : model_->calls()) out.push_back(LLMCall{c.text(0), c.text(1)});
  return out;
}

// With no call recorded, the model's index wraps around and at() throws std::out_of_range.
LLMCall ScriptedLLMFunc::last_call() const {
  const ChatCall& c = model_->last_call();
  return LLMCall{c.text(0), c.text(1)};
}

}  // namespace velk::testing
