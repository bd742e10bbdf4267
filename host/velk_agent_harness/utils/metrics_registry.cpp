/*
 * Keeps counters and histograms by name, each split into one child per combination of label
 * values. A caller gets a metric from the registry, picks a child with its label values, and
 * updates that child. The registry's mutex guards the name tables, while each metric shares its
 * own mutex with its children, so updates to one metric do not wait for another. Asking again for
 * a name gives the existing metric if the kind, labels and buckets agree, and throws otherwise.
 */
#include "velk_agent_harness/utils/metrics_registry.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "velk/errors.hpp"

namespace velk_agent_harness::utils::metrics_registry {

namespace {

// Builds the quoted list used in error messages: names a and b give ['a', 'b'], and no names give
// [].
std::string join_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

}  // namespace

// ------------------------------------------------------------------ Labels --

std::vector<std::string> detail::Labels::key(const std::string& instrument, const LabelValues& values) const {
  // The key follows the declared order of the names, not the order of `values`. With names
  // (method, code), the values code=200 and method=GET give the key (GET, 200).
  std::vector<std::string> key;
  key.reserve(names_.size());
  for (const std::string& name : names_) {
    auto it = values.find(name);
    if (it == values.end()) throw velk::ValueError("Missing label '" + name + "' for metric '" + instrument + "'");
    key.push_back(it->second);
  }
  // Every declared name has been found by now, so this pass catches extra names, which would
  // otherwise be dropped silently and merge distinct series.
  for (const auto& [name, value] : values) {
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
      throw velk::ValueError("Unknown label '" + name + "' for metric '" + instrument + "' (labels: " +
                             join_names(names_) + ")");
    }
  }
  return key;
}

// ----------------------------------------------------------------- Counter --

Counter::Counter(std::string name, std::string description, std::vector<std::string> labelnames)
    : name_(std::move(name)), description_(std::move(description)), labels_(std::move(labelnames)) {}

void Counter::Child::inc(double amount) {
  // Written as a negated >= so that NaN, for which every comparison is false, is refused along
  // with negative amounts. Zero is accepted.
  if (!(amount >= 0.0)) throw velk::ValueError("Counters can only be incremented by non-negative amounts.");
  std::lock_guard lock(*mutex_);
  value_ += amount;
}

double Counter::Child::value() const {
  std::lock_guard lock(*mutex_);
  return value_;
}

Counter::Child& Counter::labels(const LabelValues& values) {
  // The key is built before locking, so a bad label set throws without touching the children.
  std::vector<std::string> key = labels_.key(name_, values);
  std::lock_guard lock(mutex_);
  auto& child = children_[std::move(key)];
  // A new key leaves an empty slot, filled here under the lock, so concurrent first uses of a
  // label set share one child. The child gets the metric's mutex, not one of its own.
  if (!child) child.reset(new Child(&mutex_));
  return *child;
}

// Works only for a counter declared without labels; with declared names, the empty set fails the
// missing-label check.
void Counter::inc(double amount) { labels({}).inc(amount); }

double Counter::value(const LabelValues& values) const {
  const std::vector<std::string> key = labels_.key(name_, values);
  std::lock_guard lock(mutex_);
  auto it = children_.find(key);
  // Reads the field directly because the child's value() would lock the mutex already held here.
  // An unused label set reads as 0 and creates no child.
  return it == children_.end() ? 0.0 : it->second->value_;
}

// --------------------------------------------------------------- Histogram --

Histogram::Histogram(std::string name, std::string description, std::vector<double> buckets,
                     std::vector<std::string> labelnames)
    : name_(std::move(name)),
      description_(std::move(description)),
      bounds_(std::move(buckets)),
      labels_(std::move(labelnames)) {}

Histogram::Child::Child(std::mutex* mutex, const std::vector<double>* bounds) : mutex_(mutex), bounds_(bounds) {
  // One slot per bound plus a last one for overflow, so the slots exist even when there are no
  // bounds.
  sample_.bucket_counts.assign(bounds->size() + 1, 0);
}

void Histogram::Child::observe(double value) {
  std::lock_guard lock(*mutex_);
  ++sample_.count;
  sample_.sum += value;
  // Cumulative buckets: the observation counts in every bucket whose bound it
  // does not exceed, and always in the overflow bucket. NaN only in overflow.
  for (std::size_t i = 0; i < bounds_->size(); ++i) {
    // With bounds 1, 5 and 10, observing 5 raises the counts for 5, 10 and overflow: a value equal
    // to a bound belongs to its bucket.
    if (value <= (*bounds_)[i]) ++sample_.bucket_counts[i];
  }
  ++sample_.bucket_counts.back();
}

HistogramSample Histogram::Child::sample() const {
  std::lock_guard lock(*mutex_);
  return sample_;
}

Histogram::Child& Histogram::labels(const LabelValues& values) {
  std::vector<std::string> key = labels_.key(name_, values);
  std::lock_guard lock(mutex_);
  auto& child = children_[std::move(key)];
  // The child points at this histogram's bounds instead of copying them, so they must stay in
  // place and unchanged while the child is in use.
  if (!child) child.reset(new Child(&mutex_, &bounds_));
  return *child;
}

void Histogram::observe(double value) { labels({}).observe(value); }

HistogramSample Histogram::sample(const LabelValues& values) const {
  const std::vector<std::string> key = labels_.key(name_, values);
  std::lock_guard lock(mutex_);
  auto it = children_.find(key);
  if (it != children_.end()) return it->second->sample_;
  // An unused label set gives a zero sample with the usual number of buckets, so readers need no
  // special case, and no child is added.
  HistogramSample empty;
  empty.bucket_counts.assign(bounds_.size() + 1, 0);
  return empty;
}

// --------------------------------------------------------- MetricsRegistry --

Counter& MetricsRegistry::get_or_create_counter(const std::string& name, const std::string& description,
                                                const std::vector<std::string>& labelnames) {
  std::lock_guard lock(mutex_);
  // A name belongs to one kind of metric; this check and its twin for histograms keep it out of
  // both tables.
  if (histograms_.count(name)) throw velk::ValueError("Metric '" + name + "' is already registered as a histogram");
  auto it = counters_.find(name);
  if (it != counters_.end()) {
    // The comparison includes order: (a, b) and (b, a) conflict. A different description is not an
    // error; the first one stays.
    if (it->second->labelnames() != labelnames) {
      throw velk::ValueError("Metric '" + name + "' is already registered with labels " +
                             join_names(it->second->labelnames()));
    }
    return *it->second;
  }
  auto& counter = counters_[name];
  counter.reset(new Counter(name, description, labelnames));
  return *counter;
}

Histogram& MetricsRegistry::get_or_create_histogram(const std::string& name, const std::string& description,
                                                    const HistogramOptions& options) {
  std::vector<double> bounds = options.buckets.empty() ? DEFAULT_BUCKETS : options.buckets;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // The NaN test matters for the first bound, which has no predecessor to be compared with.
    // Equal neighbours are refused as well.
    if (std::isnan(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) {
      throw velk::ValueError("Histogram '" + name + "' buckets must be in strictly increasing order");
    }
  }
  // An explicit +Inf bound is the overflow bucket, which every histogram has.
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();

  std::lock_guard lock(mutex_);
  if (counters_.count(name)) throw velk::ValueError("Metric '" + name + "' is already registered as a counter");
  auto it = histograms_.find(name);
  if (it != histograms_.end()) {
    if (it->second->labelnames() != options.labelnames) {
      throw velk::ValueError("Metric '" + name + "' is already registered with labels " +
                             join_names(it->second->labelnames()));
    }
    // Leaving the buckets empty asks for the defaults, not for whatever is registered, so it
    // conflicts with a histogram made with other bounds.
    if (it->second->buckets() != bounds) {
      throw velk::ValueError("Metric '" + name + "' is already registered with other buckets");
    }
    return *it->second;
  }
  auto& histogram = histograms_[name];
  histogram.reset(new Histogram(name, description, std::move(bounds), options.labelnames));
  return *histogram;
}

// Looks up without creating; a name held by a histogram also gives nullptr.
Counter* MetricsRegistry::find_counter(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = counters_.find(name);
  return it == counters_.end() ? nullptr : it->second.get();
}

Histogram* MetricsRegistry::find_histogram(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = histograms_.find(name);
  return it == histograms_.end() ? nullptr : it->second.get();
}

MetricsRegistry& get_metrics_registry() {
  // Built on the first call, and the language makes that initialization safe when several threads
  // arrive at once.
  static MetricsRegistry registry;
  return registry;
}

Counter& get_or_create_counter(const std::string& name, const std::string& description,
                               const std::vector<std::string>& labelnames) {
  return get_metrics_registry().get_or_create_counter(name, description, labelnames);
}

Histogram& get_or_create_histogram(const std::string& name, const std::string& description,
                                   const HistogramOptions& options) {
  return get_metrics_registry().get_or_create_histogram(name, description, options);
}

}  // namespace velk_agent_harness::utils::metrics_registry
