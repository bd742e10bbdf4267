/*
 * Implements an insertion-ordered metadata map and the choice between a context's own services and
 * the process-wide ones. Map lookups go through one linear key search, and both kinds of entry
 * share one list, told apart by a flag. The process-wide cache rule sits behind a mutex, which is
 * held only to copy or swap its pointer, not while the rule runs.
 */
#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"

#include <mutex>
#include <utility>

#include "velk/errors.hpp"
#include "velk/py.hpp"

namespace velk_agent_harness::agent::context_management::pipeline {

Metadata Metadata::from_json(const Json& object) {
  if (!object.is_object()) throw velk::TypeError("metadata must be a JSON object");
  Metadata m;
  m.entries_.reserve(object.size());
  for (const auto& [key, value] : object.items()) m.entries_.emplace_back(key, Value{value, {}, false});
  return m;
}

int Metadata::index_of(std::string_view key) const noexcept {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == key) return static_cast<int>(i);
  return -1;
}

// Replaces the whole value, so a key can change from host object to data entry or back without
// leaving anything of the old kind behind.
void Metadata::put(std::string_view key, Value value) {
  int i = index_of(key);
  if (i >= 0) {
    entries_[i].second = std::move(value);
  } else {
    entries_.emplace_back(std::string(key), std::move(value));
  }
}

// The pointer leads into entries_, so adding or erasing a key may invalidate it.
const Json* Metadata::find(std::string_view key) const noexcept {
  int i = index_of(key);
  if (i < 0 || entries_[i].second.is_object) return nullptr;
  return &entries_[i].second.data;
}

Json Metadata::get(std::string_view key, Json fallback) const {
  if (const Json* v = find(key)) return *v;
  return fallback;
}

void Metadata::set(std::string_view key, Json value) { put(key, Value{std::move(value), {}, false}); }

bool Metadata::holds_object(std::string_view key) const noexcept {
  int i = index_of(key);
  return i >= 0 && entries_[i].second.is_object;
}

bool Metadata::holds_none(std::string_view key) const noexcept {
  const int i = index_of(key);
  if (i < 0) return false;
  const Value& value = entries_[i].second;
  // A host object's data is JSON null as well, so the flag must be tested first; otherwise every
  // host object would count as none.
  return value.is_object ? value.null_object : value.data.is_null();
}

bool Metadata::erase(std::string_view key) {
  int i = index_of(key);
  if (i < 0) return false;
  entries_.erase(entries_.begin() + i);
  return true;
}

std::vector<std::string> Metadata::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

Json Metadata::data_to_json() const {
  Json out = Json::object();
  for (const auto& [key, value] : entries_)
    if (!value.is_object) out[key] = value.data;
  return out;
}

namespace {

using Rule = std::function<bool(const ProcessorContext&)>;

struct RuleSlot {
  std::mutex mutex;
  std::shared_ptr<const Rule> rule;  // null: the reference rule
};

RuleSlot& rule_slot() {
  static RuleSlot s;
  return s;
}

}  // namespace

std::shared_ptr<const utils::token_estimation::TokenEstimator> token_estimator_of(const ProcessorContext& ctx) {
  return ctx.services.token_estimator ? ctx.services.token_estimator : utils::token_estimation::get_token_estimator();
}

std::shared_ptr<const velk::time::Clock> clock_of(const ProcessorContext& ctx) {
  return ctx.services.clock ? ctx.services.clock : velk::time::get_clock();
}

bool default_cache_preservation_rule(const ProcessorContext& ctx) {
  // A resumed run decides the matter before the merged context is looked at.
  if (ctx.is_resume) return true;
  if (!ctx.merged_context.is_object()) return false;
  auto it = ctx.merged_context.find("hitl_session_active");
  return it != ctx.merged_context.end() && velk::py::truthy(*it);
}

void set_cache_preservation_rule(std::function<bool(const ProcessorContext&)> rule) {
  // An empty function becomes a null pointer, since calling an empty one would throw. Declared
  // ahead of the lock, this pointer is also destroyed after it, so destructors of whatever the old
  // rule captured run with the mutex free.
  std::shared_ptr<const Rule> next = rule ? std::make_shared<const Rule>(std::move(rule)) : nullptr;
  auto& s = rule_slot();
  std::lock_guard lock(s.mutex);
  s.rule.swap(next);  // the previous rule is released after the lock
}

bool BaseProcessor::_should_skip_for_cache_preservation(const ProcessorContext& ctx) const {
  // The context's own rule wins and needs no lock.
  if (ctx.services.cache_preservation_rule) return ctx.services.cache_preservation_rule(ctx);
  std::shared_ptr<const Rule> rule;
  {
    auto& s = rule_slot();
    std::lock_guard lock(s.mutex);
    // The copy keeps the rule alive if another thread replaces it meanwhile, and lets the rule run
    // unlocked, so it may itself call set_cache_preservation_rule() without deadlock.
    rule = s.rule;
  }
  return rule ? (*rule)(ctx) : default_cache_preservation_rule(ctx);
}

}  // namespace velk_agent_harness::agent::context_management::pipeline
