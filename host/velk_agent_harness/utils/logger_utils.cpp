/*
 * Passes the dotted path unchanged to velk's logger lookup and returns its reference.
 */
#include "velk_agent_harness/utils/logger_utils.hpp"

namespace velk_agent_harness::utils::logger_utils {

velk::Logger& get_agent_logger(std::string_view dotted_module_path) { return velk::get_logger(dotted_module_path); }

}  // namespace velk_agent_harness::utils::logger_utils
