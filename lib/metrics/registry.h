// Counters, gauges and histograms with labels, kept in memory, written in
// the text exposition format on demand. A scrape only formats what is held:
// values that live elsewhere come in through callbacks run at the scrape.
//
// Values are guarded by a mutex per family rather than atomics: 64-bit
// atomics need a library call on the oldest 32-bit ARM cores, and updates
// here come a few times a second at most.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/metrics/text.h"

namespace metrics {

using LabelValues = std::vector<std::string>;

class Counter {
 public:
  // Adds `by`; a negative amount is ignored (a counter only goes up).
  void Inc(double by = 1);
  double Value() const;

 private:
  friend class Registry;
  explicit Counter(std::mutex* mu) : mu_(mu) {}
  std::mutex* mu_;
  double value_ = 0;
};

class Gauge {
 public:
  void Set(double v);
  void Add(double by);
  double Value() const;

 private:
  friend class Registry;
  explicit Gauge(std::mutex* mu) : mu_(mu) {}
  std::mutex* mu_;
  double value_ = 0;
};

class Histogram {
 public:
  // Counts `v` in the first bucket whose upper bound is >= v (+Inf last).
  void Observe(double v);
  // Cumulative count per bucket (the +Inf bucket last), then sum and count.
  std::vector<uint64_t> Buckets() const;
  double Sum() const;
  uint64_t Count() const;

 private:
  friend class Registry;
  Histogram(std::mutex* mu, const std::vector<double>* bounds);
  std::mutex* mu_;
  const std::vector<double>* bounds_;
  std::vector<uint64_t> counts_;  // per bucket, not cumulative; +Inf last
  double sum_ = 0;
  uint64_t count_ = 0;
};

// A family's members, one per combination of label values, made on first
// use. References handed out stay valid as long as the registry.
template <typename M>
class Vec {
 public:
  // `values` holds one value per label name of the family, in order.
  M& With(const LabelValues& values);

 private:
  friend class Registry;
  std::function<M&(const LabelValues&)> make_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Names, label names and bucket bounds are the program's own, fixed in its
  // code: a bad or repeated one is a programming error and ends the process
  // with a message on stderr at registration, so the first run shows it.
  Counter& NewCounter(std::string name, std::string help);
  Gauge& NewGauge(std::string name, std::string help);
  // `bounds`: finite upper bounds, strictly increasing; +Inf is added.
  Histogram& NewHistogram(std::string name, std::string help, std::vector<double> bounds);

  Vec<Counter>& NewCounterVec(std::string name, std::string help, std::vector<std::string> labels);
  Vec<Gauge>& NewGaugeVec(std::string name, std::string help, std::vector<std::string> labels);
  Vec<Histogram>& NewHistogramVec(std::string name, std::string help, std::vector<std::string> labels,
                                  std::vector<double> bounds);

  // A family whose one value is read at each scrape.
  void NewCounterFunc(std::string name, std::string help, std::function<double()> read);
  void NewGaugeFunc(std::string name, std::string help, std::function<double()> read);
  // Families written by the callback itself at each scrape, at this place in
  // the order (the process metrics, say).
  void NewCollector(std::function<void(TextWriter&)> write);

  // Every family in the order registered; members of a family sorted by
  // their label values.
  void Write(TextWriter& w) const;
  std::string Text() const;

 private:
  struct Family;
  Family& Add(std::string name, std::string help, const char* type, std::vector<std::string> labels);
  // Points `vec` at the family's members in `slots`: each new set of label
  // values gets its member from `make` once.
  template <class M, class Make>
  static Vec<M>& Members(Family& f, Vec<M>& vec, std::map<LabelValues, std::unique_ptr<M>>& slots, Make make);
  std::vector<std::unique_ptr<Family>> families_;
};

}  // namespace metrics
