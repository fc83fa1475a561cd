#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>

#include "base/json.h"
#include "base/text.h"

namespace vek::log {
namespace {

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms));
  return buf;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
      ++i;
      continue;
    }
    auto r = text::DecodeRune(s, i);
    if ((r.r == text::kReplacementChar && r.size == 1) || !text::IsPrint(r.r) || r.r == 0x85 ||
        r.r == 0xA0 || r.r == 0x1680 || (r.r >= 0x2000 && r.r <= 0x200a) || r.r == 0x2028 ||
        r.r == 0x2029 || r.r == 0x202f || r.r == 0x205f || r.r == 0x3000) {
      return true;
    }
    i += r.size;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    text::AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// A value that fits is passed through untouched (no copy); a longer one is cut into `buf`.
std::string_view bounded(std::string_view s, std::string& buf) {
  if (s.size() <= kMaxValueBytes) return s;
  buf = CutValue(s);
  return buf;
}

std::atomic<std::shared_ptr<const Logger>>& DefaultSlot() {
  static std::atomic<std::shared_ptr<const Logger>> slot(
      std::make_shared<const Logger>(Format::Text, Level::Info, StderrSink()));
  return slot;
}

}  // namespace

std::string CutValue(std::string_view s) {
  if (s.size() <= kMaxValueBytes) return std::string(s);
  std::size_t keep = kMaxValueBytes;
  // Back to the first byte of the character that would be split.
  for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80; ++i) {
    --keep;
  }
  return text::Cat(s.substr(0, keep), "...[", s.size(), " bytes]");
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  std::uint64_t u =
      ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  auto frac = [](std::uint64_t v, std::uint64_t unit) {
    std::string s = std::to_string(v / unit);
    std::uint64_t rest = v % unit;
    if (rest != 0) {
      std::string digits = std::to_string(rest + unit).substr(1);  // zero padded
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  std::uint64_t secs = u / 1000000000;
  std::uint64_t sub = u % 1000000000;
  std::string out = sign;
  if (secs >= 3600) {
    out += std::to_string(secs / 3600) + "h";
    secs %= 3600;
  }
  if (u >= 60ull * 1000000000) {
    out += std::to_string(secs / 60) + "m";
    secs %= 60;
  }
  out += frac(secs * 1000000000 + sub, 1000000000) + "s";
  return out;
}

Sink StdoutSink() {
  return [](std::string_view line) { WriteAll(STDOUT_FILENO, line); };
}
Sink StderrSink() {
  return [](std::string_view line) { WriteAll(STDERR_FILENO, line); };
}

std::string Logger::Render(std::chrono::system_clock::time_point t, Level level,
                           std::string_view msg, std::initializer_list<Attr> attrs) const {
  std::string out;
  out.reserve(128);
  std::string cut;
  if (format_ == Format::Json) {
    json::Writer w(out);
    w.BeginObject();
    w.Key("time");
    w.String(FormatTime(t));
    w.Key("level");
    w.String(LevelName(level));
    w.Key("msg");
    w.String(msg);
    for (const Attr& a : attrs) {
      w.Key(a.key);
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string_view>) {
              w.String(bounded(v, cut));
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              w.Int(v);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
              w.Uint(v);
            } else if constexpr (std::is_same_v<T, double>) {
              // A rate of inf (no limit) is a valid setting, but not a JSON number.
              if (std::isfinite(v)) {
                w.Double(v);
              } else {
                w.String(text::FormatFloatV(v));
              }
            } else if constexpr (std::is_same_v<T, bool>) {
              w.Bool(v);
            } else {
              w.String(FormatDuration(v));
            }
          },
          a.value);
    }
    w.EndObject();
    out.push_back('\n');
    return out;
  }
  out += "time=";
  out += FormatTime(t);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendTextValue(out, msg);
  for (const Attr& a : attrs) {
    out.push_back(' ');
    AppendTextValue(out, a.key);
    out.push_back('=');
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string_view>) {
            AppendTextValue(out, bounded(v, cut));
          } else if constexpr (std::is_same_v<T, std::int64_t> ||
                               std::is_same_v<T, std::uint64_t>) {
            out += std::to_string(v);
          } else if constexpr (std::is_same_v<T, double>) {
            out += text::FormatFloatV(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else {
            out += FormatDuration(v);
          }
        },
        a.value);
  }
  out.push_back('\n');
  return out;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  Write(level, msg, attrs);
}

void Logger::Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  sink_(Render(std::chrono::system_clock::now(), level, msg, attrs));
}

void SetDefault(std::shared_ptr<const Logger> logger) { DefaultSlot().store(std::move(logger)); }

std::shared_ptr<const Logger> Default() { return DefaultSlot().load(); }

}  // namespace vek::log
