// Token estimator doubles: exact, easily computed counts for tests.
//
// A processor test hands the estimator to the context it runs on:
//
//   ctx->services.token_estimator = std::make_shared<velk::testing::CharTokenEstimator>();
//
// A test about the process-wide default replaces that one for a scope:
//
//   velk::testing::ScopedTokenEstimator tokens(std::make_shared<velk::testing::CharTokenEstimator>());
//
// and the reference estimator is back at the scope's end.
#pragma once

#include <memory>
#include <string_view>

#include "velk/py.hpp"
#include "velk_agent_harness/utils/token_estimation.hpp"

namespace velk::testing {

// One token per `chars_per_token` code points, rounded down. Message and
// content lists are counted by the reference rules on top of it.
class CharTokenEstimator : public velk_agent_harness::utils::token_estimation::TokenEstimator {
 public:
  explicit CharTokenEstimator(std::int64_t chars_per_token = 1) : chars_per_token_(chars_per_token) {}
  std::int64_t text_tokens(std::string_view text) const override {
    return static_cast<std::int64_t>(velk::py::len(text)) / chars_per_token_;
  }

 private:
  std::int64_t chars_per_token_;
};

class ScopedTokenEstimator {
 public:
  explicit ScopedTokenEstimator(
      std::shared_ptr<const velk_agent_harness::utils::token_estimation::TokenEstimator> estimator) {
    velk_agent_harness::utils::token_estimation::set_token_estimator(std::move(estimator));
  }
  ~ScopedTokenEstimator() { velk_agent_harness::utils::token_estimation::set_token_estimator(nullptr); }
  ScopedTokenEstimator(const ScopedTokenEstimator&) = delete;
  ScopedTokenEstimator& operator=(const ScopedTokenEstimator&) = delete;
};

}  // namespace velk::testing
