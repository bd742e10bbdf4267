// [INPUT]
// - velk::llm chat models; velk::async (TaskGroup for the background jobs, with_timeout).
// [OUTPUT]
// - ArchiveSummaryRequest, ArchiveSummaryOptions, ArchiveSummaryService: background summaries of
//   archived tool results.
// [POS]
// Host archive summaries: after a tool result is archived, a short summary is
// written beside the archive so it can be found and judged without reading it
// whole. Only enriches; nothing waits for it. Reference implementation.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "velk/async.hpp"
#include "velk/async/task_group.hpp"
#include "velk/json.hpp"
#include "velk/llm/chat_model.hpp"

namespace velk_agent_harness::agent::context_management::infra {

// The named arguments of one summary job.
struct ArchiveSummaryRequest {
  std::string tool_name;
  std::string content;       // the archived output
  std::string archive_path;  // where the archive lies
  std::string chat_id;
  std::shared_ptr<velk::llm::BaseChatModel> summarizer_llm;  // may be null
  std::string tool_call_id;
  std::optional<velk::Json> runnable_config;  // a map, or nothing
};

// How the service runs its jobs.
struct ArchiveSummaryOptions {
  // Summaries made at once; further jobs wait their turn.
  std::size_t max_concurrent = 2;
  // Seconds the model may take for one summary; a call that runs past it
  // fails like any other model failure.
  double model_timeout = 60.0;
};

// Characters of the archived output shown to the summariser.
inline constexpr std::int64_t ARCHIVE_SUMMARY_INPUT_CHARS = 12000;
// Appended to the archive's path to name its summary file.
inline constexpr const char* ARCHIVE_SUMMARY_SUFFIX = ".summary.md";

class ArchiveSummaryService {
 public:
  // Background jobs run on `executor` (the host's event loop).
  explicit ArchiveSummaryService(boost::asio::any_io_executor executor, ArchiveSummaryOptions options = {});
  // Cancels the jobs still running or waiting, without waiting for them.
  virtual ~ArchiveSummaryService() = default;

  // Starts the summary of one archive in the background and returns at once;
  // at most options.max_concurrent jobs run at once, the others wait their
  // turn. Whatever the job comes to is logged by the service; nothing is
  // returned. velk::RuntimeError once the service is stopped.
  virtual void dispatch(ArchiveSummaryRequest request);

  // Waits until every job started so far (or meanwhile) has ended.
  velk::Awaitable<void> drain();
  // Refuses new jobs, cancels those running or waiting, and waits until all
  // have ended. Call it before the service goes if jobs may still run.
  velk::Awaitable<void> stop();

 protected:
  // For services that do their own scheduling (dispatch overridden).
  ArchiveSummaryService() = default;

  // The background job: without a summariser nothing is done; otherwise the
  // model is asked for a short summary of the output's beginning, and the
  // reply is written atomically to archive_path + ARCHIVE_SUMMARY_SUFFIX,
  // never through a link in place of the archive's folder (a link there
  // fails the job: the archive's folder is checked as the archive's own
  // writer checked it). The model call has options.model_timeout.
  virtual velk::Awaitable<void> summarize(ArchiveSummaryRequest request);

 private:
  ArchiveSummaryOptions options_;
  std::unique_ptr<velk::TaskGroup> jobs_;  // null without an event loop
};

}  // namespace velk_agent_harness::agent::context_management::infra
