#include "velk_agent_harness/agent/context_management/pipeline/processors/compaction_recall_processor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "fakes/log_capture.hpp"
#include "fakes/token_estimator.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace {

namespace infra = velk_agent_harness::agent::context_management::infra;
namespace llm = velk::llm;
using namespace velk_agent_harness::agent::context_management::pipeline;
using namespace velk_agent_harness::agent::context_management::pipeline::processors;
using velk::LogLevel;

// Host processors whose gate answers as told and notes each question.
template <class Base, class Config>
class Probe : public Base {
 public:
  // The journal is borrowed, not owned, so it has to outlive the probe. Three probes write to one
  // journal, which is how a test sees the order of questions across processors.
  Probe(std::string tag, std::vector<std::string>* journal, Config config = {})
      : Base(config), tag_(std::move(tag)), journal_(journal) {}
  velk::Awaitable<bool> should_process(ContextPtr) override {
    journal_->push_back(tag_);
    // The answer is read when the gate runs, not when the probe is built, so a test can change it
    // between two gates on one processor.
    co_return answer;
  }
  bool answer = false;

 private:
  std::string tag_;
  std::vector<std::string>* journal_;
};
using CompressProbe = Probe<CompressProcessor, CompressConfig>;
using NotesProbe = Probe<SessionNotesProcessor, SessionNotesConfig>;
using SummarizeProbe = Probe<SummarizeProcessor, SummarizeConfig>;

// A recall callback that records its requests and gives what it is told.
struct Recall {
  std::vector<infra::PreCompactRequest> requests;
  // Left null unless a test sets it; a null reply means there is nothing to inject.
  std::shared_ptr<infra::PreCompactInjection> reply;
  std::exception_ptr error;

  infra::ContextPreCompactCallback callback() {
    // The lambda holds a pointer to this object, so a Recall must stay in place while a processor
    // uses its callback. In return, a reply or error set after the processor was built still takes
    // effect.
    return [this](infra::PreCompactRequest request) -> velk::Awaitable<std::shared_ptr<infra::PreCompactInjection>> {
      requests.push_back(request);
      // The request is recorded first, so a failing callback still shows that it was called. The
      // throw happens inside the coroutine, so the caller meets it through the awaited operation
      // and not through the call that creates it.
      if (error) std::rethrow_exception(error);
      co_return reply;
    };
  }
};

class RecallTest : public ::testing::Test {
 protected:
  // Builds new probes on each call, which puts their answers back to false and replaces the
  // fixture's pointers. Answers set before make() would therefore belong to probes that the new
  // processor doesn't hold.
  CompactionRecallProcessor make(bool with_notes = true, bool with_callback = true,
                                 std::optional<std::int64_t> max_tokens = 1000) {
    // The window size reaches the recall processor only through the compress processor's
    // configuration; there is no separate option for it here.
    compress = std::make_shared<CompressProbe>("compress", &journal, CompressConfig{.max_context_tokens = max_tokens});
    notes = std::make_shared<NotesProbe>("session_notes", &journal);
    summarize = std::make_shared<SummarizeProbe>("summarize", &journal);
    return CompactionRecallProcessor({.compress_processor = compress,
                                      .summarize_processor = summarize,
                                      .session_notes_processor = with_notes ? notes : nullptr,
                                      .on_pre_compact = with_callback ? recall.callback() : nullptr});
  }

  // The tier given here is not one that the gate can resolve, so a log line naming it proves that
  // the tier came from the injection and not from the request.
  std::shared_ptr<infra::PreCompactInjection> injection(std::string query = "deploy plan") {
    auto out = std::make_shared<infra::PreCompactInjection>();
    out->message = llm::human("[Recall] the user deploys on Fridays only");
    out->compaction_tier = "from-callback";
    out->recalled_ids = {"m1", "m2", "m3"};
    out->token_estimate = 42;
    out->query = std::move(query);
    return out;
  }

  // A context whose estimates count one token a character.
  ContextPtr fresh_context() const {
    auto out = std::make_shared<ProcessorContext>();
    out->services.token_estimator = tokens;
    return out;
  }

  const std::shared_ptr<const velk::testing::CharTokenEstimator> tokens =
      std::make_shared<const velk::testing::CharTokenEstimator>();
  // Declared before the probes that point to it, so it is destroyed after them.
  std::vector<std::string> journal;
  std::shared_ptr<CompressProbe> compress;
  std::shared_ptr<NotesProbe> notes;
  std::shared_ptr<SummarizeProbe> summarize;
  Recall recall;
  // Its initialiser reads the token estimator, so this member has to stay below that one: members
  // are initialised in order of declaration.
  ContextPtr ctx = fresh_context();
  velk::testing::LogCapture logs;
};

TEST_F(RecallTest, NameAndRequiredProcessors) {
  EXPECT_EQ(make().name(), "pre_compact");
  // Compress and summarize processors are both required; leaving either out fails at construction,
  // while session notes may be null.
  EXPECT_THROW(CompactionRecallProcessor({.summarize_processor = summarize}), velk::ValueError);
  EXPECT_THROW(CompactionRecallProcessor({.compress_processor = compress}), velk::ValueError);
}

// Each case gives the expected tier and the exact list of probes asked. The list matters as much
// as the tier: a rule that holds must stop the questions, so with compress answering true the
// other two don't appear in it.
TEST_F(RecallTest, TierResolutionStopsAtTheFirstRuleThatHolds) {
  struct Case {
    const char* what;
    velk::Json debt;  // null: entry absent
    bool compress, notes, summarize, with_notes;
    std::optional<std::string> tier;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"pending debt asks nobody", true, true, true, true, true, "debt_pending", {}},
      {"compress first", nullptr, true, true, true, true, "compress", {"compress"}},
      {"then session notes", nullptr, false, true, true, true, "session_notes", {"compress", "session_notes"}},
      {"then summarize", nullptr, false, false, true, true, "summarize", {"compress", "session_notes", "summarize"}},
      {"without session notes", nullptr, false, true, true, false, "summarize", {"compress", "summarize"}},
      {"no one", nullptr, false, false, false, true, std::nullopt, {"compress", "session_notes", "summarize"}},
      {"debt 1 is not true", 1, false, false, true, true, "summarize", {"compress", "session_notes", "summarize"}},
      {"debt text is not true", "yes", true, false, false, true, "compress", {"compress"}},
      {"debt false", false, false, false, false, true, std::nullopt, {"compress", "session_notes", "summarize"}},
  };
  for (const auto& c : cases) {
    auto processor = make(c.with_notes);
    compress->answer = c.compress;
    notes->answer = c.notes;
    summarize->answer = c.summarize;
    journal.clear();
    // A new context for each case, because the gate below writes its tier into the metadata and a
    // later case with no tier expects that entry to be absent.
    ctx = std::make_shared<ProcessorContext>();
    if (!c.debt.is_null()) ctx->metadata.set("compaction_debt_pending", c.debt);
    EXPECT_EQ(velk::run(processor._resolve_compaction_tier(ctx)), c.tier) << c.what;
    EXPECT_EQ(journal, c.asked) << c.what;

    // The direct resolution above filled the journal and wrote nothing the gate depends on, so the
    // same context can be used again to check that the gate returns true exactly when a tier was
    // found.
    journal.clear();
    EXPECT_EQ(velk::run(processor.should_process(ctx)), c.tier.has_value()) << c.what;
    if (c.tier) {
      EXPECT_EQ(ctx->metadata.get("pre_compact_tier"), *c.tier) << c.what;
    } else {
      EXPECT_FALSE(ctx->metadata.contains("pre_compact_tier")) << c.what;
    }
  }
}

// Both reasons to run are present, a willing compress processor and a pending debt, yet without a
// callback the gate says no before it asks a probe and leaves no tier behind.
TEST_F(RecallTest, InertWithoutACallback) {
  auto processor = make(true, false);
  compress->answer = true;
  ctx->metadata.set("compaction_debt_pending", true);
  EXPECT_FALSE(velk::run(processor.should_process(ctx)));
  EXPECT_EQ(velk::run(processor.process(ctx)), ctx);
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(ctx->metadata.keys(), std::vector<std::string>{"compaction_debt_pending"});
}

TEST_F(RecallTest, APreparedRecallSettlesTheGate) {
  auto processor = make();
  compress->answer = true;
  // A plain string under the message key already counts as a prepared recall, as does the message
  // object set next; the gate doesn't ask what kind of value it is.
  ctx->metadata.set(infra::PRE_COMPACT_MESSAGE_METADATA_KEY, "earlier");
  EXPECT_FALSE(velk::run(processor.should_process(ctx)));
  ctx->metadata.set_object(infra::PRE_COMPACT_MESSAGE_METADATA_KEY, llm::human("recall"));
  EXPECT_FALSE(velk::run(processor.should_process(ctx)));
  EXPECT_TRUE(journal.empty());
  // Present with none counts as absent: a JSON null, or a null message object.
  ctx->metadata.set(infra::PRE_COMPACT_MESSAGE_METADATA_KEY, nullptr);
  EXPECT_TRUE(velk::run(processor.should_process(ctx)));
  ctx->metadata.set_object(infra::PRE_COMPACT_MESSAGE_METADATA_KEY, std::shared_ptr<llm::BaseMessage>());
  EXPECT_TRUE(velk::run(processor.should_process(ctx)));
}

TEST_F(RecallTest, SuccessfulRecallIsStoredAndLogged) {
  auto processor = make();
  compress->answer = true;
  *ctx->messages = {llm::system("s"), llm::human("please ship the release"), llm::ai("on it")};
  ctx->chat_id = "chat-1";
  ctx->user_id = "user-9";
  // Longer than the 80 characters that the log line keeps, so the cut shows, while the stored
  // injection must still be the callback's own object.
  const std::string long_query(200, 'q');
  recall.reply = injection(long_query);

  ASSERT_TRUE(velk::run(processor.should_process(ctx)));
  EXPECT_EQ(velk::run(processor.process(ctx)), ctx);

  ASSERT_EQ(recall.requests.size(), 1u);
  const auto& request = recall.requests[0];
  EXPECT_EQ(request.messages, ctx->messages);  // the list itself
  EXPECT_EQ(request.chat_id, "chat-1");
  EXPECT_EQ(request.user_id, "user-9");
  // The gate stored this tier and processing read it back, which is why should_process has to run
  // first here. The log below names the injection's tier instead.
  EXPECT_EQ(request.compaction_tier, "compress");
  EXPECT_DOUBLE_EQ(request.token_pressure_ratio, static_cast<double>(tokens->messages_tokens(*ctx->messages)) / 1000.0);
  EXPECT_EQ(request.user_goal_hint, "please ship the release");

  // Pointers are compared: the message is stored as the same object that the injection holds, and
  // the whole injection goes under a second key.
  EXPECT_EQ(ctx->metadata.get_object<llm::BaseMessage>(infra::PRE_COMPACT_MESSAGE_METADATA_KEY),
            recall.reply->message);
  EXPECT_EQ(ctx->metadata.get_object<infra::PreCompactInjection>(infra::PRE_COMPACT_INJECTION_METADATA_KEY),
            recall.reply);
  EXPECT_EQ(logs.texts(LogLevel::info),
            std::vector<std::string>{"[PreCompact] prepared recall inject | tier=from-callback recalled=3 tokens~=42 "
                                     "query=" + std::string(80, 'q')});
  // Once per context.
  journal.clear();
  // The stored message itself closes the gate, before any probe is asked, though compress would
  // still say yes.
  EXPECT_FALSE(velk::run(processor.should_process(ctx)));
  EXPECT_TRUE(journal.empty());
}

TEST_F(RecallTest, LoggedQueryIsCutOnCharactersNotBytes) {
  auto processor = make();
  std::string query;
  // Each round adds two characters of three bytes each, 200 characters and 600 bytes in all. The
  // cut at 80 characters leaves 40 pairs, whereas a cut at 80 bytes would end inside the 27th
  // character, since 26 * 3 = 78.
  for (int i = 0; i < 100; ++i) query += "记忆";
  recall.reply = injection(query);
  velk::run(processor.process(ctx));
  std::string want;
  for (int i = 0; i < 40; ++i) want += "记忆";
  EXPECT_EQ(logs.texts(LogLevel::info),
            std::vector<std::string>{"[PreCompact] prepared recall inject | tier=from-callback recalled=3 tokens~=42 "
                                     "query=" + want});
}

TEST_F(RecallTest, TierSentAndTokenPressure) {
  // An absent or zero window is taken as 128000: (63996 + 4) / 128000 = 0.5. The ratio is held at
  // 1.0 when 128000 tokens meet a window of 64000, and a negative window gives 0.0. A tier that is
  // absent or not text, such as 7 or an array, is sent as "compress".
  struct Case {
    velk::Json tier;  // null: entry absent
    std::optional<std::int64_t> max_tokens;
    std::int64_t content_chars;
    std::string want_tier;
    double want_ratio;
  };
  // A human message costs its characters plus 4.
  const Case cases[] = {
      {nullptr, std::nullopt, 63996, "compress", 0.5},
      {"summarize", 0, 63996, "summarize", 0.5},
      {7, 64000, 127996, "compress", 1.0},
      {velk::Json::array({"x"}), -10, 10, "compress", 0.0},
      {"session_notes", 1000, 246, "session_notes", 0.25},
  };
  // Processing is called without the gate, so the tier is whatever the case put in the metadata.
  // The recall has no reply, so each pass ends with nothing stored.
  for (const auto& c : cases) {
    recall.requests.clear();
    auto processor = make(true, true, c.max_tokens);
    ctx = fresh_context();
    *ctx->messages = {llm::human(std::string(c.content_chars, 'x'))};
    if (!c.tier.is_null()) ctx->metadata.set("pre_compact_tier", c.tier);
    velk::run(processor.process(ctx));
    ASSERT_EQ(recall.requests.size(), 1u);
    EXPECT_EQ(recall.requests[0].compaction_tier, c.want_tier);
    EXPECT_DOUBLE_EQ(recall.requests[0].token_pressure_ratio, c.want_ratio);
    // Nothing to inject: nothing stored, nothing logged.
    EXPECT_FALSE(ctx->metadata.contains(infra::PRE_COMPACT_MESSAGE_METADATA_KEY));
  }
  EXPECT_TRUE(logs.records().empty()) << velk::testing::describe(logs);
}

TEST_F(RecallTest, TokenPressureCountsWithTheContextsEstimatorElseTheProcessWideOne) {
  auto processor = make(true, true, 1000);
  // With the context's estimator 96 + 4 = 100 tokens, 100 / 1000 = 0.1. The reference one gives 96
  // / 4 + 4 = 28, hence 0.028.
  const llm::MessageList messages = {llm::human(std::string(96, 'x'))};  // 100 tokens, 28 by the reference
  const auto pressure = [&](ContextPtr context) {
    recall.requests.clear();
    *context->messages = messages;
    velk::run(processor.process(context));
    return recall.requests.at(0).token_pressure_ratio;
  };
  EXPECT_DOUBLE_EQ(pressure(fresh_context()), 0.1);
  EXPECT_DOUBLE_EQ(pressure(std::make_shared<ProcessorContext>()), 0.028);
  // From here the process-wide estimator counts two characters as one token: 96 / 2 + 4 = 52,
  // hence 0.052. A context that carries its own estimator still gives 0.1.
  velk::testing::ScopedTokenEstimator process_wide(std::make_shared<velk::testing::CharTokenEstimator>(2));
  EXPECT_DOUBLE_EQ(pressure(std::make_shared<ProcessorContext>()), 0.052);
  EXPECT_DOUBLE_EQ(pressure(fresh_context()), 0.1);
}

TEST_F(RecallTest, CallbackFailureIsLoggedAndCancellationPasses) {
  auto processor = make();
  recall.error = std::make_exception_ptr(velk::RuntimeError("memory store offline"));
  EXPECT_EQ(velk::run(processor.process(ctx)), ctx);
  EXPECT_EQ(logs.texts(LogLevel::warning),
            std::vector<std::string>{"[PreCompact] callback failed (non-blocking): memory store offline"});
  EXPECT_TRUE(ctx->metadata.empty());

  // Cancellation has to reach the caller; swallowed like other callback errors, it would let a
  // cancelled run go on.
  recall.error = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  EXPECT_THROW(velk::run(processor.process(ctx)), boost::system::system_error);
}

TEST_F(RecallTest, ACallbackThatFailsBeforeItGivesAnOperationIsLoggedToo) {
  // Called only to fill the probe pointers; the processor it returns is dropped and another is
  // built below with its own callback.
  make();
  infra::ContextPreCompactCallback fails_at_once =
      [](infra::PreCompactRequest) -> velk::Awaitable<std::shared_ptr<infra::PreCompactInjection>> {
    // With no co_return this lambda is an ordinary function, so it throws during the call, before
    // an awaitable exists. The processor therefore has to guard the call itself as well as the
    // await.
    throw velk::RuntimeError("no memory store configured");
  };
  CompactionRecallProcessor processor({.compress_processor = compress,
                                       .summarize_processor = summarize,
                                       .session_notes_processor = notes,
                                       .on_pre_compact = fails_at_once});
  EXPECT_EQ(velk::run(processor.process(ctx)), ctx);
  EXPECT_EQ(logs.texts(LogLevel::warning),
            std::vector<std::string>{"[PreCompact] callback failed (non-blocking): no memory store configured"});
}

TEST_F(RecallTest, InjectionWithoutMessageIsAnErrorBeforeAnythingIsStored) {
  auto processor = make();
  recall.reply = injection();
  // The check must come before the first write: had the injection been stored ahead of it, the
  // metadata would not be empty after the throw.
  recall.reply->message = nullptr;
  EXPECT_THROW(velk::run(processor.process(ctx)), velk::ValueError);
  EXPECT_TRUE(ctx->metadata.empty());
}

}  // namespace
