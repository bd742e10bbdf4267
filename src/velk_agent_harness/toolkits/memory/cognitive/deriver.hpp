// [POS]
// Cognitive deriver: turns the latest turns of a conversation into implicit
// user preferences (reply style, depth of explanation, proactivity, or any
// other dimension the model names) with one model call, and records each as
// an implicit semantic memory, as a profile attribute for the three core
// dimensions, and as evidence and claim nodes of the memory graph. The host's
// memory manager creates it, passing itself, and runs it on a session's
// conversation.
//
// What a run stores skips the manager's approval step: conversation text,
// tool output included, can steer the model and so reach profile attributes
// that the host puts into later system prompts. The bypass is this module's
// one memory write and is not offered anywhere else.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk/llm/chat_model.hpp"
#include "velk_agent_harness/toolkits/memory/manager.hpp"
#include "velk_agent_harness/toolkits/memory/stores/graph.hpp"

namespace velk_agent_harness::toolkits::memory::cognitive {

namespace detail {

// The system prompt of a derivation: 28 lines, each ending with a line break.
extern const std::string_view DERIVER_PROMPT;
// Preferences below this confidence are dropped (the floor is inclusive).
inline constexpr double CONFIDENCE_FLOOR = 0.8;
// How many of the newest messages a run shows the model.
inline constexpr std::size_t TRANSCRIPT_WINDOW = 10;

}  // namespace detail

class CognitiveDeriver {
 public:
  // Reads the manager's `_consolidation_llm` and `graph_store` once, here: a
  // model function or graph store the manager gets later is not seen.
  explicit CognitiveDeriver(std::shared_ptr<MemoryManager> manager);

  const std::shared_ptr<MemoryManager> manager;
  const velk::llm::LLMFunc llm_func;
  const std::shared_ptr<stores::GraphStore> graph;

  // One derivation over the ten newest entries of `messages` (maps with
  // "role" and "content"). Gives, keys in this order:
  //   {"skipped": true, "reason": "No LLM configured"} without a model function;
  //   {"skipped": true, "reason": "No messages provided"} without messages;
  //   {"success": true, "extracted_count": n, "has_disruptive_change": flag};
  //   {"success": false, "error": text} when the model call, the reply or a
  //   storage step fails (logged at error level; what was stored stays).
  // A reply item is kept when its confidence is at least 0.8 (a NaN or an
  // infinite one is dropped, one above 1.0 counts as 1.0) and its claim is
  // not empty; kept items are stored one after another. An entry that is not
  // a map, or whose role or content cannot be shown as text, is a
  // velk::TypeError for the caller. Cancellation reaches the caller. The
  // deriver must outlive the run.
  velk::Awaitable<velk::Json> run_derivation(std::string session_id, std::string chat_id,
                                             std::vector<velk::Json> messages);

  // Records one preference. The semantic memory (and, for "reply_style",
  // "cognitive_depth" and "proactivity", the profile attribute) is written
  // through the manager with approval skipped; a failure there is logged at
  // warning level and the step goes on. Then, with a graph store, an
  // "Evidence" node, the session's "Claim" node for the key and scope (found
  // or created), a relationship from the claim to the evidence typed by the
  // host's claim maintenance, and the claim's refreshed texts and counters;
  // errors there reach the caller, and nothing written is rolled back.
  // `pref_key`, `pref_claim`, `scope` and `change_kind` are the reply's
  // values as read and are stored so; where one joins a text (the memory's
  // content, node titles, the claim key) it is written as Python's str()
  // writes it. `confidence` is stored as given.
  velk::Awaitable<void> _store_preference_claim(std::string session_id, std::string chat_id, velk::Json pref_key,
                                                velk::Json pref_claim, double confidence, velk::Json scope,
                                                velk::Json change_kind);
};

}  // namespace velk_agent_harness::toolkits::memory::cognitive
