#include "velk_agent_harness/agent/context_management/pipeline/processors/cache_breakpoint_validator.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fakes/token_estimator.hpp"
#include "velk_agent_harness/utils/token_estimation.hpp"

namespace {

using velk::llm::MessageList;
using namespace velk_agent_harness::agent::context_management::pipeline::processors;
using Indexes = std::vector<std::int64_t>;
using velk_agent_harness::utils::token_estimation::TokenEstimator;

// A message costs the number written in its name.
class NamedTokens : public velk_agent_harness::utils::token_estimation::TokenEstimator {
 public:
  std::int64_t message_tokens(const velk::llm::BaseMessage& m) const override { return std::stoll(m.name); }
};

MessageList costing(const std::vector<int>& tokens) {
  MessageList out;
  for (int t : tokens) {
    auto m = velk::llm::human("x");
    m->name = std::to_string(t);
    out.push_back(m);
  }
  return out;
}

class BreakpointValidator : public ::testing::Test {
 protected:
  void TearDown() override { reset_breakpoint_validator(); }

  const std::shared_ptr<const NamedTokens> named = std::make_shared<const NamedTokens>();
};

TEST_F(BreakpointValidator, KeepsCachablePrefixesOrWellSpacedBreakpoints) {
  struct Case {
    std::vector<int> tokens;
    Indexes candidates;
    int gap, max;
    Indexes kept;
  };
  const std::vector<int> small(10, 10);
  const Case cases[] = {
      // short messages: only the gap counts, from the start of the list
      {small, {0, 4, 8, 9}, 3, 4, {4, 8}},
      {small, {0, 4, 8, 9}, 1, 4, {0, 4, 8, 9}},
      // a prefix of 1024 tokens or more keeps a breakpoint however close it is
      {{1000, 20, 4, 1}, {0, 1, 2, 3}, 6, 4, {2, 3}},
      {{1024, 1, 1, 1}, {0, 1}, 6, 4, {0, 1}},
      // out of range (negative included), repeated and unsorted candidates
      {small, {9, -4, 3, 12, 3, -1, 10}, 1, 4, {3, 9}},
      // at most max_breakpoints: the ones nearest the end
      {{2000, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4, 5}, 1, 4, {2, 3, 4, 5}},
      {{2000, 1, 1, 1, 1, 1}, {5, 0, 3}, 1, 1, {5}},
      {{2000, 1}, {0, 1}, 1, 0, {}},
      {{}, {0}, 1, 4, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_breakpoints_with(*named, c.candidates, costing(c.tokens), c.gap, c.max), c.kept)
        << ::testing::PrintToString(c.candidates) << " gap " << c.gap << " max " << c.max;
  }
}

TEST_F(BreakpointValidator, LookupCanBeReplacedUnsetAndRestored) {
  velk::testing::ScopedTokenEstimator tokens(named);
  const MessageList messages = costing({2000, 1});
  EXPECT_EQ(load_breakpoint_validator()({0, 1}, messages, 6, 4), (Indexes{0, 1}));

  set_breakpoint_validator([](const Indexes&, const MessageList&, int, int) { return Indexes{7}; });
  EXPECT_EQ(load_breakpoint_validator()({0}, messages, 6, 4), Indexes{7});

  set_breakpoint_validator(nullptr);
  try {
    load_breakpoint_validator();
    ADD_FAILURE() << "an unset validator was found";
  } catch (const BreakpointValidatorUnavailable& e) {
    EXPECT_EQ(e.type_name(), "ImportError");
  }

  reset_breakpoint_validator();
  EXPECT_EQ(load_breakpoint_validator()({1}, messages, 6, 4), Indexes{1});
}

TEST_F(BreakpointValidator, TheProcessWideEstimatorCountsUnlessOneIsGiven) {
  // Message 0 reaches 1024 tokens by its name; the reference estimator sees
  // 4 + 1 + 1 = 6, so only the gap could keep it (and 1 < 6 does not).
  const MessageList messages = costing({1024, 1});
  EXPECT_EQ(validate_breakpoints({0, 1}, messages, 6, 4), Indexes{});
  EXPECT_EQ(load_breakpoint_validator()({0, 1}, messages, 6, 4), Indexes{});
  EXPECT_EQ(load_breakpoint_validator(nullptr)({0, 1}, messages, 6, 4), Indexes{});
  EXPECT_EQ(load_breakpoint_validator(named)({0, 1}, messages, 6, 4), (Indexes{0, 1}));
  {
    velk::testing::ScopedTokenEstimator tokens(named);
    EXPECT_EQ(validate_breakpoints({0, 1}, messages, 6, 4), (Indexes{0, 1}));
    EXPECT_EQ(load_breakpoint_validator(std::make_shared<const TokenEstimator>())({0, 1}, messages, 6, 4), Indexes{});
  }

  // A replacement is handed out as installed, and an unset one still fails.
  set_breakpoint_validator([](const Indexes&, const MessageList&, int, int) { return Indexes{7}; });
  EXPECT_EQ(load_breakpoint_validator(named)({0}, messages, 6, 4), Indexes{7});
  set_breakpoint_validator(nullptr);
  EXPECT_THROW(load_breakpoint_validator(named), BreakpointValidatorUnavailable);
  reset_breakpoint_validator();
  EXPECT_EQ(load_breakpoint_validator(named)({0, 1}, messages, 6, 4), (Indexes{0, 1}));
}

}  // namespace
