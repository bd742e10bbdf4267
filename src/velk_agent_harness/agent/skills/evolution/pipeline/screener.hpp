// [INPUT]
// - core.types: EvolutionRequest, EvolutionType, SkillRecord.
// - db.skill_store_base: SkillStoreBase, the host's skill store.
// - host utils.metrics_registry: the process-wide metric instruments.
// - host utils.event_logger: EventLogger, the optional audit log.
// - host backends.skills._utils: parse_skill_frontmatter (the document lock).
// - velk::llm: BaseChatModel, the cheap confirmation model.
// [OUTPUT]
// - ScreeningResult: the decision on one evolution request.
// - EvolutionScreener: screens evolution requests before they run.
// - get_screening_total, get_screening_confidence, get_screening_duration:
//   the screening's metric instruments.
// [POS]
// The gate in front of skill evolution. Each request runs through ordered
// phases and the first that decides ends it: no skill id (allow), strategy
// filter, store lock, forced-retry override (counts a user correction), the
// document lock, two cooldowns (since the skill changed, since its last
// rejection), static interception of clear code defects (allow a FIX without
// a model), a cheap model's confirmation of the remaining FIX requests, and
// the default (allow). It stops blind fixes: repeated evolution in quick
// succession and fixes of failures that come from outside the skill.
//
// Every blocked request is sent to the event logger as "EVOLUTION_REJECTED";
// every outcome is counted and timed in the three instruments. A failing
// model never blocks: its outcome allows with confidence 0.0.
//
// Errors that reach the caller of screen_request: those of the store's reads
// (is_evolution_locked, get_skill, load_rejections), of a record whose times
// cannot be compared, and of recording an outcome outside the document-lock
// and model phases. Several screenings may interleave on one screener; they
// share nothing and reserve nothing, so two screenings of one skill can both
// pass the cooldowns.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "velk/async.hpp"
#include "velk/llm/chat_model.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/skill_store_base.hpp"
#include "velk_agent_harness/utils/event_logger.hpp"
#include "velk_agent_harness/utils/metrics_registry.hpp"

namespace velk_agent_harness::agent::skills::evolution::pipeline {

struct ScreeningResult {
  bool allowed;
  std::string reason;
  // "none", "strategy", "locked", "cooldown", "static_interception" or "llm_confirmation".
  std::string phase;
  double confidence = 0.5;

  bool operator==(const ScreeningResult&) const = default;
};

namespace detail {

inline constexpr std::array<core::EvolutionType, 5> ALL_EVOLUTION_TYPES{
    core::EvolutionType::FIX, core::EvolutionType::DERIVED, core::EvolutionType::CAPTURED,
    core::EvolutionType::SLICE_EXTRACTION, core::EvolutionType::OPTIMIZE_DESCRIPTION};
inline constexpr std::array<core::EvolutionType, 2> HARDEN_TYPES{core::EvolutionType::FIX,
                                                                 core::EvolutionType::OPTIMIZE_DESCRIPTION};
inline constexpr std::array<core::EvolutionType, 1> REPAIR_ONLY_TYPES{core::EvolutionType::FIX};

struct StrategyAllowedTypes {
  std::string_view strategy;
  std::span<const core::EvolutionType> types;
};

// The known strategies and the evolution types each lets through. "innovate"
// also overrides a model rejection of low confidence.
inline constexpr std::array<StrategyAllowedTypes, 4> STRATEGY_ALLOWED_TYPES{{
    {"balanced", ALL_EVOLUTION_TYPES},
    {"innovate", ALL_EVOLUTION_TYPES},
    {"harden", HARDEN_TYPES},
    {"repair-only", REPAIR_ONLY_TYPES},
}};

// Exception names that mark a clear defect of the skill's own code; matched
// as substrings of the extracted exception names ("CustomTypeError" counts).
inline constexpr std::array<std::string_view, 7> STATIC_INTERCEPTION_NAMES{
    "SyntaxError", "IndentationError", "NameError", "ModuleNotFoundError",
    "ImportError", "AttributeError",   "TypeError"};

}  // namespace detail

inline constexpr std::int64_t DEFAULT_COOLDOWN_SECONDS = 3600;
// At or above it a model rejection is stored as a constraint; below it the
// "innovate" strategy overrides the rejection.
inline constexpr double CONFIDENCE_THRESHOLD = 0.7;
// The deadline of the confirmation call; when it passes the phase fails open.
inline constexpr double LLM_CONFIRMATION_TIMEOUT_SECONDS = 120.0;

// The three instruments, created in the process-wide registry on first use:
//   "evolution_screening_total" (counter; labels phase, result),
//   "evolution_screening_confidence" (histogram; buckets 0.0, 0.1, ..., 1.0),
//   "evolution_screening_duration_seconds" (histogram; label phase, which is
//   also "total"; the registry's default buckets).
utils::metrics_registry::Counter& get_screening_total();
utils::metrics_registry::Histogram& get_screening_confidence();
utils::metrics_registry::Histogram& get_screening_duration();

// Signal name ("http_status", "exception_types", "error_keywords") to its
// values joined by ", "; a signal is present only when found.
using ErrorSignals = std::map<std::string, std::string>;

// What the confirmation model's reply says: (approved, reason, confidence).
using LlmVerdict = std::tuple<bool, std::string, double>;

class EvolutionScreener {
 public:
  // Keeps all five as given; an unknown strategy name behaves as "balanced"
  // without any override (only the setter replaces it). The store, the model
  // and the event logger must be usable from the event loop.
  explicit EvolutionScreener(std::shared_ptr<db::SkillStoreBase> store,
                             std::shared_ptr<velk::llm::BaseChatModel> cheap_llm = nullptr,
                             std::int64_t cooldown_seconds = DEFAULT_COOLDOWN_SECONDS,
                             std::shared_ptr<utils::event_logger::EventLogger> event_logger = nullptr,
                             std::string evolution_strategy = "balanced");

  const std::string& evolution_strategy() const { return _evolution_strategy; }
  // A known name is stored; any other logs a warning and stores "balanced".
  // Screenings that have not yet reached their override decision see it.
  void set_evolution_strategy(std::string strategy);

  // Decides whether the evolution request may go ahead.
  velk::Awaitable<ScreeningResult> screen_request(core::EvolutionRequest request);

  // ---- Steps, public so each can be checked on its own.

  // HTTP statuses, the distinct names among the first three exception names,
  // and the first three error keywords found in the log (substring tests).
  ErrorSignals _extract_error_signals(std::string_view error_log) const;
  // The confirmation prompt: the first 1000 characters of the log, the
  // signals, the first 2000 characters of the skill and the criteria.
  std::string _build_confirmation_prompt(std::string_view skill_content, std::string_view error_log,
                                         const ErrorSignals& error_signals) const;
  // Reads a reply: a JSON object with approved/decision, reason, confidence
  // (the confidence as given, neither rescaled nor clamped); else a reply
  // that begins with YES or NO (as text: "Nope" and "NOTE" refuse); else NOT
  // CONFIRMED / NOT APPROVED; else the words CONFIRMED or REJECTED; else a
  // fallback on a "confidence" figure (above 1 divided by 100) and negative
  // keywords, which count as whole words.
  LlmVerdict _parse_llm_response(std::string_view content) const;
  // Sends "EVOLUTION_REJECTED" with skill_id, phase, reason and confidence to
  // the event logger, if there is one; its failure becomes a warning line.
  velk::Awaitable<void> _log_rejection_event(std::string skill_id, std::string phase, std::string reason,
                                             double confidence = 1.0);

 private:
  // Counts and times one outcome (durations measured from `start`).
  static void _record_outcome(const ScreeningResult& result, double start);
  static ScreeningResult _allow(std::string reason, std::string phase, double confidence, double start);
  velk::Awaitable<ScreeningResult> _block(std::string skill_id, std::string reason, std::string phase,
                                          double start);
  // The cooldown block, if either cooldown applies.
  velk::Awaitable<std::optional<ScreeningResult>> _check_cooldowns(const core::EvolutionRequest& request,
                                                                   const core::SkillRecord& record, double start);
  // The guarded part of the model phase: call, parse, decide, record.
  velk::Awaitable<ScreeningResult> _confirm_with_llm(const core::SkillRecord& record, std::string prompt,
                                                     double start);

  std::shared_ptr<db::SkillStoreBase> _store;
  std::shared_ptr<velk::llm::BaseChatModel> _cheap_llm;
  std::int64_t _cooldown_seconds;
  std::shared_ptr<utils::event_logger::EventLogger> _event_logger;
  std::string _evolution_strategy;
};

}  // namespace velk_agent_harness::agent::skills::evolution::pipeline
