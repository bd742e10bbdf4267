/*
 * Scores candidate texts concurrently: evaluate makes one coroutine per candidate, all reading one
 * shared immutable list, and gathers their results by index.
 */
#include "velk_agent_harness/agent/skills/evolution/execution/evaluator.hpp"

#include <memory>
#include <utility>

#include "velk/errors.hpp"

namespace velk_agent_harness::agent::skills::evolution::execution {

namespace {

// Takes its arguments by value so that the coroutine frame owns the scorer and a share of the
// list; the string reference handed to the scorer then stays valid until this scoring ends.
velk::Awaitable<double> score_one(BatchEvaluator::Scorer scorer, std::shared_ptr<const std::vector<std::string>> all,
                                  std::size_t index) {
  co_return co_await scorer((*all)[index]);
}

}  // namespace

BatchEvaluator::BatchEvaluator(Scorer scorer) : scorer_(std::move(scorer)) {
  if (!scorer_) throw velk::ValueError("BatchEvaluator needs a scorer");
}

velk::Awaitable<std::vector<double>> BatchEvaluator::evaluate(std::vector<std::string> candidates) const {
  const auto all = std::make_shared<const std::vector<std::string>>(std::move(candidates));
  std::vector<velk::Awaitable<double>> ops;
  ops.reserve(all->size());
  for (std::size_t i = 0; i < all->size(); ++i) ops.push_back(score_one(scorer_, all, i));
  std::vector<double> scores = co_await velk::gather(std::move(ops));
  co_return scores;
}

}  // namespace velk_agent_harness::agent::skills::evolution::execution
