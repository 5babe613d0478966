/*
 * Keeps metric families in registration order and writes them out through a TextWriter. Each
 * family owns a mutex, its members and the Vec that makes them; a member points back to that
 * mutex, so updates, creation and the scrape of a family exclude each other. Families given as
 * callbacks hold no values and ask for them at the scrape. The list of families itself has no
 * lock, so registration must not overlap with another registration or with Write.
 */
#include "lib/metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace metrics {

namespace {

// Does not return, so callers need no error path after it. The flush comes first because abort
// need not write out stdio buffers.
[[noreturn]] void Misuse(const std::string& what) {
  std::fprintf(stderr, "metrics: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void Counter::Inc(double by) {
  // Written as a negated >= so that NaN is refused too; `by < 0` would let it through and value_
  // would stay NaN from then on.
  if (!(by >= 0)) return;
  std::lock_guard lock(*mu_);
  value_ += by;
}

double Counter::Value() const {
  std::lock_guard lock(*mu_);
  return value_;
}

void Gauge::Set(double v) {
  std::lock_guard lock(*mu_);
  value_ = v;
}

void Gauge::Add(double by) {
  std::lock_guard lock(*mu_);
  value_ += by;
}

double Gauge::Value() const {
  std::lock_guard lock(*mu_);
  return value_;
}

// One slot more than there are bounds, for +Inf. The bounds belong to the family and are read by
// Observe without the lock, so they must not change once a member exists.
Histogram::Histogram(std::mutex* mu, const std::vector<double>* bounds)
    : mu_(mu), bounds_(bounds), counts_(bounds->size() + 1, 0) {}

// With bounds {1, 5}, 1 goes to slot 0, 3 to slot 1 and 9 to slot 2.
void Histogram::Observe(double v) {
  // lower_bound finds the first bound >= v; NaN compares false with every
  // bound and lands in +Inf.
  std::size_t i = static_cast<std::size_t>(std::lower_bound(bounds_->begin(), bounds_->end(), v) - bounds_->begin());
  // lower_bound alone would give slot 0 for NaN, since `bound < NaN` is false at once; this moves
  // it to the last slot.
  if (std::isnan(v)) i = bounds_->size();
  std::lock_guard lock(*mu_);
  ++counts_[i];
  sum_ += v;
  ++count_;
}

std::vector<uint64_t> Histogram::Buckets() const {
  std::lock_guard lock(*mu_);
  std::vector<uint64_t> out(counts_.size());
  uint64_t running = 0;
  // Slots {2, 0, 3} come out as {2, 2, 5}.
  for (std::size_t i = 0; i < counts_.size(); ++i) out[i] = running += counts_[i];
  return out;
}

double Histogram::Sum() const {
  std::lock_guard lock(*mu_);
  return sum_;
}

uint64_t Histogram::Count() const {
  std::lock_guard lock(*mu_);
  return count_;
}

// One struct serves every kind of metric: a registration uses one of the three maps, or `read`, or
// `collect`, and Write goes by which is filled. `mu` guards the maps and the numbers inside their
// members; the other fields are set at registration and only read later.
struct Registry::Family {
  std::string name;
  std::string help;
  const char* type = "untyped";
  std::vector<std::string> labels;
  std::vector<double> bounds;
  mutable std::mutex mu;
  std::map<LabelValues, std::unique_ptr<Counter>> counters;
  std::map<LabelValues, std::unique_ptr<Gauge>> gauges;
  std::map<LabelValues, std::unique_ptr<Histogram>> histograms;
  Vec<Counter> counter_vec;
  Vec<Gauge> gauge_vec;
  Vec<Histogram> histogram_vec;
  std::function<double()> read;
  std::function<void(TextWriter&)> collect;

  // Pairs indexes `values` by label position, so a list of the wrong length must be stopped before
  // it becomes a key.
  void CheckArity(const LabelValues& values) const {
    if (values.size() != labels.size()) {
      Misuse(name + ": " + std::to_string(values.size()) + " label values for " + std::to_string(labels.size()) +
             " labels");
    }
  }

  // The pairs are views into `labels` and the map key, so they are good only while both live;
  // members are never erased.
  std::vector<Label> Pairs(const LabelValues& values) const {
    std::vector<Label> out;
    for (std::size_t i = 0; i < labels.size(); ++i) out.emplace_back(labels[i], values[i]);
    return out;
  }

  void Write(TextWriter& w) const {
    // A collector writes its own headers and samples. Both callback forms run before `mu` is
    // taken.
    if (collect) {
      collect(w);
      return;
    }
    if (read) {
      w.Family(name, help, type);
      w.Sample(name, {}, read());
      return;
    }
    // Held over the whole family, so a histogram's buckets, sum and count agree with each other.
    // The fields are read directly because Value() and its like would lock the same non-recursive
    // mutex again.
    std::lock_guard lock(mu);
    // A labelled family without members yet leaves out its header too.
    if (counters.empty() && gauges.empty() && histograms.empty()) return;
    w.Family(name, help, type);
    for (const auto& [values, c] : counters) w.Sample(name, Pairs(values), c->value_);
    for (const auto& [values, g] : gauges) w.Sample(name, Pairs(values), g->value_);
    const std::string bucket = name + "_bucket", sum = name + "_sum", count = name + "_count";
    for (const auto& [values, h] : histograms) {
      const std::vector<Label> pairs = Pairs(values);
      uint64_t running = 0;
      for (std::size_t i = 0; i < h->counts_.size(); ++i) {
        // Bounds {0.5, 2} with slots {1, 0, 2} give le="0.5" 1, le="2" 1 and le="+Inf" 3.
        running += h->counts_[i];
        const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
        w.Sample(bucket, pairs, static_cast<double>(running), {"le", le});
      }
      w.Sample(sum, pairs, h->sum_);
      w.Sample(count, pairs, static_cast<double>(h->count_));
    }
  }
};

template <typename M>
M& Vec<M>::With(const LabelValues& values) {
  return make_(values);
}

// With is defined here and not in the header, so each member type needs its instantiation in this
// place.
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;

// Defined where Family is complete, as destroying the unique_ptrs requires.
Registry::Registry() = default;
Registry::~Registry() = default;

Registry::Family& Registry::Add(std::string name, std::string help, const char* type, std::vector<std::string> labels) {
  if (!ValidMetricName(name)) Misuse("invalid metric name \"" + name + "\"");
  for (const auto& f : families_) {
    // Collectors are stored with an empty name, which no valid name equals, so names they write
    // themselves are not compared.
    if (f->name == name) Misuse("metric " + name + " registered twice");
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // "le" is refused for every kind because Write adds it to histogram buckets itself.
    if (!ValidLabelName(labels[i]) || labels[i] == "le") Misuse(name + ": invalid label name \"" + labels[i] + "\"");
    for (std::size_t j = 0; j < i; ++j) {
      if (labels[i] == labels[j]) Misuse(name + ": label " + labels[i] + " given twice");
    }
  }
  auto f = std::make_unique<Family>();
  f->name = std::move(name);
  f->help = std::move(help);
  f->type = type;
  f->labels = std::move(labels);
  // Held by pointer so that a Family keeps its address when the vector grows; members and closures
  // refer to it.
  families_.push_back(std::move(f));
  return *families_.back();
}

template <class M, class Make>
Vec<M>& Registry::Members(Family& f, Vec<M>& vec, std::map<LabelValues, std::unique_ptr<M>>& slots, Make make) {
  vec.make_ = [&f, &slots, make](const LabelValues& values) -> M& {
    f.CheckArity(values);
    std::lock_guard lock(f.mu);
    // operator[] leaves a null pointer for a new key, which marks a member still to be made.
    // Lookup and creation share one lock, so two threads asking for the same values get the same
    // member.
    auto& slot = slots[values];
    if (!slot) slot.reset(make());
    return *slot;
  };
  return vec;
}

Vec<Counter>& Registry::NewCounterVec(std::string name, std::string help, std::vector<std::string> labels) {
  Family& f = Add(std::move(name), std::move(help), "counter", std::move(labels));
  return Members(f, f.counter_vec, f.counters, [&f] { return new Counter(&f.mu); });
}

Vec<Gauge>& Registry::NewGaugeVec(std::string name, std::string help, std::vector<std::string> labels) {
  Family& f = Add(std::move(name), std::move(help), "gauge", std::move(labels));
  return Members(f, f.gauge_vec, f.gauges, [&f] { return new Gauge(&f.mu); });
}

Vec<Histogram>& Registry::NewHistogramVec(std::string name, std::string help, std::vector<std::string> labels,
                                          std::vector<double> bounds) {
  Family& f = Add(std::move(name), std::move(help), "histogram", std::move(labels));
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i] > bounds[i - 1]))) {
      Misuse(f.name + ": bucket bounds must be finite and strictly increasing");
    }
  }
  // Must be in place before the first With, since a Histogram sizes its slots from the bounds. An
  // empty list is accepted and leaves only +Inf.
  f.bounds = std::move(bounds);
  return Members(f, f.histogram_vec, f.histograms, [&f] { return new Histogram(&f.mu, &f.bounds); });
}

Counter& Registry::NewCounter(std::string name, std::string help) {
  // A plain metric is the member of a label-less family under the empty key. It is made at once,
  // so it shows as 0 before its first update.
  return NewCounterVec(std::move(name), std::move(help), {}).With({});
}

Gauge& Registry::NewGauge(std::string name, std::string help) {
  return NewGaugeVec(std::move(name), std::move(help), {}).With({});
}

Histogram& Registry::NewHistogram(std::string name, std::string help, std::vector<double> bounds) {
  return NewHistogramVec(std::move(name), std::move(help), {}, std::move(bounds)).With({});
}

void Registry::NewCounterFunc(std::string name, std::string help, std::function<double()> read) {
  Add(std::move(name), std::move(help), "counter", {}).read = std::move(read);
}

void Registry::NewGaugeFunc(std::string name, std::string help, std::function<double()> read) {
  Add(std::move(name), std::move(help), "gauge", {}).read = std::move(read);
}

void Registry::NewCollector(std::function<void(TextWriter&)> write) {
  auto f = std::make_unique<Family>();
  f->collect = std::move(write);
  families_.push_back(std::move(f));
}

void Registry::Write(TextWriter& w) const {
  // Each family is locked in its turn, so values of different families may stem from slightly
  // different moments.
  for (const auto& f : families_) f->Write(w);
}

std::string Registry::Text() const {
  TextWriter w;
  Write(w);
  return w.Take();
}

}  // namespace metrics
