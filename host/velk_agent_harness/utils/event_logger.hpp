// [INPUT]
// - (none)
// [OUTPUT]
// - EventLogger: the interface of the host's audit event logger.
// - FileEventLogger: a reference logger appending JSON lines to a file.
// [POS]
// Host event logger (reference stand-in for the host's audit log). Components
// that report auditable decisions (the evolution screener's rejections) take
// an optional EventLogger and send each event as a type and a data map.
#pragma once

#include <filesystem>
#include <string>

#include "velk/async.hpp"
#include "velk/json.hpp"

namespace velk_agent_harness::utils::event_logger {

class EventLogger {
 public:
  virtual ~EventLogger() = default;

  // Records one event. `data` is a string-keyed map whose order is kept. An
  // event that cannot be recorded raises.
  virtual velk::Awaitable<void> log(std::string event_type, velk::Json data) = 0;
};

// Appends each event to one file as a line of JSON,
//   {"event_type": "...", "data": {...}, "timestamp": "2024-05-01T12:00:00.123456"}
// (the local time of the call, ISO-8601 without zone), written with a single
// write and flushed before log returns. Invalid UTF-8 in the data is written
// as U+FFFD; line breaks inside texts are escaped, so one event is one line.
// The file is created when missing; a file that cannot be opened or written
// raises velk::OSError naming the path. The folder must exist.
class FileEventLogger : public EventLogger {
 public:
  explicit FileEventLogger(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  velk::Awaitable<void> log(std::string event_type, velk::Json data) override;

 private:
  std::filesystem::path path_;
};

}  // namespace velk_agent_harness::utils::event_logger
