/*
 * Checks how the metrics library turns numbers, names and label values into scrape text, how a
 * registry gathers instruments and prints them, and what the process figures say about the running
 * test itself. Outside the death tests, a registry test creates a Registry, updates instruments
 * through the references its New calls return, and compares the values read back, or the result of
 * Text(), with expected ones. Those references are used only while their Registry is in scope.
 * Misusing a registry ends the process, so such calls run in the forked child of a death test.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/metrics/process.h"
#include "lib/metrics/registry.h"
#include "lib/metrics/text.h"

namespace {

// The table pins where plain digits give way to an exponent: 2^54 is still written out in full,
// while 1.5e17 is not. Negative zero loses its sign, and a fraction gets as many digits as it
// needs, so 0.1 stays short and 1.0 / 3 takes sixteen.
TEST(MetricsText, FormatValue) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {-0.0, "0"},
      {42, "42"},
      {1765860000, "1765860000"},  // a timestamp: never 1.76586e+09
      {1e15, "1000000000000000"},
      {9007199254740992.0, "9007199254740992"},  // 2^53, the last exact whole number
      {18014398509481984.0, "18014398509481984"},  // shortest form that reads back
      {1.5e17, "1.5e+17"},
      {1e21, "1e+21"},
      {0.25, "0.25"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e-6, "1e-06"},
      {0.005, "0.005"},
      {1.0 / 3, "0.3333333333333333"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::FormatValue(c.v), c.want) << c.want;
}

// Each input is run through both escapers because their rules differ in one point: a double quote
// is escaped in a label value, which stands between quotes, but stays bare in help text. Backslash
// and newline are escaped in both, while tabs and UTF-8 bytes pass through unchanged.
TEST(MetricsText, Escaping) {
  struct Case {
    const char* in;
    const char* label;
    const char* help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {R"(C:\dir)", R"(C:\\dir)", R"(C:\\dir)"},
      {R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"tab\there", "tab\there", "tab\there"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {R"(\n is not a newline)", R"(\\n is not a newline)", R"(\\n is not a newline)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metrics::EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(metrics::EscapeHelp(c.in), c.help) << c.in;
  }
}

// Metric and label names differ on two points: a colon is accepted only in a metric name, and a
// leading double underscore is refused in a label name, although a single one is fine.
TEST(MetricsText, Names) {
  for (const char* good : {"a", "_x", "reward_node_claims_total", "ns:sub_metric", "X9"}) {
    EXPECT_TRUE(metrics::ValidMetricName(good)) << good;
  }
  for (const char* bad : {"", "9a", "a-b", "a b", "é", "a.b"}) EXPECT_FALSE(metrics::ValidMetricName(bad)) << bad;
  for (const char* good : {"route", "_x", "status_class", "a9"}) EXPECT_TRUE(metrics::ValidLabelName(good)) << good;
  for (const char* bad : {"", "__name__", "__x", "a:b", "9a", "a-b"}) {
    EXPECT_FALSE(metrics::ValidLabelName(bad)) << bad;
  }
}

// Two orders are checked at once. Families come out in the order they were registered, collectors
// included, while the series inside a family are sorted by label values: health, static, status,
// although status was touched first.
TEST(MetricsRegistry, WritesEveryKindInOrder) {
  metrics::Registry r;
  auto& requests = r.NewCounterVec("app_requests_total", "Requests by route.\nSecond line \\ here.", {"route", "code"});
  // A vector has no series until With is called, so even its HELP and TYPE lines are left out. A
  // plain counter such as app_last_total prints 0 without having been touched.
  r.NewCounterVec("app_unused_total", "Never used: no lines at all.", {"x"});
  auto& temp = r.NewGauge("app_temperature_celsius", "A gauge.");
  auto& latency = r.NewHistogram("app_latency_seconds", "A histogram.", {0.1, 0.5, 1});
  r.NewGaugeFunc("app_answer", "Read at the scrape.", [] { return 42.0; });
  // The callback writes its own family header and samples when Text() runs. The quote inside the
  // label value shows that the writer escapes what a collector passes in.
  r.NewCollector([](metrics::TextWriter& w) {
    w.Family("app_custom", "Written by a collector.", "gauge");
    w.Sample("app_custom", {{"k", "v\"w"}}, 0.5);
  });
  r.NewCounter("app_last_total", "Last.");

  // Equal label values lead to the same series, so this increment and the one two lines below add
  // up to 2.
  requests.With({"status", "2xx"}).Inc();
  requests.With({"static", "4xx"}).Inc(2);
  requests.With({"status", "2xx"}).Inc();
  // With alone creates the series, so the ignored increment still leaves a line with the value 0.
  requests.With({"health", "5xx"}).Inc(-3);  // ignored: counters only go up
  temp.Set(-4.5);
  // Buckets are cumulative: 0.05 and 0.1 give 2 for le 0.1, 0.3 raises le 0.5 to 3, nothing new
  // falls under le 1, and 2.0 and 7.0 appear only in +Inf, making 5. The sum is 9.45.
  for (double v : {0.05, 0.1, 0.3, 2.0, 7.0}) latency.Observe(v);

  EXPECT_EQ(r.Text(),
            "# HELP app_requests_total Requests by route.\\nSecond line \\\\ here.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"health\",code=\"5xx\"} 0\n"
            "app_requests_total{route=\"static\",code=\"4xx\"} 2\n"
            "app_requests_total{route=\"status\",code=\"2xx\"} 2\n"
            "# HELP app_temperature_celsius A gauge.\n"
            "# TYPE app_temperature_celsius gauge\n"
            "app_temperature_celsius -4.5\n"
            "# HELP app_latency_seconds A histogram.\n"
            "# TYPE app_latency_seconds histogram\n"
            "app_latency_seconds_bucket{le=\"0.1\"} 2\n"
            "app_latency_seconds_bucket{le=\"0.5\"} 3\n"
            "app_latency_seconds_bucket{le=\"1\"} 3\n"
            "app_latency_seconds_bucket{le=\"+Inf\"} 5\n"
            "app_latency_seconds_sum 9.45\n"
            "app_latency_seconds_count 5\n"
            "# HELP app_answer Read at the scrape.\n"
            "# TYPE app_answer gauge\n"
            "app_answer 42\n"
            "# HELP app_custom Written by a collector.\n"
            "# TYPE app_custom gauge\n"
            "app_custom{k=\"v\\\"w\"} 0.5\n"
            "# HELP app_last_total Last.\n"
            "# TYPE app_last_total counter\n"
            "app_last_total 0\n");
}

TEST(MetricsRegistry, HistogramBucketsWithLabels) {
  metrics::Registry r;
  auto& h = r.NewHistogramVec("d_seconds", "D.", {"route"}, {1, 2});
  // A value on a bound belongs to that bucket (le: less or equal); NaN and
  // values past the last bound only to +Inf.
  h.With({"a"}).Observe(1);
  h.With({"a"}).Observe(2.5);
  // NaN is counted, so the total reaches 3, but it turns the sum of this series into NaN for good,
  // as the text below expects.
  h.With({"a"}).Observe(std::nan(""));
  // There is no lower limit: a negative value falls into the first bucket, and the cumulative
  // counts carry it through the others as 1, 1, 1.
  h.With({"b"}).Observe(-1);
  EXPECT_EQ(h.With({"a"}).Buckets(), (std::vector<uint64_t>{1, 1, 3}));
  EXPECT_EQ(h.With({"b"}).Buckets(), (std::vector<uint64_t>{1, 1, 1}));
  const std::string text = r.Text();
  EXPECT_NE(text.find("d_seconds_bucket{route=\"a\",le=\"1\"} 1\n"
                      "d_seconds_bucket{route=\"a\",le=\"2\"} 1\n"
                      "d_seconds_bucket{route=\"a\",le=\"+Inf\"} 3\n"
                      "d_seconds_sum{route=\"a\"} NaN\n"
                      "d_seconds_count{route=\"a\"} 3\n"
                      "d_seconds_bucket{route=\"b\",le=\"1\"} 1\n"),
            std::string::npos)
      << text;
}

// Four threads of 20000 rounds make 80000 updates, and a single lost one fails the test. The
// observed value 0.5 is a power of two, so each partial sum is exact and 40000 can be compared
// with plain equality, whatever order the threads add in.
TEST(MetricsRegistry, ConcurrentUpdatesAreAllCounted) {
  metrics::Registry r;
  auto& c = r.NewCounter("c_total", "C.");
  auto& h = r.NewHistogram("h_seconds", "H.", {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads hold references to the counter and the histogram, so they have to be joined
    // before the registry goes out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        c.Inc();
        h.Observe(0.5);
      }
    });
  }
  std::string scraped;
  for (int i = 0; i < 50; ++i) scraped = r.Text();  // scrapes while the counts move
  // The totals are final only after the joins; a value read earlier could be any partial count.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 80000);
  EXPECT_EQ(h.Count(), 80000u);
  EXPECT_EQ(h.Sum(), 40000);
}

TEST(MetricsRegistryDeathTest, MisuseEndsTheProcess) {
  // Forked, not re-executed: under qemu-user the test program cannot exec
  // itself, and each statement below runs on one thread anyway.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The second argument is a pattern searched for in what the child prints to stderr, so these
  // tests fix part of the message as well as the exit. The kind does not matter for a clash: a
  // gauge cannot take a counter's name.
  EXPECT_DEATH(
      {
        metrics::Registry r;
        r.NewCounter("twice_total", "A.");
        r.NewGauge("twice_total", "B.");
      },
      "registered twice");
  EXPECT_DEATH(
      {
        metrics::Registry r;
        r.NewCounterVec("v_total", "V.", {"a", "b"}).With({"only one"});
      },
      "1 label values for 2 labels");
  // Equal neighbours are refused as well as falling ones.
  EXPECT_DEATH(
      {
        metrics::Registry r;
        r.NewHistogram("h", "H.", {1, 1});
      },
      "strictly increasing");
  // The name le marks histogram buckets, and it is refused here even for a gauge.
  EXPECT_DEATH(
      {
        metrics::Registry r;
        r.NewGaugeVec("g", "G.", {"le"});
      },
      "invalid label name");
  EXPECT_DEATH(
      {
        metrics::Registry r;
        r.NewGauge("bad-name", "G.");
      },
      "invalid metric name");
}

// Collects the unlabelled samples of a scrape by name. Comment lines, labelled samples and names
// containing digits do not match the pattern and are skipped; a repeated name keeps its last
// value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  static const std::regex kSample(R"(^([a-z_]+) (\S+)$)");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (std::regex_match(line, m, kSample)) out[m[1]] = std::stod(m[2]);
  }
  return out;
}

TEST(MetricsProcess, FiguresOfThisProcess) {
  metrics::TextWriter w;
  metrics::WriteProcessMetrics(w);
  auto before = Samples(w.Text());
  for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_start_time_seconds"}) {
    EXPECT_TRUE(before.count(name)) << name << " missing in\n" << w.Text();
  }
  // Samples drops the comment lines, so the type has to be looked for in the raw text.
  EXPECT_NE(w.Text().find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  // The floor helps to tell bytes from pages: 100000 pages of 4096 bytes would be about 400 MB.
  EXPECT_GT(before["process_resident_memory_bytes"], 100000);
  EXPECT_GE(before["process_virtual_memory_bytes"], before["process_resident_memory_bytes"]);
  const double now = static_cast<double>(std::time(nullptr));
  // The start time must be in Unix seconds. One second of slack allows for rounding, and the lower
  // bound assumes that the test program has run for less than ten minutes.
  EXPECT_LE(before["process_start_time_seconds"], now + 1);
  EXPECT_GT(before["process_start_time_seconds"], now - 600);

  // Two more open descriptors show as two more.
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  metrics::TextWriter again;
  metrics::WriteProcessMetrics(again);
  // Only the difference is compared, so descriptors inherited from the test runner do not matter.
  // Nothing else may open or close one between the two readings.
  EXPECT_EQ(Samples(again.Text())["process_open_fds"], before["process_open_fds"] + 2);
  ::close(a);
  ::close(b);
}

}  // namespace
