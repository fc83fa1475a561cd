// Path routing with canonical-path redirects and the plain 404 answer.
#include "net/router.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/text.h"

namespace vek::net {

namespace {

// Bytes that may stand unescaped in a path we send back in a Location header.
bool pathByteAllowed(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string escapePath(std::string_view path) { return text::PercentEncode(path, pathByteAllowed); }

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void redirect(ResponseWriter& w, const Request& r, std::string_view clean_path) {
  std::string location = escapePath(clean_path);
  if (!r.raw_query.empty()) location.append("?").append(r.raw_query);
  Headers& h = w.Header();
  bool had_content_type = h.Has("Content-Type");
  h.Set("Location", location);
  if (!had_content_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  // Only a GET gets the little HTML body; other methods get the status and Location alone.
  if (!had_content_type && r.method == "GET") {
    // A client that has gone away needs no answer.
    (void)w.Write(text::Cat("<a href=\"", htmlEscape(location), "\">Moved Permanently</a>.\n\n"));
  }
}

[[noreturn]] void badPattern(std::string_view why, std::string_view pattern) {
  std::fprintf(stderr, "net: router: %.*s %.*s\n", static_cast<int>(why.size()), why.data(),
               static_cast<int>(pattern.size()), pattern.data());
  std::abort();
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  std::size_t i = 0;
  const std::size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = n;
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // ".." above the root stays at the root.
      std::size_t cut = out.rfind('/');
      out.resize(cut == 0 ? 1 : cut);
    } else if (seg != ".") {
      if (out.size() > 1) out.push_back('/');
      out.append(seg);
    }
    i = j;
  }
  if (path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

void NotFound(ResponseWriter& w) { WritePlainError(w, 404, "404 page not found"); }

void Router::Handle(std::string pattern, Handler handler) {
  // A bad table is a programming error found at start-up, never at request time.
  if (pattern.empty() || pattern.front() != '/') badPattern("invalid pattern", pattern);
  if (!handler) badPattern("nil handler for", pattern);
  for (const Route& route : routes_) {
    if (route.pattern == pattern) badPattern("multiple registrations for", pattern);
  }
  routes_.push_back(Route{std::move(pattern), std::move(handler)});
}

const Handler* Router::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (route.pattern == path) return &route.handler;
    if (route.pattern.back() == '/' && path.starts_with(route.pattern) &&
        (best == nullptr || route.pattern.size() > best->pattern.size())) {
      best = &route;
    }
  }
  return best == nullptr ? nullptr : &best->handler;
}

bool Router::hasPattern(std::string_view pattern) const {
  for (const Route& route : routes_) {
    if (route.pattern == pattern) return true;
  }
  return false;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.version >= 11) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  std::string clean = CleanPath(r.path);
  // "/mcp" when only the subtree "/mcp/" is registered: send the client to the subtree.
  if (clean.back() != '/' && !hasPattern(clean) && hasPattern(clean + "/")) {
    clean.push_back('/');
    redirect(w, r, clean);
    return;
  }
  if (clean != r.path) {
    redirect(w, r, clean);
    return;
  }
  const Handler* handler = match(r.path);
  if (handler == nullptr) {
    NotFound(w);
    return;
  }
  (*handler)(w, r);
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

}  // namespace vek::net
