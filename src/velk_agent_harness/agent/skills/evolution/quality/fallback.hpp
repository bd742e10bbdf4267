// [INPUT]
// - (none)
//
// [OUTPUT]
// - FallbackChain: one primary tool's alternatives, its last success and its
//   result cache.
// - ToolFallbackRegistry: chains by primary tool name; runs a tool through its
//   chain (execute_with_fallback) and counts the calls that left the primary.
//
// [POS]
// Tool fallback mechanism: the last successful tool is tried first, and a
// per-chain cache answers repeated requests for a fixed number of seconds.
//
// The registry never runs a tool itself: every call brings the caller's
// executor, which runs one tool by name. Everything lives in memory, on the
// host's event loop, without locks; each user creates its own registry.
// Lines go to the logger "velk_agent_harness.agent.skills.evolution.quality.fallback",
// each starting with "[ToolFallback] ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velk/async.hpp"
#include "velk/json.hpp"

namespace velk_agent_harness::agent::skills::evolution::quality {

// Runs the named tool for the caller's current request and gives its result
// (null for "nothing"). A throw from the call or from the await is that
// tool's failure.
using ToolExecutor = std::function<velk::Awaitable<velk::Json>(const std::string&)>;

// One chain: a plain record whose fields may all be given at construction.
struct FallbackChain {
  std::string primary_tool;
  std::vector<std::string> fallbacks;        // tried after the primary, in order
  std::int64_t cache_ttl = 3600;             // seconds a cached result lives
  std::optional<std::string> _last_success;  // tool of the latest success through the chain
  // Cache key -> (value, wall-clock epoch seconds when written).
  std::unordered_map<std::string, std::pair<velk::Json, double>> _cache{};
  // Entries the cache held after its last sweep of expired entries.
  std::size_t _cache_size_at_sweep = 0;

  // The primary, then the fallbacks; the last success (when set, non-empty and
  // in the list) moves from its first place to the front. Duplicates stay.
  std::vector<std::string> get_execution_order() const;

  void mark_success(const std::string& tool_name);

  // The value stored under `key`, or nothing when there is none or it is
  // older than cache_ttl (an entry exactly cache_ttl old is still served);
  // an expired entry found here is removed. A stored null comes back as null.
  std::optional<velk::Json> get_cache(const std::string& key);

  // Stores `value` with the current time under `key`, replacing that key's
  // entry. Once the cache has doubled since its last sweep, expired entries
  // are dropped, so keys used once do not pile up.
  void set_cache(const std::string& key, velk::Json value);
};

class ToolFallbackRegistry {
 public:
  ToolFallbackRegistry() = default;

  // Registers (or silently replaces, dropping its cache and last success) the
  // chain of `primary_tool`. Nothing is validated. Logged at info level.
  void register_fallback(const std::string& primary_tool, const std::vector<std::string>& fallbacks,
                         std::int64_t cache_ttl = 3600);

  // Runs `primary_tool` and gives (result, what produced it).
  //
  // Without a chain: the executor runs the primary once, (result, primary) is
  // returned and any error reaches the caller; nothing else happens.
  // With a chain: a live cached result (when `use_cache` and a non-empty
  // `cache_key`) is returned as (value, "<primary>:cache") without running
  // anything; a cached null counts as a miss. Otherwise the tools of the
  // execution order are tried one after another until one succeeds; that
  // tool becomes the last success and its result is cached. A success by
  // another tool than the primary counts as a fallback and a fallback
  // success. When all fail, a fallback is counted and the last tool's own
  // error is rethrown unchanged. Only errors derived from std::exception are
  // tool failures: a cancellation, or any other throw, leaves at once with
  // nothing counted.
  //
  // A call suspended in a tool keeps the chain it started with, even if the
  // chain is replaced meanwhile.
  velk::Awaitable<std::pair<velk::Json, std::string>> execute_with_fallback(
      std::string primary_tool, ToolExecutor executor, std::optional<std::string> cache_key = std::nullopt,
      bool use_cache = true);

  // {"total_fallbacks", "fallback_success_count", "fallback_success_rate"
  //  (0.0 without fallbacks), "registered_chains"}, in that order.
  velk::Json get_stats() const;

 private:
  std::unordered_map<std::string, std::shared_ptr<FallbackChain>> _chains;
  std::int64_t _total_fallbacks = 0;
  std::int64_t _fallback_success_count = 0;
};

}  // namespace velk_agent_harness::agent::skills::evolution::quality
