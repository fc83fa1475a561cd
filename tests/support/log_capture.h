// Captures the process-wide log records, as text lines, while alive.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace vek::testsupport {

class LogCapture {
 public:
  explicit LogCapture(log::Level min_level = log::Level::Debug,
                      log::Format format = log::Format::Text)
      : saved_(log::Default()) {
    auto lines = lines_;
    log::SetDefault(
        std::make_shared<const log::Logger>(format, min_level, [lines](std::string_view line) {
          std::lock_guard lock(lines->mu);
          lines->all.emplace_back(line);
        }));
  }
  ~LogCapture() { log::SetDefault(saved_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->all;
  }
  // Every record, one after the other.
  std::string Text() const {
    std::string s;
    for (const auto& l : Lines()) s += l;
    return s;
  }
  // The records that contain `needle`.
  std::vector<std::string> Matching(std::string_view needle) const { return Matching({needle}); }
  // The records that contain every one of `needles`.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> needles) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      bool all = true;
      for (auto n : needles) all = all && l.find(n) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<std::string> all;
  };
  std::shared_ptr<const log::Logger> saved_;
  std::shared_ptr<Shared> lines_ = std::make_shared<Shared>();
};

}  // namespace vek::testsupport
