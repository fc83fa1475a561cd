// Shared pieces of the fuzz targets: the input as text, a quiet process logger, an
// in-memory response writer and request body, and a loud check that aborts (so libFuzzer
// records the input) when a property the code promises does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "net/http.h"
#include "support/recorder.h"

namespace vek::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Records below error level would only slow the run and flood its output.
inline void QuietLogs() {
  log::SetDefault(std::make_shared<const log::Logger>(log::Format::Text, log::Level::Error,
                                                      [](std::string_view) {}));
}

#define VEK_FUZZ_CHECK(cond)                                                           \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

// A response kept in memory.
using RecordingWriter = testsupport::ResponseRecorder;

// A request body held in memory, cut at the reader's limit as the server's body source does.
class BytesBody final : public net::BodySource {
 public:
  explicit BytesBody(std::string_view data) : data_(data) {}
  Result<Body> Read(std::int64_t limit) override {
    std::size_t cap = limit < 0 ? 0 : static_cast<std::size_t>(limit);
    if (data_.size() > cap) return Body{data_.substr(0, cap), true};
    return Body{data_, false};
  }

 private:
  std::string_view data_;
};

}  // namespace vek::fuzz

namespace vek::fuzz {

// The seed corpus is minted at this time, and the chain target verifies at it, so that
// seed chains are valid and mutations start from the deep end of the pipeline.
inline constexpr std::int64_t kSeedNow = 1800000000;
// Seed timestamp replies cover the SHA-256 digest of this text.
inline constexpr std::string_view kSeedReceipt = "vek fuzz seed receipt";

}  // namespace vek::fuzz
