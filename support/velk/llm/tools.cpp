/*
 * Defines the tool base's virtual destructor out of line, in one translation unit.
 */
#include "velk/llm/tools.hpp"

namespace velk::llm {

BaseTool::~BaseTool() = default;

}  // namespace velk::llm
