// [INPUT]
// - (none)
// [OUTPUT]
// - MetricSummary: count, mean and last value of one metric.
// - MetricMonitor: named numeric samples, summarised.
// [POS]
// Host metric monitor of the evolution system (reference stand-in): a place
// to drop numeric samples (durations, scores, queue depths) by name and read
// back how many came, their mean and the latest. In memory; one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velk_agent_harness::agent::skills::evolution::infra {

struct MetricSummary {
  std::int64_t count = 0;
  double mean = 0.0;
  double last = 0.0;

  bool operator==(const MetricSummary&) const = default;
};

class MetricMonitor {
 public:
  void record(const std::string& name, double value);
  // Nothing for a name never recorded.
  std::optional<MetricSummary> get(const std::string& name) const;
  // The recorded names, sorted.
  std::vector<std::string> names() const;
  void reset();

 private:
  struct Totals {
    std::int64_t count = 0;
    double sum = 0.0;
    double last = 0.0;
  };
  std::unordered_map<std::string, Totals> totals_;
};

}  // namespace velk_agent_harness::agent::skills::evolution::infra
