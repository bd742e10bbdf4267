// [INPUT]
// - velk async: gather.
// [OUTPUT]
// - BatchEvaluator: scores candidate texts with a caller's scoring operation.
// [POS]
// Host batch evaluator (reference stand-in): the candidates of one evolution
// are scored all together, so a slow judge costs one wait, not one per
// candidate. How a candidate is scored is the caller's.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "velk/async.hpp"

namespace velk_agent_harness::agent::skills::evolution::execution {

class BatchEvaluator {
 public:
  using Scorer = std::function<velk::Awaitable<double>(const std::string&)>;

  explicit BatchEvaluator(Scorer scorer);

  // One score per candidate, in input order. All scorings run together; the
  // first that fails cancels the others and its error reaches the caller.
  velk::Awaitable<std::vector<double>> evaluate(std::vector<std::string> candidates) const;

 private:
  Scorer scorer_;
};

}  // namespace velk_agent_harness::agent::skills::evolution::execution
