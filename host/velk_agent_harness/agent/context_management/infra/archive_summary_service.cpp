#include "velk_agent_harness/agent/context_management/infra/archive_summary_service.hpp"

#include <exception>

#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/agent/context_management/infra/workspace_offload.hpp"
#include "velk_agent_harness/utils/logger_utils.hpp"

namespace velk_agent_harness::agent::context_management::infra {

namespace {

velk::Logger& logger() {
  return utils::logger_utils::get_agent_logger(
      "velk_agent_harness.agent.context_management.infra.archive_summary_service");
}

constexpr const char* kSummaryPrompt =
    "Summarise the following archived tool output in at most five short lines: what it is, the key facts "
    "and figures, and anything that looks wrong. Answer with the summary only.\n\n";

}  // namespace

ArchiveSummaryService::ArchiveSummaryService(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

void ArchiveSummaryService::dispatch(ArchiveSummaryRequest request) {
  if (!executor_) {
    logger().warningf("[ArchiveSummary] no event loop; summary skipped for %s", request.archive_path);
    return;
  }
  std::string path = request.archive_path;
  auto on_error = [path](std::exception_ptr error) {
    logger().warningf("[ArchiveSummary] summary failed for %s: %s", path, velk::error_message(error));
  };
  velk::spawn_detached(*executor_, summarize(std::move(request)), std::move(on_error));
}

velk::Awaitable<void> ArchiveSummaryService::summarize(ArchiveSummaryRequest request) {
  if (!request.summarizer_llm || request.archive_path.empty()) co_return;
  const std::string head = velk::py::slice(request.content, 0, ARCHIVE_SUMMARY_INPUT_CHARS);
  velk::llm::MessageList prompt;
  prompt.push_back(velk::llm::human(kSummaryPrompt + std::string("Tool: ") + request.tool_name + "\n\n" + head));
  velk::Json config = request.runnable_config ? *request.runnable_config : velk::Json::object();
  auto reply = co_await request.summarizer_llm->ainvoke(std::move(prompt), std::move(config));
  const std::string summary = reply ? velk::py::strip(reply->text()) : std::string();
  if (summary.empty()) co_return;
  write_file_atomically(request.archive_path + ARCHIVE_SUMMARY_SUFFIX, summary + "\n");
  logger().debugf("[ArchiveSummary] summary written for %s", request.archive_path);
}

}  // namespace velk_agent_harness::agent::context_management::infra
