// [INPUT]
// - velk::llm chat models; velk::async (detached background work).
// [OUTPUT]
// - ArchiveSummaryRequest, ArchiveSummaryService: background summaries of archived tool results.
// [POS]
// Host archive summaries: after a tool result is archived, a short summary is
// written beside the archive so it can be found and judged without reading it
// whole. Only enriches; nothing waits for it. Reference implementation.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "velk/async.hpp"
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

// Characters of the archived output shown to the summariser.
inline constexpr std::int64_t ARCHIVE_SUMMARY_INPUT_CHARS = 12000;
// Appended to the archive's path to name its summary file.
inline constexpr const char* ARCHIVE_SUMMARY_SUFFIX = ".summary.md";

class ArchiveSummaryService {
 public:
  // Background jobs run on `executor` (the host's event loop).
  explicit ArchiveSummaryService(boost::asio::any_io_executor executor);
  virtual ~ArchiveSummaryService() = default;

  // Starts the summary of one archive in the background and returns at once.
  // The service must outlive the jobs it started.
  // Whatever the job comes to is logged by the service; nothing is returned.
  virtual void dispatch(ArchiveSummaryRequest request);

 protected:
  // For services that do their own scheduling (dispatch overridden).
  ArchiveSummaryService() = default;

  // The background job: without a summariser nothing is done; otherwise the
  // model is asked for a short summary of the output's beginning, and the
  // reply is written atomically to archive_path + ARCHIVE_SUMMARY_SUFFIX.
  virtual velk::Awaitable<void> summarize(ArchiveSummaryRequest request);

 private:
  std::optional<boost::asio::any_io_executor> executor_;
};

}  // namespace velk_agent_harness::agent::context_management::infra
