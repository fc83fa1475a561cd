// The revocation file loader: the input is the file's content. After loading, one more
// index is revoked and the file loaded again: every index the first load knew must still
// be revoked, the new one too, and nothing else may appear (a torn last line must not run
// together with the appended entry). Each input gets its own temporary directory, removed
// when the input is done.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "revocation/local_store.h"

using namespace vek;

namespace {

std::string g_base;

// A fresh directory for one input, removed with everything in it at the end of the input.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = g_base + "/vek-fuzz-revocation-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

bool writeFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  return ok;
}

// Indices the content might name: each run of digits, and each run followed by the digits
// of the index appended below (what a torn last line would turn into).
std::vector<std::uint64_t> candidates(std::string_view content, std::string_view appended) {
  std::vector<std::uint64_t> out;
  auto add = [&out](const std::string& digits) {
    if (digits.empty() || digits.size() > 20) return;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(digits.c_str(), &end, 10);
    if (errno == 0 && *end == '\0') out.push_back(v);
  };
  std::size_t i = 0;
  while (i < content.size()) {
    if (!std::isdigit(static_cast<unsigned char>(content[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < content.size() && std::isdigit(static_cast<unsigned char>(content[j]))) ++j;
    std::string run(content.substr(i, j - i));
    add(run);
    add(run + std::string(appended));
    i = j;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  // tmpfs where there is one: the store syncs after every append.
  if (::access("/dev/shm", W_OK) == 0) {
    g_base = "/dev/shm";
  } else if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') {
    g_base = t;
  } else {
    g_base = "/tmp";
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kAppended = 7;
  std::string_view content = fuzz::AsText(data, size);
  const TempDir dir;
  const std::string path = (dir.path() / "revoked.txt").string();
  if (!writeFile(path, content)) std::abort();

  const std::vector<std::uint64_t> maybe = candidates(content, "7");
  std::vector<bool> before(maybe.size());
  {
    auto store = revocation::OpenFileBackedRevocationStore(path);
    if (!store) return 0;
    for (std::size_t i = 0; i < maybe.size(); ++i) before[i] = (*store)->IsRevoked(maybe[i]);
    VEK_FUZZ_CHECK((*store)->Revoke(kAppended).has_value());
    VEK_FUZZ_CHECK((*store)->Close().has_value());
  }
  auto again = revocation::OpenFileBackedRevocationStore(path);
  VEK_FUZZ_CHECK(again.has_value());
  VEK_FUZZ_CHECK((*again)->IsRevoked(kAppended));
  for (std::size_t i = 0; i < maybe.size(); ++i) {
    if (maybe[i] == kAppended) continue;
    VEK_FUZZ_CHECK((*again)->IsRevoked(maybe[i]) == before[i]);
  }
  (void)(*again)->Close();
  return 0;
}
