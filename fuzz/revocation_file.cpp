// The revocation file loader: the input is the file's content. After loading, one more
// index is revoked and the file loaded again: every index the first load knew must still
// be revoked, the new one too, and nothing else may appear (a torn last line must not run
// together with the appended entry). The file lives in a private temporary directory that
// is removed when the process exits.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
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

std::filesystem::path g_dir;

void removeDir() {
  std::error_code ec;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
}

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
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') base = t;
  std::string tmpl = base + "/vek-fuzz-revocation-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_dir = tmpl;
  std::atexit(removeDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kAppended = 7;
  std::string_view content = fuzz::AsText(data, size);
  const std::string path = (g_dir / "revoked.txt").string();
  if (!writeFile(path, content)) std::abort();

  const std::vector<std::uint64_t> maybe = candidates(content, "7");
  std::vector<bool> before(maybe.size());
  {
    auto store = revocation::OpenFileBackedRevocationStore(path);
    if (!store) {
      ::unlink(path.c_str());
      return 0;
    }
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
  ::unlink(path.c_str());
  return 0;
}
