// [INPUT]
// - utils.token_estimation: the process-wide token estimator.
// [OUTPUT]
// - get_token_count: the token estimate of one text.
// [POS]
// Host text helpers used by the context pipeline.
#pragma once

#include <cstdint>
#include <string_view>

namespace velk_agent_harness::utils::text_utils {

// The estimate of one text, in the units of utils.token_estimation.
std::int64_t get_token_count(std::string_view text);

}  // namespace velk_agent_harness::utils::text_utils
