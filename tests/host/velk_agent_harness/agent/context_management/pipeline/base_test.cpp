/*
 * Covers the state that processors share through a context: its metadata, the rule for skipping
 * work to preserve the cache, and its services. Metadata keeps JSON data and host objects under
 * one ordered set of keys but answers differently for the two. The skip rule and the services are
 * looked up at the time of use, first in the context and then in process-wide settings. Those
 * settings outlive a test, so tests that replace them put them back.
 */
#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "fakes/clock.hpp"
#include "fakes/processors.hpp"
#include "fakes/threads.hpp"
#include "fakes/token_estimator.hpp"
#include "velk/errors.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::pipeline;
using velk::Json;

struct Record {
  int value = 0;
};

TEST(Metadata, KeepsOrderAndTellsKindsApart) {
  Metadata m = Metadata::from_json(Json::parse(R"({"b": null, "a": 1, "c": 1.5, "d": true, "e": "x", "f": [1], "g": {}})"));
  m.set_object("rec", std::make_shared<Record>(Record{7}));
  // Setting an existing key replaces its value without moving the key: a stays second in the list
  // below.
  m.set("a", 2);  // keeps its place

  EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "a", "c", "d", "e", "f", "g", "rec"}));
  EXPECT_FALSE(m.contains("missing"));
  EXPECT_EQ(m.find("missing"), nullptr);
  // find returns a null pointer for an absent key but a pointer to a JSON null for b; the ASSERT
  // stops the test before that pointer is dereferenced.
  ASSERT_NE(m.find("b"), nullptr);
  EXPECT_TRUE(m.find("b")->is_null());
  EXPECT_TRUE(m.find("a")->is_number_integer());
  EXPECT_TRUE(m.find("c")->is_number_float());
  EXPECT_TRUE(m.find("d")->is_boolean());
  EXPECT_FALSE(m.find("d")->is_number());
  EXPECT_EQ(m.get("a"), 2);

  // A host object is neither absent nor data.
  EXPECT_TRUE(m.contains("rec"));
  EXPECT_TRUE(m.holds_object("rec"));
  EXPECT_EQ(m.find("rec"), nullptr);
  // The key exists, yet get hands out the fallback because a host object is not JSON data.
  EXPECT_EQ(m.get("rec", "fallback"), "fallback");
  ASSERT_NE(m.get_object<Record>("rec"), nullptr);
  EXPECT_EQ(m.get_object<Record>("rec")->value, 7);
  // Asking for a type other than the stored one gives null instead of a reinterpreted pointer, and
  // so does asking for an object where data is held.
  EXPECT_EQ(m.get_object<std::string>("rec"), nullptr);
  EXPECT_EQ(m.get_object<Record>("a"), nullptr);

  // "None": a JSON null or a null host object; absent keys and other values are not.
  m.set_object("null-rec", std::shared_ptr<Record>());
  EXPECT_TRUE(m.holds_none("b"));
  EXPECT_TRUE(m.holds_none("null-rec"));
  EXPECT_FALSE(m.holds_none("rec"));
  EXPECT_FALSE(m.holds_none("a"));
  EXPECT_FALSE(m.holds_none("missing"));
  EXPECT_TRUE(m.erase("null-rec"));

  // Only data goes out as JSON, in order.
  EXPECT_EQ(m.data_to_json().dump(), R"({"b":null,"a":2,"c":1.5,"d":true,"e":"x","f":[1],"g":{}})");

  EXPECT_TRUE(m.erase("b"));
  EXPECT_FALSE(m.erase("b"));
  EXPECT_EQ(m.keys().front(), "a");
}

// An array is a TypeError here, while context_from_json reports an array under metadata as a
// ValueError that names the place.
TEST(Metadata, RejectsNonObject) { EXPECT_THROW(Metadata::from_json(Json::array()), velk::TypeError); }

TEST(CachePreservation, ReferenceRuleAndOverride) {
  velk::testing::RecordingProcessor p("p");
  ProcessorContext ctx;
  EXPECT_FALSE(p._should_skip_for_cache_preservation(ctx));
  ctx.is_resume = true;
  EXPECT_TRUE(p._should_skip_for_cache_preservation(ctx));
  ctx.is_resume = false;

  struct Case {
    Json hitl;
    bool skip;
  };
  // The flag is judged by truthiness, not by type: null, false and the empty text do not skip,
  // while true, 1 and a non-empty text do. is_resume is false throughout, so the flag alone
  // decides.
  for (const Case& c : {Case{true, true}, Case{false, false}, Case{nullptr, false}, Case{1, true}, Case{"", false},
                        Case{"yes", true}}) {
    ctx.merged_context = {{"hitl_session_active", c.hitl}};
    EXPECT_EQ(p._should_skip_for_cache_preservation(ctx), c.skip) << c.hitl.dump();
  }

  set_cache_preservation_rule([](const ProcessorContext&) { return true; });
  ctx.merged_context = Json::object();
  EXPECT_TRUE(p._should_skip_for_cache_preservation(ctx));
  // A null rule brings the reference rule back; without this the override would reach later tests
  // in the same process.
  set_cache_preservation_rule(nullptr);
  EXPECT_FALSE(p._should_skip_for_cache_preservation(ctx));
}

TEST(CachePreservation, TheContextsRuleWinsOverTheProcessWideOne) {
  velk::testing::RecordingProcessor p("p");
  ProcessorContext ctx;
  ctx.is_resume = true;
  set_cache_preservation_rule([](const ProcessorContext&) { return false; });
  EXPECT_FALSE(p._should_skip_for_cache_preservation(ctx));  // none of its own: the process-wide rule
  // From here the context's own rule decides. It ignores is_resume, so its answers can be told
  // apart from those of the reference rule, which says true for a resumed context.
  ctx.services.cache_preservation_rule = [](const ProcessorContext& c) { return c.chat_id == "keep"; };
  EXPECT_FALSE(p._should_skip_for_cache_preservation(ctx));
  ctx.chat_id = "keep";
  EXPECT_TRUE(p._should_skip_for_cache_preservation(ctx));
  set_cache_preservation_rule(nullptr);
  EXPECT_TRUE(p._should_skip_for_cache_preservation(ctx));
  ctx.chat_id = "other";
  EXPECT_FALSE(p._should_skip_for_cache_preservation(ctx));  // the reference rule would say true
}

TEST(CachePreservation, RuleSetAndCheckedFromManyThreads) {
  velk::testing::RecordingProcessor p("p");
  std::atomic<int> wrong{0};
  velk::testing::run_concurrently(8, [&](std::size_t i) {
    ProcessorContext ctx;  // not resumed: the reference rule says false
    for (int round = 0; round < 2000; ++round) {
      if (i % 2 == 0) {
        // Each rule owns a heap object, freed when the rule is replaced.
        auto verdict = std::make_shared<bool>(true);
        // Writers alternate between a rule that owns memory and no rule, so a checker may be
        // calling a rule at the moment it is replaced; what the rule captured must stay alive
        // until that call returns.
        if (round % 2 == 0) {
          set_cache_preservation_rule([verdict](const ProcessorContext&) { return *verdict; });
        } else {
          set_cache_preservation_rule(nullptr);
        }
      } else {
        (void)p._should_skip_for_cache_preservation(ctx);
        // The unresumed answer above depends on which rule is in force at that moment, so it is
        // discarded. With is_resume set, both the installed rule and the reference rule say true,
        // which makes a false answer a definite error.
        ctx.is_resume = true;
        if (!p._should_skip_for_cache_preservation(ctx)) ++wrong;  // every rule in play says true here
        ctx.is_resume = false;
      }
    }
  });
  set_cache_preservation_rule(nullptr);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ProcessorServices, UnsetServicesAreTheProcessWideOnesLookedUpAtUse) {
  namespace te = velk_agent_harness::utils::token_estimation;
  ProcessorContext ctx;
  EXPECT_EQ(token_estimator_of(ctx), te::get_token_estimator());
  EXPECT_EQ(clock_of(ctx), velk::time::get_clock());
  {
    // The context is not told about the replacement, so seeing it proves that the lookup happens
    // per call and was not stored in the context.
    velk::testing::ScopedTokenEstimator replaced(std::make_shared<velk::testing::CharTokenEstimator>());
    EXPECT_EQ(token_estimator_of(ctx), te::get_token_estimator());
    EXPECT_EQ(token_estimator_of(ctx)->text_tokens("abcdef"), 6);
  }
  // With the scope closed the earlier estimator counts again: 2 tokens for these 6 characters,
  // where the replacement gave 6.
  EXPECT_EQ(token_estimator_of(ctx)->text_tokens("abcdef"), 2);

  const auto estimator = std::make_shared<const velk::testing::CharTokenEstimator>(3);
  const auto clock = std::make_shared<velk::testing::ManualClock>(42.0, 7.0);
  ctx.services.token_estimator = estimator;
  ctx.services.clock = clock;
  EXPECT_EQ(token_estimator_of(ctx), estimator);
  EXPECT_EQ(clock_of(ctx), clock);
  EXPECT_EQ(clock_of(ctx)->epoch_seconds(), 42.0);
  const ProcessorContext copy = ctx;  // a copy of the context carries the same services
  EXPECT_EQ(token_estimator_of(copy), estimator);
}

}  // namespace
