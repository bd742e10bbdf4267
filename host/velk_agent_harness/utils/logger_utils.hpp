// [INPUT]
// - velk logging.
// [OUTPUT]
// - get_agent_logger: the logger of one module, named by its dotted path.
// [POS]
// Host logger factory used by the context processors and the skill reviewer.
#pragma once

#include <string_view>

#include "velk/logging.hpp"

namespace velk_agent_harness::utils::logger_utils {

// The process-wide logger named `dotted_module_path`; the same object for the same name.
velk::Logger& get_agent_logger(std::string_view dotted_module_path);

}  // namespace velk_agent_harness::utils::logger_utils
