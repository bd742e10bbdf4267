// [INPUT]
// - ProfileEntry, SemanticMemory, EpisodicMemory, ProceduralMemory, MemoryType,
//   MemoryLifecycle, PreferenceType (host memory model).
// - extract_tool_edicts, associate_tool (host tool capture).
// [OUTPUT]
// - MemoryExtractor: profile, semantic, episodic, procedural and task-digest
//   extraction.
// - FeedbackSignal.
// [POS]
// Automatic memory extractor: analyses user conversations with an LLM,
// detects correction signals, and detects the language of a conversation
// (Chinese when CJK characters make up 30 % or more of it).
//
// A conversation is a list of entries, string-keyed maps with "role" and
// "content" (velk::Json). A content is a text or a list of content blocks and
// is read through velk::llm::content_to_text. A missing role reads as "user"
// in transcript lines only; the feedback scan and the tool-edict scan take an
// entry without "role" as not from the user. Character counts are code points.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velk/json.hpp"
#include "velk/llm/chat_model.hpp"
#include "velk_agent_harness/toolkits/memory/types.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

// Detected feedback polarity from user messages.
enum class FeedbackSignal {
  POSITIVE,  // "positive"
  NEGATIVE,  // "negative"
  NONE,      // "none"
};
std::string_view to_string(FeedbackSignal signal) noexcept;

// How the extractor is meant to extract; nothing reads it.
enum class ExtractionMode {
  EXPLICIT,  // "explicit"
  IMPLICIT,  // "implicit"
  HYBRID,    // "hybrid"
};
std::string_view to_string(ExtractionMode mode) noexcept;

// The settings of an extractor. A plain value with no validation; an
// extractor holds it through a shared pointer and reads it anew on every
// pass, so a change shows in the next pass.
struct ExtractionConfig {
  ExtractionMode mode = ExtractionMode::HYBRID;
  bool extract_profile = true;
  bool extract_semantic = true;
  bool extract_episodic = true;
  bool extract_procedural = true;
  bool enable_task_digest = false;
  double min_confidence = 0.8;
  double min_importance = 0.6;
  bool require_confirmation = true;
  // Cap on the items of one pass other than its one task digest.
  std::int64_t max_extractions_per_turn = 5;
  // Reported as the result's model_used; the model call gets no model name.
  std::string extraction_model = "gpt-4o-mini";
  // Character budget of the conversation shown to the model.
  std::int64_t max_input_chars = 80000;

  bool operator==(const ExtractionConfig&) const = default;
};

// The plain model call: (system prompt, user prompt) -> reply text.
using LLMFunc = velk::llm::LLMFunc;

// One host record built from an extracted item.
using ConcreteMemory = std::variant<ProfileEntry, SemanticMemory, EpisodicMemory, ProceduralMemory>;

// What building an ExtractedMemory takes; `memory_type`, `content` and
// `confidence` are required.
struct ExtractedMemoryInit {
  std::optional<MemoryType> memory_type;
  std::optional<std::string> content;
  std::optional<double> confidence;
  double importance = 0.5;
  std::optional<std::string> profile_key;
  std::optional<std::string> profile_value;
  std::optional<std::string> trigger;
  std::optional<std::string> action;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_rule_priority;
  std::optional<std::string> source_message;
  std::optional<std::string> reasoning;
  std::optional<std::string> application;
  std::optional<PreferenceType> preference_type;
  double preference_strength = 0.0;
  std::optional<std::string> source_error;
};

// One memory item as the model gives it. Built through make or from_json,
// which check every field: the three scores lie in [0, 1] (NaN and infinities
// are out), the two enumerations take only their values, a value of the
// wrong kind is rejected and never coerced, and one violation rejects the
// whole record with velk::ValidationError naming the field
// ("ExtractedMemory.confidence: must be between 0 and 1, got 1.01"). Once
// built it is a plain value.
struct ExtractedMemory {
  MemoryType memory_type = MemoryType::SEMANTIC;
  std::string content;
  double confidence = 0.0;
  double importance = 0.5;
  std::optional<std::string> profile_key;
  std::optional<std::string> profile_value;
  std::optional<std::string> trigger;
  std::optional<std::string> action;
  // Tool name this procedural rule is scoped to (e.g. 'bash_code_execute_tool').
  std::optional<std::string> tool_name;
  // Priority for tool-scoped rules: 'critical', 'high', or 'normal'.
  std::optional<std::string> tool_rule_priority;
  // The user text a tool edict was read from; set by the edict scan only.
  std::optional<std::string> source_message;
  std::optional<std::string> reasoning;
  std::optional<std::string> application;
  std::optional<PreferenceType> preference_type;
  double preference_strength = 0.0;
  // Description of the mistake being corrected (for correction memories).
  std::optional<std::string> source_error;

  bool operator==(const ExtractedMemory&) const = default;

  // The checked record of `init`.
  static ExtractedMemory make(const ExtractedMemoryInit& init);
  // The checked record of a map holding the fields by name: "memory_type"
  // and "preference_type" as value texts, scores as numbers, the rest as
  // texts (null for none). Members not named above are ignored.
  static ExtractedMemory from_json(const velk::Json& values);
};

// The outcome of one extraction pass.
struct ExtractionResult {
  std::vector<ExtractedMemory> memories;
  std::optional<std::string> raw_response;
  std::string model_used;
  double extraction_time_ms = 0.0;
  bool correction_signal_detected = false;
  // How many of `memories` carry a non-empty source_error.
  std::int64_t correction_count = 0;
  bool truncated = false;
  std::int64_t dropped_message_count = 0;

  bool operator==(const ExtractionResult&) const = default;
};

// Keyword-only flags of a pass and of its system prompt.
struct ExtractOptions {
  // The caller has seen correction signals in the conversation.
  bool correction_detected = false;
};

namespace detail {

// The configuration flag that switches each memory type on.
inline constexpr std::array<std::pair<MemoryType, std::string_view>, 5> ENABLED_TYPE_MAP{{
    {MemoryType::PROFILE, "extract_profile"},
    {MemoryType::SEMANTIC, "extract_semantic"},
    {MemoryType::EPISODIC, "extract_episodic"},
    {MemoryType::PROCEDURAL, "extract_procedural"},
    {MemoryType::TASK_DIGEST, "enable_task_digest"},
}};

// Share of CJK ideographs at or above which a text counts as Chinese.
inline constexpr double CHINESE_THRESHOLD = 0.3;
// Leading messages that truncation always keeps (the user's first request).
inline constexpr std::size_t HEAD_MESSAGE_COUNT = 2;
// How many of the newest messages the feedback scan reads.
inline constexpr std::size_t FEEDBACK_SCAN_WINDOW = 6;
// Default character budget of a goal's execution trace.
inline constexpr std::int64_t GOAL_LEARNINGS_MAX_CHARS = 60000;

// The prompt sections, each without a final line break; all but the
// processing rules begin with one.
extern const std::string_view CORE_RULES;
extern const std::string_view MEMORY_TYPES_FULL;
extern const std::string_view PREFERENCE_SECTION;
extern const std::string_view TASK_DIGEST_SECTION;
extern const std::string_view REFLECTION_SECTION;
extern const std::string_view CORRECTION_HINT;
extern const std::string_view GUIDELINES;
extern const std::string_view OUTPUT_FORMAT;
// The system prompt of the goal post-mortem.
extern const std::string_view GOAL_LEARNINGS_PROMPT;

// Whether a conversation entry's "role" is exactly "user" (a missing or
// non-text role is not). velk::TypeError when the entry is not a map.
bool is_user_entry(const velk::Json& entry);

}  // namespace detail

// The value of the configuration flag named `name` (a name of
// detail::ENABLED_TYPE_MAP), or nothing when the configuration has no such
// flag.
std::optional<bool> _config_flag(const ExtractionConfig& config, std::string_view name);

// ---------------------------------------------------------------------------
// Conversation text helpers.

// "zh" when code points U+4E00..U+9FFF make up at least 30 % of the code
// points of `text`, else "en" ("en" for an empty text). Never fails.
std::string detect_language(std::string_view text);

// A conversation cut to a character budget. `messages` refers to the
// caller's entries, which must outlive it, and to `marker` when one was put
// in.
struct TruncatedMessages {
  std::vector<const velk::Json*> messages;
  // How many messages were left out (0: the conversation is whole).
  std::int64_t dropped = 0;
  // The omission marker {"role": "system", "content": "[... N messages
  // omitted due to context limit ...]"}; null when nothing was left out.
  std::shared_ptr<const velk::Json> marker;
};

// Keeps the first two messages and the newest messages that fit in what
// `max_chars` leaves after them, with an omission marker between the two
// parts; the walk from the newest stops at the first message that does not
// fit. A conversation within the budget, or of at most two messages, comes
// back whole. When messages are left out, logs a warning with the total,
// the kept character count and the number left out. A message's length is
// the code-point count of its content's text; the marker is not counted.
// velk::TypeError for an entry that is not a map or a content of another
// kind.
TruncatedMessages _truncate_messages_head_tail(std::span<const velk::Json> messages, std::int64_t max_chars);

// ---------------------------------------------------------------------------
// System prompt.

// The extraction pass's system prompt for `config`'s type switches, the
// conversation's language ("zh" adds the instruction to write in Chinese)
// and the correction flag. With no memory type switched on, the short prompt
// that asks for an empty array.
std::string _build_system_prompt(const ExtractionConfig& config, std::string_view language = "en",
                                 ExtractOptions options = {});

// ---------------------------------------------------------------------------
// Feedback and correction signals.

// Scans the user messages among the last six messages (of any role) for
// corrections and praise. A correction in any of them gives NEGATIVE at once;
// otherwise praise in any gives POSITIVE; otherwise NONE. English patterns
// ignore case. Logs nothing; fails only on an entry that is not a map or a
// user content of another kind than text, list or null.
FeedbackSignal detect_feedback_signals(std::span<const velk::Json> messages);

// detect_feedback_signals(messages) == NEGATIVE.
bool detect_correction_signals(std::span<const velk::Json> messages);

// ---------------------------------------------------------------------------
// Extraction pass.

// A conversation: entries in order, oldest first.
using Conversation = std::vector<velk::Json>;

// The memory items of a model reply, in reply order. The reply is trimmed
// and decoded from the first "[" that has a "]" after it, or the first "{"
// that has a "}" after it, whichever comes first, to the last closer of that
// kind (else the whole text). An undecodable reply gives no items and a
// warning; a value that is not a list gives no items silently; an element
// that does not make a valid item is skipped with a warning. Scores convert
// as Python's float() does (numbers, true/false, numeric text).
std::vector<ExtractedMemory> _parse_response(std::string_view raw);

// What one pass made of the model's reply, for a caller that reports it.
struct ReplyTally {
  // The well-formed items of the reply.
  std::int64_t proposed = 0;
  // Items that met the floors and the type switches but were left out by
  // max_extractions_per_turn.
  std::int64_t over_cap = 0;
  // The reply did not decode to a list (prose, broken JSON, a map), so the
  // pass could read nothing from it; an empty list is read.
  bool unreadable = false;

  bool operator==(const ReplyTally&) const = default;
};

class MemoryExtractor;

// extract_memories_from_conversation with a pass of `extractor` (its
// configuration and model function) instead of a pass of its own, so that
// the caller converts the items with extractor.to_concrete_memories in the
// language that this pass detected. When `tally` is given, it is set to what
// the pass made of the reply (zero when no reply came).
velk::Awaitable<ExtractionResult> extract_memories_with_extractor(MemoryExtractor& extractor, Conversation messages,
                                                                  ExtractOptions options = {},
                                                                  ReplyTally* tally = nullptr);

// Extracts memorable information from conversations via LLM.
class MemoryExtractor {
 public:
  // A null configuration gives the extractor a default one of its own. An
  // empty model function makes every pass return an empty result.
  explicit MemoryExtractor(std::shared_ptr<ExtractionConfig> config = nullptr, LLMFunc llm_func = {});

  // Read anew on every pass.
  std::shared_ptr<ExtractionConfig> config;
  LLMFunc llm_func;
  // The language of the conversation of the latest pass that got as far as
  // detecting it; "en" before any. Overlapping passes on one extractor
  // overwrite each other's value.
  std::string _last_detected_language = "en";

  // One extraction pass: cuts the conversation to the configured budget,
  // detects its language, asks the model once and keeps the items that the
  // configuration allows: at most max_extractions_per_turn items of the other
  // kinds that meet both floors (a semantic or episodic item needs a content
  // that is not blank), in reply order, then the first non-blank task digest.
  // `context`, when it is a non-empty map, is shown to the model as JSON.
  // Errors of the cut, the transcript and the context's encoding reach the
  // caller; from the system prompt on, an error gives an empty result and a
  // warning; cancellation reaches the caller. The extractor must outlive the
  // pass.
  velk::Awaitable<ExtractionResult> extract(Conversation messages, std::optional<velk::Json> context = std::nullopt,
                                            ExtractOptions options = {});

  // The host records of `extracted`, in order, in the language of the latest
  // pass: a profile item with key and value gives a profile entry; a semantic
  // or episodic item with content gives a memory; a procedural item with
  // trigger and action gives a rule (priority NORMAL unless it names one); a
  // task digest gives its episode and the two working-state profile entries
  // (its text, then the time). Items that fail their condition give nothing.
  // A priority text that is not a ToolRulePriority value fails the call.
  std::vector<ConcreteMemory> to_concrete_memories(const std::vector<ExtractedMemory>& extracted,
                                                   std::optional<std::string> source_chat_id = std::nullopt) const;

 private:
  friend velk::Awaitable<ExtractionResult> extract_memories_with_extractor(MemoryExtractor&, Conversation,
                                                                           ExtractOptions, ReplyTally*);
  // extract, reporting in `tally` (when given) what the pass made of the reply.
  velk::Awaitable<ExtractionResult> extract_tallied(Conversation messages, std::optional<velk::Json> context,
                                                    ExtractOptions options, ReplyTally* tally);
};

// Every tool edict that a user message states (host tool capture) as a
// critical procedural item, then one extraction pass over the whole
// conversation. The result is the pass's, with the edict items in front of
// its memories; the edicts pass no filter of the pass. Errors of the edict
// scan reach the caller, and then no pass runs.
velk::Awaitable<ExtractionResult> extract_memories_from_conversation(Conversation messages, LLMFunc llm_func,
                                                                     std::shared_ptr<ExtractionConfig> config = nullptr,
                                                                     ExtractOptions options = {});

struct GoalLearningsOptions {
  // Character budget of the execution trace.
  std::int64_t max_chars = detail::GOAL_LEARNINGS_MAX_CHARS;
};

// A post-mortem of a finished goal run: one model call over the objective and
// the trace asks for learnings that help later runs. Keeps the items with
// confidence at least 0.7 and importance at least 0.6 (a semantic or episodic
// item also needs a content that is not blank), at most 8. No messages or a
// blank objective give nothing without a call. Errors of the trace reach the
// caller; from the model call on, an error gives nothing and a warning;
// cancellation reaches the caller.
velk::Awaitable<std::vector<ExtractedMemory>> extract_goal_learnings(Conversation messages, std::string goal_objective,
                                                                     LLMFunc llm_func, GoalLearningsOptions options = {});

}  // namespace velk_agent_harness::toolkits::memory::strategies
