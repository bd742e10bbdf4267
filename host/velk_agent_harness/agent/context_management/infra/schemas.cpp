#include "velk_agent_harness/agent/context_management/infra/schemas.hpp"

#include <algorithm>
#include <cmath>

#include "velk/errors.hpp"
#include "velk/py.hpp"

namespace velk_agent_harness::agent::context_management::infra {

namespace {

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A non-negative integer member, 0 when missing; nullopt when it has the wrong kind.
std::optional<std::int64_t> count_member(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end()) return 0;
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  if (!it->is_number_integer()) return std::nullopt;
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return v;
}

std::int64_t offload_count(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return 0;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  throw velk::TypeError(std::string("offload result: \"") + key + "\" must be a non-negative integer");
}

std::optional<std::string> offload_text(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw velk::TypeError(std::string("offload result: \"") + key + "\" must be a text");
  return it->get<std::string>();
}

}  // namespace

std::string ToolProtectionConfig::prune_mode(std::string_view tool_name) const {
  if (listed(protected_tools, tool_name)) return std::string(PRUNE_MODE_PROTECT);
  if (listed(soft_trim_only_tools, tool_name)) return std::string(PRUNE_MODE_SOFT_TRIM);
  return std::string(PRUNE_MODE_ALLOW);
}

bool ToolProtectionConfig::is_protected(std::string_view tool_name) const {
  return listed(protected_tools, tool_name);
}

std::optional<CacheUsageFeedback> CacheUsageFeedback::from_mapping(const Json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const auto calls = count_member(*value, "calls");
  const auto input = count_member(*value, "input_tokens");
  const auto cached = count_member(*value, "cached_tokens");
  if (!calls || !input || !cached) return std::nullopt;
  CacheUsageFeedback out;
  out.calls = *calls;
  out.input_tokens = *input;
  out.cached_tokens = *cached;
  auto rate = value->find("cache_hit_rate");
  if (rate == value->end()) {
    out.cache_hit_rate = *input > 0 ? static_cast<double>(*cached) / static_cast<double>(*input) : 0.0;
  } else {
    if (!rate->is_number()) return std::nullopt;
    const double r = rate->get<double>();
    if (!std::isfinite(r) || r < 0.0 || r > 1.0) return std::nullopt;
    out.cache_hit_rate = r;
  }
  return out;
}

bool CacheUsageFeedback::has_stable_sample(const StableSampleOptions& options) const {
  return calls >= options.min_calls && input_tokens >= options.min_input_tokens;
}

ContextOffloadResult normalize_context_offload_result(const Json& raw) {
  ContextOffloadResult out;
  if (raw.is_string()) {
    out.succeeded = true;
    out.path = raw.get<std::string>();
    return out;
  }
  if (raw.is_null()) {
    out.failure_kind = std::string(OFFLOAD_FAILURE_UNSUPPORTED);
    return out;
  }
  if (!raw.is_object()) throw velk::TypeError("offload result must be a path, a map or null");
  if (auto it = raw.find("succeeded"); it != raw.end()) out.succeeded = velk::py::truthy(*it);
  out.path = offload_text(raw, "path").value_or("");
  if (auto it = raw.find("reused"); it != raw.end() && !it->is_null()) {
    if (!it->is_boolean()) throw velk::TypeError("offload result: \"reused\" must be true or false");
    out.reused = it->get<bool>();
  }
  out.original_bytes = offload_count(raw, "original_bytes");
  out.stored_bytes = offload_count(raw, "stored_bytes");
  out.failure_kind = offload_text(raw, "failure_kind");
  out.message = offload_text(raw, "message");
  return out;
}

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
