// [INPUT]
// - pipeline base.
// [OUTPUT]
// - ThinkingCleanerConfig, ThinkingBlockCleaner ("thinking_cleaner").
// [POS]
// Host thinking-block cleaner (reference stand-in). Reasoning blocks of
// earlier turns cost tokens and are not needed again; providers want them
// only within the turn in progress. The cleaner drops them from assistant
// messages before the latest human message.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/async.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

struct ThinkingCleanerConfig {
  bool enabled = true;
  // Block "type" values that count as reasoning.
  std::vector<std::string> block_types = {"thinking", "redacted_thinking", "reasoning"};
};

class ThinkingBlockCleaner : public BaseProcessor {
 public:
  explicit ThinkingBlockCleaner(ThinkingCleanerConfig config = {}) : config(std::move(config)) {}

  const ThinkingCleanerConfig config;

  std::string_view name() const noexcept override { return "thinking_cleaner"; }

  // True when enabled and an AI message before the latest human message has
  // a reasoning block in its list content.
  velk::Awaitable<bool> should_process(ContextPtr ctx) override;

  // Gives the context a new list in which those AI messages are copies
  // without their reasoning blocks (a copy left with no block gets the empty
  // text). The caller's list and messages are left untouched.
  velk::Awaitable<ContextPtr> process(ContextPtr ctx) override;
};

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
