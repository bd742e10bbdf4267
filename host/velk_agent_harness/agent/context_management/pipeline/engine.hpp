// Host binding: a host module that includes src (velk_host_bindings; the list
// is VELK_HOST_BINDINGS_SOURCES in CMakeLists.txt).
// [INPUT]
// - pipeline base: BaseProcessor, ProcessorContext.
// [OUTPUT]
// - ContextPipeline: runs its processors in order over one context.
// - build_default_processors / create_default_pipeline: the full default order.
// [POS]
// Host pipeline engine: owns the order in which context processors run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"

namespace velk_agent_harness::agent::context_management::pipeline {

using ProcessorPtr = std::shared_ptr<BaseProcessor>;

// What one processor did during one run of the pipeline.
struct ProcessorStep {
  std::string name;
  bool ran = false;                // should_process said yes and process ran
  std::int64_t tokens_saved = 0;   // change of ctx.tokens_saved across the step
  double microseconds = 0.0;       // wall time of should_process and process
};

class ContextPipeline {
 public:
  explicit ContextPipeline(std::vector<ProcessorPtr> processors = {});

  const std::vector<ProcessorPtr>& processors() const noexcept { return processors_; }
  void add_processor(ProcessorPtr processor);

  // Offers the context to each processor in turn: should_process, then
  // process. Every processor works on the context it is given; an error of a
  // processor ends the run and reaches the caller. When `steps` is given, one
  // entry per processor is appended to it.
  velk::Awaitable<ContextPtr> process(ContextPtr ctx, std::vector<ProcessorStep>* steps = nullptr);

 private:
  std::vector<ProcessorPtr> processors_;
};

// The processors of the default pipeline, in the order they must run.
std::vector<ProcessorPtr> build_default_processors();

// A pipeline over build_default_processors().
std::shared_ptr<ContextPipeline> create_default_pipeline();

}  // namespace velk_agent_harness::agent::context_management::pipeline
