// The binding rules as an attacker holding one valid invocation would probe them: every way
// to have a call other than the named one checked, or read differently by the upstream.
#include "flow/binding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vek::flow {
namespace {

enum class Inv { Tool, NoTool, BigNumber, Nested };

types::InvocationReceipt invocation(Inv kind) {
  types::InvocationReceipt inv;
  inv.Cmd = "/tickets/read";
  switch (kind) {
    case Inv::Tool:
      inv.Args["tool"].v = std::string("read");
      inv.Args["ticket"].v = 42.0;
      inv.Args["estimated_cost_usd"].v = 0.5;
      break;
    case Inv::NoTool:
      inv.Args["ticket"].v = 42.0;
      break;
    case Inv::BigNumber:
      inv.Args["tool"].v = std::string("pay");
      inv.Args["amount"].v = 9007199254740992.0;
      break;
    case Inv::Nested: {
      inv.Args["tool"].v = std::string("search");
      json::Object filter;
      filter["tags"].v = json::Array{json::Value{std::string("a")}, json::Value{1.0}};
      filter["open"].v = true;
      inv.Args["filter"].v = std::move(filter);
      break;
    }
  }
  return inv;
}

std::string toolsCall(std::string_view name, std::string_view arguments = "") {
  std::string s = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)";
  s.append(name);
  if (!arguments.empty()) s.append(",\"arguments\":").append(arguments);
  return s + "}}";
}

struct Case {
  std::string name;
  Inv inv;
  std::string body;
  std::string want;  // empty: bound; else a part of the refusal's message
};

TEST(BindingTest, Bodies) {
  const std::string read = toolsCall(R"("read")", R"({"ticket":42})");
  const std::vector<Case> cases = {
      // Matches.
      {"the named tool and arguments", Inv::Tool, read, ""},
      {"no arguments", Inv::Tool, toolsCall(R"("read")"), ""},
      {"arguments null", Inv::Tool, toolsCall(R"("read")", "null"), ""},
      {"escapes mean the same text", Inv::Tool, toolsCall(R"("\u0072ead")"), ""},
      {"the same number written otherwise", Inv::Tool,
       toolsCall(R"("read")", R"({"ticket":4.20e1})"), ""},
      {"nested arguments equal", Inv::Nested,
       toolsCall(R"("search")", R"({"filter":{"open":true,"tags":["a",1]}})"), ""},
      {"params in front of method", Inv::Tool,
       R"({"params":{"arguments":{"ticket":42},"name":"read"},"method":"tools/call","id":1})", ""},
      {"a response, no request", Inv::Tool, R"({"jsonrpc":"2.0","id":1,"result":{}})", ""},
      {"not JSON-RPC", Inv::Tool, R"({"ticket":42})", ""},
      {"white space only", Inv::Tool, " \n", ""},
      {"another method, no tool named", Inv::NoTool, R"({"method":"tools/list","id":1})", ""},
      {"a batch without tools/call, no tool named", Inv::NoTool,
       R"([{"method":"tools/list","id":1},{"method":"ping","id":2}])", ""},
      // Another call than the one named.
      {"another tool", Inv::Tool, toolsCall(R"("delete_all_tickets")"),
       "tools/call of \"delete_all_tickets\", but the invocation names tool \"read\""},
      {"a look-alike (Cyrillic a)", Inv::Tool,
       toolsCall("\"re\xd0\xb0"
                 "d\""),
       "but the invocation"},
      {"a look-alike (trailing space)", Inv::Tool, toolsCall(R"("read ")"), "but the invocation"},
      {"another letter case", Inv::Tool, toolsCall(R"("Read")"), "but the invocation"},
      {"another argument value", Inv::Tool, toolsCall(R"("read")", R"({"ticket":43})"),
       "argument \"ticket\" differs: 43 is called, the invocation names 42"},
      {"an argument not named", Inv::Tool, toolsCall(R"("read")", R"({"ticket":42,"force":true})"),
       "argument \"force\", which the invocation's args do not name"},
      {"an argument of another kind", Inv::Tool, toolsCall(R"("read")", R"({"ticket":"42"})"),
       "differs"},
      {"a number beyond a double", Inv::BigNumber,
       toolsCall(R"("pay")", R"({"amount":9007199254740993})"),
       "which a double does not hold exactly"},
      {"digits beyond a double", Inv::Tool,
       toolsCall(R"("read")", R"({"ticket":42.000000000000000000001})"), "does not hold exactly"},
      {"nested: one element more", Inv::Nested,
       toolsCall(R"("search")", R"({"filter":{"open":true,"tags":["a",1,2]}})"), "differs"},
      {"nested: one member more", Inv::Nested,
       toolsCall(R"("search")", R"({"filter":{"open":true,"tags":["a",1],"all":true}})"),
       "differs"},
      {"nested: a member twice", Inv::Nested,
       toolsCall(R"("search")", R"({"filter":{"open":true,"open":false,"tags":["a",1]}})"),
       "has the member \"open\" twice"},
      {"arguments not an object", Inv::Tool, toolsCall(R"("read")", "[42]"), "not an object"},
      {"tools/call without a tool named", Inv::NoTool, toolsCall(R"("read")"),
       "under an invocation that names no tool"},
      {"tools/call without params", Inv::Tool, R"({"method":"tools/call","id":1})",
       "names no tool"},
      {"tools/call without a name", Inv::Tool, R"({"method":"tools/call","params":{}})",
       "names no tool"},
      {"a name that is not a text", Inv::Tool, R"({"method":"tools/call","params":{"name":1}})",
       "not a text"},
      // JSON-RPC method swaps.
      {"another method under a named tool", Inv::Tool, R"({"method":"resources/read","id":1})",
       "the JSON-RPC method \"resources/read\" under an invocation that names tool \"read\""},
      {"tools/call in another case", Inv::NoTool, R"({"method":"Tools/Call","id":1})",
       "tools/call in another letter case"},
      {"a method that is not a text, under a named tool", Inv::Tool, R"({"method":7})",
       "the JSON-RPC method 7"},
      // Batches and second calls.
      {"a batch with the named tools/call", Inv::Tool, "[" + read + "]", "JSON-RPC batch"},
      {"a batch with two tools/calls", Inv::Tool, "[" + read + "," + toolsCall(R"("delete")") + "]",
       "JSON-RPC batch"},
      {"a second value after the first", Inv::Tool, read + toolsCall(R"("delete")"),
       "more than one JSON value"},
      // Members that readers take differently.
      {"method twice", Inv::Tool,
       R"({"method":"tools/call","params":{"name":"read"},"method":"tools/list"})",
       "has the member \"method\" twice"},
      {"params twice", Inv::Tool,
       R"({"method":"tools/call","params":{"name":"read"},"params":{"name":"delete"}})",
       "has the member \"params\" twice"},
      {"name twice", Inv::Tool,
       R"({"method":"tools/call","params":{"name":"read","name":"delete"}})",
       "has the member \"name\" twice"},
      {"a case-variant name", Inv::Tool,
       R"({"method":"tools/call","params":{"name":"read","Name":"delete"}})",
       "\"Name\", which readers that ignore letter case take for \"name\""},
      {"a case-variant method", Inv::Tool, R"({"Method":"tools/call","params":{"name":"read"}})",
       "take for \"method\""},
      {"a folded variant of params (long s)", Inv::Tool,
       "{\"method\":\"tools/"
       "call\",\"param\xc5\xbf\":{\"name\":\"delete\"},\"params\":{\"name\":\"read\"}}",
       "take for \"params\""},
      {"an argument twice", Inv::Tool, toolsCall(R"("read")", R"({"ticket":42,"ticket":42})"),
       "passes the argument \"ticket\" twice"},
      // Texts that readers decode differently.
      {"invalid UTF-8", Inv::Tool, toolsCall("\"read\xff\""), "not valid UTF-8"},
      {"an unpaired surrogate in the name", Inv::Tool, toolsCall(R"("read\ud800")"),
       "unpaired surrogate"},
      {"U+FFFD in an argument", Inv::Tool, toolsCall(R"("read")", R"({"ticket":"\ufffd"})"),
       "argument \"ticket\" holds the text"},
      {"a byte-order mark", Inv::Tool, "\xef\xbb\xbf" + read, "not one JSON value"},
      {"not JSON", Inv::Tool, "name=delete", "not one JSON value"},
      {"cut short", Inv::Tool, read.substr(0, read.size() - 2), "not one JSON value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    call.body = c.body;
    Status st = BindCall(call, invocation(c.inv), {});
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << st.error().Text();
    }
  }
}

TEST(BindingTest, BodiesOverTheLimitAreRefused) {
  const std::string body = toolsCall(R"("read")");
  BindingOptions small{.max_body_bytes = body.size() - 1};
  Call call;
  call.body = body;
  EXPECT_FALSE(BindCall(call, invocation(Inv::Tool), small));
  EXPECT_TRUE(BindCall(call, invocation(Inv::Tool), {.max_body_bytes = body.size()}));
  call.body_cut = true;  // the reader stopped at its limit: the rest is unknown
  Status st = BindCall(call, invocation(Inv::Tool), {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("larger than"), std::string::npos);
}

TEST(BindingTest, PathsAgainstCmd) {
  struct PathCase {
    std::string name;
    std::optional<std::string> target;
    std::string method;
    std::string want;
  };
  const std::vector<PathCase> cases = {
      {"cmd itself", "/tickets/read", "GET", ""},
      {"below cmd, with a query", "/tickets/read/42?full=1", "GET", ""},
      {"a trailing slash", "/tickets/read/", "GET", ""},
      {"escaped letters", "/tickets/re%61d", "GET", ""},
      {"the method is not bound", "/tickets/read/42", "DELETE", ""},
      {"a sibling", "/tickets/delete", "POST",
       "POST \"/tickets/delete\" is called, but the "
       "invocation's cmd \"/tickets/read\""},
      {"a longer segment", "/tickets/readall", "GET", "covers only itself"},
      {"another letter case", "/Tickets/read", "GET", "covers only itself"},
      {"dot segments", "/tickets/read/../delete", "GET", "dot segments"},
      {"encoded dot segments", "/tickets/read/%2e%2e/delete", "GET", "dot segments"},
      {"dot segments with a parameter", "/tickets/read/..;/delete", "GET", "dot segments"},
      {"an empty segment", "/tickets//read", "GET", "empty or dot segments"},
      {"an encoded slash", "/tickets/read%2F..%2Fdelete", "GET", "encodes 0x2f"},
      {"an encoded backslash", "/tickets/read/..%5Cdelete", "GET", "encodes 0x5c"},
      {"a double encoding", "/tickets/read/%252e%252e/delete", "GET", "encodes 0x25"},
      {"a bad escape", "/tickets/read/%zz", "GET", "bad escape"},
      {"an absolute URI", "http://tools.example/tickets/read", "GET", "is not a path"},
      {"no path known", std::nullopt, "GET", "not known"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    call.method = c.method;
    if (c.target) call.target = *c.target;
    Status st = BindCall(call, invocation(Inv::Tool), {.cmd_binds_path = true});
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << st.error().Text();
    }
  }
  // Without the setting the path is not bound.
  Call call;
  call.target = "/tickets/delete";
  EXPECT_TRUE(BindCall(call, invocation(Inv::Tool), {}));
}

TEST(BindingTest, ParsedToolCalls) {
  ToolCall named{.name = "read", .arguments = {}};
  named.arguments["ticket"].v = 42.0;
  ToolCall other = named;
  other.name = "delete";
  ToolCall changed = named;
  changed.arguments["ticket"].v = 43.0;
  Call call;
  call.tool_call = &named;
  EXPECT_TRUE(BindCall(call, invocation(Inv::Tool), {}));
  EXPECT_FALSE(BindCall(call, invocation(Inv::NoTool), {}));
  call.tool_call = &other;
  EXPECT_FALSE(BindCall(call, invocation(Inv::Tool), {}));
  call.tool_call = &changed;
  EXPECT_FALSE(BindCall(call, invocation(Inv::Tool), {}));
}

// A message shows at most a short piece of what the client sent.
TEST(BindingTest, MessagesStayShort) {
  Call call;
  const std::string body = toolsCall("\"" + std::string(100000, 'x') + "\"");
  call.body = body;
  Status st = BindCall(call, invocation(Inv::Tool), {});
  ASSERT_FALSE(st);
  EXPECT_LT(st.error().Text().size(), 400u) << st.error().Text();
  EXPECT_NE(st.error().Text().find("[100000 bytes]"), std::string::npos);
}

}  // namespace
}  // namespace vek::flow
