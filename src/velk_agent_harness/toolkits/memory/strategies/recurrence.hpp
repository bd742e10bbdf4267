// [INPUT]
// - RecurrenceConfig (memory configuration): recurrence detection configuration.
// - EmbeddingProtocol (host protocols.embedding): text to vector.
// - VectorStoreProtocol, VectorDocument (host protocols.vector): vector storage.
// [OUTPUT]
// - RecurrenceDetector: detects recurrent topics across sessions and triggers
//   LLM consolidation.
// - RecurrenceResult: detection result with triggered flag and consolidated content.
// [POS]
// Recurrence-triggered memory consolidation: topics that appear repeatedly
// across sessions are detected by embedding similarity, and an LLM refines
// them into long-term memories. An importance-preemption bypass lets safety,
// health and identity signals consolidate at once, on their first occurrence.
//
// The buffer is the collection "<prefix>_recurrence_buffer" in the caller's
// vector store; its documents carry no user or session id, so the prefix
// decides what one buffer spans. A summary with an importance keyword comes
// back as it stands (a credential in it included): the caller redacts
// before keeping it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/async.hpp"
#include "velk/llm/chat_model.hpp"
#include "velk_agent_harness/toolkits/memory/protocols/embedding.hpp"
#include "velk_agent_harness/toolkits/memory/protocols/vector.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

// The plain model call: (system prompt, user prompt) -> reply text.
using LLMFunc = velk::llm::LLMFunc;

namespace detail {

inline constexpr std::string_view RECURRENCE_COLLECTION_SUFFIX = "_recurrence_buffer";

// Matched as substrings of the ASCII-lowered summary.
inline constexpr std::array<std::string_view, 19> IMPORTANCE_KEYWORDS_EN{
    "allergic",  "allergy",  "anaphylaxis", "asthma",      "credential", "deadline", "diabetes",
    "disability", "emergency", "epilepsy",  "hospital",    "intolerance", "medication", "password",
    "phobia",    "prescription", "trauma",   "urgent",      "wheelchair",
};

// Matched as substrings of the summary as it stands.
inline constexpr std::array<std::string_view, 19> IMPORTANCE_KEYWORDS_CN{
    "创伤", "过敏", "癫痫", "药物", "密码", "急诊", "糖尿病",   "处方", "哮喘", "截止日期",
    "不耐受", "医院", "凭证", "紧急", "残疾", "饮食禁忌", "恐惧", "密钥", "轮椅",
};

// The system prompt of the fusion call: 8 lines, each ending in "\n".
extern const std::string_view CONSOLIDATION_SYSTEM_PROMPT;

}  // namespace detail

// Whether `text` holds an importance keyword: an English one anywhere in the
// text lowered (ASCII letters only; no other case mapping changes an English
// match) or a Chinese one anywhere in the text. Plain substring tests, so
// "deadlines" and "insurgent" match too.
bool _is_important(std::string_view text);

// The outcome of one check_recurrence call.
struct RecurrenceResult {
  // Consolidation was triggered (preemption or recurrence); the memory text
  // is then in consolidated_content.
  const bool triggered;
  // The fused text (recurrence) or the summary itself (preemption).
  const std::optional<std::string> consolidated_content = std::nullopt;
  // Sessions on this topic, this one included.
  const std::int64_t recurrence_count = 0;
  // Short label of the topic.
  const std::optional<std::string> topic_summary = std::nullopt;

  bool operator==(const RecurrenceResult&) const = default;
};

// The constructor's parameters. The first three are required; nothing is
// validated.
struct RecurrenceDetectorOptions {
  std::shared_ptr<protocols::EmbeddingProtocol> embedding;
  std::shared_ptr<protocols::VectorStoreProtocol> vector;
  std::string collection_prefix;
  // Least cosine similarity of a stored summary that counts as the same topic.
  double similarity_threshold = 0.7;
  // Sessions (this one included) at which a topic triggers.
  std::int64_t recurrence_k = 4;
  // Most documents the buffer keeps.
  std::int64_t buffer_capacity = 200;
  bool importance_preemption = true;
};

class RecurrenceDetector {
 public:
  // Calls nothing outside.
  explicit RecurrenceDetector(RecurrenceDetectorOptions options);

  // Checks one session summary:
  //   - blank (after trimming): not triggered, count 0; no outside call;
  //   - an importance keyword (while preemption is on): triggered at once,
  //     the summary unchanged as content, count 1, topic
  //     "importance_preemption"; nothing is stored;
  //   - otherwise the summary is embedded, the buffer searched (at most
  //     recurrence_k + 5 hits at or above the threshold) and the summary
  //     stored; the buffer is then cut back to its capacity. With fewer than
  //     recurrence_k sessions (hits + 1) the result is not triggered. From
  //     recurrence_k on, `llm_func` fuses the hits' texts and the summary
  //     (without `llm_func` the summary stands in); the fused text comes
  //     back triggered with the topic (the first 100 characters of the
  //     summary) and the hits leave the buffer, while the summary stays as
  //     the topic's first earlier session.
  // When a model fails or answers blank, the result is that of a topic not
  // yet recurrent and no hit is removed, so the topic triggers at a later
  // session. Errors of the
  // embedding model and the vector store reach the caller, with whatever was
  // done before them left done. The detector, its store and model must
  // outlive the call.
  velk::Awaitable<RecurrenceResult> check_recurrence(std::string session_summary, LLMFunc llm_func = {});

  // ---- Steps, public so each can be checked on its own.

  // Ensures the buffer collection once per detector (again after a failure).
  velk::Awaitable<void> _ensure_collection();
  // Removes the documents the store scrolls first until at most
  // buffer_capacity are left (the reference store scrolls oldest first).
  velk::Awaitable<void> _evict_old_entries();
  // The fused memory text of `snippets` (oldest first, the current summary
  // last), as the model wrote it; the current summary without `llm_func`;
  // nothing when the call fails (logged at warning level) or the reply is
  // blank.
  velk::Awaitable<std::optional<std::string>> _consolidate(std::vector<std::string> snippets, LLMFunc llm_func);

  const std::string& collection() const noexcept { return _collection; }
  bool initialized() const noexcept { return _initialized; }

 private:
  std::shared_ptr<protocols::EmbeddingProtocol> _embedding;
  std::shared_ptr<protocols::VectorStoreProtocol> _vector;
  std::string _collection;
  double _similarity_threshold;
  std::int64_t _recurrence_k;
  std::int64_t _buffer_capacity;
  bool _importance_preemption;
  bool _initialized = false;
};

}  // namespace velk_agent_harness::toolkits::memory::strategies
