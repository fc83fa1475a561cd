// Captures the process-wide log records, as text lines, while alive.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace vek::testsupport {

class LogCapture {
 public:
  explicit LogCapture(log::Level min_level = log::Level::Debug) : saved_(log::Default()) {
    auto lines = lines_;
    log::SetDefault(std::make_shared<const log::Logger>(log::Format::Text, min_level,
                                                        [lines](std::string_view line) {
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
  // The records that contain `needle`.
  std::vector<std::string> Matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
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
