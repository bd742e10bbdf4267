/*
 * Marks chosen messages of a request with cache-control metadata and records how many tokens the
 * markers are expected to cover. process() takes candidate indexes from _calculate_breakpoints,
 * drops those outside the list, lets _inject_cache_control build a new list with marked copies and
 * puts that list into the context. It then estimates tokens on the new list and passes a snapshot
 * to the metrics collector. The marker map is resolved once per pass from the context's metadata,
 * so all messages marked in a pass get the same lifetime. should_process is a separate gate on the
 * model name, to be asked before process().
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/cache_breakpoint_marker.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>

#include "velk/errors.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk/url.hpp"
#include "velk_agent_harness/agent/context_management/infra/cache_metrics_collector.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/cache_breakpoint_validator.hpp"
#include "velk_agent_harness/utils/logger_utils.hpp"
#include "velk_agent_harness/utils/token_estimation.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

namespace {

using velk::Json;
using velk::llm::BaseMessage;
using velk::llm::MessageList;
using utils::token_estimation::estimate_messages_tokens;

// The logger is looked up on the first call and the reference is kept; initialization of a local
// static is thread-safe.
velk::Logger& logger() {
  static velk::Logger& l = utils::logger_utils::get_agent_logger(
      "velk_agent_harness.agent.context_management.pipeline.processors.cache_breakpoint_marker");
  return l;
}

// Both bad indexes and null entries end in an exception. A negative index turns into a huge
// unsigned number in the cast, so at() rejects it like one past the end.
const BaseMessage& message_at(const MessageList& messages, std::int64_t index) {
  const auto& m = messages.at(static_cast<std::size_t>(index));
  if (!m) throw velk::TypeError("message " + std::to_string(index) + " of the list is None");
  return *m;
}

std::string type_at(const MessageList& messages, std::int64_t index) {
  return std::string(message_at(messages, index).type());
}

bool contains(const std::vector<std::int64_t>& list, std::int64_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// An integer metadata entry (a bool is not one); others read as no value.
std::optional<std::int64_t> metadata_int(const Metadata& metadata, std::string_view key) {
  const Json* v = metadata.find(key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  // An unsigned value above the signed maximum would turn negative in a plain conversion, so it is
  // capped: 2^63 reads as 9223372036854775807.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(u, top));
  }
  return v->get<std::int64_t>();
}

// A metadata entry converted to text: absent -> "", text as it is, null ->
// "None", other data as Python's str() of it. A host object is a non-empty
// text that names no host.
std::string metadata_text(const Metadata& metadata, std::string_view key) {
  // For "base_url" this text is not empty, so a host object there leads to the default marker and
  // keeps the model name from being consulted.
  if (metadata.holds_object(key)) return "<object>";
  const Json* v = metadata.find(key);
  if (!v) return "";
  return velk::py::str(*v);
}

Json marker(bool one_hour) {
  Json m = Json::object();
  m["type"] = "ephemeral";
  if (one_hour) m["ttl"] = "1h";
  return m;
}

std::string list_text(const std::vector<std::int64_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

// Returns the value so that it can be used in a member initializer: the const settings are
// range-checked before they are stored, with both bounds allowed. The number is appended to the
// message, which therefore has to end where the value belongs.
int checked(int value, int low, int high, std::string_view message) {
  if (value < low || value > high) throw velk::ValueError(std::string(message) + std::to_string(value));
  return value;
}

}  // namespace

ExplicitCacheProcessor::ExplicitCacheProcessor(int safe_block_interval_, int min_message_gap_, int max_breakpoints_)
    : safe_block_interval(checked(safe_block_interval_, 1, 19,
                                  "safe_block_interval 必须是 1-19 之间的整数（基于 20-block lookback window 限制），当前值: ")),
      min_message_gap(checked(min_message_gap_, 1, 10, "min_message_gap 必须是 1-10 之间的整数，当前值: ")),
      max_breakpoints(
          checked(max_breakpoints_, 1, 4, "max_breakpoints 必须是 1-4 之间的整数（Anthropic/阿里云限制），当前值: ")) {}

// Delegates, so settings given as Options pass the same range checks.
ExplicitCacheProcessor::ExplicitCacheProcessor(const Options& options)
    : ExplicitCacheProcessor(options.safe_block_interval, options.min_message_gap, options.max_breakpoints) {}

velk::Awaitable<bool> ExplicitCacheProcessor::should_process(ContextPtr context) {
  if (!context) throw velk::ValueError("the explicit cache processor needs a context");
  const Json* v = context->metadata.find("model_name");
  const std::string model_name = v && v->is_string() ? v->get<std::string>() : std::string();
  co_return _needs_explicit_caching(model_name);
}

// Matches prefixes, not substrings: "openai/qwen-plus" qualifies, while "openai/gpt" and
// "my-claude-x" do not.
bool ExplicitCacheProcessor::_needs_explicit_caching(std::string_view model_name) const {
  if (model_name.empty()) return false;
  const std::string lowered = velk::py::lower(model_name);
  for (std::string_view prefix : {"anthropic/", "claude-", "qwen", "dashscope/", "openai/qwen"})
    if (velk::py::startswith(lowered, prefix)) return true;
  return false;
}

velk::Awaitable<ContextPtr> ExplicitCacheProcessor::process(ContextPtr context) {
  if (!context) throw velk::ValueError("the explicit cache processor needs a context");
  const std::vector<std::int64_t> breakpoints = _calculate_breakpoints(*context);

  // Only indexes inside the list get a marker, each once; the summary and the
  // snapshot count those alone.
  const auto count = static_cast<std::int64_t>(context->messages->size());
  std::vector<std::int64_t> marked;
  for (std::int64_t idx : breakpoints)
    if (idx >= 0 && idx < count) marked.push_back(idx);
  // Sorting has to come first, because unique drops only neighbouring duplicates: [5, 0, 5]
  // becomes [0, 5, 5] and then [0, 5]. The code below also relies on marked.back() being the
  // highest index.
  std::sort(marked.begin(), marked.end());
  marked.erase(std::unique(marked.begin(), marked.end()), marked.end());

  // Reached for an empty message list or when the validator leaves no index inside the list. The
  // context keeps its list, and no snapshot is set on this path.
  if (marked.empty()) {
    logger().warning(" [ExplicitCache] 无需设置断点");
    co_return context;
  }

  // Replaces the context's pointer, not the list behind it, so other holders of the former list
  // see no markers. If injection throws, the assignment does not happen and the context keeps its
  // former list.
  context->messages = _inject_cache_control(context->messages, marked, *context);
  const MessageList& final_messages = *context->messages;
  // Kept in a local because the prefix estimate below borrows the bare pointer. The total and the
  // prefix have to come from the same estimator for their ratio to mean anything.
  const auto estimator = token_estimator_of(*context);
  const std::int64_t total_tokens = estimator->messages_tokens(final_messages);
  const auto msg_count = static_cast<std::int64_t>(final_messages.size());
  const std::int64_t turn_count = metadata_int(context->metadata, "turn_count").value_or(0);
  // Marking the last message makes the whole list cacheable: no second estimate.
  const std::int64_t expected_cacheable_tokens = marked.back() == msg_count - 1
                                                     ? total_tokens
                                                     : _calculate_expected_cacheable_tokens(final_messages, marked,
                                                                                            estimator.get());

  // Stays 0 for a turn count of 1 or less, where no earlier turn is taken to have filled the
  // cache, and for a token total of 0, which could not be divided by.
  std::int64_t expected_hit_rate_pct = 0;
  if (turn_count > 1 && total_tokens > 0) {
    // Divide first, then scale and truncate: 29 of 100 tokens gives 28, not 29.
    expected_hit_rate_pct = static_cast<std::int64_t>(static_cast<double>(expected_cacheable_tokens) /
                                                      static_cast<double>(total_tokens) * 100.0);
  }
  const auto breakpoint_count = static_cast<std::int64_t>(marked.size());
  logger().warning(" [ExplicitCache] Breakpoints: " + std::to_string(breakpoint_count) + " at " + list_text(marked) +
                   " | Messages: " + std::to_string(msg_count) + " | Turns: " + std::to_string(turn_count) +
                   " | Total: ~" + std::to_string(total_tokens) + " tokens | Expected Cache: " +
                   std::to_string(expected_hit_rate_pct) + "%");

  const std::int64_t compression_count = metadata_int(context->metadata, "compression_count").value_or(0);
  // Designated initializers must follow the order in which the struct declares its fields.
  infra::PendingExplicitCacheSnapshot snapshot{
      .turn_count = turn_count,
      .breakpoint_count = breakpoint_count,
      .message_count = msg_count,
      .total_estimated_tokens = total_tokens,
      .expected_cacheable_tokens = expected_cacheable_tokens,
      .compression_count = compression_count,
  };
  // Comes last, so an exception during marking or estimating leaves no snapshot of a pass that did
  // not finish.
  infra::set_pending_explicit_cache_snapshot(snapshot);
  co_return context;
}

std::vector<std::int64_t> ExplicitCacheProcessor::_calculate_breakpoints(const ProcessorContext& context) const {
  const MessageList& messages = *context.messages;
  const auto count = static_cast<std::int64_t>(messages.size());
  if (count == 0) {
    logger().warning(" [ExplicitCache] 消息列表为空，跳过断点计算");
    return {};
  }
  // Tested before the single-message case, so a resumed run with one message also ends here and
  // gives [0]. The early returns lie outside settle_call below: a null last message makes type_at
  // throw to the caller instead of triggering the fallback.
  if (context.is_resume) {
    const std::int64_t last_idx = count - 1;
    logger().info(" [ExplicitCache] Resume mode: only last message #" + std::to_string(last_idx) + " (" +
                  type_at(messages, last_idx) + ")");
    return {last_idx};
  }
  if (count == 1) {
    logger().info(" [ExplicitCache] 单条消息，直接设置断点: #0 (" + type_at(messages, 0) + ")");
    return {0};
  }

  auto calculate = [&] {
    std::vector<std::int64_t> breakpoints;
    const std::int64_t system_idx = _find_system_message_index(messages);
    // With no system message the scan starts at index 0, otherwise just after the system message.
    // Messages in front of it are not counted.
    std::int64_t last_bp = -1;
    if (system_idx >= 0) {
      breakpoints.push_back(system_idx);
      last_bp = system_idx;
    }

    // Intermediate breakpoints keep every marker within the provider's
    // lookback window of the one before it.
    std::int64_t blocks_since_last_bp = 0;
    // Stops before the last message, which gets its own breakpoint below. Example with interval
    // 15, 40 messages, system at 0, other even indexes "ai" and no tool calls: the count reaches
    // 15 at i = 15, the next assistant is 16, so 16 is added and the count restarts. It reaches 15
    // again at i = 30, itself an assistant. With the last message the candidates are 0, 16, 30 and
    // 39.
    for (std::int64_t i = last_bp + 1; i <= count - 2; ++i) {
      blocks_since_last_bp += _estimate_content_blocks(message_at(messages, i));
      if (blocks_since_last_bp >= safe_block_interval) {
        const std::int64_t optimal_idx = _find_nearest_assistant(messages, i, last_bp);
        // When no assistant is found the count is kept, so the next message tries again. The same
        // index can also come back: with interval 1, i = 1 may pick an assistant at 2, and i = 2
        // then finds 2 again, which must not be added twice.
        if (optimal_idx >= 0 && !contains(breakpoints, optimal_idx)) {
          breakpoints.push_back(optimal_idx);
          last_bp = optimal_idx;
          blocks_since_last_bp = 0;
        }
      }
    }

    const std::optional<std::int64_t> compress_idx = metadata_int(context.metadata, "last_compress_boundary_index");
    // A boundary on the last message needs no entry of its own, since that message is added below.
    if (compress_idx && !contains(breakpoints, *compress_idx) && *compress_idx < count - 1) {
      std::optional<std::int64_t> largest_before;
      for (std::int64_t bp : breakpoints)
        if (bp < *compress_idx && (!largest_before || bp > *largest_before)) largest_before = bp;
      // The distance is measured to the closest breakpoint before the boundary. With a gap of 6
      // and breakpoints 0, 16 and 30, a boundary at 20 is skipped (20 - 16 = 4), while one at 22
      // is added (6).
      if (!largest_before || *compress_idx - *largest_before >= min_message_gap) breakpoints.push_back(*compress_idx);
    }

    const std::int64_t last_idx = count - 1;
    // The assistant search looks up to 3 messages ahead and may already have picked the last
    // message.
    if (!contains(breakpoints, last_idx)) breakpoints.push_back(last_idx);

    const BreakpointValidator validate = load_breakpoint_validator(context.services.token_estimator);
    // The candidates arrive in order of insertion, not ascending: a boundary at 22 follows 30 in
    // the list. There may also be more than max_breakpoints of them, such as 0, 16, 30, 22 and 39
    // against a limit of 4. No cap is applied before this call; the limits are handed to the
    // validator.
    breakpoints = validate(breakpoints, messages, min_message_gap, max_breakpoints);

    // Counted for the log line alone. A breakpoint that coincides with the compression boundary is
    // counted as the boundary, not as an intermediate one.
    std::int64_t intermediate = 0;
    for (std::int64_t bp : breakpoints)
      if (bp != system_idx && bp != last_idx && !(compress_idx && bp == *compress_idx)) ++intermediate;
    logger().info(" [ExplicitCache] 断点策略 | System: #" + (system_idx >= 0 ? std::to_string(system_idx) : "N/A") +
                  " | 20-block保护: " + std::to_string(intermediate) + " 个 | 压缩边界: #" +
                  (compress_idx && *compress_idx != 0 ? std::to_string(*compress_idx) : "N/A") +
                  " | 最后消息: #" + std::to_string(last_idx));
    std::sort(breakpoints.begin(), breakpoints.end());
    return breakpoints;
  };
  velk::Outcome<std::vector<std::int64_t>> calculated = velk::settle_call(calculate);
  if (calculated.ok()) return std::move(*calculated.value);

  // These defaults remain when the stored error is not a std::exception, so the log line below can
  // be written for an error of any type.
  std::string kind = "unknown";
  std::string message;
  try {
    std::rethrow_exception(calculated.error);
  } catch (const std::exception& e) {
    kind = velk::error_type_name(e);
    message = velk::escape_log_text(e.what());
  } catch (...) {
  }
  logger().error(" [ExplicitCache] 断点计算失败: " + kind + ": " + message + "，使用降级策略（仅缓存最后一条消息）");
  // Lists of 0 and 1 messages have returned earlier, so count is at least 2 and the index is
  // valid.
  return {count - 1};
}

// The system message need not be the first one. A null entry met before it throws, which
// _calculate_breakpoints turns into its fallback.
std::int64_t ExplicitCacheProcessor::_find_system_message_index(const MessageList& messages) {
  const auto count = static_cast<std::int64_t>(messages.size());
  for (std::int64_t i = 0; i < count; ++i)
    if (message_at(messages, i).type() == "system") return i;
  return -1;
}

// An assistant message with 3 tool calls counts as 4 blocks. One that reports type "ai" without
// being an AIMessage object counts as 1.
std::int64_t ExplicitCacheProcessor::_estimate_content_blocks(const BaseMessage& msg) {
  if (msg.type() != "ai") return 1;
  const auto* ai = dynamic_cast<const velk::llm::AIMessage*>(&msg);
  return 1 + static_cast<std::int64_t>(ai ? ai->tool_call_count() : 0);
}

std::int64_t ExplicitCacheProcessor::_find_nearest_assistant(const MessageList& messages, std::int64_t target_pos,
                                                             std::int64_t min_pos) {
  const auto count = static_cast<std::int64_t>(messages.size());
  if (count == 0) return -1;
  const std::int64_t last = count - 1;
  // Looking ahead wins over looking back, even if the earlier message is closer: for target 15
  // with assistants at 14 and 18 the result is 18. min_pos does not limit this direction.
  for (std::int64_t i = std::max<std::int64_t>(target_pos, 0); i <= std::min(target_pos + 3, last); ++i)
    if (message_at(messages, i).type() == "ai") return i;
  // target_pos itself was tried by the forward loop. Stopping above min_pos keeps the backward
  // search from returning the previous breakpoint or anything before it.
  for (std::int64_t i = std::min(target_pos - 1, last); i > min_pos && i >= 0; --i)
    if (message_at(messages, i).type() == "ai") return i;
  return -1;
}

std::int64_t ExplicitCacheProcessor::_calculate_expected_cacheable_tokens(
    const MessageList& messages, const std::vector<std::int64_t>& breakpoints,
    const utils::token_estimation::TokenEstimator* estimator) const {
  if (breakpoints.empty() || messages.empty()) return 0;
  // Takes the last entry as the highest, so the breakpoints have to be in ascending order.
  const std::int64_t last_bp = breakpoints.back();
  if (last_bp < 0) return 0;
  const auto count = [estimator](const MessageList& list) {
    return estimator ? estimator->messages_tokens(list) : estimate_messages_tokens(list);
  };
  // The breakpoint message belongs to the prefix, hence the + 1: a last breakpoint of 5 covers 6
  // messages. The minimum keeps an index past the end from running over the list.
  const auto end = std::min<std::size_t>(static_cast<std::size_t>(last_bp) + 1, messages.size());
  if (end == messages.size()) return count(messages);
  const MessageList prefix(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(end));
  return count(prefix);
}

Json ExplicitCacheProcessor::_resolve_cache_control_value(const ProcessorContext& context) const {
  const Metadata& metadata = context.metadata;
  // Values other than "long" and "none", of whatever type, fall through to the endpoint rules.
  if (const Json* retention = metadata.find("cache_retention")) {
    if (*retention == "long") return marker(true);
    if (*retention == "none") return marker(false);
  }
  const std::string base_url = metadata_text(metadata, "base_url");
  if (_is_long_ttl_eligible_endpoint(base_url)) return marker(true);
  // A proxy or unknown endpoint may not pass the one-hour lifetime on.
  if (!base_url.empty()) return marker(false);
  // Reached only without a base URL. "Anthropic/x" then gets the one-hour marker, while a bare
  // "claude-x" gets the default one.
  const std::string model_name = velk::py::lower(metadata_text(metadata, "model_name"));
  return marker(velk::py::startswith(model_name, "anthropic/"));
}

bool ExplicitCacheProcessor::_is_long_ttl_eligible_endpoint(std::string_view base_url) {
  // The metadata comes with the request: only an http or https URL with an
  // authority reaches the parser (velk/url.hpp).
  if (!velk::is_http_url(base_url)) return false;
  // Only the host decides: the request goes there, whatever the path or the
  // query of a proxy's URL mention.
  auto parsed = boost::urls::parse_uri(boost::core::string_view(base_url.data(), base_url.size()));
  if (!parsed || !parsed->has_authority()) return false;
  // The host is compared in its encoded form, so percent escapes are not resolved. It is a view
  // into the URL text; the lower-casing below makes an own string.
  const auto encoded_host = parsed->encoded_host();
  if (encoded_host.empty()) return false;
  const std::string host = velk::py::ascii_lower(std::string_view(encoded_host.data(), encoded_host.size()));
  for (std::string_view eligible : detail::LONG_TTL_ENDPOINT_HOSTS)
    if (velk::py::contains(host, eligible)) return true;
  return false;
}

std::shared_ptr<MessageList> ExplicitCacheProcessor::_inject_cache_control(
    const std::shared_ptr<MessageList>& messages, const std::vector<std::int64_t>& breakpoints,
    const ProcessorContext& context) const {
  if (breakpoints.empty()) return messages;
  const Json cache_control = _resolve_cache_control_value(context);

  // A new list in which only the messages that get a marker are (deep)
  // copies: the caller's messages stay untouched, the others are shared.
  // A null entry anywhere is refused.
  for (std::size_t i = 0; i < messages->size(); ++i) (void)message_at(*messages, static_cast<std::int64_t>(i));
  auto marked = std::make_shared<MessageList>(*messages);
  // Lets a direct caller pass repeated indexes without copying the same message twice.
  std::vector<bool> copied(marked->size(), false);

  const auto count = static_cast<std::int64_t>(marked->size());
  for (std::int64_t idx : breakpoints) {
    if (idx < 0 || idx >= count) continue;
    const auto at = static_cast<std::size_t>(idx);
    if (!copied[at]) {
      (*marked)[at] = (*marked)[at]->deep_copy();
      copied[at] = true;
    }
    BaseMessage& copy = *(*marked)[at];
    // A message without extra arguments gets an empty map to hold the marker. Any other non-map
    // value is refused, since a key cannot be set in it.
    if (copy.additional_kwargs.is_null()) copy.additional_kwargs = Json::object();
    if (!copy.additional_kwargs.is_object())
      throw velk::TypeError("additional_kwargs of message " + std::to_string(idx) + " is not a map");
    // Overwrites a marker the copied message already carried under this key.
    copy.additional_kwargs["cache_control"] = cache_control;
    // The level is tested first so that the text is not built for each marked message when debug
    // logging is off.
    if (logger().is_enabled_for(velk::LogLevel::debug))
      logger().debug(" 在消息 #" + std::to_string(idx) + " (" + std::string(copy.type()) + ") 注入 cache_control");
  }
  return marked;
}

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
