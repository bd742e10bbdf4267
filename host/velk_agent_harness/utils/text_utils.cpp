/*
 * Counts with whichever token estimator is installed at the moment of the call, keeping no state
 * itself.
 */
#include "velk_agent_harness/utils/text_utils.hpp"

#include "velk_agent_harness/utils/token_estimation.hpp"

namespace velk_agent_harness::utils::text_utils {

std::int64_t get_token_count(std::string_view text) {
  return token_estimation::get_token_estimator()->text_tokens(text);
}

}  // namespace velk_agent_harness::utils::text_utils
