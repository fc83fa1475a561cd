// Binding a call to the invocation that authorizes it: an invocation names one call (its
// cmd, its args.tool, its arguments), and the call a request makes must be that call. The
// rules live here, apart from any HTTP library, so that every front end (the forward-auth
// route, an embedding program) applies the same ones to the call as it knows it.
//
// Pure functions: no state, safe on any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "types/types.h"

namespace vek::flow {

// An MCP tools/call that the caller has already parsed itself.
struct ToolCall {
  std::string name;
  json::Object arguments;
};

// The call as the caller knows it. Whatever is unknown is left empty and is not bound.
struct Call {
  // The HTTP method; it is not bound (an invocation names none) and only shows in messages.
  std::string_view method;
  // The request target as the client sent it (path and query); nullopt when unknown.
  std::optional<std::string_view> target;
  // The request body as received; empty when there is none or it was not passed on.
  std::string_view body;
  // The body went on past what was read: it cannot be checked, so the call is refused.
  bool body_cut = false;
  // A tools/call parsed by the caller; bound as a tools/call in the body would be.
  const ToolCall* tool_call = nullptr;
};

struct BindingOptions {
  // The target's path must equal the invocation's cmd or lie below it (whole segments).
  bool cmd_binds_path = false;
  // Bodies longer than this are refused.
  std::size_t max_body_bytes = 1 << 20;
};

// The code of a refusal by these rules.
inline constexpr std::string_view kBindingMismatch = "BINDING_MISMATCH";

// Ok when `call` is the call `invocation` names; otherwise an error whose text says what was
// called and what the invocation names. Client texts in it are quoted and cut short.
//
// The body, when there is one, must be one JSON value in UTF-8. A JSON-RPC request in it
// (an object with a "method" member) is bound: "tools/call" must name, in params.name, the
// tool the invocation's args.tool names (byte for byte, nothing normalised), and each of
// its params.arguments must appear in the invocation's args with the same value; a request
// with another method is refused when the invocation names a tool. Refused as ambiguous: a
// member of the envelope or of params that appears twice or in another letter case, a
// tools/call in a batch, an unpaired surrogate or U+FFFD in a bound text, a number that a
// double does not hold exactly, more than one JSON value.
Status BindCall(const Call& call, const types::InvocationReceipt& invocation,
                const BindingOptions& options);

}  // namespace vek::flow
