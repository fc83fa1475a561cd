// The registry and its text exposition: exact text of counters and histograms, label
// escaping, ordering, omission of empty families, and exact totals under concurrency.
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace vek::metrics {
namespace {

TEST(FormatValue, NumberForms) {
  struct Case {
    double v;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},
      {3, "3"},
      {-2, "-2"},
      {1e15, "1000000000000000"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e300, "1e+300"},
      {123456789012345680000.0, "123456789012345680000"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.want;
}

TEST(CounterVec, ExpositionOfLabelledSeries) {
  CounterVec c("test_requests_total", "Requests by \\ code.\nSecond line.", {"code", "path"});
  Registry reg;
  reg.Register(c);
  EXPECT_EQ(reg.Expose(), "") << "a family without series is left out";

  c.WithLabelValues({"500", "/b"}).Inc();
  auto& ok = c.WithLabelValues({"200", "/a"});
  ok.Inc();
  ok.Add(2);
  c.WithLabelValues({"200", "a\"b\\c\nd"}).Add(0.5);
  c.WithLabelValues({"200", "/a"}).Add(-4);  // ignored: counters never go down

  EXPECT_EQ(reg.Expose(),
            "# HELP test_requests_total Requests by \\\\ code.\\nSecond line.\n"
            "# TYPE test_requests_total counter\n"
            "test_requests_total{code=\"200\",path=\"/a\"} 3\n"
            "test_requests_total{code=\"200\",path=\"a\\\"b\\\\c\\nd\"} 0.5\n"
            "test_requests_total{code=\"500\",path=\"/b\"} 1\n");
}

TEST(CounterVec, UnlabelledSeriesAndInvalidUtf8Values) {
  CounterVec plain("plain_total", "Plain.", {});
  CounterVec odd("odd_total", "Odd.", {"v"});
  Registry reg;
  reg.Register(plain);
  reg.Register(odd);
  plain.WithLabelValues({}).Inc();
  odd.WithLabelValues({"a\xff"}).Inc();
  EXPECT_EQ(reg.Expose(),
            "# HELP odd_total Odd.\n# TYPE odd_total counter\nodd_total{v=\"a\xef\xbf\xbd\"} 1\n"
            "# HELP plain_total Plain.\n# TYPE plain_total counter\nplain_total 1\n");
}

TEST(CounterVec, WrongLabelCountEndsTheProcess) {
  CounterVec c("arity_total", "Arity.", {"a", "b"});
  EXPECT_DEATH(c.WithLabelValues({"only-one"}), "arity_total: wrong number of label values");
}

TEST(HistogramVec, BucketsAreCumulativeAndBoundsInclusive) {
  HistogramVec h("test_seconds", "Durations.", {"endpoint"}, {0.5, 1, 2.5});
  Registry reg;
  reg.Register(h);
  EXPECT_EQ(reg.Expose(), "");
  auto& v = h.WithLabelValues({"/v"});
  for (double x : {0.5, 0.7, 3.0, 0.25}) v.Observe(x);
  EXPECT_EQ(reg.Expose(),
            "# HELP test_seconds Durations.\n"
            "# TYPE test_seconds histogram\n"
            "test_seconds_bucket{endpoint=\"/v\",le=\"0.5\"} 2\n"
            "test_seconds_bucket{endpoint=\"/v\",le=\"1\"} 3\n"
            "test_seconds_bucket{endpoint=\"/v\",le=\"2.5\"} 3\n"
            "test_seconds_bucket{endpoint=\"/v\",le=\"+Inf\"} 4\n"
            "test_seconds_sum{endpoint=\"/v\"} 4.45\n"
            "test_seconds_count{endpoint=\"/v\"} 4\n");
}

TEST(GaugeVec, SetAndAddGoBothWays) {
  GaugeVec g("state", "State.", {"s"});
  Registry reg;
  reg.Register(g);
  EXPECT_EQ(reg.Expose(), "");
  g.WithLabelValues({"up"}).Set(1);
  g.WithLabelValues({"down"}).Set(1);
  g.WithLabelValues({"down"}).Add(-1);
  EXPECT_EQ(reg.Expose(),
            "# HELP state State.\n# TYPE state gauge\nstate{s=\"down\"} 0\nstate{s=\"up\"} 1\n");
}

// Sources read at scrape: combined per label set, gone with their registration, and the
// family left out while no source gives a value.
TEST(GaugeFuncVec, SourcesCombinedAndRemovedWithTheirRegistration) {
  GaugeFuncVec sizes("sizes", "Sizes.", {"kind"}, GaugeFuncVec::Combine::Sum);
  GaugeFuncVec ages("age_seconds", "Ages.", {}, GaugeFuncVec::Combine::Max);
  Registry reg;
  reg.Register(sizes);
  reg.Register(ages);
  EXPECT_EQ(reg.Expose(), "");

  double a_size = 3;
  auto a = sizes.Add([&](const GaugeFuncVec::Emit& emit) {
    emit({"x"}, a_size);
    emit({"y"}, 1);
  });
  auto b = sizes.Add([](const GaugeFuncVec::Emit& emit) { emit({"x"}, 4); });
  auto silent = ages.Add([](const GaugeFuncVec::Emit&) {});
  EXPECT_EQ(reg.Expose(),
            "# HELP sizes Sizes.\n# TYPE sizes gauge\nsizes{kind=\"x\"} 7\n"
            "sizes{kind=\"y\"} 1\n")
      << "a source that gives nothing adds nothing";
  a_size = 10;  // read afresh at each scrape
  EXPECT_NE(reg.Expose().find("sizes{kind=\"x\"} 14\n"), std::string::npos);

  auto old = ages.Add([](const GaugeFuncVec::Emit& emit) { emit({}, 90); });
  auto young = ages.Add([](const GaugeFuncVec::Emit& emit) { emit({}, 2.5); });
  EXPECT_NE(reg.Expose().find("# TYPE age_seconds gauge\nage_seconds 90\n"), std::string::npos);
  old = GaugeFuncVec::Registration();  // replaced: the old source is gone
  EXPECT_NE(reg.Expose().find("\nage_seconds 2.5\n"), std::string::npos);

  { auto moved = std::move(a); }
  EXPECT_NE(reg.Expose().find("sizes{kind=\"x\"} 4\n"), std::string::npos);
  b.Reset();
  young.Reset();
  EXPECT_EQ(reg.Expose(), "");
}

TEST(Registry, FamiliesSortedByNameWhateverTheRegistrationOrder) {
  CounterVec b("b_total", "B.", {}), a("a_total", "A.", {}), c("c_total", "C.", {});
  Registry reg;
  reg.Register(b);
  reg.Register(c);
  reg.Register(a);
  a.WithLabelValues({}).Inc();
  b.WithLabelValues({}).Inc();
  c.WithLabelValues({}).Inc();
  std::string text = reg.Expose();
  auto pa = text.find("# HELP a_total"), pb = text.find("# HELP b_total"),
       pc = text.find("# HELP c_total");
  ASSERT_NE(pc, std::string::npos);
  EXPECT_LT(pa, pb);
  EXPECT_LT(pb, pc);
}

TEST(Registry, ConcurrentRecordingLosesNothing) {
  CounterVec c("race_total", "Race.", {"k"});
  HistogramVec h("race_seconds", "Race.", {}, {1});
  constexpr int kThreads = 8, kIters = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIters; ++i) {
        // Series are created concurrently, found concurrently and updated concurrently.
        c.WithLabelValues({i % 2 ? "odd" : "even"}).Inc();
        c.WithLabelValues({t % 2 ? "t-odd" : "t-even"}).Add(0.5);
        h.WithLabelValues({}).Observe(i % 2 ? 2 : 0.5);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.WithLabelValues({"odd"}).Value(), kThreads * kIters / 2);
  EXPECT_EQ(c.WithLabelValues({"even"}).Value(), kThreads * kIters / 2);
  EXPECT_EQ(c.WithLabelValues({"t-odd"}).Value(), kThreads / 2 * kIters * 0.5);
  auto snap = h.WithLabelValues({}).Read();
  EXPECT_EQ(snap.cumulative[0], static_cast<std::uint64_t>(kThreads * kIters / 2));
  EXPECT_EQ(snap.cumulative[1], static_cast<std::uint64_t>(kThreads * kIters));
  EXPECT_DOUBLE_EQ(snap.sum, kThreads * kIters / 2 * 2.5);
}

}  // namespace
}  // namespace vek::metrics
