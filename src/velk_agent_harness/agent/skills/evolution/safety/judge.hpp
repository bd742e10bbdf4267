// [INPUT]
// - The evolved skill content, beside the content before the fix and the
//   error that triggered it.
//
// [OUTPUT]
// - JudgeResult: the judge's confidence and its reason.
// - EvolutionJudge: scores one fix with a chat model.
//
// [POS]
// Model judge that runs after a patch and scores the elegance and safety of
// the fix: a confidence from 0.0 to 1.0 that the caller uses to decide whether
// the patch can be applied silently or needs human review.
//
// The judge applies no threshold of its own. Whenever it obtains no score (no
// model, a failed call, a reply without a readable number) it answers 0.5.
// It sees only the first 2000 characters of each version and the first 1000
// of the error; the texts go into the prompt verbatim and nothing runs them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "velk/async.hpp"
#include "velk/llm/chat_model.hpp"

namespace velk_agent_harness::agent::skills::evolution::safety {

struct JudgeResult {
  // In [0, 1] for every result evaluate gives; 0.5 is the neutral answer.
  double confidence;
  // The model's whole reply, stripped, or the text of a neutral answer.
  std::string reason;

  bool operator==(const JudgeResult&) const = default;
};

// Holds its model and nothing else, so any number of evaluations may run at
// once on one judge; each makes at most one model call.
class EvolutionJudge {
 public:
  // `judge_llm` is meant to be a cheap model; the judge never inspects it.
  explicit EvolutionJudge(velk::llm::ChatModelPtr judge_llm = nullptr);

  // Asks the model for a confidence that the fix from `original_content` to
  // `evolved_content` is correct, safe and concise:
  // - no model: {0.5, "No judge LLM configured"}, nothing called or logged;
  // - otherwise one call with a single HumanMessage holding the prompt, and
  //   the reply text stripped and parsed; logs at info level "Evolution Judge
  //   scored fix with confidence %.2f: %s" with the first 100 characters of
  //   the reason;
  // - the call fails, the reply is not text, or parsing fails: {0.5, "LLM
  //   judge evaluation failed: " + the error's message}, logged at error
  //   level "LLM judge evaluation failed: %s".
  // A cancellation passes through unlogged, as does an exception that is not
  // a std::exception.
  velk::Awaitable<JudgeResult> evaluate(std::string original_content, std::string evolved_content,
                                        std::string error_message) const;

 private:
  // (confidence, reason) from a stripped reply: the first match of
  // "confidence[:\s]+([0-9.]+)", letter case ignored as Python ignores it,
  // read as a number (a value above 1 counts as a percentage), clamped to
  // [0, 1]; 0.5 without a match or when the run is no number ("0.95." is
  // not). The reason is the whole text, bytes that are not UTF-8 read as
  // U+FFFD.
  std::pair<double, std::string> _parse_llm_response(std::string_view content) const;

  // The prompt: the error cut to 1000 characters, each version to 2000.
  std::string _build_judge_prompt(std::string_view original_content, std::string_view evolved_content,
                                  std::string_view error_message) const;

  velk::llm::ChatModelPtr _judge_llm;
};

}  // namespace velk_agent_harness::agent::skills::evolution::safety
