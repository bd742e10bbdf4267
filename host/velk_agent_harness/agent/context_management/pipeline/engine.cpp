#include "velk_agent_harness/agent/context_management/pipeline/engine.hpp"

#include <chrono>

#include "velk/errors.hpp"
#include "velk/saturating.hpp"
#include "velk_agent_harness/agent/context_management/infra/workspace_offload.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/cache_breakpoint_marker.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/compaction_recall_processor.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/expired_cache_trim_processor.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/media_filter.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/media_inliner.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/sieve_processor.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/thinking_cleaner.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/tidy_processor.hpp"

namespace velk_agent_harness::agent::context_management::pipeline {

ContextPipeline::ContextPipeline(std::vector<ProcessorPtr> processors) {
  for (auto& p : processors) add_processor(std::move(p));
}

void ContextPipeline::add_processor(ProcessorPtr processor) {
  if (!processor) throw velk::ValueError("a pipeline processor must not be null");
  processors_.push_back(std::move(processor));
}

velk::Awaitable<ContextPtr> ContextPipeline::process(ContextPtr ctx, std::vector<ProcessorStep>* steps) {
  if (!ctx) throw velk::ValueError("the pipeline needs a context");
  for (const auto& processor : processors_) {
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t saved_before = ctx->tokens_saved;
    const bool run = co_await processor->should_process(ctx);
    if (run) {
      // A processor gives back the context it was handed; the pipeline keeps
      // working on that one object.
      co_await processor->process(ctx);
    }
    if (steps) {
      const auto elapsed = std::chrono::steady_clock::now() - started;
      ProcessorStep step;
      step.name = std::string(processor->name());
      step.ran = run;
      // A processor may have set any value: the step's change is held at the limits too.
      step.tokens_saved = velk::saturating_sub(ctx->tokens_saved, saved_before);
      step.microseconds = std::chrono::duration<double, std::micro>(elapsed).count();
      steps->push_back(std::move(step));
    }
  }
  co_return ctx;
}

std::vector<ProcessorPtr> build_default_processors() {
  // The order the processors rely on:
  //   sieve ("filter") -> expired-cache trim ("cache_ttl_prune") -> compaction recall
  //   ("pre_compact") -> compress / session notes / summarize -> thinking cleaner
  //   -> media sieve -> tidy ("normalize") -> explicit cache ("explicit_cache")
  //   -> media inliner.
  // The explicit cache comes after everything that reduces the context, so its
  // breakpoints fall on the final list; the media inliner runs right before
  // the model call.
  std::vector<ProcessorPtr> list;
  list.push_back(std::make_shared<processors::SieveProcessor>());
  // Expired tool results are archived into the workspace folder current at each offload.
  list.push_back(std::make_shared<processors::ExpiredCacheTrimProcessor>(
      processors::ExpiredCacheTrimProcessor::Options{.on_prune_offload = infra::make_workspace_offload_callback()}));
  {
    // The recall asks the very compaction processors that run after it.
    auto compress = std::make_shared<processors::CompressProcessor>();
    auto session_notes = std::make_shared<processors::SessionNotesProcessor>();
    auto summarize = std::make_shared<processors::SummarizeProcessor>();
    list.push_back(std::make_shared<processors::CompactionRecallProcessor>(processors::CompactionRecallProcessorOptions{
        .compress_processor = compress, .summarize_processor = summarize, .session_notes_processor = session_notes}));
    list.push_back(compress);
    list.push_back(session_notes);
    list.push_back(summarize);
  }
  list.push_back(std::make_shared<processors::ThinkingBlockCleaner>());
  list.push_back(std::make_shared<processors::MediaSieveProcessor>());
  list.push_back(std::make_shared<processors::TidyProcessor>());
  list.push_back(std::make_shared<processors::ExplicitCacheProcessor>());
  list.push_back(std::make_shared<processors::MediaInlinerProcessor>());
  return list;
}

std::shared_ptr<ContextPipeline> create_default_pipeline() {
  return std::make_shared<ContextPipeline>(build_default_processors());
}

}  // namespace velk_agent_harness::agent::context_management::pipeline
