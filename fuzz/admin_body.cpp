// The /admin/revoke request body, behind a valid token: every body is answered 200 (and
// the index is then revoked) or 400 with an error text, as one JSON object and a line feed.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/json.h"
#include "fuzz_util.h"
#include "revocation/admin_handler.h"
#include "revocation/local_store.h"

using namespace vek;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto store = revocation::NewLocalRevocationStore();
  net::Handler handler = revocation::AdminRevokeHandler(store, "fuzz-token");

  net::Request req;
  req.method = "POST";
  req.target = req.path = "/admin/revoke";
  req.headers.Set("Authorization", "Bearer fuzz-token");
  req.headers.Set("Content-Type", "application/json");
  req.body = std::make_shared<fuzz::BytesBody>(fuzz::AsText(data, size));
  fuzz::RecordingWriter w;
  handler(w, req);

  VEK_FUZZ_CHECK(w.code == 200 || w.code == 400);
  VEK_FUZZ_CHECK(w.headers.Get("Content-Type") == "application/json");
  VEK_FUZZ_CHECK(!w.body.empty() && w.body.back() == '\n');
  // The answer read back with the project's own decoder, the index as an exact uint64.
  bool revoked = false;
  std::uint64_t index = 0;
  std::string error;
  static constexpr std::string_view kNames[] = {"revoked", "status_list_index", "error"};
  Status read = json::DecodeStrict(w.body, index, [&](json::Reader& r, std::uint64_t& out) {
    json::DecodeObject(r, "answer", kNames, [&](std::size_t i) {
      if (i == 0) json::Decode(r, revoked, {"answer", "revoked"});
      if (i == 1) json::Decode(r, out, {"answer", "status_list_index"});
      if (i == 2) json::Decode(r, error, {"answer", "error"});
    });
  });
  VEK_FUZZ_CHECK(read.has_value());
  if (w.code == 200) {
    VEK_FUZZ_CHECK(revoked && error.empty());
    VEK_FUZZ_CHECK(store->IsRevoked(index));
  } else {
    VEK_FUZZ_CHECK(!revoked && !error.empty());
  }
  return 0;
}
