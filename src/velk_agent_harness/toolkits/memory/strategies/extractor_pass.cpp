// The extraction pass, reply parsing, conversion to host records, the
// conversation wrapper with tool edicts, and goal learnings.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/llm/content.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk/record.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/toolkits/memory/_internal/storage.hpp"
#include "velk_agent_harness/toolkits/memory/_transcript.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/extractor.hpp"
#include "velk_agent_harness/toolkits/memory/tool_capture.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

namespace {

using velk::Json;
using velk::time::DateTime;

// Turns a conversation into memory records by asking a language model for a JSON list and
// screening what comes back. A pass trims the messages, builds the prompts, awaits the model, then
// hands the reply to parse_reply and select_memories; to_concrete_memories later converts the
// survivors into host records. That conversion reads the language stored on the extractor by the
// latest pass, so it belongs after the pass that produced its items. The conversation wrapper puts
// user tool edicts ahead of the model's memories, and goal learnings reuse the parser with their
// own floors. Failed model calls give empty results, while cancellation is rethrown.
velk::Logger& logger() { return velk::get_logger("velk_agent_harness.toolkits.memory.strategies.extractor"); }

// Goal learnings use these fixed floors and cap instead of the ones in ExtractionConfig.
constexpr double kGoalMinConfidence = 0.7;
constexpr double kGoalMinImportance = 0.6;
constexpr std::size_t kGoalMaxItems = 8;
// Replaces the model's own importance score when a task digest becomes an episodic record.
constexpr double kTaskDigestImportance = 0.85;

// ------------------------------------------------------------ transcript --

// "2026-03-14 (Saturday)": the UTC date and its English weekday, whatever the
// process's locale.
std::string session_date(const DateTime& start) {
  static constexpr std::array<std::string_view, 7> kWeekdays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                             "Thursday", "Friday", "Saturday"};
  // Converting first matters near midnight: 2026-03-14 23:30 at UTC-5 is 04:30 on the 15th in UTC,
  // so the result names Sunday, not Saturday.
  const DateTime utc = start.to_utc();
  const std::chrono::year_month_day ymd{std::chrono::year{utc.year()}, std::chrono::month{static_cast<unsigned>(utc.month())},
                                        std::chrono::day{static_cast<unsigned>(utc.day())}};
  const std::chrono::weekday weekday{std::chrono::sys_days{ymd}};
  // c_encoding() runs from 0 for Sunday to 6 for Saturday, so kWeekdays has to start with Sunday.
  return fmt::format("{:04d}-{:02d}-{:02d} ({})", utc.year(), utc.month(), utc.day(), kWeekdays[weekday.c_encoding()]);
}

// ---------------------------------------------------------------- parsing --

const Json* member(const Json& item, std::string_view key) {
  // The pointer refers into `item` and lasts only while that value is alive and unmodified. A key
  // that is present with a null value yields a non-null pointer, so in parse_item the defaults for
  // type, content and scores apply to missing keys only.
  const auto it = item.find(key);
  return it == item.end() ? nullptr : &*it;
}

// The match is exact and case-sensitive: "High" is not accepted where "high" is allowed.
bool is_one_of(const Json* value, std::initializer_list<std::string_view> allowed) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

// One reply element as the record's field map, numbers converted.
ExtractedMemory parse_item(const Json& item) {
  // The throw is caught per element in parse_reply, so a stray string or number in the list costs
  // that element and not the whole reply.
  if (!item.is_object()) {
    throw velk::TypeError("a memory item must be a map, got " + std::string(velk::json_kind_name(item)));
  }
  Json values = Json::object();
  const Json* type = member(item, "memory_type");
  values["memory_type"] = type ? *type : Json("semantic");
  const Json* content = member(item, "content");
  values["content"] = content ? *content : Json("");
  const Json* confidence = member(item, "confidence");
  values["confidence"] = confidence ? velk::py::float_of(*confidence) : 0.5;
  const Json* importance = member(item, "importance");
  values["importance"] = importance ? velk::py::float_of(*importance) : 0.5;
  // Values are passed on with whatever type the model gave them; ExtractedMemory::from_json below
  // is what turns them into fields.
  for (const char* key : {"profile_key", "profile_value", "trigger", "action", "reasoning"}) {
    const Json* value = member(item, key);
    values[key] = value ? *value : Json(nullptr);
  }
  const Json* application = member(item, "application");
  values["application"] = application && application->is_string() ? *application : Json(nullptr);
  const Json* tool_name = member(item, "tool_name");
  // A falsy name such as "" or 0 becomes null, and a number becomes its text, so 42 is stored as
  // "42".
  values["tool_name"] = tool_name && velk::py::truthy(*tool_name) ? Json(velk::py::str(*tool_name)) : Json(nullptr);
  const Json* priority = member(item, "tool_rule_priority");
  // An unknown priority is dropped to null rather than failing the item; to_concrete_memories then
  // reads null as NORMAL.
  values["tool_rule_priority"] = is_one_of(priority, {"critical", "high", "normal"}) ? *priority : Json(nullptr);
  const Json* preference = member(item, "preference_type");
  values["preference_type"] = is_one_of(preference, {"explicit", "implicit"}) ? *preference : Json(nullptr);
  const Json* strength = member(item, "preference_strength");
  values["preference_strength"] = strength ? velk::py::float_of(*strength) : 0.0;
  const Json* source_error = member(item, "source_error");
  // The camel-case spelling is tried when the first key is missing and also when it holds an empty
  // or null value.
  if (source_error == nullptr || !velk::py::truthy(*source_error)) source_error = member(item, "sourceError");
  values["source_error"] = source_error && source_error->is_string() ? *source_error : Json(nullptr);
  return ExtractedMemory::from_json(values);
}

// The span of `text` that the reply decodes: from the first "[" with a "]"
// after it, or the first "{" with a "}" after it, whichever comes first, to
// the last closer of that kind; nothing when neither exists.
std::optional<std::string_view> json_span(std::string_view text) {
  // Yields the inclusive positions of the first opener and the last closer, or nothing when the
  // closer comes before the opener.
  auto candidate = [&](char open, char close) -> std::optional<std::pair<std::size_t, std::size_t>> {
    const std::size_t start = text.find(open);
    const std::size_t end = text.rfind(close);
    if (start == std::string_view::npos || end == std::string_view::npos || end < start) return std::nullopt;
    return std::pair(start, end);
  };
  const auto list = candidate('[', ']');
  const auto map = candidate('{', '}');
  // The earlier opener is taken as the outer container. In `Here: [{"a":1}] done` the list spans 6
  // to 14 and the map 7 to 13, so the whole list is taken. In `{"a":[1]}` the map wins, and
  // parse_reply then refuses it because it is not a list.
  const auto* chosen = list && (!map || list->first < map->first) ? &list : (map ? &map : nullptr);
  if (chosen == nullptr) return std::nullopt;
  return text.substr((*chosen)->first, (*chosen)->second - (*chosen)->first + 1);
}

// The other types are judged elsewhere: profile items by key and value, procedural ones by trigger
// and action, and digests by the check in select_memories.
bool needs_content(MemoryType type) { return type == MemoryType::SEMANTIC || type == MemoryType::EPISODIC; }

// A semantic or episodic item whose content is blank stands for nothing; it
// would be stored as an empty memory, and all of those hash alike.
bool is_blank_memory(const ExtractedMemory& item) {
  return needs_content(item.memory_type) && velk::py::strip_view(item.content).empty();
}

bool is_switched_on(const ExtractionConfig& config, MemoryType type) {
  for (const auto& [entry_type, flag] : detail::ENABLED_TYPE_MAP) {
    // A type counts as on when its flag has no value, and likewise when the table has no entry for
    // it.
    if (entry_type == type) return _config_flag(config, flag).value_or(true);
  }
  return true;
}

// The memories that one pass returns from its parsed items; `over_cap`
// counts the items that qualified but found the cap full.
std::vector<ExtractedMemory> select_memories(const ExtractionConfig& config, std::vector<ExtractedMemory> parsed,
                                             std::int64_t& over_cap) {
  // The digest is held apart from the fragments so that it neither takes a place under the cap nor
  // is lost when the cap is full.
  std::optional<ExtractedMemory> digest;
  std::vector<ExtractedMemory> fragments;
  // A negative setting is raised to 0 before the cast; cast directly, it would wrap to a huge
  // unsigned number and lift the cap.
  const std::size_t cap =
      static_cast<std::size_t>(std::max<std::int64_t>(config.max_extractions_per_turn, 0));
  for (ExtractedMemory& item : parsed) {
    if (item.memory_type == MemoryType::TASK_DIGEST) {
      // The first digest with content wins and later ones are dropped. Confidence and importance
      // floors do not apply to digests, and dropped ones are not added to over_cap.
      if (!digest && !velk::py::strip_view(item.content).empty() && is_switched_on(config, item.memory_type)) {
        digest = std::move(item);
      }
      continue;
    }
    if (item.confidence >= config.min_confidence && item.importance >= config.min_importance &&
        is_switched_on(config, item.memory_type) && !is_blank_memory(item)) {
      // Places go in reply order, not by score. With a cap of 2, three qualifying fragments and a
      // digest, the result is the first two fragments plus the digest, and over_cap rises by 1.
      if (fragments.size() < cap) {
        fragments.push_back(std::move(item));
      } else {
        ++over_cap;
      }
    }
  }
  // Appended last, so the returned list can be one longer than the cap.
  if (digest) fragments.push_back(std::move(*digest));
  return fragments;
}

std::int64_t correction_count(const std::vector<ExtractedMemory>& memories) {
  return std::count_if(memories.begin(), memories.end(),
                       [](const ExtractedMemory& m) { return m.source_error && !m.source_error->empty(); });
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// _parse_response, also telling in `listed` whether the reply decoded to a
// list, which an empty list does and prose or a map do not.
std::vector<ExtractedMemory> parse_reply(std::string_view raw, bool& listed) {
  const std::string_view text = velk::py::strip_view(raw);
  // Text around the JSON, such as an introduction or a code fence, is cut away here. Without any
  // bracket pair the full text is decoded, which for prose ends in the warning below.
  const std::string_view span = json_span(text).value_or(text);
  Json decoded;
  try {
    decoded = velk::py::json_loads(span);
  } catch (const velk::ValueError& e) {
    logger().warningf("Failed to parse extraction response: %s", e.what());
    // `listed` is not written on this path, so the caller has to initialise it to false.
    return {};
  }
  std::vector<ExtractedMemory> out;
  listed = decoded.is_array();
  if (!listed) return out;
  // A tool name given as an integer beyond 64 bits decodes as a float; its
  // digits come from a second reading of the same text that keeps them, read
  // only when some element needs it.
  std::optional<Json> with_digits;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const Json& item = decoded[i];
    const Json* tool_name = item.is_object() ? member(item, "tool_name") : nullptr;
    try {
      if (tool_name && tool_name->is_number_float()) {
        // Both readings use the same span, so index i names the same element in each. The second
        // reading is kept for later elements of this reply.
        if (!with_digits) with_digits = velk::py::json_loads(span, {.big_integers_as_text = true});
        // The element is copied because only its tool_name is replaced; its scores and other
        // numbers stay as first decoded.
        Json patched = item;
        patched["tool_name"] = with_digits->at(i).at("tool_name");
        out.push_back(parse_item(patched));
        continue;
      }
      out.push_back(parse_item(item));
    } catch (const std::exception& e) {
      // The loop goes on after a bad element, so the good ones keep their relative order and the
      // result may be shorter than the reply's list.
      logger().warningf("Failed to parse memory item: %s", e.what());
    }
  }
  return out;
}

}  // namespace

// _parse_response -----------------------------------------------------------

std::vector<ExtractedMemory> _parse_response(std::string_view raw) {
  bool listed = false;
  return parse_reply(raw, listed);
}

// MemoryExtractor -------------------------------------------------------------

MemoryExtractor::MemoryExtractor(std::shared_ptr<ExtractionConfig> config_, LLMFunc llm_func_)
    : config(config_ ? std::move(config_) : std::make_shared<ExtractionConfig>()), llm_func(std::move(llm_func_)) {}

velk::Awaitable<ExtractionResult> MemoryExtractor::extract(Conversation messages, std::optional<Json> context,
                                                           ExtractOptions options) {
  co_return co_await extract_tallied(std::move(messages), std::move(context), options, nullptr);
}

// Runs one pass and, when `tally` is given, reports how the reply fared. The tally is reset first
// and filled only at the end of a successful pass, so after a failure or a missing model function
// it holds its defaults rather than numbers from an earlier call.
velk::Awaitable<ExtractionResult> MemoryExtractor::extract_tallied(Conversation messages, std::optional<Json> context,
                                                                   ExtractOptions options, ReplyTally* tally) {
  if (tally != nullptr) *tally = ReplyTally();
  if (!llm_func) {
    logger().warning("No LLM function provided, skipping extraction");
    co_return ExtractionResult();
  }
  // Held for the whole pass, whatever the caller does with its members.
  const std::shared_ptr<ExtractionConfig> cfg = config;
  const LLMFunc llm = llm_func;
  const DateTime start = DateTime::now_utc();

  // `kept` holds pointers to message entries, so `messages` must stay in place, neither moved nor
  // changed, until the transcript has been built.
  const TruncatedMessages kept = _truncate_messages_head_tail(messages, cfg->max_input_chars);
  std::string all_text;
  for (const Json* entry : kept.messages) all_text += velk::llm::entry_content_text(*entry);
  const std::string language = detect_language(all_text);
  // Set before the model is called, so it changes even when the call then fails. Each pass
  // overwrites it; convert one pass's memories before starting another on the same extractor.
  _last_detected_language = language;

  std::string user_prompt = "Session date: " + session_date(start);
  user_prompt += "\n\n## Conversation to Analyze\n\n";
  user_prompt += transcript(kept.messages);
  user_prompt += "\n\n";
  user_prompt +=
      "## Instructions\n\nAnalyze the conversation. If and ONLY if it contains critical constraints, high-leverage "
      "knowledge, or valuable personal facts, output them. Otherwise, output [].\n";
  user_prompt += "Return ONLY a valid JSON array, no other text.\n";
  // An empty context adds no section. Sorted keys make equal contexts produce the same prompt
  // text.
  if (context && velk::py::truthy(*context)) {
    user_prompt += "\n## Additional Context\n";
    user_prompt += velk::py::json_dumps(*context, {.indent = 2, .sort_keys = true});
    user_prompt += "\n";
  }

  std::optional<ExtractionResult> result;
  std::exception_ptr error;
  // The handler only stores the exception; telling cancellation from an ordinary failure happens
  // after the block.
  try {
    std::string system_prompt = _build_system_prompt(*cfg, language, options);
    std::string reply = co_await llm(std::move(system_prompt), std::move(user_prompt));
    bool listed = false;
    std::vector<ExtractedMemory> parsed = parse_reply(reply, listed);
    // `proposed` counts the elements that parsed, before screening, and has to be read before
    // `parsed` is moved on the next line. A reply of [] gives 0 proposed and is not unreadable,
    // whereas prose or a map gives 0 and is.
    ReplyTally counted{.proposed = static_cast<std::int64_t>(parsed.size()), .unreadable = !listed};
    std::vector<ExtractedMemory> memories = select_memories(*cfg, std::move(parsed), counted.over_cap);
    if (cfg->enable_task_digest) {
      const bool generated = std::any_of(memories.begin(), memories.end(), [](const ExtractedMemory& m) {
        return m.memory_type == MemoryType::TASK_DIGEST;
      });
      logger().debugf("Task digest %s", generated ? "generated" : "skipped (no substantive task)");
    }
    const double elapsed_ms = velk::time::total_seconds(DateTime::now_utc() - start) * 1000.0;
    // Counted while `memories` is still intact, since building the result moves it away.
    const std::int64_t corrections = correction_count(memories);
    // The mismatch is only logged; the memories are returned as they are.
    if (options.correction_detected && corrections == 0) {
      logger().warningf("Correction signal detected but no source_error in %d extractions", memories.size());
    }
    result = ExtractionResult{
        .memories = std::move(memories),
        .raw_response = std::move(reply),
        .model_used = cfg->extraction_model,
        .extraction_time_ms = elapsed_ms,
        .correction_signal_detected = options.correction_detected,
        .correction_count = corrections,
        .truncated = kept.dropped > 0,
        .dropped_message_count = kept.dropped,
    };
    if (tally != nullptr) *tally = counted;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // Cancellation has to reach the awaiting caller, otherwise a cancelled task would look like a
    // pass that found nothing. Other errors are logged and give an empty result.
    velk::rethrow_if_cancelled(error);
    logger().warningf("Memory extraction failed: %s", velk::error_message(error));
    co_return ExtractionResult();
  }
  co_return std::move(*result);
}

// Converts items into host records, silently leaving out incomplete ones. The output does not line
// up with the input by index: an item yields no record, one, or, for a digest, three.
std::vector<ConcreteMemory> MemoryExtractor::to_concrete_memories(const std::vector<ExtractedMemory>& extracted,
                                                                  std::optional<std::string> source_chat_id) const {
  const std::string language = _last_detected_language;
  std::vector<ConcreteMemory> out;
  for (const ExtractedMemory& item : extracted) {
    switch (item.memory_type) {
      case MemoryType::PROFILE: {
        if (!non_empty(item.profile_key) || !non_empty(item.profile_value)) break;
        out.emplace_back(ProfileEntry{.key = *item.profile_key, .value = *item.profile_value, .language = language});
        break;
      }
      case MemoryType::SEMANTIC: {
        // Checked again here because the argument can be any list of items, not just one screened
        // by select_memories.
        if (is_blank_memory(item)) break;
        SemanticMemory memory;
        memory.content = item.content;
        memory.importance = item.importance;
        memory.language = language;
        memory.source_chat_id = source_chat_id;
        memory.confidence = item.confidence;
        memory.preference_type = item.preference_type;
        memory.preference_strength = item.preference_strength;
        memory.source_error = item.source_error;
        out.emplace_back(std::move(memory));
        break;
      }
      case MemoryType::EPISODIC: {
        if (is_blank_memory(item)) break;
        EpisodicMemory memory;
        memory.content = item.content;
        memory.importance = item.importance;
        memory.language = language;
        memory.source_chat_id = source_chat_id;
        // Sets these apart from digests, which are also stored as episodic records but with a
        // different event type.
        memory.event_type = "extracted";
        out.emplace_back(std::move(memory));
        break;
      }
      case MemoryType::PROCEDURAL: {
        // A rule needs both a condition and an action; its content may be blank.
        if (!non_empty(item.trigger) || !non_empty(item.action)) break;
        ProceduralMemory rule;
        rule.content = item.content;
        rule.language = language;
        rule.trigger = *item.trigger;
        rule.action = *item.action;
        rule.reasoning = item.reasoning.value_or("");
        rule.application = item.application.value_or("");
        rule.tool_name = item.tool_name;
        // Edict items arrive with "critical"; items without a priority fall back to NORMAL.
        rule.tool_rule_priority = non_empty(item.tool_rule_priority)
                                      ? tool_rule_priority_from_string(*item.tool_rule_priority)
                                      : ToolRulePriority::NORMAL;
        out.emplace_back(std::move(rule));
        break;
      }
      // One digest becomes an episodic record and two profile entries: the working state text and
      // the time it was written. Content is not checked here; select_memories has already
      // discarded blank digests.
      case MemoryType::TASK_DIGEST: {
        EpisodicMemory episode;
        episode.content = item.content;
        episode.importance = kTaskDigestImportance;
        episode.language = language;
        episode.source_chat_id = source_chat_id;
        episode.event_type = "task_digest";
        episode.lifecycle = MemoryLifecycle::new_task_digest();
        out.emplace_back(std::move(episode));
        out.emplace_back(ProfileEntry{.key = std::string(_internal::WORKING_STATE_PROFILE_KEY),
                                      .value = item.content,
                                      .language = language});
        // The moment of conversion, not the start of the extraction pass.
        out.emplace_back(ProfileEntry{.key = std::string(_internal::WORKING_STATE_UPDATED_AT_KEY),
                                      .value = DateTime::now_utc().isoformat(),
                                      .language = language});
        break;
      }
    }
  }
  return out;
}

// Conversation wrapper and goal learnings --------------------------------------

velk::Awaitable<ExtractionResult> extract_memories_from_conversation(Conversation messages, LLMFunc llm_func,
                                                                     std::shared_ptr<ExtractionConfig> config,
                                                                     ExtractOptions options) {
  // The extractor lives only for this call.
  MemoryExtractor extractor(std::move(config), std::move(llm_func));
  // Awaiting here keeps this coroutine's frame, and with it the local extractor, alive until the
  // inner call has finished using its reference.
  co_return co_await extract_memories_with_extractor(extractor, std::move(messages), options);
}

// Holds the extractor by reference across the await, so the caller must keep it alive until the
// result arrives.
velk::Awaitable<ExtractionResult> extract_memories_with_extractor(MemoryExtractor& extractor, Conversation messages,
                                                                  ExtractOptions options, ReplyTally* tally) {
  // Edicts are found without the model, so they are returned even when the model call fails or no
  // model function is set.
  std::vector<ExtractedMemory> edicts;
  for (const Json& entry : messages) {
    if (!detail::is_user_entry(entry)) continue;
    for (const ToolEdict& edict : extract_tool_edicts(velk::llm::entry_content_text(entry))) {
      // The rule text serves as the trigger, within the action and for finding the tool, while the
      // content keeps the user's matched wording. Full scores and "critical" are set directly, as
      // these items do not pass through select_memories.
      edicts.push_back(ExtractedMemory::make({
          .memory_type = MemoryType::PROCEDURAL,
          .content = edict.original_match,
          .confidence = 1.0,
          .importance = 1.0,
          .trigger = edict.rule_text,
          .action = "Respect user directive: " + edict.rule_text,
          .tool_name = associate_tool(edict.rule_text, std::nullopt),
          .tool_rule_priority = "critical",
          .source_message = edict.original_match,
      }));
    }
  }
  // `messages` is moved away here, so the edict scan has to come before this call.
  ExtractionResult result = co_await extractor.extract_tallied(std::move(messages), std::nullopt, options, tally);
  // Edicts go in front of the model's memories and come on top of the per-turn cap. The tally and
  // the result's correction_count do not include them.
  result.memories.insert(result.memories.begin(), std::make_move_iterator(edicts.begin()),
                         std::make_move_iterator(edicts.end()));
  co_return result;
}

velk::Awaitable<std::vector<ExtractedMemory>> extract_goal_learnings(Conversation messages, std::string goal_objective,
                                                                     LLMFunc llm_func, GoalLearningsOptions options) {
  // Nothing to learn from, so the model is not called.
  if (messages.empty() || velk::py::strip_view(goal_objective).empty()) co_return std::vector<ExtractedMemory>();

  const TruncatedMessages kept = _truncate_messages_head_tail(messages, options.max_chars);
  const std::string trace = transcript(kept.messages);
  // Detected from the finished transcript and kept local; unlike an extractor pass, this leaves no
  // language behind for a later conversion.
  const std::string language = detect_language(trace);
  std::string user_prompt = "## Goal Objective\n\n" + goal_objective;
  user_prompt += "\n\n## Execution Trace\n\n";
  user_prompt += trace;
  user_prompt += "\n\n## Instructions\n\nExtract actionable learnings from the above goal execution.";
  if (language == "zh") user_prompt += "\n\n**IMPORTANT**: Write all learnings in Chinese (中文).";
  user_prompt += "\nReturn ONLY a valid JSON array, no other text.\n";

  std::vector<ExtractedMemory> learnings;
  std::exception_ptr error;
  try {
    // Thrown inside the block so that a missing function takes the same path as a failed call: a
    // warning and an empty list.
    if (!llm_func) throw velk::TypeError("'NoneType' object is not callable");
    std::string system_prompt(detail::GOAL_LEARNINGS_PROMPT);
    const std::string reply = co_await llm_func(std::move(system_prompt), std::move(user_prompt));
    for (ExtractedMemory& item : _parse_response(reply)) {
      // No type switches are consulted and digests get no special treatment: each item must meet
      // both floors, with exactly 0.7 and 0.6 still passing.
      if (item.confidence >= kGoalMinConfidence && item.importance >= kGoalMinImportance && !is_blank_memory(item)) {
        learnings.push_back(std::move(item));
      }
    }
    if (!learnings.empty()) {
      // Logged before the cut below: with 12 qualifying items the log says 12 while 8 are
      // returned.
      logger().infof("Extracted %d goal learnings from %d messages", learnings.size(), messages.size());
    }
    // Keeps the first eight in reply order, whatever their scores.
    if (learnings.size() > kGoalMaxItems) learnings.resize(kGoalMaxItems);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // As in the extractor pass, cancellation goes on to the caller and is not turned into an empty
    // list.
    velk::rethrow_if_cancelled(error);
    logger().warningf("Goal learnings extraction failed: %s", velk::error_message(error));
    co_return std::vector<ExtractedMemory>();
  }
  co_return learnings;
}

}  // namespace velk_agent_harness::toolkits::memory::strategies
