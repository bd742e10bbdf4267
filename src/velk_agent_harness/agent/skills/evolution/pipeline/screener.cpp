/*
 * Decides whether a request to evolve a skill may go ahead, by running it through ordered checks
 * until one of them settles it. screen_request drives the flow: it applies the strategy filter and
 * the store's lock, notes a forced retry, then reads the skill's record for the document lock, the
 * cooldowns and, for a FIX, the error signals and the model's opinion. Cheap checks come first, so
 * the model is asked only when nothing earlier has decided. Outcomes end in _record_outcome, which
 * feeds three shared metric instruments, and refusals also go to the event logger. The start time
 * taken on entry is passed through the steps so that durations cover the whole screening.
 */
#include "velk_agent_harness/agent/skills/evolution/pipeline/screener.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "velk/errors.hpp"
#include "velk/llm/messages.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk/regex.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/backends/skills/_utils.hpp"

namespace velk_agent_harness::agent::skills::evolution::pipeline {

namespace metrics = utils::metrics_registry;

namespace {

// The logger is looked up once, on first use, and the reference is kept for the life of the
// process.
velk::Logger& logger() {
  static velk::Logger& log = velk::get_logger("velk_agent_harness.agent.skills.evolution.pipeline.screener");
  return log;
}

// Entries must be lower case, because they are searched for in the lower-cased log. Their order
// matters too: extraction stops after three hits, so earlier entries win over later ones.
constexpr std::array<std::string_view, 10> ERROR_KEYWORDS{
    "timeout", "connection",   "permission", "denied", "forbidden",
    "not found", "unauthorized", "rate limit", "quota",  "unavailable"};

// Letters and digits are word characters here: a word ends at anything else.
constexpr std::string_view NO_WORD_BEFORE = R"((?<![\p{L}\p{N}]))";
// Unlike \b, these two guards do not count the underscore as part of a word, so "_CONFIRMED_"
// still matches while "UNCONFIRMED" does not.
constexpr std::string_view NO_WORD_AFTER = R"((?![\p{L}\p{N}]))";

// WHITESPACE_CLASS holds only the inside of a character class. The brackets are added here, while
// confidence_pattern puts the same text into a larger class of its own.
std::string ws_class() { return "[" + std::string(velk::py::WHITESPACE_CLASS) + "]"; }

// Matches a stand-alone three-digit number from 100 to 599, with an optional "HTTP" prefix that
// stays in the match: "HTTP 404" is returned whole, and "5000" does not match because the word
// boundary must follow the third digit.
const velk::Regex& http_status_pattern() {
  static const velk::Regex re(R"(\b((?:HTTP)" + ws_class() + R"(*)?[1-5]\d{2})\b)", {.ignore_case = true});
  return re;
}

// Letter case counts here, and at least one word character must stand before the suffix, so
// "KeyError" matches and a bare "Error" does not. A dot ends a word, so of "json.JSONDecodeError"
// only "JSONDecodeError" is taken.
const velk::Regex& exception_pattern() {
  static const velk::Regex re(R"(\b(\w+(?:Error|Exception))\b)");
  return re;
}

// Takes the figure that follows the word after colons or whitespace only: "Confidence: 90%" gives
// "90", whereas "confidence is 90" gives nothing.
const velk::Regex& confidence_pattern() {
  // Letter case ignored as Python ignores it: its "i" also matches U+0130 and
  // U+0131, which PCRE2 does not fold to it ("CONFİDENCE", "confıdence").
  static const velk::Regex re(R"(conf[i\x{130}\x{131}]dence[:)" + std::string(velk::py::WHITESPACE_CLASS) +
                                  "]+([0-9.]+)",
                              {.ignore_case = true});
  return re;
}

// On the upper-cased reply.
const velk::Regex& negation_pattern() {
  // Must be tried before confirmed_pattern, because "NOT CONFIRMED" also contains the whole word
  // CONFIRMED and would otherwise read as approval.
  static const velk::Regex re(std::string(NO_WORD_BEFORE) + "NOT" + ws_class() + "+(?:CONFIRMED|APPROVED)" +
                              std::string(NO_WORD_AFTER));
  return re;
}
const velk::Regex& confirmed_pattern() {
  static const velk::Regex re(std::string(NO_WORD_BEFORE) + "CONFIRMED" + std::string(NO_WORD_AFTER));
  return re;
}
const velk::Regex& rejected_pattern() {
  static const velk::Regex re(std::string(NO_WORD_BEFORE) + "REJECTED" + std::string(NO_WORD_AFTER));
  return re;
}
// On the lower-cased reply: a negative keyword or phrase, a plural "s" allowed.
const velk::Regex& negative_keyword_pattern() {
  // The guards keep longer words out: "APIs" and "services" count through the optional "s", but
  // "externally" and "capital" do not.
  static const velk::Regex re(std::string(NO_WORD_BEFORE) +
                              "(?:not a defect|not a bug|not the skill|external|api|service)s?" +
                              std::string(NO_WORD_AFTER));
  return re;
}

std::string join(const std::vector<std::string>& parts) { return velk::py::join(", ", parts); }

// Wall-clock time. Every start value passed to _record_outcome must come from this same clock, or
// the durations mean nothing.
double now_seconds() { return velk::time::epoch_seconds(); }

// Seconds from `then` to now, now taken in `then`'s own zone when it has one
// (so both agree in kind), else on the local clock.
double seconds_since(const velk::time::DateTime& then) {
  const velk::time::DateTime now = then.is_aware() ? velk::time::DateTime::now_utc() : velk::time::DateTime::now_local();
  return velk::time::total_seconds(now - then);
}

// Lower-case stripped reply words that read as a refusal in a JSON decision.
bool is_refusal_word(const velk::Json& value) {
  // Needed because a non-empty string such as "no" would count as true in a plain truth test.
  // Values that are not strings, such as false or 0, are left to that test.
  if (!value.is_string()) return false;
  const std::string word = velk::py::lower(velk::py::strip(value.get<std::string>()));
  return word == "no" || word == "false" || word == "reject" || word == "rejected";
}

// The JSON reply form, or nothing when the reply is not one JSON object or its
// confidence does not convert to a finite number.
std::optional<LlmVerdict> parse_json_reply(const std::string& stripped) {
  velk::Json data;
  try {
    data = velk::py::json_loads(stripped);
  } catch (const velk::ValueError&) {
    // An empty result is not an error: _parse_llm_response then reads the same reply as plain
    // text.
    return std::nullopt;
  }
  if (!data.is_object()) return std::nullopt;

  bool approved = false;
  // "approved" wins when both keys are present. With neither key the verdict stays a refusal, so
  // an object holding only a reason does not approve.
  const char* decision_key = data.contains("approved") ? "approved" : data.contains("decision") ? "decision" : nullptr;
  if (decision_key != nullptr) {
    const velk::Json& value = data[decision_key];
    // The refusal words are tested first, so " Rejected " refuses, while "yes" passes on to the
    // truth test and approves.
    approved = !is_refusal_word(value) && velk::py::truthy(value);
  }

  // The whole reply serves as the reason unless the object has its own. A reason that is not a
  // string is turned into text instead of failing the reply.
  std::string reason = stripped;
  if (data.contains("reason")) {
    const velk::Json& value = data["reason"];
    reason = value.is_string() ? value.get<std::string>() : velk::py::str(value);
  }

  // The same figure that a plain YES or NO reply gets. It lies above CONFIDENCE_THRESHOLD, so a
  // JSON refusal without a confidence counts as firm.
  double confidence = 0.8;
  if (data.contains("confidence")) {
    const velk::Json& value = data["confidence"];
    if (value.is_boolean()) {
      confidence = value.get<bool>() ? 1.0 : 0.0;
    } else if (value.is_number()) {
      confidence = value.get<double>();
    } else if (value.is_string()) {
      const std::optional<double> parsed = velk::py::parse_float(value.get<std::string>());
      // Text that is no number, such as "high", gives up the JSON form as a whole, including the
      // decision already read, and the text rules take over.
      if (!parsed) return std::nullopt;
      confidence = *parsed;
    } else {
      return std::nullopt;
    }
    // The model's own figure is taken as it stands: a 0..10 answer of 8 is
    // 8.0, which refuses firmly, never a percentage that "innovate" would
    // override. Only a figure that is no number at all is refused.
    if (!std::isfinite(confidence)) return std::nullopt;
  }
  return LlmVerdict{approved, std::move(reason), confidence};
}

}  // namespace

// ------------------------------------------------------------- instruments --

metrics::Counter& get_screening_total() {
  // The label names here must agree with those that _record_outcome passes to labels. The static
  // reference saves a registry lookup on later calls.
  static metrics::Counter& counter = metrics::get_or_create_counter(
      "evolution_screening_total", "Total evolution screening requests", {"phase", "result"});
  return counter;
}

metrics::Histogram& get_screening_confidence() {
  // The bounds cover 0 to 1 in tenths. A confidence above 1, which a JSON reply may carry
  // unscaled, lies past the last bound.
  static metrics::Histogram& histogram = metrics::get_or_create_histogram(
      "evolution_screening_confidence", "LLM confidence distribution for screening decisions",
      {.buckets = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0}});
  return histogram;
}

metrics::Histogram& get_screening_duration() {
  static metrics::Histogram& histogram = metrics::get_or_create_histogram(
      "evolution_screening_duration_seconds", "Evolution screening duration in seconds", {.labelnames = {"phase"}});
  return histogram;
}

// ---------------------------------------------------------------- screener --

EvolutionScreener::EvolutionScreener(std::shared_ptr<db::SkillStoreBase> store,
                                     std::shared_ptr<velk::llm::BaseChatModel> cheap_llm,
                                     std::int64_t cooldown_seconds,
                                     std::shared_ptr<utils::event_logger::EventLogger> event_logger,
                                     std::string evolution_strategy)
    : _store(std::move(store)),
      _cheap_llm(std::move(cheap_llm)),
      _cooldown_seconds(cooldown_seconds),
      _event_logger(std::move(event_logger)),
      _evolution_strategy(std::move(evolution_strategy)) {}

void EvolutionScreener::set_evolution_strategy(std::string strategy) {
  // Checks against the table that screen_request filters by, so a strategy added to that table is
  // accepted here without further change.
  const bool known = std::any_of(detail::STRATEGY_ALLOWED_TYPES.begin(), detail::STRATEGY_ALLOWED_TYPES.end(),
                                 [&](const detail::StrategyAllowedTypes& entry) { return entry.strategy == strategy; });
  if (!known) {
    logger().warningf("Unknown evolution strategy '%s', falling back to 'balanced'", strategy);
    strategy = "balanced";
  }
  _evolution_strategy = std::move(strategy);
}

void EvolutionScreener::_record_outcome(const ScreeningResult& result, double start) {
  // Counts the outcome under its phase and result. The phase becomes a label value, so it should
  // stay one of the few fixed names and never carry ids or free text.
  get_screening_total().labels({{"phase", result.phase}, {"result", result.allowed ? "allowed" : "blocked"}}).inc();
  // Phase "none" means that no check decided. Such outcomes are counted and timed under "total"
  // but kept out of the per-phase durations and the confidence histogram, where their fixed 1.0
  // would distort the distribution.
  const bool decided = result.phase != "none";
  if (decided) get_screening_duration().labels({{"phase", result.phase}}).observe(now_seconds() - start);
  get_screening_duration().labels({{"phase", "total"}}).observe(now_seconds() - start);
  if (decided) get_screening_confidence().observe(result.confidence);
}

// Records the outcome and returns it without sending an event, since only refusals go to the event
// logger. An error while recording reaches the caller.
ScreeningResult EvolutionScreener::_allow(std::string reason, std::string phase, double confidence, double start) {
  ScreeningResult result{.allowed = true, .reason = std::move(reason), .phase = std::move(phase), .confidence = confidence};
  _record_outcome(result, start);
  return result;
}

// For refusals by a fixed rule, hence the confidence of 1.0. The strings are taken by value so
// that they outlive the suspension. The event gets copies of phase and reason because both are
// moved into the result afterwards, and the recorded duration includes the time spent sending the
// event.
velk::Awaitable<ScreeningResult> EvolutionScreener::_block(std::string skill_id, std::string reason, std::string phase,
                                                           double start) {
  co_await _log_rejection_event(std::move(skill_id), phase, reason);
  ScreeningResult result{.allowed = false, .reason = std::move(reason), .phase = std::move(phase), .confidence = 1.0};
  _record_outcome(result, start);
  co_return result;
}

velk::Awaitable<void> EvolutionScreener::_log_rejection_event(std::string skill_id, std::string phase,
                                                              std::string reason, double confidence) {
  if (!_event_logger) co_return;
  velk::Json data = velk::Json::object();
  data["skill_id"] = std::move(skill_id);
  data["phase"] = std::move(phase);
  data["reason"] = std::move(reason);
  data["confidence"] = confidence;
  // The exception is carried out of the handler and dealt with below: a cancellation goes on to
  // the caller, and any other failure ends as a warning, so a broken event logger cannot change a
  // screening's outcome.
  std::exception_ptr error;
  try {
    co_await _event_logger->log("EVOLUTION_REJECTED", std::move(data));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    velk::rethrow_if_cancelled(error);
    logger().warningf("Failed to log EVOLUTION_REJECTED event: %s", velk::error_message(error));
  }
}

velk::Awaitable<ScreeningResult> EvolutionScreener::screen_request(core::EvolutionRequest request) {
  // Taken before anything else, so that the "total" duration includes the store reads and the wait
  // for the model.
  const double start = now_seconds();
  if (!request.skill_id || request.skill_id->empty()) co_return _allow("No skill ID provided", "none", 1.0, start);
  const std::string skill_id = *request.skill_id;

  // Strategy filter; an unknown strategy name lets every type through.
  std::span<const core::EvolutionType> allowed_types = detail::ALL_EVOLUTION_TYPES;
  const std::string strategy = _evolution_strategy;
  // allowed_types starts as the full list and is replaced only on a match. Under "harden", for
  // example, it shrinks to FIX and OPTIMIZE_DESCRIPTION, and a DERIVED request is blocked below.
  for (const detail::StrategyAllowedTypes& entry : detail::STRATEGY_ALLOWED_TYPES) {
    if (entry.strategy == strategy) allowed_types = entry.types;
  }
  if (std::find(allowed_types.begin(), allowed_types.end(), request.evolution_type) == allowed_types.end()) {
    std::vector<std::string> names;
    for (core::EvolutionType type : allowed_types) names.emplace_back(core::to_string(type));
    // Sorting by name keeps the message the same whatever order the type arrays have.
    std::sort(names.begin(), names.end());
    std::string reason = "Evolution type '" + std::string(core::to_string(request.evolution_type)) +
                         "' blocked by strategy '" + strategy + "' (allowed: " + join(names) + ")";
    co_return co_await _block(skill_id, std::move(reason), "strategy", start);
  }

  // Stands before the forced-retry step, so a forced retry can neither pass this lock nor add a
  // correction to a locked skill.
  if (_store->is_evolution_locked(skill_id)) {
    co_return co_await _block(skill_id, "Skill is locked from auto-evolution (user-protected in DB)", "locked", start);
  }

  // The user forced a retry: count it as a correction and skip the cooldowns.
  const bool intent_override = request.force_retry;
  // A forced retry lifts the cooldowns only. The strategy filter has already run, and the document
  // lock, static interception and model confirmation still apply.
  if (intent_override) {
    logger().infof("Intent-aware cooldown override triggered by GUI force_retry flag for skill '%s'", skill_id);
    // Raises the counter on a copy of the record and writes the metrics back. An unknown skill is
    // passed over here and allowed further down.
    if (std::optional<core::SkillRecord> forced = _store->get_skill(skill_id)) {
      forced->metrics.user_correction_count += 1;
      std::exception_ptr error;
      try {
        co_await _store->update_metrics(skill_id, forced->metrics);
      } catch (...) {
        error = std::current_exception();
      }
      if (error) {
        velk::rethrow_if_cancelled(error);
        // A lost write must be visible.
        logger().warningf("Failed to persist user_correction_count: %s", velk::error_message(error));
      }
    }
  }

  // Read after the correction has been written, so the steps below work on a fresh record and not
  // on the copy changed above. An unknown skill is allowed with the same text as the final
  // default, so the reason alone does not tell the two cases apart.
  const std::optional<core::SkillRecord> record = _store->get_skill(skill_id);
  if (!record) co_return _allow("No screening applied (DERIVED/CAPTURED or no LLM)", "none", 1.0, start);

  // Document lock. Any error here (parse, event, recording) is logged and the
  // screening goes on.
  {
    std::exception_ptr error;
    bool locked = false;
    try {
      locked = backends::skills::_utils::parse_skill_frontmatter(record->content, skill_id).evolution_locked;
    } catch (...) {
      error = std::current_exception();
    }
    // Set only once the outcome has been recorded. If recording throws, it stays empty, the error
    // is logged and the request goes on to the next checks. _block is not used here because its
    // recording error would leave this function.
    std::optional<ScreeningResult> blocked;
    if (!error && locked) {
      const std::string reason = "Skill is locked from auto-evolution (user-protected in SKILL.md)";
      co_await _log_rejection_event(skill_id, "locked", reason);
      try {
        ScreeningResult result{.allowed = false, .reason = reason, .phase = "locked", .confidence = 1.0};
        _record_outcome(result, start);
        blocked = std::move(result);
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (blocked) co_return *blocked;
    if (error) {
      velk::rethrow_if_cancelled(error);
      logger().debug("Failed to parse frontmatter during evolution screening: " +
                     velk::escape_log_text(velk::error_message(error)));
    }
  }

  if (!intent_override) {
    // The request and the record are passed by reference. Both live in this coroutine's frame,
    // which stays alive while the call is awaited.
    std::optional<ScreeningResult> cooled = co_await _check_cooldowns(request, *record, start);
    if (cooled) co_return *cooled;
  }

  const bool is_fix = request.evolution_type == core::EvolutionType::FIX;
  // Only FIX claims that something is broken, so only FIX is checked against its error text. The
  // other types fall through to the final default.
  if (is_fix) {
    const ErrorSignals signals = _extract_error_signals(request.reason);
    auto found = signals.find("exception_types");
    const std::string exception_types = found == signals.end() ? std::string() : found->second;
    // Searches the joined list as one string. Extraction keeps only the first three exception
    // names, so a clear defect named later in the log does not count here.
    const bool clear_defect =
        std::any_of(detail::STATIC_INTERCEPTION_NAMES.begin(), detail::STATIC_INTERCEPTION_NAMES.end(),
                    [&](std::string_view name) { return exception_types.find(name) != std::string::npos; });
    if (clear_defect) {
      std::string reason = "Static interception: Clear code defect detected (" + exception_types + ")";
      logger().infof("Static interception allowed evolution for skill '%s': %s", record->name, reason);
      co_return _allow(std::move(reason), "static_interception", 1.0, start);
    }
  }

  // Without a model, a FIX that was not intercepted above is allowed by the default at the end.
  if (_cheap_llm && is_fix) {
    const ErrorSignals signals = _extract_error_signals(request.reason);
    std::string prompt = _build_confirmation_prompt(record->content, request.reason, signals);
    // After the try block exactly one of the two is set: a result, or the error. The code below
    // relies on this when it uses the error without testing it.
    std::exception_ptr error;
    std::optional<ScreeningResult> confirmed;
    try {
      confirmed = co_await _confirm_with_llm(*record, std::move(prompt), start);
    } catch (...) {
      error = std::current_exception();
    }
    if (confirmed) co_return *confirmed;
    velk::rethrow_if_cancelled(error);
    const std::string message = velk::error_message(error);
    logger().errorf("LLM confirmation failed for skill '%s': %s", record->name, message);
    // Reached on a timeout, a reply that is not text, or a failure while recording. The 0.0 sets
    // this apart from a real approval, whose confidence comes from the reply.
    co_return _allow("LLM confirmation unavailable: " + message, "llm_confirmation", 0.0, start);
  }

  co_return _allow("No screening applied (DERIVED/CAPTURED or no LLM)", "none", 1.0, start);
}

velk::Awaitable<std::optional<ScreeningResult>> EvolutionScreener::_check_cooldowns(
    const core::EvolutionRequest& request, const core::SkillRecord& record, double start) {
  // Requires a request whose skill_id is set; screen_request has checked that before calling.
  const std::string& skill_id = *request.skill_id;
  const double cooldown = static_cast<double>(_cooldown_seconds);

  const double since_change = seconds_since(record.updated_at);
  // Strictly less: with a cooldown of 3600, a change 1800 seconds ago blocks with "1800s < 3600s",
  // and one exactly 3600 seconds ago passes. A time in the future gives a negative age and blocks
  // as well.
  if (since_change < cooldown) {
    std::string reason =
        "Skill recently evolved (" + velk::py::fixed(since_change, 0) + "s < " + std::to_string(_cooldown_seconds) + "s)";
    co_return co_await _block(skill_id, std::move(reason), "cooldown", start);
  }

  // Asks for one entry and treats it as the latest rejection. Without any, the second cooldown
  // does not apply.
  const std::vector<velk::Json> rejections = _store->load_rejections(skill_id, 1);
  if (rejections.empty()) co_return std::nullopt;
  // A rejection whose time is missing or unreadable ends this check silently.
  std::optional<double> since_rejection;
  const velk::Json& last = rejections.front();
  if (last.is_object() && last.contains("rejected_at") && last["rejected_at"].is_string()) {
    try {
      since_rejection = seconds_since(velk::time::DateTime::fromisoformat(last["rejected_at"].get<std::string>()));
    } catch (const velk::ValueError&) {
    } catch (const velk::TypeError&) {
    }
  }
  // An empty value means that the time could not be read, and it lets the request pass, as an
  // expired cooldown would.
  if (since_rejection && *since_rejection < cooldown) {
    std::string reason =
        "Skill recently rejected (" + velk::py::fixed(*since_rejection, 0) + "s < " + std::to_string(_cooldown_seconds) + "s)";
    co_return co_await _block(skill_id, std::move(reason), "cooldown", start);
  }
  co_return std::nullopt;
}

velk::Awaitable<ScreeningResult> EvolutionScreener::_confirm_with_llm(const core::SkillRecord& record,
                                                                      std::string prompt, double start) {
  velk::llm::MessageList messages;
  messages.push_back(velk::llm::human(std::move(prompt)));
  std::shared_ptr<velk::llm::AIMessage> reply =
      co_await velk::with_timeout(_cheap_llm->ainvoke(std::move(messages)), LLM_CONFIRMATION_TIMEOUT_SECONDS);
  // This error, like a timeout of the call above, is caught by screen_request and turned into an
  // approval with confidence 0.0.
  if (!reply || !reply->content.is_string()) throw velk::TypeError("LLM reply content is not text");
  auto [approved, reason, confidence] = _parse_llm_response(velk::py::strip(reply->content.get<std::string>()));
  // Cut for the log lines only, and made before reason is moved into a result below.
  const std::string short_reason = velk::py::slice(reason, std::nullopt, 100);

  if (approved) {
    logger().infof("LLM confirmed evolution for skill '%s' (confidence=%.2f): %s", record.name, confidence,
                   short_reason);
    co_return _allow(std::move(reason), "llm_confirmation", confidence, start);
  }
  // The strategy is read again: a change while the model answered applies.
  if (_evolution_strategy == "innovate" && confidence < CONFIDENCE_THRESHOLD) {
    // A reply that begins with NO carries 0.8 and is therefore not overridden. The override takes
    // effect for JSON refusals with a figure under 0.7 and for keyword refusals, which carry 0.5
    // unless the reply states its own figure.
    logger().infof("Innovate strategy override: allowing evolution for '%s' (LLM rejected with low confidence=%.2f)",
                   record.name, confidence);
    co_return _allow("Innovate override (conf=" + velk::py::fixed(confidence, 2) + "): " + reason, "llm_confirmation",
                     confidence, start);
  }

  logger().infof("LLM rejected evolution for skill '%s' (confidence=%.2f): %s", record.name, confidence, short_reason);
  // Passes the model's own confidence in place of the default 1.0, so the event agrees with the
  // returned result.
  co_await _log_rejection_event(record.skill_id, "llm_confirmation", reason, confidence);
  // Only a firm refusal leaves a lasting trace: 0.8 is stored as a constraint, while 0.5 blocks
  // this one request and stores nothing.
  if (confidence >= CONFIDENCE_THRESHOLD) {
    std::string constraint =
        "LLM screener rejected FIX (conf=" + velk::py::fixed(confidence, 2) + "): " + velk::py::slice(reason, std::nullopt, 200);
    std::exception_ptr error;
    try {
      co_await _store->add_evolution_constraint(record.skill_id, std::move(constraint));
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      velk::rethrow_if_cancelled(error);
      // A lost write must be visible.
      logger().warningf("Failed to persist evolution constraint: %s", velk::error_message(error));
    }
  }
  // Built by hand because _block would report a confidence of 1.0 and send a second event.
  ScreeningResult result{.allowed = false, .reason = std::move(reason), .phase = "llm_confirmation",
                         .confidence = confidence};
  _record_outcome(result, start);
  co_return result;
}

// ------------------------------------------------------------------- steps --

ErrorSignals EvolutionScreener::_extract_error_signals(std::string_view error_log) const {
  // Text from outside may hold invalid UTF-8; read it as a decoder with
  // replacement would.
  const std::string log = velk::py::to_valid_utf8(error_log);
  ErrorSignals signals;

  std::vector<std::string> statuses;
  // Keeps the first appearance of each distinct text. "HTTP 404" and "404" differ as text and are
  // both kept.
  for (std::string& status : http_status_pattern().findall(log)) {
    if (std::find(statuses.begin(), statuses.end(), status) == statuses.end()) statuses.push_back(std::move(status));
  }
  if (!statuses.empty()) signals["http_status"] = join(statuses);

  std::vector<std::string> exceptions = exception_pattern().findall(log);
  if (!exceptions.empty()) {
    // The cut comes before duplicates are removed, so repeats use up places: KeyError three times
    // and then TypeError gives just "KeyError".
    if (exceptions.size() > 3) exceptions.resize(3);
    std::vector<std::string> distinct;
    for (std::string& name : exceptions) {
      if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) distinct.push_back(std::move(name));
    }
    signals["exception_types"] = join(distinct);
  }

  const std::string lowered = velk::py::lower(log);
  std::vector<std::string> keywords;
  // Hits come out in the order of the array, not of the log: a log with "unavailable", "denied",
  // "timeout" and "connection" gives "timeout, connection, denied".
  for (std::string_view keyword : ERROR_KEYWORDS) {
    if (keywords.size() == 3) break;
    if (lowered.find(keyword) != std::string::npos) keywords.emplace_back(keyword);
  }
  if (!keywords.empty()) signals["error_keywords"] = join(keywords);
  return signals;
}

std::string EvolutionScreener::_build_confirmation_prompt(std::string_view skill_content, std::string_view error_log,
                                                          const ErrorSignals& error_signals) const {
  std::vector<std::string> lines;
  if (auto it = error_signals.find("http_status"); it != error_signals.end()) lines.push_back("HTTP Status: " + it->second);
  if (auto it = error_signals.find("exception_types"); it != error_signals.end()) {
    lines.push_back("Exceptions: " + it->second);
  }
  if (auto it = error_signals.find("error_keywords"); it != error_signals.end()) lines.push_back("Keywords: " + it->second);
  std::string signals_block;
  // Without signals the whole block stays empty, so the prompt shows no heading with nothing under
  // it.
  if (!lines.empty()) {
    signals_block = "\n\nError Signals:\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) signals_block += "\n";
      signals_block += "- " + lines[i];
    }
  }

  std::string prompt = "Analyze if the skill code has a real defect that requires modification.\n\nError Log:\n";
  // The limits on log and skill text keep the prompt's size bounded however long the inputs are.
  prompt += velk::py::slice(error_log, std::nullopt, 1000);
  prompt += signals_block;
  prompt += "\n\nSkill Code (first 2000 chars):\n";
  prompt += velk::py::slice(skill_content, std::nullopt, 2000);
  // Asking for YES or NO first is what _parse_llm_response depends on when it tests how the reply
  // begins. Change the two together.
  prompt +=
      "\n\nDecision Criteria:\n"
      "- CONFIRM (YES) if: Skill logic is incorrect, outdated API usage, missing error handling, or syntax error\n"
      "- REJECT (NO) if: External service error (404, 500, timeout), user input error, API rate limit, or network "
      "issue\n\n"
      "Please answer YES or NO, then explain your reasoning in one sentence.\n\n"
      "Answer:";
  return prompt;
}

LlmVerdict EvolutionScreener::_parse_llm_response(std::string_view content) const {
  const std::string stripped = velk::py::strip(velk::py::to_valid_utf8(content));
  if (velk::py::startswith(stripped, "{")) {
    // A reply that starts with a brace but fails as JSON is not refused; it runs through the text
    // rules below.
    if (std::optional<LlmVerdict> verdict = parse_json_reply(stripped)) return *verdict;
  }

  // The start of the reply is read as text, not as a word: "Nope", "Not a
  // defect" and "NOTE: ..." refuse, "Yesterday ..." approves. A model told to
  // answer YES or NO first is taken at its first letters.
  const std::string upper = velk::py::upper(stripped);
  if (velk::py::startswith(upper, "YES")) return {true, stripped, 0.8};
  if (velk::py::startswith(upper, "NO")) return {false, stripped, 0.8};
  // Reached only when the reply does not begin with NO, so it serves negations further in: "The
  // defect is not confirmed" refuses here, before the next test can see CONFIRMED.
  if (negation_pattern().search(upper)) return {false, stripped, 0.8};
  if (confirmed_pattern().search(upper)) return {true, stripped, 0.8};
  if (rejected_pattern().search(upper)) return {false, stripped, 0.8};

  // Used when the reply states no readable figure. It is below CONFIDENCE_THRESHOLD, so a refusal
  // with it is one that "innovate" overrides.
  double confidence = 0.5;
  if (std::optional<velk::Match> match = confidence_pattern().search(stripped)) {
    if (std::optional<double> value = velk::py::parse_float(match->group(1))) {
      // Above 1 a free-text figure is a percentage (90 is 0.9); a larger one
      // stays above 1 (250 is 2.5).
      confidence = *value > 1.0 ? *value / 100.0 : *value;
    }
  }
  // The stated figure is used for refusals only. "External outage, confidence: 90" refuses with
  // 0.9, which is firm enough to be stored as a constraint.
  if (negative_keyword_pattern().search(velk::py::lower(stripped))) return {false, stripped, confidence};
  // A reply with no sign either way approves, with a fixed 0.5 whatever figure it states, so an
  // unclear answer does not block a fix.
  return {true, stripped, 0.5};
}

}  // namespace velk_agent_harness::agent::skills::evolution::pipeline
