/*
 * Keeps a running count, sum and latest value under each name and works the mean out at read time.
 * Samples are not stored, so memory grows with the number of names, not of samples.
 */
#include "velk_agent_harness/agent/skills/evolution/infra/monitor.hpp"

#include <algorithm>

namespace velk_agent_harness::agent::skills::evolution::infra {

void MetricMonitor::record(const std::string& name, double value) {
  Totals& t = totals_[name];
  ++t.count;
  t.sum += value;
  t.last = value;
}

std::optional<MetricSummary> MetricMonitor::get(const std::string& name) const {
  const auto found = totals_.find(name);
  if (found == totals_.end()) return std::nullopt;
  const Totals& t = found->second;
  // The count is at least 1 here, because record creates an entry and counts it in the same call.
  return MetricSummary{.count = t.count, .mean = t.sum / static_cast<double>(t.count), .last = t.last};
}

std::vector<std::string> MetricMonitor::names() const {
  std::vector<std::string> out;
  out.reserve(totals_.size());
  for (const auto& [name, totals] : totals_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

void MetricMonitor::reset() { totals_.clear(); }

}  // namespace velk_agent_harness::agent::skills::evolution::infra
