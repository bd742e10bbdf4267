/*
 * Holds two constant tables of ready-made texts, one of pitfalls and one of success checks, and
 * renders a single entry as a one-line summary. Both public lookups go through the same template,
 * which scans a table and hands back a pointer into it, or null, which they turn into an empty
 * string. The tables are filled during dynamic initialisation, so a lookup belongs after static
 * initialisation has finished.
 */
#include "velk_agent_harness/agent/skills/evolution/utils/trap_catalog.hpp"

namespace velk_agent_harness::agent::skills::evolution::utils {

// The entries leave out discovered_at and occurrence_count, which therefore keep their defaults of
// no date and 0. Designated initialisers must follow the order in which the struct declares its
// fields.
const TrapTable COMMON_TRAPS = {
    {"npm_install_timeout",
     SkillTrap{
         .description = "npm install 可能因网络问题超时",
         .severity = "medium",
         .trigger_condition = "执行 npm install 且网络不稳定",
         .mitigation = "使用 --registry 参数指定国内镜像源，或增加 timeout 配置",
     }},
    {"api_rate_limit",
     SkillTrap{
         .description = "API 调用可能触发速率限制",
         .severity = "high",
         .trigger_condition = "连续高频调用 API",
         .mitigation = "添加速率限制处理和重试逻辑",
     }},
    {"file_permission_denied",
     SkillTrap{
         .description = "文件操作可能因权限不足失败",
         .severity = "medium",
         .trigger_condition = "写入系统目录或受保护文件",
         .mitigation = "检查权限，使用 sudo 或切换目录",
     }},
    {"memory_overflow",
     SkillTrap{
         .description = "处理大数据时内存溢出",
         .severity = "high",
         .trigger_condition = "处理超过 100MB 的数据",
         .mitigation = "使用分块处理或流式读取",
     }},
    {"encoding_mismatch",
     SkillTrap{
         .description = "文件编码不一致导致解析失败",
         .severity = "medium",
         .trigger_condition = "处理包含中文或特殊字符的文件",
         .mitigation = "显式指定 encoding='utf-8'",
     }},
    {"python_version_incompatible",
     SkillTrap{
         .description = "Python 版本不兼容",
         .severity = "high",
         .trigger_condition = "使用 Python 3.10+ 特性在旧版本运行",
         .mitigation = "检查版本并使用兼容语法",
     }},
    {"docker_container_not_found",
     SkillTrap{
         .description = "Docker 容器不存在或未启动",
         .severity = "high",
         .trigger_condition = "依赖特定 Docker 容器执行",
         .mitigation = "检查容器状态，添加 docker ps 验证",
     }},
    {"git_branch_conflict",
     SkillTrap{
         .description = "Git 分支冲突导致合并失败",
         .severity = "medium",
         .trigger_condition = "合并分支时有未解决的冲突",
         .mitigation = "先处理冲突，再执行合并",
     }},
};

// The lookup key is the first text of each pair, not step_id: "file_created" finds an entry,
// "file_exists" does not. Entries that don't set is_required keep true, and the timeout stays at
// 30.0 seconds.
const VerificationTable COMMON_VERIFICATIONS = {
    {"output_non_empty",
     VerificationStep{
         .step_id = "output_check",
         .description = "检查输出不为空",
         .expected_output = "非空字符串或对象",
         .validation_method = "output_check",
     }},
    {"file_created",
     VerificationStep{
         .step_id = "file_exists",
         .description = "检查目标文件已创建",
         .expected_output = "文件存在",
         .validation_method = "file_exists",
     }},
    {"command_success",
     VerificationStep{
         .step_id = "cmd_success",
         .description = "检查命令执行成功",
         .expected_output = "exit_code == 0",
         .validation_method = "command_success",
     }},
    {"no_errors",
     VerificationStep{
         .step_id = "error_check",
         .description = "检查无错误日志",
         .expected_output = "ERROR 级别日志数为 0",
         .validation_method = "output_check",
         .is_required = false,
     }},
    {"api_response_ok",
     VerificationStep{
         .step_id = "api_check",
         .description = "检查 API 返回成功状态",
         .expected_output = "status_code == 200",
         .validation_method = "api_response",
     }},
    {"git_push_success",
     VerificationStep{
         .step_id = "git_check",
         .description = "检查 Git push 成功",
         .expected_output = "无 rejected 或冲突提示",
         .validation_method = "command_success",
     }},
};

namespace {

// Returns a pointer into the table itself, so the table must outlive the result; passing a
// temporary would leave it dangling.
template <class Table>
const typename Table::value_type::second_type* find(const Table& table, std::string_view key) {
  // Binding by reference matters: with a by-value binding, &v would point at a loop copy that is
  // gone on return.
  for (const auto& [k, v] : table) {
    // The first match wins, so a second entry under the same key could not be reached.
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace

// Severity is not part of the text. The key "git_branch_conflict" gives " Git 分支冲突导致合并失败:
// 触发条件=合并分支时有未解决的冲突, 解决方案=先处理冲突，再执行合并".
std::string get_trap_description(std::string_view trap_key) {
  const SkillTrap* trap = find(COMMON_TRAPS, trap_key);
  if (!trap) return "";
  return " " + trap->description + ": 触发条件=" + trap->trigger_condition +
         ", 解决方案=" + trap->mitigation;
}

// The text does not show whether the step is required, nor its timeout: "no_errors" reads "
// 检查无错误日志: 方法=output_check, 期望=ERROR 级别日志数为 0".
std::string get_verification_description(std::string_view verification_key) {
  const VerificationStep* step = find(COMMON_VERIFICATIONS, verification_key);
  if (!step) return "";
  return " " + step->description + ": 方法=" + step->validation_method + ", 期望=" +
         step->expected_output;
}

}  // namespace velk_agent_harness::agent::skills::evolution::utils
