// [INPUT]
// - (none)
// [OUTPUT]
// - Counter, Histogram, HistogramOptions: metric instruments with labels.
// - MetricsRegistry, get_metrics_registry: the process-wide registry.
// - get_or_create_counter, get_or_create_histogram: get-or-create on it.
// - DEFAULT_BUCKETS: the histogram buckets used when none are given.
// [POS]
// Host metrics registry (reference stand-in for the host's monitoring
// registry). One registry per process holds every instrument by name; asking
// again for a name gives the same instrument, so modules may create theirs
// on first use without knowing who came first. Instruments count in memory;
// the readers exist for the host (exporting) and for tests. Tests must read
// differences: the registry lives as long as the process.
//
// Every operation is safe under concurrent use from any thread.
//
//   auto& total = get_or_create_counter("requests_total", "Requests", {"phase", "result"});
//   total.labels({{"phase", "none"}, {"result", "allowed"}}).inc();
//   get_or_create_histogram("latency_seconds", "Latency", {.labelnames = {"phase"}})
//       .labels({{"phase", "total"}}).observe(0.02);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velk_agent_harness::utils::metrics_registry {

// Upper bounds of the default histogram buckets, in seconds (the usual
// latency scale); an overflow bucket above the last one is always added.
inline const std::vector<double> DEFAULT_BUCKETS{0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25,
                                                 0.5,   0.75, 1.0,   2.5,  5.0,   7.5, 10.0};

// Label values by label name.
using LabelValues = std::map<std::string, std::string>;

namespace detail {
// The label names of an instrument and the key of one set of values.
class Labels {
 public:
  explicit Labels(std::vector<std::string> names) : names_(std::move(names)) {}
  const std::vector<std::string>& names() const { return names_; }
  // The values in label-name order. A missing or unknown name, or values
  // given to an instrument without labels, is a velk::ValueError.
  std::vector<std::string> key(const std::string& instrument, const LabelValues& values) const;

 private:
  std::vector<std::string> names_;
};
}  // namespace detail

class Counter {
 public:
  // One labelled series of the counter.
  class Child {
   public:
    // Adds `amount` (1 by default); a negative amount is a velk::ValueError.
    void inc(double amount = 1.0);
    double value() const;

   private:
    friend class Counter;
    explicit Child(std::mutex* mutex) : mutex_(mutex) {}
    std::mutex* mutex_;
    double value_ = 0.0;
  };

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::vector<std::string>& labelnames() const { return labels_.names(); }

  // The series of these label values, created at zero on first use. Every
  // label name must be given, and nothing else (velk::ValueError).
  Child& labels(const LabelValues& values);
  // On a counter without labels: adds to its single series.
  void inc(double amount = 1.0);

  // The value of a series; 0 for one never used. Same checks as labels().
  double value(const LabelValues& values = {}) const;

 private:
  friend class MetricsRegistry;
  Counter(std::string name, std::string description, std::vector<std::string> labelnames);

  std::string name_;
  std::string description_;
  detail::Labels labels_;
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<Child>> children_;
};

struct HistogramOptions {
  // Upper bounds, strictly increasing, none NaN; empty selects DEFAULT_BUCKETS.
  std::vector<double> buckets{};
  std::vector<std::string> labelnames{};
};

// What one histogram series has observed.
struct HistogramSample {
  std::uint64_t count = 0;
  double sum = 0.0;
  // Cumulative: bucket_counts[i] counts the observations <= bounds[i]; the
  // last entry, the overflow bucket (+Inf), equals count.
  std::vector<std::uint64_t> bucket_counts{};

  bool operator==(const HistogramSample&) const = default;
};

class Histogram {
 public:
  class Child {
   public:
    // Records one observation.
    void observe(double value);
    HistogramSample sample() const;

   private:
    friend class Histogram;
    Child(std::mutex* mutex, const std::vector<double>* bounds);
    std::mutex* mutex_;
    const std::vector<double>* bounds_;
    HistogramSample sample_;
  };

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::vector<std::string>& labelnames() const { return labels_.names(); }
  // The finite upper bounds, without the overflow bucket.
  const std::vector<double>& buckets() const { return bounds_; }

  Child& labels(const LabelValues& values);
  // On a histogram without labels: observes into its single series.
  void observe(double value);

  // The sample of a series; all zero for one never used.
  HistogramSample sample(const LabelValues& values = {}) const;

 private:
  friend class MetricsRegistry;
  Histogram(std::string name, std::string description, std::vector<double> buckets,
            std::vector<std::string> labelnames);

  std::string name_;
  std::string description_;
  std::vector<double> bounds_;
  detail::Labels labels_;
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<Child>> children_;
};

class MetricsRegistry {
 public:
  MetricsRegistry() = default;
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // The counter of that name, created on first use. The same name with
  // another kind or other label names is a velk::ValueError; the description
  // of the first creation stays.
  Counter& get_or_create_counter(const std::string& name, const std::string& description,
                                 const std::vector<std::string>& labelnames = {});
  // The histogram of that name, created on first use. The same name with
  // another kind, other label names or other buckets is a velk::ValueError,
  // and so are buckets that do not increase strictly.
  Histogram& get_or_create_histogram(const std::string& name, const std::string& description,
                                     const HistogramOptions& options = {});

  // Readers, for the host and tests: nothing for a name not registered (or
  // registered as the other kind).
  Counter* find_counter(const std::string& name);
  Histogram* find_histogram(const std::string& name);

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Counter>> counters_;
  std::map<std::string, std::unique_ptr<Histogram>> histograms_;
};

// The process-wide registry, created on first use.
MetricsRegistry& get_metrics_registry();

// get_metrics_registry().get_or_create_...
Counter& get_or_create_counter(const std::string& name, const std::string& description,
                               const std::vector<std::string>& labelnames = {});
Histogram& get_or_create_histogram(const std::string& name, const std::string& description,
                                   const HistogramOptions& options = {});

}  // namespace velk_agent_harness::utils::metrics_registry
