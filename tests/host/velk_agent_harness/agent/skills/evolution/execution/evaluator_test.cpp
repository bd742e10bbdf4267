/*
 * Checks that a batch evaluator runs its scoring callback on all candidates at once yet returns
 * the scores in input order. The callback sleeps for a time that depends on the candidate, which
 * separates finishing order from input order. An exception from the callback must come out of the
 * awaited batch.
 */
#include "velk_agent_harness/agent/skills/evolution/execution/evaluator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace velk_agent_harness::agent::skills::evolution::execution {
namespace {

// Longer candidates answer sooner, so finishing order differs from input order.
velk::Awaitable<double> by_length(const std::string& candidate) {
  // Gives "a" 15 ms, "ab" 10 ms and "abc" 5 ms; a candidate longer than four characters would make
  // the delay negative.
  co_await velk::sleep_for(std::chrono::milliseconds(20 - 5 * static_cast<int>(candidate.size())));
  co_return static_cast<double>(candidate.size());
}

TEST(BatchEvaluator, ScoresEveryCandidateTogetherInInputOrder) {
  int in_flight = 0;
  int most = 0;
  BatchEvaluator evaluator([&](const std::string& c) -> velk::Awaitable<double> {
    // Counted before the first suspension, so the peak reaches 3 only if all three calls start
    // before one finishes.
    most = std::max(most, ++in_flight);
    const double score = co_await by_length(c);
    --in_flight;
    co_return score;
  });
  EXPECT_EQ(velk::run(evaluator.evaluate({"a", "abc", "ab"})), (std::vector<double>{1.0, 3.0, 2.0}));
  EXPECT_EQ(most, 3);
  EXPECT_EQ(velk::run(evaluator.evaluate({})), std::vector<double>{});
}

TEST(BatchEvaluator, AFailedScoringReachesTheCaller) {
  BatchEvaluator evaluator([](const std::string& c) -> velk::Awaitable<double> {
    if (c == "bad") throw velk::ValueError("cannot score");
    co_await velk::sleep_for(std::chrono::milliseconds(1));
    co_return 1.0;
  });
  EXPECT_THROW(velk::run(evaluator.evaluate({"ok", "bad"})), velk::ValueError);
  EXPECT_THROW(BatchEvaluator(nullptr), velk::ValueError);
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::execution
