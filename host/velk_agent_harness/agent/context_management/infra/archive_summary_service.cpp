/*
 * Summarises archived tool results in background jobs. Dispatch wraps each job so that its failure
 * ends as a logged warning, and hands it to a task group that limits how many run at once. A job
 * asks the model for a summary of the output's beginning, then writes the reply beside the archive
 * on another thread.
 */
#include "velk_agent_harness/agent/context_management/infra/archive_summary_service.hpp"

#include <exception>

#include "velk/errors.hpp"
#include "velk/fs.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/agent/context_management/infra/workspace_offload.hpp"
#include "velk_agent_harness/utils/logger_utils.hpp"

namespace velk_agent_harness::agent::context_management::infra {

namespace {

velk::Logger& logger() {
  return utils::logger_utils::get_agent_logger(
      "velk_agent_harness.agent.context_management.infra.archive_summary_service");
}

// One job as the service runs it: whatever it comes to is logged here.
velk::Awaitable<void> logged(velk::Awaitable<void> job, std::string path) {
  // Settling turns a thrown error into a value, so a timeout, model or write failure is logged
  // here and does not leave the job.
  const velk::Outcome<void> outcome = co_await velk::settle(std::move(job));
  if (!outcome.ok()) {
    logger().warningf("[ArchiveSummary] summary failed for %s: %s", path, velk::error_message(outcome.error));
  }
}

constexpr const char* kSummaryPrompt =
    "Summarise the following archived tool output in at most five short lines: what it is, the key facts "
    "and figures, and anything that looks wrong. Answer with the summary only.\n\n";

}  // namespace

ArchiveSummaryService::ArchiveSummaryService(boost::asio::any_io_executor executor, ArchiveSummaryOptions options)
    : options_(options), jobs_(std::make_unique<velk::TaskGroup>(std::move(executor), options.max_concurrent)) {}

void ArchiveSummaryService::dispatch(ArchiveSummaryRequest request) {
  // Null only for a service built with the protected default constructor; after stop the group
  // still exists, and its spawn does the refusing.
  if (!jobs_) {
    logger().warningf("[ArchiveSummary] no event loop; summary skipped for %s", request.archive_path);
    return;
  }
  // Copied before the request is moved into the job, since the log line needs the path after that.
  std::string path = request.archive_path;
  jobs_->spawn(logged(summarize(std::move(request)), std::move(path)));
}

velk::Awaitable<void> ArchiveSummaryService::drain() {
  if (jobs_) co_await jobs_->wait();
}

velk::Awaitable<void> ArchiveSummaryService::stop() {
  if (jobs_) co_await jobs_->stop();
}

velk::Awaitable<void> ArchiveSummaryService::summarize(ArchiveSummaryRequest request) {
  if (!request.summarizer_llm || request.archive_path.empty()) co_return;
  const std::string head = velk::py::slice(request.content, 0, ARCHIVE_SUMMARY_INPUT_CHARS);
  velk::llm::MessageList prompt;
  prompt.push_back(velk::llm::human(kSummaryPrompt + std::string("Tool: ") + request.tool_name + "\n\n" + head));
  velk::Json config = request.runnable_config ? *request.runnable_config : velk::Json::object();
  auto reply = co_await velk::with_timeout(request.summarizer_llm->ainvoke(std::move(prompt), std::move(config)),
                                           options_.model_timeout);
  // A null or blank reply gives an empty summary, and the job then ends without writing a file.
  const std::string summary = reply ? velk::py::strip(reply->text()) : std::string();
  if (summary.empty()) co_return;
  // The synced write blocks: off the event loop. The archive's folder may
  // have been swapped for a link since the archive was written: the summary
  // is written below the folder's parent, never through a link there.
  const std::filesystem::path path = request.archive_path + ARCHIVE_SUMMARY_SUFFIX;
  // For an archive at /w/a/x.txt, root is /w and below is a/x.txt.summary.md, so the folder a is
  // part of the path checked for links. The lambda owns its paths and text.
  auto write = [root = path.parent_path().parent_path(), below = path.parent_path().filename() / path.filename(),
                text = summary + "\n"] { velk::fs::write_atomic_below(root, below, text); };
  co_await velk::run_in_thread(std::move(write));
  logger().debugf("[ArchiveSummary] summary written for %s", request.archive_path);
}

}  // namespace velk_agent_harness::agent::context_management::infra
