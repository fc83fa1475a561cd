// Helpers for the revocation tests: captured log records and scratch directories.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/temp_dir.h"

namespace vek::revocation::testing {

// Installs a JSON logger that keeps every record; the previous logger comes back after.
class LogCapture {
 public:
  LogCapture() : previous_(log::Default()) {
    auto lines = lines_;
    log::SetDefault(std::make_shared<const log::Logger>(log::Format::Json, log::Level::Debug,
                                                        [lines](std::string_view line) {
                                                          std::lock_guard lock(lines->mu);
                                                          lines->all.emplace_back(line);
                                                        }));
  }
  ~LogCapture() { log::SetDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->all;
  }
  // Records whose text contains every one of `needles`.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> needles) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      bool all = true;
      for (auto n : needles) all = all && l.find(n) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l;
    return s;
  }

 private:
  struct Lines_ {
    std::mutex mu;
    std::vector<std::string> all;
  };
  std::shared_ptr<const log::Logger> previous_;
  std::shared_ptr<Lines_> lines_ = std::make_shared<Lines_>();
};

using testsupport::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace vek::revocation::testing
