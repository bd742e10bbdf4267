// Pipeline module.
// 以管道架构提供上下文处理。
//
// Usage:
//   1. auto pipeline = create_default_pipeline();
//   2. auto ctx = std::make_shared<ProcessorContext>();
//      *ctx->messages = chat_messages; ctx->user_query = request_text; ctx->llm = chat_model;
//   3. ctx = co_await pipeline->process(ctx);
//   4. send *ctx->messages to the model.
//
// Including this header loads every processor module, though it offers only
// six processors itself (with the pipeline base, the engine and kPublicNames);
// take the others from the processors package.
#pragma once

#include <array>
#include <string_view>

#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/engine.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors.hpp"

namespace velk_agent_harness::agent::context_management::pipeline {

using velk_agent_harness::agent::context_management::pipeline::BaseProcessor;
using velk_agent_harness::agent::context_management::pipeline::ProcessorContext;
using velk_agent_harness::agent::context_management::pipeline::ContextPipeline;
using velk_agent_harness::agent::context_management::pipeline::build_default_processors;
using velk_agent_harness::agent::context_management::pipeline::create_default_pipeline;
using velk_agent_harness::agent::context_management::pipeline::processors::CompressProcessor;
using velk_agent_harness::agent::context_management::pipeline::processors::ExplicitCacheProcessor;
using velk_agent_harness::agent::context_management::pipeline::processors::SieveProcessor;
using velk_agent_harness::agent::context_management::pipeline::processors::SessionNotesProcessor;
using velk_agent_harness::agent::context_management::pipeline::processors::SummarizeProcessor;
using velk_agent_harness::agent::context_management::pipeline::processors::ThinkingBlockCleaner;

inline constexpr std::array<std::string_view, 11> kPublicNames{
    "BaseProcessor",       "CompressProcessor",     "ContextPipeline",      "ExplicitCacheProcessor",
    "SieveProcessor",      "ProcessorContext",      "SessionNotesProcessor", "SummarizeProcessor",
    "ThinkingBlockCleaner", "build_default_processors", "create_default_pipeline",
};

}  // namespace velk_agent_harness::agent::context_management::pipeline
