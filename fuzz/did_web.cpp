// did:web address mapping: any identifier either fails or maps to an https address of a
// did.json document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "resolver/did.h"

using namespace vek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  std::string did =
      text.starts_with("did:web:") ? std::string(text) : "did:web:" + std::string(text);
  if (auto url = resolver::didWebDocumentURL(did)) {
    VEK_FUZZ_CHECK(url->starts_with("https://"));
    VEK_FUZZ_CHECK(url->ends_with("/did.json"));
    VEK_FUZZ_CHECK(url->size() > std::string_view("https:///did.json").size());
  }
  return 0;
}
