/*
 * Pins the built-in trap and verification templates, and the one-line descriptions that are looked
 * up by key. The tables are walked as sequences of key and record pairs, so the order of entries
 * is part of what is held fixed, and some checks pick a record by its position. The last test
 * builds records by hand to show what the fields left out of an initializer become.
 */
#include "velk_agent_harness/agent/skills/evolution/utils/trap_catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk_agent_harness/agent/skills/evolution/utils.hpp"

namespace velk_agent_harness::agent::skills::evolution::utils {
namespace {

// A template because the two tables hold different record types. The keys come out in table order,
// unsorted, so a reordered table fails the comparison just as a missing key does.
template <class Table>
std::vector<std::string> keys(const Table& table) {
  std::vector<std::string> out;
  for (const auto& entry : table) out.push_back(entry.first);
  return out;
}

TEST(TrapCatalog, TablesHoldTheTemplatesInOrder) {
  EXPECT_EQ(keys(COMMON_TRAPS),
            (std::vector<std::string>{"npm_install_timeout", "api_rate_limit",
                                      "file_permission_denied", "memory_overflow",
                                      "encoding_mismatch", "python_version_incompatible",
                                      "docker_container_not_found", "git_branch_conflict"}));
  EXPECT_EQ(keys(COMMON_VERIFICATIONS),
            (std::vector<std::string>{"output_non_empty", "file_created", "command_success",
                                      "no_errors", "api_response_ok", "git_push_success"}));

  // Severities are gathered in the order of the keys checked above, so the third one, "medium",
  // belongs to `file_permission_denied`.
  std::vector<std::string> severities;
  for (const auto& [key, trap] : COMMON_TRAPS) {
    severities.push_back(trap.severity);
    EXPECT_FALSE(trap.discovered_at) << key;
    EXPECT_EQ(trap.occurrence_count, 0) << key;
  }
  EXPECT_EQ(severities, (std::vector<std::string>{"medium", "high", "medium", "high", "medium",
                                                  "high", "high", "medium"}));
  for (const auto& [key, step] : COMMON_VERIFICATIONS) {
    EXPECT_EQ(step.timeout_seconds, 30.0) << key;
    // `no_errors` is the one optional step; the other five are required.
    EXPECT_EQ(step.is_required, key != "no_errors") << key;
  }

  EXPECT_EQ(COMMON_TRAPS[0].second,
            (SkillTrap{"npm install 可能因网络问题超时", "medium", "执行 npm install 且网络不稳定",
                       "使用 --registry 参数指定国内镜像源，或增加 timeout 配置"}));
  EXPECT_EQ(COMMON_VERIFICATIONS[3].second,
            (VerificationStep{"error_check", "检查无错误日志", "ERROR 级别日志数为 0",
                              "output_check", false}));
}

TEST(TrapCatalog, DescriptionLines) {
  struct Case {
    std::string key;
    std::string line;
  };
  const Case traps[] = {
      {"api_rate_limit", " API 调用可能触发速率限制: 触发条件=连续高频调用 API, 解决方案=添加速率限制处理和重试逻辑"},
      {"file_permission_denied",
       " 文件操作可能因权限不足失败: 触发条件=写入系统目录或受保护文件, 解决方案=检查权限，使用 sudo 或切换目录"},
      {"encoding_mismatch",
       " 文件编码不一致导致解析失败: 触发条件=处理包含中文或特殊字符的文件, 解决方案=显式指定 encoding='utf-8'"},
      {"git_branch_conflict",
       " Git 分支冲突导致合并失败: 触发条件=合并分支时有未解决的冲突, 解决方案=先处理冲突，再执行合并"},
      {"API_RATE_LIMIT", ""},
      {"missing", ""},
      {"", ""},
  };
  // Keys are matched with their exact case: `API_RATE_LIMIT` is not taken for `api_rate_limit`.
  for (const Case& c : traps) EXPECT_EQ(get_trap_description(c.key), c.line) << c.key;

  const Case steps[] = {
      {"command_success", " 检查命令执行成功: 方法=command_success, 期望=exit_code == 0"},
      {"no_errors", " 检查无错误日志: 方法=output_check, 期望=ERROR 级别日志数为 0"},
      {"git_push_success", " 检查 Git push 成功: 方法=command_success, 期望=无 rejected 或冲突提示"},
      {"Command_Success", ""},
      {"npm_install_timeout", ""},
  };
  // `npm_install_timeout` is a real key, but of the trap table; a lookup here must not fall
  // through to it.
  for (const Case& c : steps) EXPECT_EQ(get_verification_description(c.key), c.line) << c.key;

  // Every line starts with exactly one blank.
  // (Not `" " + ...`: GCC 12 at -O3 reports a false overlap there, -Wrestrict.)
  for (const auto& [key, trap] : COMMON_TRAPS) {
    const std::string line = get_trap_description(key);
    // Two bytes are enough: the blank, then the first byte of the description. A second blank
    // would push that byte out of place. Where a text opens with a Chinese character both sides
    // are cut after the same byte of it, so the comparison still holds.
    EXPECT_EQ(line.substr(0, 2), std::string(" ").append(trap.description, 0, 1)) << key;
  }
  for (const auto& [key, step] : COMMON_VERIFICATIONS) {
    const std::string line = get_verification_description(key);
    EXPECT_EQ(line.substr(0, 2), std::string(" ").append(step.description, 0, 1)) << key;
  }
}

TEST(TrapCatalog, RecordsBuiltFromTheirTextsHoldDefaults) {
  // The severity is free text; a word outside the table's "medium" and "high" is taken as it is.
  const SkillTrap trap{"d", "whatever", "t", "m"};
  EXPECT_FALSE(trap.discovered_at);
  EXPECT_EQ(trap.occurrence_count, 0);
  const VerificationStep step{"id", "d", "e", "any"};
  EXPECT_TRUE(step.is_required);
  EXPECT_EQ(step.timeout_seconds, 30.0);
  // The two records differ in `is_required` alone, so equality has to look at that flag too.
  EXPECT_NE(step, (VerificationStep{"id", "d", "e", "any", false}));
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::utils
