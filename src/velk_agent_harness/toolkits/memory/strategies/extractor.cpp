// Records, conversation text helpers and feedback signals of the extractor.
#include "velk_agent_harness/toolkits/memory/strategies/extractor.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "velk/enum_table.hpp"
#include "velk/errors.hpp"
#include "velk/llm/content.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk/record.hpp"
#include "velk/regex.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

namespace {

// Builds checked memory records and provides the text side of extraction: language detection,
// cutting a conversation to a character budget, and scanning user messages for corrections or
// praise. ExtractedMemory::make packs its arguments into a JSON map and hands it to from_json, so
// both ways of building a record pass the same checks. detect_feedback_signals cleans the text of
// each recent user entry and searches it with two pattern lists, corrections before praise. Those
// lists are compiled on first use and shared by later calls.
velk::Logger& logger() { return velk::get_logger("velk_agent_harness.toolkits.memory.strategies.extractor"); }

using velk::Json;

// ------------------------------------------------------------ records --

std::optional<std::string> optional_text(const velk::JsonReader& in, std::string_view key) {
  std::optional<velk::JsonReader> member = in.get(key);
  if (!member) return std::nullopt;
  return member->text();
}

// An empty `fallback` marks the field as required. Without "importance" (fallback 0.5) the result
// is 0.5, while without "confidence" (no fallback) the read through at() fails. `member` can be
// empty only when a fallback was given, so *fallback then has a value.
double score(const velk::JsonReader& in, std::string_view key, std::optional<double> fallback) {
  std::optional<velk::JsonReader> member = fallback ? in.get(key) : std::optional(in.at(key));
  if (!member) return *fallback;
  return member->number({.minimum = 0.0, .maximum = 1.0});
}

// The accepted memory_type texts come from the table that also maps types to configuration flags,
// so a type added there is accepted by from_json as well.
std::vector<std::string> value_texts(std::span<const std::pair<MemoryType, std::string_view>> table) {
  std::vector<std::string> out;
  for (const auto& entry : table) out.emplace_back(to_string(entry.first));
  return out;
}

// An absent text becomes an explicit null, which from_json reads back as none.
Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// ------------------------------------------------------- conversation --

// The code-point length of an entry's content text.
std::int64_t message_length(const Json& entry) {
  // A plain text is counted in place; only block lists need their text built.
  if (entry.is_object()) {
    const auto content = entry.find("content");
    if (content != entry.end() && content->is_string()) {
      return static_cast<std::int64_t>(velk::py::len(content->get_ref<const std::string&>()));
    }
  }
  return static_cast<std::int64_t>(velk::py::len(velk::llm::entry_content_text(entry)));
}

// ----------------------------------------------------------- feedback --

// Python's \s, which PCRE2 spells out (its own \s misses U+001C..U+001F).
std::string with_python_whitespace(std::string_view pattern) {
  // The replacement brings its own brackets, so patterns must keep \s outside a character class;
  // inside one the brackets would nest and change the meaning.
  const std::string space = "[" + std::string(velk::py::WHITESPACE_CLASS) + "]";
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Escapes are consumed as pairs, so a backslash that is itself escaped does not join the
    // letter after it: in \\s the first two characters are copied together and the "s" follows as
    // a plain letter.
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        out += space;
      } else {
        out.append(pattern.substr(i, 2));
      }
      ++i;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

std::vector<velk::Regex> compile(std::span<const std::string_view> english, std::span<const std::string_view> chinese) {
  std::vector<velk::Regex> out;
  for (std::string_view p : english) out.emplace_back(with_python_whitespace(p), velk::RegexFlags{.ignore_case = true});
  for (std::string_view p : chinese) out.emplace_back(with_python_whitespace(p));
  return out;
}

// Corrections. "不正确" and its softened forms are corrections, though
// "正确" is praise; "没错了" affirms, so "错了" does not count after "没".
const std::vector<velk::Regex>& negative_patterns() {
  static constexpr std::array<std::string_view, 7> kEnglish{
      R"(\bthat(?:'s| is) (?:wrong|incorrect|not (?:right|what I))\b)",
      R"(\byou (?:misunderstood|got it wrong|made a mistake)\b)",
      R"(\bno[,.]?\s+I (?:meant|said|asked|want)\b)",
      R"(\bactually[,.]?\s+(?:it should|you should|the correct)\b)",
      R"(\b(?:please\s+)?(?:redo|try again)\b)",
      R"(\bshould be\b.+\bnot\b)",
      R"(\bthat(?:'s| is) (?:not what I|not correct|not accurate)\b)",
  };
  // These have no \b, unlike the English ones, because Chinese is written without spaces between
  // words and a phrase often sits directly against other word characters.
  static constexpr std::array<std::string_view, 10> kChinese{
      "不对",
      "你(?:理解|搞|弄)错了",
      "你理解有误",
      "重新(?:来|做|试)",
      "换一种",
      "不是这样",
      "(?<!没)错了",
      "不是我(?:要|想要)的",
      "记错了",
      "不(?:完全|太)?正确",
  };
  // A function-local static is initialised once, on the first call, even when threads race for it.
  // Later calls return the same list without compiling again.
  static const std::vector<velk::Regex> patterns = compile(kEnglish, kChinese);
  return patterns;
}

// Some of these also match inside corrections: "正确" is found in "不正确". The list gives a right
// answer only for text that negative_patterns has already failed to match.
const std::vector<velk::Regex>& positive_patterns() {
  static constexpr std::array<std::string_view, 6> kEnglish{
      R"(\b(?:that(?:'s| is) (?:exactly|perfectly|absolutely) (?:right|correct|what I))\b)",
      R"(\b(?:perfect|excellent|awesome|great job|well done|spot on|nailed it)\b)",
      R"(\bthat(?:'s| is) (?:right|correct)\b)",
      R"(\bthank(?:s| you)\s+(?:so much|a lot|very much)\b)",
      R"(\byou remembered\b)",
      R"(\byou (?:got|nailed) it\b)",
  };
  static constexpr std::array<std::string_view, 7> kChinese{
      "太[好棒]了", "非常[好棒]", "完全正确", "就是(?:这个|这样|我要的)", "(?:没错|对的|正确)", "记得(?:很)?准", "你记(?:住|得)了",
  };
  static const std::vector<velk::Regex> patterns = compile(kEnglish, kChinese);
  return patterns;
}

bool any_found(const std::vector<velk::Regex>& patterns, std::string_view text) {
  for (const velk::Regex& pattern : patterns) {
    if (pattern.search(text)) return true;
  }
  return false;
}

}  // namespace

constexpr velk::EnumTable<FeedbackSignal, 3> kFeedbackSignals{{
    {FeedbackSignal::POSITIVE, "positive"},
    {FeedbackSignal::NEGATIVE, "negative"},
    {FeedbackSignal::NONE, "none"},
}};

std::string_view to_string(FeedbackSignal signal) noexcept { return velk::enum_value(kFeedbackSignals, signal); }

constexpr velk::EnumTable<ExtractionMode, 3> kExtractionModes{{
    {ExtractionMode::EXPLICIT, "explicit"},
    {ExtractionMode::IMPLICIT, "implicit"},
    {ExtractionMode::HYBRID, "hybrid"},
}};

std::string_view to_string(ExtractionMode mode) noexcept { return velk::enum_value(kExtractionModes, mode); }

namespace detail {

bool is_user_entry(const Json& entry) {
  if (!entry.is_object()) {
    throw velk::TypeError("a conversation entry must be a map, got " + std::string(velk::json_kind_name(entry)));
  }
  const auto role = entry.find("role");
  // The kind is tested before the text is read, so a null or numeric role answers false instead of
  // failing.
  return role != entry.end() && role->is_string() && role->get_ref<const std::string&>() == "user";
}

}  // namespace detail

// The names repeat the second column of detail::ENABLED_TYPE_MAP by hand. A row added there
// without a branch here gives nothing rather than true or false.
std::optional<bool> _config_flag(const ExtractionConfig& config, std::string_view name) {
  if (name == "extract_profile") return config.extract_profile;
  if (name == "extract_semantic") return config.extract_semantic;
  if (name == "extract_episodic") return config.extract_episodic;
  if (name == "extract_procedural") return config.extract_procedural;
  if (name == "enable_task_digest") return config.enable_task_digest;
  return std::nullopt;
}

// ExtractedMemory ----------------------------------------------------------

ExtractedMemory ExtractedMemory::from_json(const Json& values) {
  static const std::vector<std::string> kMemoryTypes = value_texts(detail::ENABLED_TYPE_MAP);
  static const std::vector<std::string> kPreferenceTypes{std::string(to_string(PreferenceType::EXPLICIT)),
                                                         std::string(to_string(PreferenceType::IMPLICIT))};
  // The name given here starts the path in error messages, as in "ExtractedMemory.confidence".
  const velk::JsonReader in(values, "ExtractedMemory", &velk::raise_validation_error);
  in.map();
  ExtractedMemory out;
  // choice() admits only the listed texts, so the conversion receives a known value. Fields are
  // read in turn and the first violation ends the call: a record with a bad memory_type and a bad
  // confidence reports memory_type.
  out.memory_type = memory_type_from_string(in.at("memory_type").choice(kMemoryTypes));
  out.content = in.at("content").text();
  out.confidence = score(in, "confidence", std::nullopt);
  out.importance = score(in, "importance", 0.5);
  out.profile_key = optional_text(in, "profile_key");
  out.profile_value = optional_text(in, "profile_value");
  out.trigger = optional_text(in, "trigger");
  out.action = optional_text(in, "action");
  out.tool_name = optional_text(in, "tool_name");
  out.tool_rule_priority = optional_text(in, "tool_rule_priority");
  out.source_message = optional_text(in, "source_message");
  out.reasoning = optional_text(in, "reasoning");
  out.application = optional_text(in, "application");
  if (std::optional<velk::JsonReader> preference = in.get("preference_type")) {
    out.preference_type = preference_type_from_string(preference->choice(kPreferenceTypes));
  }
  out.preference_strength = score(in, "preference_strength", 0.0);
  out.source_error = optional_text(in, "source_error");
  return out;
}

// The required fields are left out of the map when unset, so that from_json reports them as
// missing. Without `confidence`, for example, the map has no such key and score() has no fallback
// for it.
ExtractedMemory ExtractedMemory::make(const ExtractedMemoryInit& init) {
  Json values = Json::object();
  if (init.memory_type) values["memory_type"] = to_string(*init.memory_type);
  if (init.content) values["content"] = *init.content;
  if (init.confidence) values["confidence"] = *init.confidence;
  values["importance"] = init.importance;
  values["profile_key"] = optional_json(init.profile_key);
  values["profile_value"] = optional_json(init.profile_value);
  values["trigger"] = optional_json(init.trigger);
  values["action"] = optional_json(init.action);
  values["tool_name"] = optional_json(init.tool_name);
  values["tool_rule_priority"] = optional_json(init.tool_rule_priority);
  values["source_message"] = optional_json(init.source_message);
  values["reasoning"] = optional_json(init.reasoning);
  values["application"] = optional_json(init.application);
  if (init.preference_type) values["preference_type"] = to_string(*init.preference_type);
  values["preference_strength"] = init.preference_strength;
  values["source_error"] = optional_json(init.source_error);
  return from_json(values);
}

// Conversation text helpers --------------------------------------------------

std::string detect_language(std::string_view text) {
  std::size_t total = 0;
  std::size_t chinese = 0;
  // The loop has no step of its own: decode_next moves `pos` past the code point it returns.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = velk::py::decode_next(text, pos);
    ++total;
    if (c >= 0x4E00 && c <= 0x9FFF) ++chinese;
  }
  if (total == 0) return "en";
  // Spaces, punctuation and Latin letters all count in the total. "我用 Python" has 2 ideographs in
  // 9 code points, about 0.22, so "en"; "我喜欢用 Go" has 4 in 7, about 0.57, so "zh".
  const double share = static_cast<double>(chinese) / static_cast<double>(total);
  return share >= detail::CHINESE_THRESHOLD ? "zh" : "en";
}

TruncatedMessages _truncate_messages_head_tail(std::span<const Json> messages, std::int64_t max_chars) {
  TruncatedMessages out;
  // Kept per message because the total, the head sum and the walk from the end each need them, and
  // measuring a block list means building its text.
  std::vector<std::int64_t> lengths;
  lengths.reserve(messages.size());
  std::int64_t total = 0;
  for (const Json& entry : messages) {
    lengths.push_back(message_length(entry));
    total += lengths.back();
  }
  // Two messages or fewer come back whole even when they exceed the budget. Past this point there
  // are more than HEAD_MESSAGE_COUNT messages, so the head loops stay within the span.
  if (total <= max_chars || messages.size() <= detail::HEAD_MESSAGE_COUNT) {
    out.messages.reserve(messages.size());
    for (const Json& entry : messages) out.messages.push_back(&entry);
    return out;
  }

  const std::size_t head = detail::HEAD_MESSAGE_COUNT;
  std::int64_t head_chars = 0;
  for (std::size_t i = 0; i < head; ++i) head_chars += lengths[i];
  // Negative when the head alone exceeds the budget: with 120 head characters and a budget of 100
  // it is -20, and not even an empty message fits. The result is then the head and the marker,
  // still over budget.
  const std::int64_t tail_budget = max_chars - head_chars;

  // Newest first; the walk ends at the first message that does not fit.
  std::int64_t tail_chars = 0;
  // The tail is [tail_start, size). With a budget of 100 and lengths 10, 20, 50, 40, 30, the head
  // takes 30 and leaves 70. The walk takes 30, then 40 to reach exactly 70, and stops at 50, so
  // tail_start is 3 and one message is dropped.
  std::size_t tail_start = messages.size();
  while (tail_start > head && tail_chars + lengths[tail_start - 1] <= tail_budget) {
    --tail_start;
    tail_chars += lengths[tail_start];
  }
  const std::size_t taken = messages.size() - tail_start;
  // At least 1 here: if the whole tail had fitted, the total would have been within max_chars and
  // the early return taken.
  out.dropped = static_cast<std::int64_t>(messages.size() - head - taken);

  logger().warningf("Input truncated for extraction: %d chars → %d chars, %d messages omitted", total,
                    head_chars + tail_chars, out.dropped);

  // `messages` holds a raw pointer to the marker, so the marker lives on the heap under shared
  // ownership; its address stays the same when the result is moved or copied.
  out.marker = std::make_shared<const Json>(Json{
      {"role", "system"},
      {"content", "[... " + std::to_string(out.dropped) + " messages omitted due to context limit ...]"},
  });
  out.messages.reserve(head + 1 + taken);
  for (std::size_t i = 0; i < head; ++i) out.messages.push_back(&messages[i]);
  out.messages.push_back(out.marker.get());
  for (std::size_t i = tail_start; i < messages.size(); ++i) out.messages.push_back(&messages[i]);
  return out;
}

// Feedback and correction signals ----------------------------------------------

FeedbackSignal detect_feedback_signals(std::span<const Json> messages) {
  // The window is cut before roles are looked at. Of 10 messages, indexes 4 to 9 are scanned, and
  // a correction at index 3 goes unseen even if the later entries are all from the assistant.
  const std::span<const Json> window =
      messages.size() > detail::FEEDBACK_SCAN_WINDOW ? messages.last(detail::FEEDBACK_SCAN_WINDOW) : messages;
  bool found_positive = false;
  for (const Json& entry : window) {
    if (!detail::is_user_entry(entry)) continue;
    std::string text = velk::py::strip(velk::llm::entry_content_text(entry));
    if (text.empty()) continue;
    // The matcher refuses invalid UTF-8; such bytes read as U+FFFD.
    if (!velk::py::is_valid_utf8(text)) text = velk::py::to_valid_utf8(text);
    // Tested first, and it ends the scan, so a correction outweighs praise in the same message or
    // an earlier one.
    if (any_found(negative_patterns(), text)) return FeedbackSignal::NEGATIVE;
    // Praise is only noted, since a later user message may still hold a correction. Once noted,
    // the praise patterns are not searched again.
    if (!found_positive && any_found(positive_patterns(), text)) found_positive = true;
  }
  return found_positive ? FeedbackSignal::POSITIVE : FeedbackSignal::NONE;
}

bool detect_correction_signals(std::span<const Json> messages) {
  // A conversation with both signals counts as corrected: "perfect" followed by "that's wrong"
  // gives true.
  return detect_feedback_signals(messages) == FeedbackSignal::NEGATIVE;
}

}  // namespace velk_agent_harness::toolkits::memory::strategies
