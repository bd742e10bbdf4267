// A scriptable context processor for pipeline tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"

namespace velk::testing {

class RecordingProcessor : public velk_agent_harness::agent::context_management::pipeline::BaseProcessor {
 public:
  using Context = velk_agent_harness::agent::context_management::pipeline::ProcessorContext;
  using ContextPtr = velk_agent_harness::agent::context_management::pipeline::ContextPtr;

  // `journal`, when given, receives "<name>.should" and "<name>.process" entries.
  RecordingProcessor(std::string name, bool should = true, std::vector<std::string>* journal = nullptr)
      : name_(std::move(name)), should_(should), journal_(journal) {}

  std::string_view name() const noexcept override { return name_; }

  velk::Awaitable<bool> should_process(ContextPtr ctx) override {
    if (journal_) journal_->push_back(name_ + ".should");
    seen.push_back(ctx);
    co_return should_;
  }

  velk::Awaitable<ContextPtr> process(ContextPtr ctx) override {
    if (journal_) journal_->push_back(name_ + ".process");
    if (action) action(*ctx);
    co_return ctx;
  }

  // Runs inside process(); may throw to simulate a failing processor.
  std::function<void(Context&)> action;
  std::vector<ContextPtr> seen;

 private:
  std::string name_;
  bool should_;
  std::vector<std::string>* journal_;
};

}  // namespace velk::testing
