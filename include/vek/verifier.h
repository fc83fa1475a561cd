// The C++ API of the vek verifier: a Verifier built from the service's settings verifies
// delegation-chain bundles inside your process with the same verdicts, answers and replay
// record as the vek-verify service. Every call returns an Outcome (Ok, or a code and a
// text); nothing here throws.
//
// Thread safety: one Verifier may be shared by any number of threads, and its methods may
// run concurrently; destroy it only after the last call has returned.
//
// Blocking: Verify and Authorize run on the calling thread and may wait on outside servers: did:web
// documents (at most 10 s each, then cached), the status list (at most 10 s per fetch), the
// Redis replay record (at most 250 ms per check) and shared revocation set (at most 1 s per
// revocation), the timestamp authority (at most 15 s per stored receipt). With the default
// settings a chain of did:key issuers never leaves the process. See vek/vek.h for the
// settings and the logging.
//
// Needs C++17.
#ifndef VEK_VERIFIER_H_
#define VEK_VERIFIER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vek/vek.h"

namespace vek {

// The codes of the C API's vek_code, value for value.
enum class Code : int {
  Ok = VEK_OK,
  InvalidArgument = VEK_INVALID_ARGUMENT,
  UnknownSetting = VEK_UNKNOWN_SETTING,
  BadSetting = VEK_BAD_SETTING,
  StartupFailed = VEK_STARTUP_FAILED,
  TooLarge = VEK_TOO_LARGE,
  RevokeFailed = VEK_REVOKE_FAILED,
  NoMemory = VEK_NO_MEMORY,
  Internal = VEK_INTERNAL,
};

// What a call came to: Ok, or a code and a text saying what failed.
class Outcome {
 public:
  Outcome() = default;
  Outcome(vek::Code code, std::string message) : code_(code), message_(std::move(message)) {}

  bool Ok() const { return code_ == vek::Code::Ok; }
  vek::Code Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  vek::Code code_ = vek::Code::Ok;
  std::string message_;
};

// What a chain that verified established.
struct VerifiedFacts {
  std::string Jti;                      // the invocation's jti
  std::string Invoker;                  // the invocation's iss
  std::string Subject;                  // the invocation's sub
  std::string Cmd;                      // the invocation's cmd
  std::optional<std::string> Tool;      // the invocation's args.tool, when a string
  std::string ToolServer;               // the invocation's tool_server
  std::string ArgsJSON;                 // the invocation's args as a JSON object
  std::optional<std::int64_t> Expires;  // the earliest exp of the chain's receipts
  std::string RootPrincipal;
  std::optional<std::string> SessionID;
  std::int64_t ChainDepth = 0;
  std::string ContextJSON;  // the verified context, as the verdict writes it
};

// The answer the service would give, and what it means.
struct Answer {
  bool Allowed = false;  // the call may go ahead: valid, and its invocation recorded
  bool Valid = false;    // the chain verified (even if the replay record refused it)
  int HttpStatus = 0;
  std::string Code;     // "" when allowed; otherwise the refusal's code (see vek_answer_code)
  std::string Message;  // the verdict's message, or the refusal's text; "" when allowed
  std::string ContentType;
  std::vector<std::pair<std::string, std::string>> Headers;  // Content-Type included
  std::string Body;                                          // exactly as the service writes it
  std::optional<VerifiedFacts> Facts;                        // when the chain verified
  std::string FactsJSON;  // the same as vek_answer_facts gives; "" unless valid
};

// What is known of a call that a bundle must authorize (see vek_call). Unknown parts are
// left empty; Body and Tool are alternatives (the request's body, or the MCP tools/call
// the host has already parsed out of it).
struct Call {
  std::string_view Bundle;  // the X-VEK-Bundle value; empty: the call carries none
  std::optional<std::string_view> Method;
  std::optional<std::string_view> Path;  // as received, with its query
  std::optional<std::string_view> Body;
  std::optional<std::string_view> Tool;       // params.name of a tools/call
  std::optional<std::string_view> Arguments;  // its params.arguments, a JSON object
};

class VEK_EXPORT Verifier {
 public:
  // A verifier from "NAME=value" settings with the service's names and meanings (see
  // vek_verifier_new). On success *out holds it; otherwise *out is left empty.
  static Outcome Create(const std::vector<std::string>& settings, std::unique_ptr<Verifier>* out);
  // The same, with the settings read from the process environment.
  static Outcome FromEnvironment(std::unique_ptr<Verifier>* out);

  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;
  // Closes the Redis connections and the revocation file.
  ~Verifier();

  // What POST /verify answers to `body`, the replay check included (see vek_verify).
  Outcome Verify(std::string_view body, Answer* out);
  // Authorizes a call with its bundle as the forward-auth route does (see vek_authorize).
  Outcome Authorize(const Call& call, Answer* out);
  // Revokes a status-list index in the local revocation set (see vek_revoke).
  Outcome Revoke(std::uint64_t index);

 private:
  friend class ProtectedRoute;
  struct Impl;
  explicit Verifier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek

#endif  // VEK_VERIFIER_H_
