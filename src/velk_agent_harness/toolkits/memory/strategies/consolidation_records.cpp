// The consolidation model's reply: the operation records, the reply record
// and the schemas that both tell the model the reply's shape and read it.
#include "velk_agent_harness/toolkits/memory/strategies/consolidation.hpp"

#include "velk/enum_table.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

// These strings are the action names the model is told to use; `update_content` also stands in the
// system prompt, so a rename has to be made there too. The table size must follow the number of
// actions.
constexpr velk::EnumTable<ConsolidationAction, 3> kActions{{
    {ConsolidationAction::MERGE, "merge"},
    {ConsolidationAction::CORRECT, "correct"},
    {ConsolidationAction::UPDATE_CONTENT, "update_content"},
}};

std::string_view to_string(ConsolidationAction action) noexcept { return velk::enum_value(kActions, action); }

namespace {

// For values from 0 to 1, both ends included. The default is shown and the field is not marked
// required, so a reply need not carry it.
velk::FieldRules score() { return {.minimum = 0, .maximum = 1, .show_default = true}; }
velk::FieldRules with_default() { return {.show_default = true}; }
// For the fields an operation means nothing without: the ids it acts on and the new text.
velk::FieldRules required() { return {.required = true}; }

}  // namespace

// Built on the first call and kept for the life of the program; the language makes that first
// build happen once even with several threads. The three score descriptions put the system
// prompt's rubric questions next to the fields that answer them, so a change to the rubric belongs
// in both places.
const velk::RecordSchema<MergeOp>& MergeOp::record_schema() {
  static const auto schema =
      velk::RecordSchema<MergeOp>("MergeOp")
          .field("action", &MergeOp::action, with_default())
          .field("source_ids", &MergeOp::source_ids, required())
          .field("merged_content", &MergeOp::merged_content, required())
          .field("importance", &MergeOp::importance, score())
          .field("accuracy_score", &MergeOp::accuracy_score,
                 {.description = "Score (0-1): Does the merged memory accurately reflect the underlying truth "
                                 "without hallucination?",
                  .minimum = 0,
                  .maximum = 1,
                  .show_default = true})
          .field("anti_fragmentation_score", &MergeOp::anti_fragmentation_score,
                 {.description = "Score (0-1): Does this operation combine fragmented pieces into a cohesive whole?",
                  .minimum = 0,
                  .maximum = 1,
                  .show_default = true})
          .field("redundancy_score", &MergeOp::redundancy_score,
                 {.description = "Score (0-1): Does this operation successfully eliminate duplicate or overlapping "
                                 "information?",
                  .minimum = 0,
                  .maximum = 1,
                  .show_default = true})
          .field("reasoning", &MergeOp::reasoning, {.description = "Reasoning for the scores.", .show_default = true});
  return schema;
}

// Names one memory by `memory_id`, where a merge lists several `source_ids`. It has no importance
// field, so a correction can change the text but not the weight. The score fields carry the same
// range as in MergeOp, without the descriptions.
const velk::RecordSchema<CorrectOp>& CorrectOp::record_schema() {
  static const auto schema = velk::RecordSchema<CorrectOp>("CorrectOp")
                                 .field("action", &CorrectOp::action, with_default())
                                 .field("memory_id", &CorrectOp::memory_id, required())
                                 .field("corrected_content", &CorrectOp::corrected_content, required())
                                 .field("accuracy_score", &CorrectOp::accuracy_score, score())
                                 .field("anti_fragmentation_score", &CorrectOp::anti_fragmentation_score, score())
                                 .field("redundancy_score", &CorrectOp::redundancy_score, score())
                                 .field("reasoning", &CorrectOp::reasoning, with_default());
  return schema;
}

// The system prompt demotes an older correction through this operation, with importance 0.05.
// Since `new_content` is required, even such a demotion has to send the text along. `show_null`
// lets the schema show a null importance, telling the model that the field may be left without a
// number.
const velk::RecordSchema<UpdateContentOp>& UpdateContentOp::record_schema() {
  static const auto schema =
      velk::RecordSchema<UpdateContentOp>("UpdateContentOp")
          .field("action", &UpdateContentOp::action, with_default())
          .field("memory_id", &UpdateContentOp::memory_id, required())
          .field("new_content", &UpdateContentOp::new_content, required())
          .field("importance", &UpdateContentOp::importance, {.show_default = true, .show_null = true})
          .field("accuracy_score", &UpdateContentOp::accuracy_score, score())
          .field("anti_fragmentation_score", &UpdateContentOp::anti_fragmentation_score, score())
          .field("redundancy_score", &UpdateContentOp::redundancy_score, score())
          .field("reasoning", &UpdateContentOp::reasoning, with_default());
  return schema;
}

// The two field names are the keys that both the system prompt and the last line of the user
// prompt ask for. Neither is marked required, so a model that finds nothing to do can leave one
// out.
const velk::RecordSchema<ConsolidationResponse>& ConsolidationResponse::record_schema() {
  static const auto schema =
      velk::RecordSchema<ConsolidationResponse>(
          "ConsolidationResponse", "Parsed LLM consolidation response containing operations and insights.")
          .field("operations", &ConsolidationResponse::operations, with_default())
          .field("insights", &ConsolidationResponse::insights, with_default());
  return schema;
}
}  // namespace velk_agent_harness::toolkits::memory::strategies
