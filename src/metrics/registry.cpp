// Counters, histograms, the process collector and the text exposition.
#include "metrics/registry.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

namespace vek::metrics {

namespace detail {

void Die(std::string_view family, std::string_view why) {
  std::fprintf(stderr, "metrics: %.*s: %.*s\n", static_cast<int>(family.size()), family.data(),
               static_cast<int>(why.size()), why.data());
  std::abort();
}

namespace {

void appendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

void FamilyDesc::AppendSeries(std::string& out, std::string_view suffix,
                              std::span<const std::string> values, std::string_view extra) const {
  out.append(name_).append(suffix);
  if (count_ == 0 && extra.empty()) return;
  out.push_back('{');
  for (std::size_t i = 0; i < count_; ++i) {
    if (i > 0) out.push_back(',');
    out.append(labels_[i]).append("=\"");
    appendLabelValue(out, values[i]);
    out.push_back('"');
  }
  if (!extra.empty()) {
    if (count_ > 0) out.push_back(',');
    out.append(extra);
  }
  out.push_back('}');
}

}  // namespace detail

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Whole numbers up to 2^53 are exact: write them without exponent or fraction.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    return std::string(buf, r.ptr);
  }
  // Shortest digits that read back to v (to_chars' fixed form would spell out the exact
  // binary value of a large whole number).
  return text::FormatFloatJSON(v);
}

void Counter::Add(double v) {
  if (!(v >= 0)) return;
  if (v == std::trunc(v) && v < 9007199254740992.0) {
    whole_.fetch_add(static_cast<std::uint64_t>(v), std::memory_order_relaxed);
  } else {
    fraction_.fetch_add(v, std::memory_order_relaxed);
  }
}

double Counter::Value() const {
  return static_cast<double>(whole_.load(std::memory_order_relaxed)) +
         fraction_.load(std::memory_order_relaxed);
}

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), counts_(bounds.size() + 1) {}

void Histogram::Observe(double v) {
  std::size_t i = 0;
  while (i < bounds_.size() && !(v <= bounds_[i])) ++i;  // NaN lands in +Inf
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.reserve(counts_.size());
  std::uint64_t total = 0;
  for (const auto& c : counts_) {
    total += c.load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

void HistogramVec::Collect(std::vector<Family>& out) const {
  Family f{std::string(desc_.Name()), std::string(desc_.Help()), Type::Histogram, {}};
  const auto bounds = Bounds();
  for (const auto* n : series_.Sorted()) {
    auto snap = n->series.Read();
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
      std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
      desc_.AppendSeries(f.samples, "_bucket", n->values, "le=\"" + le + "\"");
      f.samples.append(" ").append(FormatValue(static_cast<double>(snap.cumulative[i])));
      f.samples.push_back('\n');
    }
    desc_.AppendSeries(f.samples, "_sum", n->values);
    f.samples.append(" ").append(FormatValue(snap.sum)).append("\n");
    desc_.AppendSeries(f.samples, "_count", n->values);
    f.samples.append(" ").append(FormatValue(static_cast<double>(snap.cumulative.back())));
    f.samples.push_back('\n');
  }
  out.push_back(std::move(f));
}

GaugeFuncVec::Registration& GaugeFuncVec::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    family_ = std::exchange(o.family_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

void GaugeFuncVec::Registration::Reset() {
  if (family_ != nullptr) std::exchange(family_, nullptr)->remove(id_);
}

GaugeFuncVec::Registration GaugeFuncVec::Add(Source source) {
  MutexLock lock(mu_);
  std::uint64_t id = ++next_id_;
  sources_.emplace_back(id, std::move(source));
  return Registration(this, id);
}

void GaugeFuncVec::remove(std::uint64_t id) {
  MutexLock lock(mu_);
  std::erase_if(sources_, [id](const auto& s) { return s.first == id; });
}

void GaugeFuncVec::Collect(std::vector<Family>& out) const {
  std::map<std::vector<std::string>, double> values;
  const auto arity = desc_.Labels().size();
  const Emit emit = [&](std::initializer_list<std::string_view> labels, double v) {
    desc_.CheckArity(labels.size());
    std::vector<std::string> key;
    key.reserve(arity);
    for (auto l : labels) key.push_back(text::ToValidUtf8(l));
    auto [it, fresh] = values.emplace(std::move(key), v);
    if (fresh) return;
    it->second = combine_ == Combine::Sum ? it->second + v : std::max(it->second, v);
  };
  {
    MutexLock lock(mu_);
    for (const auto& [id, source] : sources_) source(emit);
  }
  Family f{std::string(desc_.Name()), std::string(desc_.Help()), Type::Gauge, {}};
  for (const auto& [labels, v] : values) {
    desc_.AppendSeries(f.samples, "", labels);
    f.samples.append(" ").append(FormatValue(v)).append("\n");
  }
  out.push_back(std::move(f));
}

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fields of /proc/self/stat after the command name, which may itself hold blanks
// and parentheses: field 3 (state) is the first element.
std::vector<std::string> statFields() {
  std::string s = readFile("/proc/self/stat");
  std::vector<std::string> out;
  auto close = s.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream in(s.substr(close + 1));
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

std::optional<double> bootTime() {
  std::istringstream in(readFile("/proc/stat"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
  }
  return std::nullopt;
}

}  // namespace

void ProcessCollector::Collect(std::vector<Family>& out) const {
  auto add = [&](std::string name, std::string help, Type type, double v) {
    std::string line = name + " " + FormatValue(v) + "\n";
    out.push_back(Family{std::move(name), std::move(help), type, std::move(line)});
  };
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  auto f = statFields();
  // Field numbers as in proc(5): utime 14, stime 15, starttime 22, rss 24.
  if (f.size() > 21 && ticks > 0) {
    add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        Type::Counter,
        (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) / ticks);
    add("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge,
        std::strtod(f[21].c_str(), nullptr) * page);
    if (auto boot = bootTime()) {
      add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          Type::Gauge, *boot + std::strtod(f[19].c_str(), nullptr) / ticks);
    }
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    int n = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    add("process_open_fds", "Number of open file descriptors.", Type::Gauge,
        n - 1);  // minus our own
  }
}

void Registry::Register(const Collector& c) {
  MutexLock lock(mu_);
  collectors_.push_back(&c);
}

std::string Registry::Expose() const {
  std::vector<Family> families;
  {
    MutexLock lock(mu_);
    for (const auto* c : collectors_) c->Collect(families);
  }
  std::sort(families.begin(), families.end(),
            [](const Family& a, const Family& b) { return a.name < b.name; });
  std::string out;
  for (const auto& f : families) {
    if (f.samples.empty()) continue;
    out.append("# HELP ").append(f.name).push_back(' ');
    for (char c : f.help) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out.push_back(c);
      }
    }
    out.append("\n# TYPE ").append(f.name);
    out.append(f.type == Type::Counter ? " counter\n"
               : f.type == Type::Gauge ? " gauge\n"
                                       : " histogram\n");
    out.append(f.samples);
  }
  return out;
}

}  // namespace vek::metrics
