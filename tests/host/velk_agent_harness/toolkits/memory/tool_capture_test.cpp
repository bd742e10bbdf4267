#include "velk_agent_harness/toolkits/memory/tool_capture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace velk_agent_harness::toolkits::memory;

TEST(ToolCapture, FindsDirectivesInTheOrderTheyAppear) {
  struct Case {
    std::string text;
    std::vector<ToolEdict> want;
  };
  const std::vector<Case> cases = {
      {"Please never use sudo on this machine.", {{"Never use sudo on this machine", "never use sudo on this machine"}}},
      {"Don't run `rm -rf` and always use pnpm instead of npm!",
       {{"Never run rm -rf", "Don't run `rm -rf`"}, {"Always use pnpm instead of npm", "always use pnpm instead of npm"}}},
      {"do not EVER call the deploy script again", {{"Never call the deploy script", "do not EVER call the deploy script"}}},
      {"stop using docker because it is slow", {{"Never use docker", "stop using docker"}}},
      {"以后不要使用sudo，总是用 pnpm。", {{"不要使用sudo", "不要使用sudo"}, {"总是用pnpm", "总是用 pnpm"}}},
      {"never use sudo. Never use sudo!", {{"Never use sudo", "never use sudo"}}},
      {"I never use tabs? That's fine", {{"Never use tabs", "never use tabs"}}},
      {"The agent used sudo yesterday.", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_tool_edicts(c.text), c.want) << c.text;
  const auto long_one = extract_tool_edicts("never use " + std::string(100, 'a') + " bbb");
  ASSERT_EQ(long_one.size(), 1u);
  EXPECT_LE(long_one[0].rule_text.size(), std::string("Never use ").size() + 60);
}

TEST(ToolCapture, AssociatesARuleWithItsTool) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Never use sudo", "bash"},
      {"Always use pnpm instead of npm", "bash"},
      {"Never run git push --force", "bash"},
      {"Never use Google for research", "web_search"},
      {"Never use the browser", "browser"},
      {"不要使用终端", "bash"},
      {"Never use passive voice", std::nullopt},
      {"Never use sudoku solvers", std::nullopt},
  };
  for (const auto& [rule, tool] : cases) EXPECT_EQ(associate_tool(rule, std::nullopt), tool) << rule;

  const std::optional<std::vector<std::string>> tools = std::vector<std::string>{"shell_exec", "deploy_service"};
  EXPECT_EQ(associate_tool("Never call deploy_service on Fridays", tools), "deploy_service");
  EXPECT_EQ(associate_tool("Never use sudo", tools), std::nullopt);  // "bash" is not offered
  EXPECT_EQ(associate_tool("Never use sudo", std::vector<std::string>{"bash"}), "bash");
}

}  // namespace
