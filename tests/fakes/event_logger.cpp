/*
 * Counts each log call first, then either throws the armed error or keeps the event.
 */
#include "fakes/event_logger.hpp"

#include <utility>

namespace velk::testing {

Awaitable<void> RecordingEventLogger::log(std::string event_type, Json data) {
  ++calls_;
  if (failure_) std::rethrow_exception(failure_);
  events_.push_back(LoggedEvent{std::move(event_type), std::move(data)});
  co_return;
}

}  // namespace velk::testing
