/*
 * Runs a tool through its chain of alternatives: the registry looks up the chain by the requested
 * name, answers from its cache if it can, and otherwise hands the tools to the caller's executor
 * in execution order until one returns. A success feeds back into the chain as the tool to try
 * first next time and, with caching on, as a cache entry, so one call shapes the next. Calls that
 * overlap in time share the chain and the registry's counters.
 */
#include "velk_agent_harness/agent/skills/evolution/quality/fallback.hpp"

#include <algorithm>
#include <exception>
#include <iterator>

#include "velk/errors.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk/time.hpp"

namespace velk_agent_harness::agent::skills::evolution::quality {

namespace {

velk::Logger& logger() {
  static velk::Logger& l = velk::get_logger("velk_agent_harness.agent.skills.evolution.quality.fallback");
  return l;
}

// Below this many entries a cache is never swept: sweeping tiny caches would
// cost more than the stale entries do.
constexpr std::size_t kMinSweepSize = 16;

// ['a', 'b'], as Python writes a list of texts.
std::string list_form(const std::vector<std::string>& names) {
  velk::Json list = velk::Json::array();
  for (const std::string& name : names) list.push_back(name);
  return velk::py::str(list);
}

bool caching(bool use_cache, const std::optional<std::string>& cache_key) {
  return use_cache && cache_key.has_value() && !cache_key->empty();
}

}  // namespace

// ------------------------------------------------------------ FallbackChain --

std::vector<std::string> FallbackChain::get_execution_order() const {
  std::vector<std::string> order;
  order.reserve(fallbacks.size() + 1);
  order.push_back(primary_tool);
  order.insert(order.end(), fallbacks.begin(), fallbacks.end());
  if (_last_success && !_last_success->empty()) {
    const auto found = std::find(order.begin(), order.end(), *_last_success);
    // Rotating just this range keeps the other tools in order: with a, b, c and c as the last
    // success the result is c, a, b, where a swap would give c, b, a.
    if (found != order.end()) std::rotate(order.begin(), found, std::next(found));
  }
  return order;
}

void FallbackChain::mark_success(const std::string& tool_name) { _last_success = tool_name; }

std::optional<velk::Json> FallbackChain::get_cache(const std::string& key) {
  const auto found = _cache.find(key);
  if (found == _cache.end()) return std::nullopt;
  const double age = velk::time::epoch_seconds() - found->second.second;
  if (age > static_cast<double>(cache_ttl)) {
    _cache.erase(found);
    return std::nullopt;
  }
  return found->second.first;
}

void FallbackChain::set_cache(const std::string& key, velk::Json value) {
  const double now = velk::time::epoch_seconds();
  _cache.insert_or_assign(key, std::pair<velk::Json, double>(std::move(value), now));
  // The entry just written counts too. A new cache is first swept at 16 entries; if 12 survive,
  // the next sweep comes at 24, and if 3 survive, at 16 again, because the floor wins over 6.
  if (_cache.size() < std::max(2 * _cache_size_at_sweep, kMinSweepSize)) return;
  const double ttl = static_cast<double>(cache_ttl);
  std::erase_if(_cache, [&](const auto& entry) { return now - entry.second.second > ttl; });
  _cache_size_at_sweep = _cache.size();
}

// ----------------------------------------------------- ToolFallbackRegistry --

void ToolFallbackRegistry::register_fallback(const std::string& primary_tool, const std::vector<std::string>& fallbacks,
                                             std::int64_t cache_ttl) {
  // A new chain object replaces the old one rather than changing it, so a call still holding the
  // old chain records its success and result there, not in the new one.
  _chains.insert_or_assign(primary_tool, std::make_shared<FallbackChain>(FallbackChain{
                                             .primary_tool = primary_tool,
                                             .fallbacks = fallbacks,
                                             .cache_ttl = cache_ttl,
                                         }));
  logger().infof("[ToolFallback] Registered %s → %s (cache_ttl=%ss)", primary_tool, list_form(fallbacks), cache_ttl);
}

velk::Awaitable<std::pair<velk::Json, std::string>> ToolFallbackRegistry::execute_with_fallback(
    std::string primary_tool, ToolExecutor executor, std::optional<std::string> cache_key, bool use_cache) {
  const auto registered = _chains.find(primary_tool);
  if (registered == _chains.end()) {
    velk::Json result = co_await executor(primary_tool);
    co_return std::pair<velk::Json, std::string>(std::move(result), primary_tool);
  }
  // Held for the whole call: a replacement registered meanwhile does not
  // pull the chain from under a suspended attempt.
  const std::shared_ptr<FallbackChain> chain = registered->second;
  const bool cache_on = caching(use_cache, cache_key);

  if (cache_on) {
    std::optional<velk::Json> cached = chain->get_cache(*cache_key);
    // A null can be in the cache, since a tool that returns null has succeeded; taking it as a
    // miss makes the tools run again.
    if (cached && !cached->is_null()) {
      logger().infof("[ToolFallback] Cache hit for %s", primary_tool);
      co_return std::pair<velk::Json, std::string>(std::move(*cached), primary_tool + ":cache");
    }
  }

  const std::vector<std::string> order = chain->get_execution_order();
  std::exception_ptr last_error;
  std::string last_message;
  for (const std::string& tool : order) {
    logger().debugf("[ToolFallback] Trying %s", tool);
    std::optional<velk::Json> result;
    std::exception_ptr error;
    std::string message;
    // Only std::exception is a tool failure; anything else leaves at once.
    try {
      result.emplace(co_await executor(tool));
    } catch (const std::exception& e) {
      error = std::current_exception();
      message = e.what();
    }
    // Must come before the failure handling, or a cancelled call would go on to the next tool.
    velk::rethrow_if_cancelled(error);
    if (error) {
      last_error = error;
      last_message = message;
      logger().warningf("[ToolFallback] %s failed: %s", tool, message);
      continue;
    }
    chain->mark_success(tool);
    // Stores a copy, because the return below moves the result away. The entry does not record
    // which tool produced it, so a later hit names the primary even after a fallback's success.
    if (cache_on) chain->set_cache(*cache_key, *result);
    // Compares with the primary, not with the first tool tried: once fallback b has succeeded, the
    // next call starts with b, and its success counts as a fallback again.
    if (tool != primary_tool) {
      ++_total_fallbacks;
      ++_fallback_success_count;
      logger().infof("[ToolFallback] Fallback success: %s → %s", primary_tool, tool);
    }
    co_return std::pair<velk::Json, std::string>(std::move(*result), tool);
  }

  ++_total_fallbacks;
  logger().errorf("[ToolFallback] All tools failed for %s: %s", primary_tool, last_message);
  if (last_error) std::rethrow_exception(last_error);
  throw velk::Error("All fallbacks failed for " + primary_tool);
}

velk::Json ToolFallbackRegistry::get_stats() const {
  velk::Json stats = velk::Json::object();
  stats["total_fallbacks"] = _total_fallbacks;
  stats["fallback_success_count"] = _fallback_success_count;
  // A call in which all tools failed raises the total alone, so three fallback successes and one
  // such call give 3 / 4 = 0.75.
  stats["fallback_success_rate"] =
      _total_fallbacks > 0 ? static_cast<double>(_fallback_success_count) / static_cast<double>(_total_fallbacks) : 0.0;
  stats["registered_chains"] = static_cast<std::int64_t>(_chains.size());
  return stats;
}

}  // namespace velk_agent_harness::agent::skills::evolution::quality
