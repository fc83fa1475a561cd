// Router matching, canonical-path redirects, the 404 answer and CleanPath's invariants.
#include "net/router.h"

#include <gtest/gtest.h>

#include <random>

#include "support/recorder.h"

namespace vek::net {
namespace {

using testsupport::NewRequest;
using testsupport::ResponseRecorder;

// Writes its own name as the body, so a test tells from the answer alone which route served the
// request.
Handler named(std::string name) {
  return [name](ResponseWriter& w, Request&) { (void)w.Write(name); };
}

class RouterTest : public ::testing::Test {
 protected:
  // Two exact patterns and three subtree patterns (trailing slash); "/mcp/deep/" sits inside
  // "/mcp/", so the cases below show the longer subtree winning for "/mcp/deep/x".
  RouterTest() {
    router_.Handle("/healthz", named("healthz"));
    router_.Handle("/verify", named("verify"));
    router_.Handle("/mcp/", named("mcp"));
    router_.Handle("/mcp/deep/", named("deep"));
    router_.Handle("/a2a/", named("a2a"));
  }
  ResponseRecorder serve(std::string method, std::string target) {
    ResponseRecorder w;
    Request r = NewRequest(std::move(method), std::move(target));
    router_.Serve(w, r);
    return w;
  }
  Router router_;
};

TEST_F(RouterTest, RoutesAndRedirects) {
  struct Case {
    std::string target;
    int code;
    std::string body_or_location;  // the handler's name for 200, the Location for 301
  };
  // A Location can combine cleaning, escaping and the subtree-root redirect in one hop: "/x y//"
  // cleans to "/x y/" and is sent escaped, and "/mcp/x/.." cleans to "/mcp", which then gets the
  // slash of its subtree.
  const Case cases[] = {
      {"/healthz", 200, "healthz"},
      {"/verify", 200, "verify"},
      {"/verify?x=1", 200, "verify"},
      {"/mcp/", 200, "mcp"},
      {"/mcp/tools/call", 200, "mcp"},
      {"/mcp/deep", 301, "/mcp/deep/"},  // the root of a registered subtree
      {"/mcp/deep/x", 200, "deep"},
      {"/a2a/x", 200, "a2a"},
      {"/mcp", 301, "/mcp/"},
      {"/mcp?session=1&b=2", 301, "/mcp/?session=1&b=2"},
      {"/a2a", 301, "/a2a/"},
      {"//verify", 301, "/verify"},
      {"/a//b?q=1", 301, "/a/b?q=1"},
      {"/a/./b", 301, "/a/b"},
      {"/a/./b?q=1", 301, "/a/b?q=1"},
      {"/a/../verify?q=1", 301, "/verify?q=1"},
      {"/mcp/../verify", 301, "/verify"},
      {"/mcp/x/..", 301, "/mcp/"},
      {"/..", 301, "/"},
      {"/x y//", 301, "/x%20y/"},
      {"/a\"<b>/../c//", 301, "/c/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ResponseRecorder w = serve("GET", c.target);
    EXPECT_EQ(w.code, c.code);
    // A 200 is checked by the handler's name in the body, a 301 by its Location and the HTML
    // Content-Type.
    if (c.code == 200) {
      EXPECT_EQ(w.body, c.body_or_location);
    } else {
      EXPECT_EQ(w.headers.Get("Location"), c.body_or_location);
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
    }
  }
}

TEST_F(RouterTest, NotFoundIsPlainText) {
  // "/verify/" and "/healthz/x" show exact patterns take no extra path; "/mcpx" shows a subtree
  // needs its slash; "/" has no pattern at all.
  for (std::string target : {"/", "/nope", "/verify/", "/healthz/x", "/mcpx"}) {
    SCOPED_TRACE(target);
    ResponseRecorder w = serve("GET", target);
    EXPECT_EQ(w.code, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(RouterTest, RedirectBodyOnlyForGet) {
  ResponseRecorder get = serve("GET", "/mcp?a=<b>");
  // The target's query is HTML-escaped inside the href.
  EXPECT_EQ(get.body, "<a href=\"/mcp/?a=&lt;b&gt;\">Moved Permanently</a>.\n\n");

  // HEAD keeps the GET's Content-Type but sends no body.
  ResponseRecorder head = serve("HEAD", "/mcp");
  EXPECT_EQ(head.code, 301);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/html; charset=utf-8");

  // For a method other than GET or HEAD the redirect has neither body nor Content-Type.
  ResponseRecorder post = serve("POST", "/a//b");
  EXPECT_EQ(post.code, 301);
  EXPECT_EQ(post.headers.Get("Location"), "/a/b");
  EXPECT_EQ(post.body, "");
  EXPECT_FALSE(post.headers.Has("Content-Type"));
}

TEST_F(RouterTest, ExactPatternBeatsSubtreeRedirect) {
  // Registered after the fixture's "/mcp/", so "/mcp" is served instead of redirected.
  router_.Handle("/mcp", named("mcp-exact"));
  EXPECT_EQ(serve("GET", "/mcp").body, "mcp-exact");
}

TEST(CleanPathTest, Table) {
  // Empty and relative inputs come out rooted, ".." at the root is dropped, and "..." or "..b" are
  // ordinary segments.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"a", "/a"},
      {"/", "/"},
      {"//", "/"},
      {"/a/", "/a/"},
      {"/a//b///c", "/a/b/c"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/./", "/"},
      {"/a/.", "/a"},
      {"/...", "/..."},
      {"/a/..b/.c", "/a/..b/.c"},
      {"../../x/", "/x/"},
      {"/a/b/c/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << "input " << in;
}

// Random paths over the bytes that matter: the result is rooted, has no empty, "." or ".."
// segment, keeps a trailing slash, and cleaning it again changes nothing.
TEST(CleanPathTest, InvariantsOnRandomInput) {
  // A fixed seed makes every run draw the same inputs.
  std::mt19937 rng(20240601);
  // A brace-initialised char array has no added terminator, so sizeof is 9 and '\0' is a real
  // member; '/' and '.' are listed twice to make separators and dot segments common.
  const char alphabet[] = {'/', '/', '.', '.', 'a', 'b', '\0', '%', '\xff'};
  for (int i = 0; i < 20000; ++i) {
    std::string in;
    // Lengths 0 to 23, so the empty input is covered too.
    int len = static_cast<int>(rng() % 24);
    for (int j = 0; j < len; ++j) in.push_back(alphabet[rng() % sizeof alphabet]);
    std::string out = CleanPath(in);
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.front(), '/') << in;
    ASSERT_EQ(out.find("//"), std::string::npos) << in;
    // The added slash lets the searches also catch a final "." or ".." segment, e.g. "/a/.."
    // becomes "/a/../".
    std::string segs = out + "/";
    ASSERT_EQ(segs.find("/./"), std::string::npos) << in;
    ASSERT_EQ(segs.find("/../"), std::string::npos) << in;
    if (!in.empty() && in.back() == '/') {
      ASSERT_EQ(out.back(), '/') << in;
    }
    // Cleaning must be idempotent.
    ASSERT_EQ(CleanPath(out), out) << in;
  }
}

// Get returns the first match, Values every match in arrival order, and names match whatever their
// case.
TEST(HeadersTest, CaseInsensitiveInArrivalOrder) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("X-Seq", "1");
  h.Add("content-type", "b");
  h.Add("x-seq", "2");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Values("X-SEQ"), (std::vector<std::string_view>{"1", "2"}));
  // Set collapses both x-seq fields into one, leaving three fields in all.
  h.Set("x-seq", "3");
  ASSERT_EQ(h.All().size(), 3u);
  EXPECT_EQ(h.All()[1].first, "X-Seq");  // Set keeps the first field's place and name
  EXPECT_EQ(h.All()[1].second, "3");
  // Del removes both content-type fields, differing case notwithstanding.
  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(WriteHelpersTest, PlainErrorAndJSON) {
  ResponseRecorder w;
  // Set beforehand to check that WritePlainError drops a stale length.
  w.Header().Set("Content-Length", "99");
  WritePlainError(w, 405, "method not allowed");
  EXPECT_EQ(w.code, 405);
  // A newline is appended to the message, and WriteJSON below does the same.
  EXPECT_EQ(w.body, "method not allowed\n");
  EXPECT_FALSE(w.headers.Has("Content-Length"));
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");

  ResponseRecorder j;
  WriteJSON(j, 400, R"({"error":"EOF"})");
  EXPECT_EQ(j.code, 400);
  EXPECT_EQ(j.body, "{\"error\":\"EOF\"}\n");
  EXPECT_EQ(j.headers.Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace vek::net
