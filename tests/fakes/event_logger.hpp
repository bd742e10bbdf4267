// A recording event logger for tests of code that sends audit events.
//
// RecordingEventLogger keeps every event it is sent, in order; fail() makes
// every later log call throw the given error (the event is not kept):
//
//   auto events = std::make_shared<velk::testing::RecordingEventLogger>();
//   events->fail(velk::OSError("disk full"));
//   events->events().at(0).data["phase"];
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "velk_agent_harness/utils/event_logger.hpp"

namespace velk::testing {

struct LoggedEvent {
  std::string event_type;
  Json data;
};

class RecordingEventLogger : public velk_agent_harness::utils::event_logger::EventLogger {
 public:
  const std::vector<LoggedEvent>& events() const { return events_; }
  // Log calls made, failed ones included.
  std::size_t calls() const { return calls_; }

  template <class E>
  RecordingEventLogger& fail(const E& error) {
    failure_ = std::make_exception_ptr(error);
    return *this;
  }

  Awaitable<void> log(std::string event_type, Json data) override;

 private:
  std::vector<LoggedEvent> events_;
  std::size_t calls_ = 0;
  std::exception_ptr failure_;
};

}  // namespace velk::testing
