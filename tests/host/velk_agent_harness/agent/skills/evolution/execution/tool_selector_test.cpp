/*
 * Covers building tool shims from an allow list and a list of available tools. Each shim keeps its
 * base tool and the configured executor, and a flag decides whether a failing call returns text or
 * rethrows. The tool used here fails on each call, so both outcomes can be seen.
 */
#include "velk_agent_harness/agent/skills/evolution/execution/tool_selector.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace velk_agent_harness::agent::skills::evolution::execution {
namespace {

class FailingTool : public velk::llm::BaseTool {
 public:
  explicit FailingTool(std::string name) : BaseTool(std::move(name), "fails") {}
  velk::Awaitable<velk::Json> ainvoke(velk::Json, velk::llm::RunnableConfig) override {
    throw velk::RuntimeError("boom");
    // Never reached, but it makes the body a coroutine, so the throw surfaces through the
    // awaitable instead of at the call.
    co_return nullptr;
  }
};

TEST(CreateEvolutionTools, OnlyAllowedToolsAreOfferedEachInAShim) {
  // The null entry must be skipped without a crash.
  const std::vector<velk::llm::ToolPtr> tools = {std::make_shared<FailingTool>("read_file"), nullptr,
                                                 std::make_shared<FailingTool>("shell"),
                                                 std::make_shared<FailingTool>("list_dir")};
  auto executor = std::make_shared<CodeExecutor>();
  EXPECT_TRUE(create_evolution_tools({}, tools).empty());  // nothing allowed by default

  // The allow list is deliberately in another order and names "web", which matches no tool. The
  // result follows the order of the tools, giving read_file and then list_dir.
  const EvolutionToolConfig config{.allowed_tools = {"list_dir", "read_file", "web"}, .executor = executor};
  const auto shims = create_evolution_tools(config, tools);
  ASSERT_EQ(shims.size(), 2U);
  EXPECT_EQ(shims[0]->name, "read_file");
  EXPECT_EQ(shims[1]->name, "list_dir");
  EXPECT_EQ(shims[0]->base_tool, tools[0]);
  EXPECT_EQ(shims[0]->executor, executor);
  // The flag reaches the shim: with it an error is guidance, without it the error.
  EXPECT_TRUE(velk::run(shims[0]->ainvoke(velk::Json::object())).is_string());
  const auto strict = create_evolution_tools({.allowed_tools = {"shell"}, .enable_smart_error = false}, tools);
  ASSERT_EQ(strict.size(), 1U);
  EXPECT_THROW(velk::run(strict[0]->ainvoke(velk::Json::object())), velk::RuntimeError);
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::execution
