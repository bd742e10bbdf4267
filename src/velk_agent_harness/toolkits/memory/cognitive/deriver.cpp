/*
 * Asks a language model which preferences a conversation implies and records the accepted ones in
 * memory, profile and graph. run_derivation renders the newest messages, sends them with the fixed
 * prompt and filters the decoded items; _store_preference_claim writes them one at a time, in
 * reply order. A failed memory or profile write is logged and the graph step still runs, while a
 * graph error ends the run. The caller gets a map that says skipped, failed or succeeded.
 * Cancellation is rethrown from both methods instead of being reported.
 */
#include "velk_agent_harness/toolkits/memory/cognitive/deriver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "velk/errors.hpp"
#include "velk/llm/content.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk/record.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/toolkits/memory/_internal/maintenance.hpp"
#include "velk_agent_harness/toolkits/memory/_transcript.hpp"
#include "velk_agent_harness/toolkits/memory/types.hpp"

namespace velk_agent_harness::toolkits::memory::cognitive {

namespace detail {

// The field names and the words for the core dimensions and change kinds are matched literally by
// the code below, so a change here needs the same change there. The confidence limit in the text
// is just a request to the model; run_derivation applies its own floor.
const std::string_view DERIVER_PROMPT = R"(You are an advanced Cognitive Deriver analyzing a conversation.
Your goal is to extract deep, implicit user preferences, communication styles, and constraints from the interaction.
Look closely for friction, corrections, and explicit directives.

## Rules
1. Focus on HOW the user wants the AI to act, not the specific coding facts.
   You must pay special attention to these 3 core dimensions if they appear:
   - "reply_style": Formal/casual, concise/detailed, code-only/explained.
   - "cognitive_depth": Beginner/expert, needs underlying principles or just solutions.
   - "proactivity": Proactive warnings/passive execution.
2. Output ONLY a valid JSON array of objects.
3. Each object MUST have:
   - "preference_key": A short, slug-like identifier (e.g., "reply_style", "cognitive_depth", "proactivity", "coding_paradigm").
   - "preference_claim": A concise, clear sentence describing the preference.
   - "confidence": Float between 0.0 and 1.0 (only output > 0.8).
   - "scope": "global" or a specific domain (e.g., "frontend", "python").
   - "change_kind": "support", "contradict", "supersede", "constrain", or "none" (How this preference relates to past behavior, usually 'none' for new, 'contradict' if user was angry at AI's previous approach).

Example Output:
[
  {
    "preference_key": "reply_style",
    "preference_claim": "User strictly prefers pure code output without markdown explanations.",
    "confidence": 0.95,
    "scope": "global",
    "change_kind": "contradict"
  }
]
)";

}  // namespace detail

namespace {

using velk::Json;

velk::Logger& logger() { return velk::get_logger("velk_agent_harness.toolkits.memory.cognitive.deriver"); }

constexpr std::string_view kChannel = "cognitive_deriver";
// Every derived memory gets this importance, whatever its confidence.
constexpr double kMemoryImportance = 0.8;

// The map has no "success" member, so a caller has to look for "skipped" before reading the
// outcome.
Json skipped(std::string_view reason) {
  Json out = Json::object();
  out["skipped"] = true;
  out["reason"] = reason;
  return out;
}

// Compares the raw JSON value, exactly and with case: "Reply_Style", or a key that is not a text,
// is not a core dimension.
bool is_core_dimension(const Json& key) {
  return key == "reply_style" || key == "cognitive_depth" || key == "proactivity";
}

// Decides both the run's has_disruptive_change flag and the full preference strength of a stored
// memory.
bool is_disruptive(const Json& change_kind) { return change_kind == "contradict" || change_kind == "supersede"; }

// Python's int() of a stored counter: integers as they are, floats cut toward
// zero, true and false as 1 and 0, whole-number text as parsed.
std::int64_t to_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // NaN and infinity have no integer value, and casting them would be undefined behaviour in
    // C++.
    if (!std::isfinite(v)) throw velk::ValueError("cannot convert float " + velk::py::float_repr(v) + " to integer");
    // The cast drops the fraction: 2.9 becomes 2 and -2.9 becomes -2.
    return static_cast<std::int64_t>(v);
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (std::optional<std::int64_t> parsed = velk::py::parse_int(text)) return *parsed;
    throw velk::ValueError("invalid literal for int() with base 10: " + velk::py::repr(text));
  }
  throw velk::TypeError("int() argument must be a string or a real number, not " +
                        std::string(velk::json_kind_name(value)));
}

// A missing counter reads 0, but one that is present as null goes to to_int and throws.
std::int64_t counter(const Json& properties, std::string_view key) {
  const auto it = properties.find(key);
  return it == properties.end() ? 0 : to_int(*it);
}

// The fallback stands in for a missing key alone; a member that is present as null comes back as
// null. The result refers to item or fallback, so use or copy it while both are alive.
const Json& member_or(const Json& item, std::string_view key, const Json& fallback) {
  const auto it = item.find(key);
  return it == item.end() ? fallback : *it;
}

// The ten newest entries, oldest first.
std::vector<const Json*> recent_entries(const std::vector<Json>& messages) {
  // With a window of ten, 25 messages start at index 15. Testing the size first keeps the unsigned
  // subtraction from wrapping when there are fewer messages than the window.
  const std::size_t first =
      messages.size() > detail::TRANSCRIPT_WINDOW ? messages.size() - detail::TRANSCRIPT_WINDOW : 0;
  std::vector<const Json*> recent;
  recent.reserve(messages.size() - first);
  // These pointers refer into messages, which must stay alive and unchanged while they are in use.
  for (std::size_t i = first; i < messages.size(); ++i) recent.push_back(&messages[i]);
  return recent;
}

// The reply's JSON: from its first "[" to its last "]" when that comes
// after it, else the whole reply.
Json decode_reply(const std::string& reply) {
  // Cutting at the outer brackets drops prose or a code fence around the list: "Result: [] done"
  // decodes as "[]". A list wrapped in a map is unwrapped in the same way.
  const std::size_t start = reply.find('[');
  const std::size_t end = reply.rfind(']');
  if (start != std::string::npos && end != std::string::npos && end > start) {
    return velk::py::json_loads(std::string_view(reply).substr(start, end - start + 1));
  }
  return velk::py::json_loads(reply);
}

}  // namespace

// Members are initialised in declaration order, so manager has to be declared before llm_func and
// graph, which read it. Their null tests matter because the check in the body runs only after all
// the initialisers.
CognitiveDeriver::CognitiveDeriver(std::shared_ptr<MemoryManager> manager_)
    : manager(std::move(manager_)),
      llm_func(manager ? manager->_consolidation_llm : velk::llm::LLMFunc()),
      graph(manager ? manager->graph_store : nullptr) {
  if (!manager) throw velk::ValueError("CognitiveDeriver needs a memory manager");
}

// The arguments are taken by value so that the coroutine owns them across its suspensions. Items
// stored before a later one fails stay stored, and the failure map does not count them.
velk::Awaitable<Json> CognitiveDeriver::run_derivation(std::string session_id, std::string chat_id,
                                                      std::vector<Json> messages) {
  if (!llm_func) co_return skipped("No LLM configured");
  if (messages.empty()) co_return skipped("No messages provided");

  std::string user_prompt = "## Recent Conversation\n\n";
  // This runs before the try block, so a malformed conversation entry throws to the caller instead
  // of producing a failure map.
  user_prompt += transcript(recent_entries(messages));
  user_prompt += "\n\n## Task\nExtract implicit preferences as JSON array.";

  std::int64_t stored = 0;
  bool disruptive = false;
  std::exception_ptr error;
  try {
    std::string system_prompt(detail::DERIVER_PROMPT);
    const std::string reply = co_await llm_func(std::move(system_prompt), std::move(user_prompt));
    const Json decoded = decode_reply(reply);
    // Only a list carries items; the empty map and the empty text stand for
    // none, and every other value (null, 0 and false included) is a bad reply.
    const bool empty = (decoded.is_object() && decoded.empty()) ||
                       (decoded.is_string() && decoded.get_ref<const std::string&>().empty());
    if (!decoded.is_array() && !empty) {
      throw velk::ValueError("the derivation reply is not a list but " + std::string(velk::json_kind_name(decoded)));
    }
    // An empty map or text becomes an empty list here, so the run succeeds with an extracted_count
    // of 0.
    const Json items = decoded.is_array() ? decoded : Json::array();
    const Json zero = 0.0;
    const Json default_key = "general_preference";
    const Json empty_text = "";
    const Json global = "global";
    const Json none = "none";
    for (const Json& item : items) {
      // One item of the wrong kind ends the whole run as failed; the items after it are not looked
      // at.
      if (!item.is_object()) {
        throw velk::TypeError("a derived preference must be a map, got " + std::string(velk::json_kind_name(item)));
      }
      double confidence = velk::py::float_of(member_or(item, "confidence", zero));
      // NaN would pass the floor and land in the memory and the graph.
      if (!std::isfinite(confidence) || confidence < detail::CONFIDENCE_FLOOR) continue;
      // A finite value above the range is capped, so 1.7 is stored as 1.0, whereas infinity was
      // already dropped above.
      confidence = std::min(confidence, 1.0);
      Json pref_key = member_or(item, "preference_key", default_key);
      Json pref_claim = member_or(item, "preference_claim", empty_text);
      Json scope = member_or(item, "scope", global);
      Json change_kind = member_or(item, "change_kind", none);
      // This test comes before the disruptive flag is set, so an item without a claim cannot mark
      // the run as disruptive.
      if (!velk::py::truthy(pref_claim)) continue;
      if (is_disruptive(change_kind)) disruptive = true;
      co_await _store_preference_claim(session_id, chat_id, std::move(pref_key), std::move(pref_claim), confidence,
                                       std::move(scope), std::move(change_kind));
      // Counts items whose store call returned, including those whose memory write failed and was
      // merely logged.
      ++stored;
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // Must come before the failure map is built, or a cancelled task would look like an ordinary
    // failed derivation.
    velk::rethrow_if_cancelled(error);
    const std::string message = velk::error_message(error);
    logger().errorf("Cognitive derivation failed: %s", message);
    Json failure = Json::object();
    failure["success"] = false;
    failure["error"] = message;
    co_return failure;
  }
  Json success = Json::object();
  success["success"] = true;
  success["extracted_count"] = stored;
  success["has_disruptive_change"] = disruptive;
  co_return success;
}

// Writes the memory first, then the profile attribute, then the graph: evidence node, claim node,
// the link between them and the claim's new totals. The graph steps depend on each other's
// results, so their order matters.
velk::Awaitable<void> CognitiveDeriver::_store_preference_claim(std::string session_id, std::string chat_id,
                                                               Json pref_key, Json pref_claim, double confidence,
                                                               Json scope, Json change_kind) {
  // One reading of the clock serves the whole call, so the memory's derivation time, the evidence
  // id and the claim's last_evidence_at agree.
  const velk::time::DateTime now = velk::time::DateTime::now_utc();
  const std::string now_text = now.isoformat();
  const std::string timestamp = velk::py::float_repr(now.timestamp());

  const std::string key_text = velk::py::str(pref_key);
  const std::string claim_text = velk::py::str(pref_claim);
  const std::string scope_text = velk::py::str(scope);
  const std::string kind_text = velk::py::str(change_kind);
  // At confidence 0.85 a "contradict" gets strength 1.0, while a "support" keeps 0.85.
  const double normalized_strength = is_disruptive(change_kind) ? 1.0 : std::min(confidence, 1.0);

  SemanticMemory memory;
  memory.content = "User preference [" + key_text + " in " + scope_text + "]: " + claim_text;
  memory.importance = kMemoryImportance;
  memory.confidence = confidence;
  memory.source_chat_id = chat_id;
  memory.preference_type = PreferenceType::IMPLICIT;
  memory.preference_strength = normalized_strength;
  memory.metadata = Json::object();
  memory.metadata["preference_key"] = pref_key;
  memory.metadata["scope"] = scope;
  memory.metadata["change_kind"] = change_kind;
  memory.metadata["derivation_time"] = now_text;

  StoreOptions bypass;
  bypass._bypass_approval = true;
  std::exception_ptr write_error;
  try {
    co_await manager->store(AnyMemory(std::move(memory)), bypass);
    // Shares the try block with the store call, so a failed store also skips the profile.
    // "reply_style" reaches the profile; "coding_paradigm" stays out of it.
    if (is_core_dimension(pref_key)) co_await manager->set_profile_attribute(key_text, pref_claim);
  } catch (...) {
    write_error = std::current_exception();
  }
  if (write_error) {
    velk::rethrow_if_cancelled(write_error);
    logger().warningf("Failed to dual-write semantic memory for derived preference: %s",
                      velk::error_message(write_error));
  }

  // Without a graph the method ends normally, and run_derivation still counts the item.
  if (!graph) co_return;

  // The nodes carry this normalised kind, while the classification further down is given the kind
  // as the model wrote it.
  const std::string normalized_kind = _internal::_normalize_change_kind(kind_text);
  // The timestamp sets apart the evidence of separate derivations in one session. The same id
  // serves as source_memory_id, the property the node is matched on.
  const std::string evidence_id = "evidence:deriver:" + session_id + ":" + timestamp;
  Json evidence = Json::object();
  evidence["id"] = evidence_id;
  evidence["source_memory_id"] = evidence_id;
  evidence["title"] = "Derived Preference: " + key_text;
  evidence["goal"] = "Dialectic Reasoning";
  evidence["result"] = pref_claim;
  evidence["change_kind"] = normalized_kind;
  evidence["key_details"] = "";
  evidence["source_chat_id"] = chat_id;
  evidence["channel_id"] = kChannel;
  evidence["freshness_days"] = 0;
  evidence["primary_namespace"] = session_id;
  std::vector<std::string> evidence_labels{"Evidence"};
  std::vector<std::string> evidence_match{"source_memory_id"};
  const stores::GraphNode evidence_node =
      co_await graph->get_or_create_node(std::move(evidence_labels), std::move(evidence_match), std::move(evidence));

  // Key "reply_style" with scope "global" gives "pref-reply_style-global". The claim's wording is
  // left out, so a changed opinion on the same topic meets the existing claim instead of starting
  // another.
  const std::string claim_key_id = "pref-" + key_text + "-" + scope_text;
  const std::string model_summary = "Preference [" + scope_text + "]: " + claim_text;
  Json claim = Json::object();
  claim["id"] = "claim:" + session_id + ":" + claim_key_id;
  claim["primary_namespace"] = session_id;
  claim["claim_key"] = claim_key_id;
  claim["title"] = "User Preference: " + key_text;
  claim["goal"] = "Preference";
  claim["claim_text"] = pref_claim;
  claim["change_kind"] = normalized_kind;
  claim["key_details"] = "";
  claim["model_summary"] = model_summary;
  claim["confidence"] = confidence;
  claim["freshness_days"] = 0;
  claim["freshness"] = "fresh";
  claim["contradiction_status"] = to_string(ClaimConflictState::NONE);
  claim["contradiction_count"] = 0;
  // Starts at 0 because the update at the end adds the current evidence, which brings a new claim
  // to 1.
  claim["evidence_count"] = 0;
  claim["last_result"] = pref_claim;
  claim["result_polarity"] = "neutral";
  claim["latest_relationship_type"] = "SUPPORTED_BY";
  claim["last_evidence_at"] = now_text;
  claim["latest_channel_id"] = kChannel;
  claim["latest_source_memory_id"] = evidence_id;
  std::vector<std::string> claim_labels{"Claim"};
  // Matching on the session as well keeps equal preferences from different sessions in separate
  // claims.
  std::vector<std::string> claim_match{"primary_namespace", "claim_key"};
  const stores::GraphNode claim_node =
      co_await graph->get_or_create_node(std::move(claim_labels), std::move(claim_match), std::move(claim));

  // The counters are taken from the node before it is updated, since the new totals build on them.
  const std::int64_t existing_evidence_count = counter(claim_node.properties, "evidence_count");
  std::int64_t contradiction_count = counter(claim_node.properties, "contradiction_count");
  const auto last_result = claim_node.properties.find("last_result");
  // Goal, details and polarity are the same on both sides, so what varies is the old and new
  // result text, the evidence count and the model's change kind.
  _internal::ClaimRelationArgs relation;
  relation.existing_goal = "Preference";
  relation.existing_result = last_result == claim_node.properties.end() ? "" : velk::py::str(*last_result);
  relation.existing_key_details = "";
  relation.existing_polarity = "neutral";
  relation.new_goal = "Preference";
  relation.new_result = claim_text;
  relation.new_key_details = "";
  relation.new_polarity = "neutral";
  relation.existing_evidence_count = existing_evidence_count;
  relation.explicit_change_kind = kind_text;
  const std::pair<std::string, bool> classified = _internal::_classify_claim_relation(relation);
  const std::string& relationship_type = classified.first;
  const bool is_conflicted = classified.second;
  // The count only grows, while the status is worked out afresh each time: after two conflicts, a
  // supporting item leaves the count at 2 and sets the status back to NONE.
  if (is_conflicted) ++contradiction_count;
  const ClaimConflictState status = is_conflicted ? ClaimConflictState::CONFLICTED : ClaimConflictState::NONE;

  Json link = Json::object();
  link["confidence"] = confidence;
  link["freshness_days"] = 0.0;
  // The link runs from claim to evidence and is made before the totals change, so if it fails the
  // evidence count is not raised.
  co_await graph->create_relationship(claim_node.id, evidence_node.id, relationship_type, std::move(link));

  // Carries the values that move with new evidence and leaves out the claim's identity, title and
  // goal. A claim with three pieces of evidence goes to four, and last_result becomes the text
  // that the next derivation is compared with.
  Json update = Json::object();
  update["claim_text"] = pref_claim;
  update["change_kind"] = normalized_kind;
  update["model_summary"] = model_summary;
  update["confidence"] = confidence;
  update["freshness_days"] = 0;
  update["freshness"] = "fresh";
  update["contradiction_status"] = to_string(status);
  update["contradiction_count"] = contradiction_count;
  update["evidence_count"] = existing_evidence_count + 1;
  update["last_result"] = pref_claim;
  update["latest_relationship_type"] = relationship_type;
  update["last_evidence_at"] = now_text;
  update["latest_source_memory_id"] = evidence_id;
  co_await graph->update_node_properties(claim_node.id, std::move(update));
}

}  // namespace velk_agent_harness::toolkits::memory::cognitive
