/*
 * Answers protection lookups on tool names and turns loosely typed JSON into checked records:
 * prompt-cache usage and the results of offload callbacks. The two readers treat bad input in
 * opposite ways: unreadable usage becomes nullopt, while a malformed offload result throws
 * velk::TypeError. Both read through velk::JsonReader and differ in the problem handler they give
 * it. The offload record can also be written back to JSON under the keys its reader expects.
 */
#include "velk_agent_harness/agent/context_management/infra/schemas.hpp"

#include <algorithm>

#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/record.hpp"

namespace velk_agent_harness::agent::context_management::infra {

namespace {

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr velk::IntegerRules kCount{.minimum = 0};

// An offload result's complaints name the member and what it must hold:
// offload result: "path" must be a text.
[[noreturn]] void raise_offload_error(const velk::ReadProblem& problem) {
  // The default wording serves "path", "failure_kind" and "message"; "succeeded" needs none, being
  // read by truth value.
  std::string_view must = "a text";
  if (problem.key == "reused") must = "true or false";
  if (problem.key == "original_bytes" || problem.key == "stored_bytes") must = "a non-negative integer";
  throw velk::TypeError("offload result: \"" + problem.key + "\" must be " + std::string(must));
}

}  // namespace

std::string ToolProtectionConfig::prune_mode(std::string_view tool_name) const {
  // The protected list must be searched first: a name in both lists returns here before the
  // soft-trim list is seen.
  if (listed(protected_tools, tool_name)) return std::string(PRUNE_MODE_PROTECT);
  if (listed(soft_trim_only_tools, tool_name)) return std::string(PRUNE_MODE_SOFT_TRIM);
  return std::string(PRUNE_MODE_ALLOW);
}

bool ToolProtectionConfig::is_protected(std::string_view tool_name) const {
  return listed(protected_tools, tool_name);
}

std::optional<CacheUsageFeedback> CacheUsageFeedback::from_mapping(const Json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  // Feedback that cannot be read settles nothing: any problem gives nothing.
  struct Unreadable {};
  // Throwing a type local to this function keeps the catch below to read problems alone; other
  // exceptions still reach the caller.
  const velk::JsonReader in(*value, "cache_usage_feedback", [](const velk::ReadProblem&) { throw Unreadable{}; });
  try {
    auto count = [&](const char* key) -> std::int64_t {
      std::optional<velk::JsonReader> member = in.find(key);
      return member ? member->integer(kCount) : 0;
    };
    CacheUsageFeedback out;
    out.calls = count("calls");
    out.input_tokens = count("input_tokens");
    out.cached_tokens = count("cached_tokens");
    if (std::optional<velk::JsonReader> rate = in.find("cache_hit_rate")) {
      out.cache_hit_rate = rate->number({.minimum = 0.0, .maximum = 1.0});
    } else {
      // 3000 cached of 12000 input tokens give 0.25; the test for input above 0 avoids dividing by
      // zero.
      out.cache_hit_rate =
          out.input_tokens > 0 ? static_cast<double>(out.cached_tokens) / static_cast<double>(out.input_tokens) : 0.0;
    }
    return out;
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

bool CacheUsageFeedback::has_stable_sample(const StableSampleOptions& options) const {
  // Both limits are inclusive and both must hold: by default 2 calls with 4000 tokens pass, 1 call
  // with 50000 does not.
  return calls >= options.min_calls && input_tokens >= options.min_input_tokens;
}

ContextOffloadResult normalize_context_offload_result(const Json& raw) {
  ContextOffloadResult out;
  if (raw.is_string()) {
    // A bare path says nothing of sizes or reuse, so those members keep their defaults of 0 and
    // false.
    out.succeeded = true;
    out.path = raw.get<std::string>();
    return out;
  }
  if (raw.is_null()) {
    out.failure_kind = std::string(OFFLOAD_FAILURE_UNSUPPORTED);
    return out;
  }
  if (!raw.is_object()) throw velk::TypeError("offload result must be a path, a map or null");
  const velk::JsonReader in(raw, "offload result", &raise_offload_error);
  // Any kind of value is accepted here and judged by its truth, whereas "reused" below must be a
  // real boolean.
  if (std::optional<velk::JsonReader> v = in.find("succeeded")) out.succeeded = velk::py::truthy(v->json());
  out.path = in.text_or("path");
  out.reused = in.boolean_or("reused", false);
  out.original_bytes = in.integer_or("original_bytes", 0, kCount);
  out.stored_bytes = in.integer_or("stored_bytes", 0, kCount);
  out.failure_kind = in.optional_text("failure_kind");
  out.message = in.optional_text("message");
  return out;
}

// Every key is written, with an unset optional as null, which the reader turns back into an unset
// one. Byte counts must be non-negative, or reading the map back throws.
Json to_raw_offload_result(const ContextOffloadResult& result) {
  Json out = Json::object();
  out["succeeded"] = result.succeeded;
  out["path"] = result.path;
  out["reused"] = result.reused;
  out["original_bytes"] = result.original_bytes;
  out["stored_bytes"] = result.stored_bytes;
  out["failure_kind"] = result.failure_kind ? Json(*result.failure_kind) : Json(nullptr);
  out["message"] = result.message ? Json(*result.message) : Json(nullptr);
  return out;
}

}  // namespace velk_agent_harness::agent::context_management::infra
