// The router on arbitrary paths, with the service's route table. CleanPath gives a
// canonical path (idempotent, no empty, "." or ".." segments), and a redirect never leads
// to another redirect.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "net/router.h"

using namespace vek;

namespace {

const net::Router& router() {
  static const net::Router* r = [] {
    auto* router = new net::Router();
    for (const char* pattern :
         {"/healthz", "/readyz", "/verify", "/admin/revoke", "/mcp/", "/a2a/"}) {
      router->Handle(pattern, [](net::ResponseWriter& w, net::Request&) { w.WriteHeader(299); });
    }
    return router;
  }();
  return *r;
}

void checkClean(const std::string& clean) {
  VEK_FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  VEK_FUZZ_CHECK(clean.find("//") == std::string::npos);
  VEK_FUZZ_CHECK(clean.find("/./") == std::string::npos);
  VEK_FUZZ_CHECK(clean.find("/../") == std::string::npos);
  VEK_FUZZ_CHECK(!clean.ends_with("/.") && !clean.ends_with("/.."));
  VEK_FUZZ_CHECK(net::CleanPath(clean) == clean);
}

int serve(std::string path, std::string query, std::string method) {
  net::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.raw_query = std::move(query);
  req.target = req.raw_query.empty() ? req.path : req.path + "?" + req.raw_query;
  fuzz::RecordingWriter w;
  router().Serve(w, req);
  const int status = w.code;
  VEK_FUZZ_CHECK(status == 299 || status == 301 || status == 404 || status == 400);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  const std::string clean = net::CleanPath(text);
  checkClean(clean);

  // The first byte picks the method; the rest is the decoded path and the query.
  std::string method = size > 0 && (data[0] & 1) ? "GET" : "POST";
  std::string_view rest = size > 0 ? text.substr(1) : text;
  std::size_t q = rest.find('?');
  std::string path(rest.substr(0, q));
  std::string query = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  if (serve(path, query, method) == 301) {
    // Where the redirect sends the client is final.
    std::string target = net::CleanPath(path);
    if (target.back() != '/' && serve(target, "", method) == 301) target.push_back('/');
    VEK_FUZZ_CHECK(serve(target, query, method) != 301);
  }
  return 0;
}
