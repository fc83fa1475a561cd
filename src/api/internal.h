// What the public classes' implementations share: the Verifier's hidden part, and the
// guard that keeps exceptions from crossing the public API.
#pragma once

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "engine/engine.h"
#include "vek/verifier.h"

namespace vek {

struct Verifier::Impl {
  explicit Impl(std::unique_ptr<engine::Engine> e) : engine(std::move(e)) {}
  std::unique_ptr<engine::Engine> engine;
};

namespace api {

inline Outcome Failed(vek::Code code, std::string text) { return Outcome(code, std::move(text)); }

// Runs `body`, turning an exception that escapes it into an Outcome.
template <class F>
Outcome Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // Both texts fit in a string's own buffer: making them allocates nothing.
    return Outcome(vek::Code::NoMemory, "out of memory");
  } catch (const std::exception& e) {
    try {
      return Failed(vek::Code::Internal, std::string("internal error: ") + e.what());
    } catch (...) {
      return Outcome(vek::Code::NoMemory, {});
    }
  } catch (...) {
    return Outcome(vek::Code::Internal, "internal error");
  }
}

}  // namespace api
}  // namespace vek
