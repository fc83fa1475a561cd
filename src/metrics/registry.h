// A small metrics registry: labelled counters and histograms whose series are found
// without a lock (an append-only list per family) and updated with atomics, and the
// Prometheus text exposition of everything registered.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"

namespace vek::metrics {

enum class Type { Counter, Gauge, Histogram };

// A sample value in the exposition's number form: integers plainly, others in the
// shortest form that reads back exactly, and +Inf, -Inf, NaN.
std::string FormatValue(double v);

// One family as it appears in the exposition: `samples` holds its finished sample lines.
// A family whose `samples` is empty is left out.
struct Family {
  std::string name;
  std::string help;
  Type type = Type::Counter;
  std::string samples;
};

class Collector {
 public:
  constexpr Collector() = default;
  virtual ~Collector() = default;
  virtual void Collect(std::vector<Family>& out) const = 0;
};

// A monotonically increasing value. Whole increments take one atomic add.
class Counter {
 public:
  void Inc() { whole_.fetch_add(1, std::memory_order_relaxed); }
  // Adds v; negative and NaN values are ignored, since a counter never goes down.
  void Add(double v);
  double Value() const;

 private:
  std::atomic<std::uint64_t> whole_{0};
  std::atomic<double> fraction_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (= the count)
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  std::span<const double> bounds_;
  std::vector<std::atomic<std::uint64_t>> counts_;  // per bucket, not cumulative
  std::atomic<double> sum_{0};
};

namespace detail {

inline constexpr std::size_t kMaxLabels = 8;
inline constexpr std::size_t kMaxBuckets = 32;

[[noreturn]] void Die(std::string_view family, std::string_view why);

// The series of one family: found by walking an append-only list of nodes (published
// with release stores), so readers never lock; only the creation of a series does.
template <class Series>
class SeriesList {
 public:
  struct Node {
    template <class... Args>
    explicit Node(std::vector<std::string> v, Args&&... args)
        : values(std::move(v)), series(std::forward<Args>(args)...) {}
    std::vector<std::string> values;
    Series series;
    Node* next = nullptr;
  };

  constexpr SeriesList() = default;
  ~SeriesList() {
    for (Node* n = head_.load(std::memory_order_acquire); n != nullptr;) {
      Node* next = n->next;
      delete n;
      n = next;
    }
  }
  SeriesList(const SeriesList&) = delete;
  SeriesList& operator=(const SeriesList&) = delete;

  template <class... Args>
  Series& Get(std::span<const std::string_view> values, Args&&... args) {
    if (Node* n = find(head_.load(std::memory_order_acquire), values)) return n->series;
    MutexLock lock(mu_);
    Node* head = head_.load(std::memory_order_acquire);
    if (Node* n = find(head, values)) return n->series;
    std::vector<std::string> owned;
    owned.reserve(values.size());
    for (auto v : values) owned.push_back(validUtf8(v));
    Node* n = new Node(std::move(owned), std::forward<Args>(args)...);
    n->next = head;
    head_.store(n, std::memory_order_release);
    return n->series;
  }

  // Every series, ordered by label values.
  std::vector<const Node*> Sorted() const {
    std::vector<const Node*> out;
    for (const Node* n = head_.load(std::memory_order_acquire); n != nullptr; n = n->next) {
      out.push_back(n);
    }
    std::sort(out.begin(), out.end(),
              [](const Node* a, const Node* b) { return a->values < b->values; });
    return out;
  }

 private:
  static Node* find(Node* n, std::span<const std::string_view> values) {
    for (; n != nullptr; n = n->next) {
      bool same = true;
      for (std::size_t i = 0; i < values.size() && same; ++i) same = n->values[i] == values[i];
      if (same) return n;
    }
    return nullptr;
  }
  // The exposition must be UTF-8; a label value that is not is repaired once, here.
  static std::string validUtf8(std::string_view v) { return text::ToValidUtf8(v); }

  std::atomic<Node*> head_{nullptr};
  Mutex mu_;
};

// Family name, help and label names. The texts are not copied: use string literals.
class FamilyDesc {
 public:
  constexpr FamilyDesc(std::string_view name, std::string_view help,
                       std::initializer_list<std::string_view> labels)
      : name_(name), help_(help), count_(labels.size()) {
    if (labels.size() > kMaxLabels) Die(name, "too many labels");
    std::size_t i = 0;
    for (auto l : labels) labels_[i++] = l;
  }
  std::string_view Name() const { return name_; }
  std::string_view Help() const { return help_; }
  std::span<const std::string_view> Labels() const { return {labels_.data(), count_}; }
  void CheckArity(std::size_t n) const {
    if (n != count_) Die(name_, "wrong number of label values");
  }
  // name{l1="v1",...}; `extra` is one more label pair already formatted (le="0.5").
  void AppendSeries(std::string& out, std::string_view suffix, std::span<const std::string> values,
                    std::string_view extra = {}) const;

 private:
  std::string_view name_, help_;
  std::array<std::string_view, kMaxLabels> labels_{};
  std::size_t count_;
};

}  // namespace detail

namespace detail {

// A family of one-number series (counters or gauges), one per combination of label values.
template <class Series, Type kType>
class ScalarVec final : public Collector {
 public:
  constexpr ScalarVec(std::string_view name, std::string_view help,
                      std::initializer_list<std::string_view> labels)
      : desc_(name, help, labels) {}

  // The series for these label values (exactly one per label name; a wrong count is a
  // programming error and ends the process). It is created on first use, appears in the
  // exposition from then on, and stays valid as long as the family: callers on hot paths
  // may keep the reference.
  Series& WithLabelValues(std::initializer_list<std::string_view> values) {
    desc_.CheckArity(values.size());
    return series_.Get({values.begin(), values.size()});
  }

  std::string_view Name() const { return desc_.Name(); }
  void Collect(std::vector<Family>& out) const override {
    Family f{std::string(desc_.Name()), std::string(desc_.Help()), kType, {}};
    for (const auto* n : series_.Sorted()) {
      desc_.AppendSeries(f.samples, "", n->values);
      f.samples.append(" ").append(FormatValue(n->series.Value())).append("\n");
    }
    out.push_back(std::move(f));
  }

 private:
  FamilyDesc desc_;
  SeriesList<Series> series_;
};

}  // namespace detail

// A family of counters, one per combination of label values.
using CounterVec = detail::ScalarVec<Counter, Type::Counter>;

// A family of gauges set by the code that owns the value.
using GaugeVec = detail::ScalarVec<Gauge, Type::Gauge>;

// A family of histograms with shared bucket bounds (ascending, +Inf implied).
class HistogramVec final : public Collector {
 public:
  constexpr HistogramVec(std::string_view name, std::string_view help,
                         std::initializer_list<std::string_view> labels,
                         std::initializer_list<double> bounds)
      : desc_(name, help, labels), bucket_count_(bounds.size()) {
    if (bounds.size() > detail::kMaxBuckets) detail::Die(name, "too many buckets");
    std::size_t i = 0;
    for (double b : bounds) bounds_[i++] = b;
  }

  Histogram& WithLabelValues(std::initializer_list<std::string_view> values) {
    desc_.CheckArity(values.size());
    return series_.Get({values.begin(), values.size()}, Bounds());
  }

  std::span<const double> Bounds() const { return {bounds_.data(), bucket_count_}; }
  std::string_view Name() const { return desc_.Name(); }
  void Collect(std::vector<Family>& out) const override;

 private:
  detail::FamilyDesc desc_;
  std::array<double, detail::kMaxBuckets> bounds_{};
  std::size_t bucket_count_;
  detail::SeriesList<Histogram> series_;
};

// A family of gauges read at each scrape from the objects that hold the values (a set's
// size, the age of the last fetch), so that nothing has to be kept up to date between
// scrapes. An object adds a source for as long as it lives; a scrape asks every source
// and, where several give the same label values, combines them (a sum of sizes, the
// largest of ages). Label values a source gives must come from a closed set.
class GaugeFuncVec final : public Collector {
 public:
  enum class Combine { Sum, Max };
  // Called by a source once per series it has a value for.
  using Emit = std::function<void(std::initializer_list<std::string_view> values, double v)>;
  using Source = std::function<void(const Emit& emit)>;

  // Removes its source when destroyed, waiting for a scrape that is asking it: an object
  // holds it as its last member, so its source never sees it half destroyed.
  class [[nodiscard]] Registration {
   public:
    Registration() = default;
    ~Registration() { Reset(); }
    Registration(Registration&& o) noexcept : family_(o.family_), id_(o.id_) {
      o.family_ = nullptr;
    }
    Registration& operator=(Registration&& o) noexcept;
    void Reset();

   private:
    friend class GaugeFuncVec;
    Registration(GaugeFuncVec* family, std::uint64_t id) : family_(family), id_(id) {}
    GaugeFuncVec* family_ = nullptr;
    std::uint64_t id_ = 0;
  };

  constexpr GaugeFuncVec(std::string_view name, std::string_view help,
                         std::initializer_list<std::string_view> labels, Combine combine)
      : desc_(name, help, labels), combine_(combine) {}

  // The source must not record into the registry's families or add sources itself.
  Registration Add(Source source);
  std::string_view Name() const { return desc_.Name(); }
  void Collect(std::vector<Family>& out) const override;

 private:
  void remove(std::uint64_t id);

  detail::FamilyDesc desc_;
  Combine combine_;
  mutable Mutex mu_;  // held across a scrape's calls of the sources
  std::uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::vector<std::pair<std::uint64_t, Source>> sources_ GUARDED_BY(mu_);
};

// The standard process families, read from /proc at each scrape.
class ProcessCollector final : public Collector {
 public:
  void Collect(std::vector<Family>& out) const override;
};

class Registry {
 public:
  // The collector is not owned and must outlive the registry.
  void Register(const Collector& c);
  // The text exposition: families sorted by name, each with HELP and TYPE.
  std::string Expose() const;

 private:
  mutable Mutex mu_;
  std::vector<const Collector*> collectors_ GUARDED_BY(mu_);
};

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace vek::metrics
