// The main router: exact patterns ("/verify") and subtree patterns ending in "/" ("/mcp/"),
// the longest match winning; a subtree root without its slash is redirected to it,
// non-canonical paths ("//", ".", "..") are redirected to their cleaned form with the
// query kept, and anything else is answered 404 "404 page not found".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace vek::net {

class Router {
 public:
  void Handle(std::string pattern, Handler handler);
  void Serve(ResponseWriter& w, Request& r) const;
  // A handler that calls Serve on this router (which must outlive it).
  Handler AsHandler() const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  // The exact pattern equal to path, else the longest subtree pattern that prefixes it.
  const Handler* match(std::string_view path) const;
  bool hasPattern(std::string_view pattern) const;

  std::vector<Route> routes_;
};

// The canonical form of a URL path: one leading slash, no empty, "." or ".." segments,
// a trailing slash kept.
std::string CleanPath(std::string_view path);

void NotFound(ResponseWriter& w);

}  // namespace vek::net
