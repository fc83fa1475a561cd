// Errors as values: an Error carries its text and, when it stems from a sentinel
// (ErrNotFound, ErrReplayDetected, ...), that sentinel's identity through any wrapping.
// Errors and results are [[nodiscard]]: dropping one is a compile error, and a call whose
// outcome truly does not matter says so with a (void) cast and a comment.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vek {

class [[nodiscard]] Error {
 public:
  // A plain error with the given text and no identity.
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A sentinel: an error value whose identity survives wrapping. Define each sentinel
  // once (an `inline const Error` at namespace scope) and compare with Is().
  static Error Sentinel(std::string text) {
    Error e(std::move(text));
    static std::atomic<std::uintptr_t> next{1};
    e.id_ = next.fetch_add(1);
    return e;
  }

  // An error with a text of its own and the identity of the sentinel `kind`: for errors
  // whose text names the particulars while callers tell them apart by kind.
  static Error Of(const Error& kind, std::string text) {
    Error e(std::move(text));
    e.id_ = kind.id_;
    return e;
  }

  const std::string& Text() const { return text_; }

  // True when this error is `target` or wraps it. Only sentinels have an identity.
  bool Is(const Error& target) const { return target.id_ != 0 && id_ == target.id_; }

 private:
  friend Error Wrap(std::string_view prefix, const Error& inner);
  std::string text_;
  std::uintptr_t id_ = 0;
};

// "prefix: " + inner text; keeps the identity of the inner error.
inline Error Wrap(std::string_view prefix, const Error& inner) {
  std::string text;
  text.reserve(prefix.size() + 2 + inner.text_.size());
  text.append(prefix).append(": ").append(inner.text_);
  Error e(std::move(text));
  e.id_ = inner.id_;
  return e;
}

// std::expected with Error as its error type. A class of its own rather than an alias only
// so that it can be [[nodiscard]]; it is used exactly as std::expected is.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // What the monadic operations (and_then, transform, ...) give back.
  Result(Base b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& inner) {
  return std::unexpected<Error>(Wrap(prefix, inner));
}
inline Status Ok() { return {}; }

}  // namespace vek
