/*
 * Exercises named counters and histograms through the registry that creates them. A get-or-create
 * call either returns the instrument already held under that name or throws when the kind, labels
 * or buckets differ; labels then pick one series of an instrument, and value() or sample() reads
 * it back. Most tests use a local registry and so start from zero. The last one uses the
 * process-wide registry from several threads and therefore compares counts taken before and after.
 */
#include "velk_agent_harness/utils/metrics_registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fakes/threads.hpp"
#include "velk/errors.hpp"

namespace {

using namespace velk_agent_harness::utils::metrics_registry;

TEST(MetricsRegistry, SameNameGivesSameInstrumentAndConflictsAreRefused) {
  MetricsRegistry registry;
  Counter& counter = registry.get_or_create_counter("jobs_total", "Jobs", {"phase", "result"});
  // Comparing addresses proves that no second counter was made. A differing description is no
  // conflict, and the first one is kept.
  EXPECT_EQ(&registry.get_or_create_counter("jobs_total", "other text", {"phase", "result"}), &counter);
  EXPECT_EQ(counter.description(), "Jobs");
  // Label names are compared in order, so the same two names swaped count as a different
  // declaration.
  EXPECT_THROW(registry.get_or_create_counter("jobs_total", "Jobs", {"result", "phase"}), velk::ValueError);
  EXPECT_THROW(registry.get_or_create_histogram("jobs_total", "Jobs"), velk::ValueError);

  Histogram& histogram = registry.get_or_create_histogram("latency", "L", {.buckets = {0.5, 1.0}});
  EXPECT_EQ(&registry.get_or_create_histogram("latency", "L", {.buckets = {0.5, 1.0}}), &histogram);
  EXPECT_THROW(registry.get_or_create_histogram("latency", "L", {.buckets = {0.5, 2.0}}), velk::ValueError);
  EXPECT_THROW(registry.get_or_create_histogram("latency", "L", {.buckets = {0.5, 1.0}, .labelnames = {"p"}}),
               velk::ValueError);
  EXPECT_THROW(registry.get_or_create_counter("latency", "L"), velk::ValueError);
  // Bounds must strictly increase, so a repeated bound is refused, and so is NaN, which has no
  // place in an order.
  EXPECT_THROW(registry.get_or_create_histogram("bad", "B", {.buckets = {1.0, 1.0}}), velk::ValueError);
  EXPECT_THROW(registry.get_or_create_histogram("bad", "B", {.buckets = {std::nan("")}}), velk::ValueError);
  // Lookup respects the kind: the name is taken, but by a histogram, so the counter lookup gives
  // null instead of throwing.
  EXPECT_EQ(registry.find_counter("latency"), nullptr);
  EXPECT_EQ(registry.find_histogram("latency"), &histogram);
}

TEST(MetricsRegistry, LabelsAreCheckedByName) {
  MetricsRegistry registry;
  Counter& counter = registry.get_or_create_counter("c", "C", {"phase", "result"});
  // Pairs are matched by label name, not position, so this line and the next reach the same
  // series: 1 + 2.5 = 3.5.
  counter.labels({{"result", "allowed"}, {"phase", "none"}}).inc();
  counter.labels({{"phase", "none"}, {"result", "allowed"}}).inc(2.5);
  counter.labels({{"phase", "none"}, {"result", "blocked"}}).inc();
  EXPECT_DOUBLE_EQ(counter.value({{"phase", "none"}, {"result", "allowed"}}), 3.5);
  EXPECT_DOUBLE_EQ(counter.value({{"phase", "none"}, {"result", "blocked"}}), 1.0);
  // Reading a label combination that was never incremented gives zero and does not throw.
  EXPECT_DOUBLE_EQ(counter.value({{"phase", "strategy"}, {"result", "blocked"}}), 0.0);

  EXPECT_THROW(counter.labels({{"phase", "none"}}), velk::ValueError);                                      // missing
  EXPECT_THROW(counter.labels({{"phase", "none"}, {"result", "x"}, {"extra", "y"}}), velk::ValueError);    // unknown
  EXPECT_THROW(counter.inc(), velk::ValueError);  // a labelled counter has no unlabelled series
  EXPECT_THROW(counter.labels({{"phase", "a"}, {"result", "b"}}).inc(-1), velk::ValueError);

  Counter& plain = registry.get_or_create_counter("plain", "P");
  plain.inc();
  EXPECT_DOUBLE_EQ(plain.value(), 1.0);
  EXPECT_THROW(plain.labels({{"phase", "x"}}), velk::ValueError);
}

TEST(MetricsRegistry, HistogramBucketsAreCumulativeWithOverflow) {
  MetricsRegistry registry;
  Histogram& histogram = registry.get_or_create_histogram("h", "H", {.buckets = {0.0, 0.5, 1.0}});
  // Bounds are inclusive and each bucket includes the ones below: 0.0 falls in the first, 0.3 and
  // 0.5 raise the second to 3, 0.9 makes the third 4, and 7.0 is counted only in the overflow
  // bucket, giving 5.
  for (double value : {0.0, 0.3, 0.5, 0.9, 7.0}) histogram.observe(value);
  const HistogramSample sample = histogram.sample();
  EXPECT_EQ(sample.count, 5u);
  EXPECT_DOUBLE_EQ(sample.sum, 8.7);
  // <= 0.0, <= 0.5, <= 1.0, +Inf
  EXPECT_EQ(sample.bucket_counts, (std::vector<std::uint64_t>{1, 3, 4, 5}));

  Histogram& timed = registry.get_or_create_histogram("t", "T", {.labelnames = {"phase"}});
  EXPECT_EQ(timed.buckets(), DEFAULT_BUCKETS);
  timed.labels({{"phase", "total"}}).observe(0.02);
  EXPECT_EQ(timed.sample({{"phase", "total"}}).count, 1u);
  EXPECT_EQ(timed.sample({{"phase", "none"}}).count, 0u);
  // An untouched series still has its full set of buckets, one per bound plus the overflow, so
  // readers can index it without checking.
  EXPECT_EQ(timed.sample({{"phase", "none"}}).bucket_counts.size(), DEFAULT_BUCKETS.size() + 1);
}

TEST(MetricsRegistry, ProcessWideRegistryIsSharedAndSafeUnderConcurrentUse) {
  // The registry lives as long as the process (and a repeated run of the
  // suite sees this test's earlier counts): read differences.
  const std::string name = "metrics_registry_test_concurrent_total";
  Counter& total = get_or_create_counter(name, "Concurrent", {"worker"});
  Histogram& observed = get_or_create_histogram(name + "_h", "Concurrent", {.buckets = {1.0}});
  auto counted = [&total] { return total.value({{"worker", "even"}}) + total.value({{"worker", "odd"}}); };
  const double counted_before = counted();
  // This is a copy, so observations made later do not change the baseline.
  const std::vector<std::uint64_t> buckets_before = observed.sample().bucket_counts;

  velk::testing::run_concurrently(8, [&](std::size_t i) {
    Counter& counter = get_or_create_counter(name, "Concurrent", {"worker"});
    Histogram& histogram = get_or_create_histogram(name + "_h", "Concurrent", {.buckets = {1.0}});
    for (int n = 0; n < 1000; ++n) {
      // Even and odd workers share two series, four threads on each, so increments contend; a lost
      // update would leave the sum below 8 * 1000.
      counter.labels({{"worker", i % 2 == 0 ? "even" : "odd"}}).inc();
      histogram.observe(0.5);
    }
  });
  EXPECT_EQ(get_metrics_registry().find_counter(name), &total);
  EXPECT_EQ(get_metrics_registry().find_histogram(name + "_h"), &observed);
  EXPECT_DOUBLE_EQ(counted() - counted_before, 8000.0);
  const std::vector<std::uint64_t> buckets = observed.sample().bucket_counts;
  ASSERT_EQ(buckets.size(), 2u);
  ASSERT_EQ(buckets_before.size(), 2u);
  // 0.5 lies under the only bound, 1.0, and buckets are cumulative, so both this bucket and the
  // overflow bucket grow by all 8000.
  EXPECT_EQ(buckets[0] - buckets_before[0], 8000u);
  EXPECT_EQ(buckets[1] - buckets_before[1], 8000u);
}

}  // namespace
