// The process-wide structured logger: a record is a time, a level, a message and
// key/value attributes in call order, written as one line of key=value text or as one
// JSON object. Until the configuration is loaded the default logger writes text to
// standard error; the entry then installs the configured one on standard output.
//
// Text attributes carry what requests send (DIDs, jtis, paths, header values, lines of
// files, error texts that quote them), so the logger cuts every text value to
// kMaxValueBytes: no request can make one record longer than a few kilobytes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace vek::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
enum class Format { Text, Json };

struct Attr {
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool,
                             std::chrono::nanoseconds>;
  std::string_view key;
  Value value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  template <std::signed_integral T>
  Attr(std::string_view k, T v) : key(k), value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Attr(std::string_view k, T v)
      : key(k), value(static_cast<std::uint64_t>(v)) {}
  template <class R, class P>
  Attr(std::string_view k, std::chrono::duration<R, P> d)
      : key(k), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
};

// Text attribute values longer than this are cut (the message and the keys are the
// service's own and never are).
inline constexpr std::size_t kMaxValueBytes = 256;

// A text value as records carry it: unchanged up to kMaxValueBytes; longer, its first
// bytes (never half a character) and a marker with the full length, "...[600000 bytes]".
std::string CutValue(std::string_view s);

// Receives one finished record, line feed included.
using Sink = std::function<void(std::string_view line)>;
Sink StdoutSink();
Sink StderrSink();

class Logger {
 public:
  Logger(Format format, Level min_level, Sink sink)
      : format_(format), min_(min_level), sink_(std::move(sink)) {}
  bool Enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(min_); }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;
  // The same whatever the minimum level: for records a setting of their own switches on.
  void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;
  // The record as it would be written (without checking the level).
  std::string Render(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                     std::initializer_list<Attr> attrs) const;

 private:
  Format format_;
  Level min_;
  Sink sink_;
};

// The process-wide logger.
void SetDefault(std::shared_ptr<const Logger> logger);
std::shared_ptr<const Logger> Default();

inline void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  auto l = Default();
  if (l->Enabled(level)) l->Log(level, msg, attrs);
}
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Debug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Info, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Warn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Error, msg, attrs);
}

// Go-style duration text: 30s, 1.5s, 250ms, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vek::log
