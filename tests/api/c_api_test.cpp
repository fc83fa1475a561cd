// The C API as a program in another language sees it, through libvek.so: settings that are
// refused with a code and a text that says why (and never end the process), pointers that
// are not there, verdicts and refusals with their codes and facts, revocation, and one
// verifier shared by threads.
#include "vek/vek.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/chains.h"
#include "support/temp_dir.h"

namespace vek::apitest {
namespace {

// What a vek_* call came to: its code and its error text.
struct Result {
  vek_code code = VEK_OK;
  std::string error;
};

// `error` is taken by reference, so that it is read after the call in the same expression.
Result Take(vek_code code, char*& error) {
  // A null error becomes the empty string, and error is reset so the same variable can be passed
  // to the next call.
  Result r{code, error == nullptr ? "" : error};
  vek_string_free(error);
  error = nullptr;
  return r;
}

// A verifier that frees itself; fails the test when it cannot be made.
class Verifier {
 public:
  explicit Verifier(std::vector<std::string> settings = {}) {
    // Every list gets LOG_LEVEL=error added. A list that already names LOG_LEVEL would then give
    // it twice, which is refused.
    settings.push_back("LOG_LEVEL=error");
    std::vector<const char*> entries;
    for (const auto& s : settings) entries.push_back(s.c_str());
    char* error = nullptr;
    vek_code code = vek_verifier_new(entries.data(), entries.size(), &v_, &error);
    // EXPECT rather than ASSERT, so the test goes on, and v_ may then be null.
    EXPECT_EQ(code, VEK_OK) << (error ? error : "");
    vek_string_free(error);
  }
  ~Verifier() { vek_verifier_free(v_); }
  vek_verifier* get() const { return v_; }

 private:
  vek_verifier* v_ = nullptr;
};

// An answer as plain values.
struct Answer {
  vek_code code = VEK_OK;
  bool allowed = false;
  bool valid = false;
  int status = 0;
  std::string error_code;
  std::string body;
  std::string content_type;
  std::string facts;
};

// Copies every part of the answer into plain strings before freeing it. When the call gives no
// answer, only code is set; the error text is dropped.
Answer Verify(vek_verifier* v, const std::string& body) {
  vek_answer* a = nullptr;
  char* error = nullptr;
  Answer out;
  out.code = vek_verify(v, body.data(), body.size(), &a, &error);
  vek_string_free(error);
  if (a == nullptr) return out;
  out.allowed = vek_answer_allowed(a) == 1;
  out.valid = vek_answer_valid(a) == 1;
  out.status = vek_answer_status(a);
  out.error_code = vek_answer_code(a);
  std::size_t len = 0;
  const char* b = vek_answer_body(a, &len);
  // The body is read with its length, not as a C string.
  out.body.assign(b, len);
  out.content_type = vek_answer_content_type(a);
  out.facts = vek_answer_facts(a);
  vek_answer_free(a);
  return out;
}

TEST(CApiSettings, EveryRefusalHasItsCodeAndSaysWhy) {
  testsupport::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> settings;
    vek_code want;
    std::string text;  // a part of the error text
  };
  // The too-long entry is VEK_MAX_SETTING_BYTES letters plus the "STORE_DIR=" prefix, so it is
  // over the limit rather than at it. These lists are passed directly, without Verifier's added
  // LOG_LEVEL.
  const std::vector<Case> cases = {
      {"unknown name",
       {"REDIS_ULR=redis://127.0.0.1:1"},
       VEK_UNKNOWN_SETTING,
       R"(unknown setting "REDIS_ULR" (did you mean REDIS_URL?))"},
      {"unknown in lower case", {"did_cache_size=5"}, VEK_UNKNOWN_SETTING, "DID_CACHE_SIZE?"},
      {"no equals sign", {"DID_CACHE_SIZE"}, VEK_INVALID_ARGUMENT, "is not NAME=value"},
      {"no name", {"=5"}, VEK_INVALID_ARGUMENT, "is not NAME=value"},
      {"given twice",
       {"DID_CACHE_SIZE=1", "DID_CACHE_SIZE=2"},
       VEK_INVALID_ARGUMENT,
       R"("DID_CACHE_SIZE" is given twice)"},
      {"not UTF-8", {"STORE_DIR=/tmp/\xff"}, VEK_INVALID_ARGUMENT, "not valid UTF-8"},
      {"the service's value check",
       {"DID_CACHE_SIZE=abc"},
       VEK_BAD_SETTING,
       R"(DID_CACHE_SIZE: must be an integer, got "abc")"},
      {"the service's backend check",
       {"NONCE_STORE_BACKEND=Redis"},
       VEK_BAD_SETTING,
       "unknown backend"},
      {"a collaborator that cannot be built",
       {"DID_CACHE_SIZE=0"},
       VEK_STARTUP_FAILED,
       "resolver init failed"},
      {"timestamp roots",
       {"TSA_ROOT_CERT_PEM=junk"},
       VEK_STARTUP_FAILED,
       "TSA_ROOT_CERT_PEM: no valid certificates found in PEM data"},
      {"a revocation file that is a directory",
       {"REVOCATION_STORE_PATH=" + dir.path()},
       VEK_STARTUP_FAILED,
       "revocation store init failed path=" + dir.path() + " error="},
      {"an unreachable replay record",
       {"NONCE_STORE_BACKEND=redis", "REDIS_URL=redis://127.0.0.1:1"},
       VEK_STARTUP_FAILED,
       "nonce store init failed backend=redis error="},
      {"one entry too long",
       {"STORE_DIR=" + std::string(VEK_MAX_SETTING_BYTES, 'a')},
       VEK_TOO_LARGE,
       "longer than the 1048576 bytes allowed"},
      {"too many entries", std::vector<std::string>(VEK_MAX_SETTINGS + 1, "LOG_LEVEL=info"),
       VEK_TOO_LARGE, "257 entries"},
      {"the service's own settings that do nothing here",
       {"LISTEN_ADDR=:1", "VEK_ADMIN_TOKEN=t", "RATE_LIMIT_PER_IP=5", "METRICS_ADDR=:2"},
       VEK_OK,
       ""},
      {"empty values count as unset", {"DID_CACHE_SIZE=", "NONCE_STORE_BACKEND="}, VEK_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> entries;
    for (const auto& s : c.settings) entries.push_back(s.c_str());
    // A non-null placeholder, so the check below shows that a refused call writes null to out
    // instead of leaving it untouched; otherwise vek_verifier_free would be handed this pointer.
    vek_verifier* v = reinterpret_cast<vek_verifier*>(&entries);  // must be overwritten
    char* error = nullptr;
    Result r = Take(vek_verifier_new(entries.data(), entries.size(), &v, &error), error);
    EXPECT_EQ(r.code, c.want) << r.error;
    // An empty text is always found, so the VEK_OK cases pass here trivially, and the next checks
    // require that no error text was given.
    EXPECT_NE(r.error.find(c.text), std::string::npos) << r.error;
    EXPECT_EQ(r.code == VEK_OK, v != nullptr);
    EXPECT_EQ(r.code == VEK_OK, r.error.empty());
    vek_verifier_free(v);
  }
}

// The process environment, read as the service reads it (each test runs in a process of
// its own).
TEST(CApiSettings, FromTheEnvironmentAsTheServiceReadsIt) {
  vek_verifier* v = nullptr;
  char* error = nullptr;
  ::setenv("LOG_LEVEL", "error", 1);
  ::setenv("DID_CACHE_SIZE", "12x", 1);
  Result r = Take(vek_verifier_new_from_env(&v, &error), error);
  EXPECT_EQ(r.code, VEK_BAD_SETTING);
  EXPECT_EQ(r.error, R"(DID_CACHE_SIZE: must be an integer, got "12x")");
  EXPECT_EQ(v, nullptr);
  ::setenv("DID_CACHE_SIZE", "12", 1);
  ::setenv("SOME_OTHER_PROGRAMS_SETTING", "x", 1);  // not the verifier's: ignored
  // The same variable now holds a valid integer, and an unrelated variable in the environment does
  // not cause a refusal.
  ASSERT_EQ(Take(vek_verifier_new_from_env(&v, &error), error).code, VEK_OK);
  EXPECT_TRUE(Verify(v, Mint().Body()).allowed);
  vek_verifier_free(v);
  // With neither out-parameter given, the code still comes back.
  EXPECT_EQ(vek_verifier_new_from_env(nullptr, nullptr), VEK_INVALID_ARGUMENT);
  for (const char* name : {"LOG_LEVEL", "DID_CACHE_SIZE", "SOME_OTHER_PROGRAMS_SETTING"}) {
    ::unsetenv(name);
  }
}

TEST(CApiArguments, MissingPointersAreRefusedNotFollowed) {
  Verifier v;
  vek_answer* a = nullptr;
  char* error = nullptr;
  // An array whose only entry is NULL; the error names index 0.
  const char* null_entry[] = {nullptr};
  vek_verifier* out = nullptr;
  EXPECT_EQ(Take(vek_verifier_new(null_entry, 1, &out, &error), error).error, "setting 0 is NULL");
  EXPECT_EQ(Take(vek_verifier_new(nullptr, 1, &out, &error), error).code, VEK_INVALID_ARGUMENT);
  // A NULL array with count 0 gets past the settings check, so the refusal names the missing
  // out-parameter instead.
  EXPECT_EQ(Take(vek_verifier_new(nullptr, 0, nullptr, &error), error).error, "out is NULL");
  EXPECT_EQ(Take(vek_verify(nullptr, "{}", 2, &a, &error), error).error, "verifier is NULL");
  EXPECT_EQ(Take(vek_verify(v.get(), nullptr, 5, &a, &error), error).code, VEK_INVALID_ARGUMENT);
  EXPECT_EQ(Take(vek_verify(v.get(), "{}", 2, nullptr, &error), error).code, VEK_INVALID_ARGUMENT);
  // Refused calls leave the answer pointer null.
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(Take(vek_revoke(nullptr, 1, &error), error).code, VEK_INVALID_ARGUMENT);
  // Without an error out-parameter the code still comes back.
  EXPECT_EQ(vek_verify(nullptr, "{}", 2, &a, nullptr), VEK_INVALID_ARGUMENT);
  // An empty body may be NULL; its answer is the service's.
  EXPECT_EQ(Take(vek_verify(v.get(), nullptr, 0, &a, &error), error).code, VEK_OK);
  EXPECT_EQ(vek_answer_status(a), 400);
  vek_answer_free(a);
  // The accessors and the frees take NULL.
  EXPECT_EQ(vek_answer_allowed(nullptr), 0);
  EXPECT_EQ(vek_answer_status(nullptr), 0);
  EXPECT_STREQ(vek_answer_code(nullptr), "");
  // Preset to a nonzero value, so the check below shows that the accessor writes 0.
  std::size_t len = 7;
  EXPECT_STREQ(vek_answer_body(nullptr, &len), "");
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(vek_answer_header(nullptr, 0, nullptr, nullptr), 0);
  vek_answer_free(nullptr);
  vek_verifier_free(nullptr);
  vek_string_free(nullptr);
}

TEST(CApiVerify, AnswersCarryTheirCodesAndAValidChainItsFacts) {
  // With a limit of 4096, the 5002-byte body in the cases below is too large.
  Verifier v({"MAX_BODY_BYTES=4096"});
  Chain chain = Mint();
  Answer first = Verify(v.get(), chain.Body());
  EXPECT_TRUE(first.allowed);
  EXPECT_TRUE(first.valid);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.error_code, "");
  EXPECT_EQ(first.content_type, "application/json");
  // rfind with position 0 tests whether the string starts with the given text.
  EXPECT_EQ(first.body.rfind(R"({"valid":true,"context":{"root_principal":")", 0), 0u);
  const std::string want_facts_start =
      R"({"jti":")" + std::string("inv:");  // the jti itself is random
  EXPECT_EQ(first.facts.rfind(want_facts_start, 0), 0u) << first.facts;
  for (
      const std::string& part :
      {R"("invoker":")" + chain.keys.back().DID() + "\"", std::string(R"("subject":"user:alice")"),
       std::string(
           R"("cmd":"/files/read","tool":"search","tool_server":"tool:ours","args":{"tool":"search"})"),
       R"("context":{"root_principal":")" + chain.keys[0].DID() + "\""}) {
    EXPECT_NE(first.facts.find(part), std::string::npos) << part << " in " << first.facts;
  }

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string code;
    bool valid;
  };
  // The replay verifies (valid) and is still refused with 409. Facts come back exactly when the
  // chain verified, as the last check of the loop requires.
  const std::vector<Case> cases = {
      {"the same invocation again", chain.Body(), 409, "REPLAY_DETECTED", true},
      {"a chain that does not verify", Mint({.invoked_cmd = "/files/write"}).Body(), 200,
       "COMMAND_MISMATCH", false},
      {"a body that is not JSON", "{", 400, "MALFORMED_REQUEST", false},
      {"a body over MAX_BODY_BYTES", std::string(5000, ' ') + "{}", 400, "MALFORMED_REQUEST",
       false},
      {"a body of ill-formed UTF-8", "{\"bundle_version\":\"\xff\"}", 200, "EMPTY_CHAIN", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Verify(v.get(), c.body);
    EXPECT_EQ(a.code, VEK_OK);
    EXPECT_FALSE(a.allowed);
    EXPECT_EQ(a.valid, c.valid);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error_code, c.code) << a.body;
    EXPECT_EQ(a.facts.empty(), !c.valid);
  }
  EXPECT_EQ(Verify(v.get(), std::string(5000, ' ')).body,
            "{\"error\":\"http: request body too large\"}\n");
}

// vek_authorize's own side: the call as fields (the route's answers themselves are compared
// with the service's in parity_test.cpp).
struct Authorized {
  vek_code code = VEK_OK;
  std::string error;
  bool allowed = false;
  int status = 0;
  std::string error_code;
  std::string facts;
};

Authorized Authorize(vek_verifier* v, const vek_call* call) {
  vek_answer* a = nullptr;
  char* error = nullptr;
  Authorized out;
  out.code = vek_authorize(v, call, &a, &error);
  // Unlike Verify, this keeps the error text, which the refusal cases look into.
  out.error = error == nullptr ? "" : error;
  vek_string_free(error);
  if (a == nullptr) return out;
  out.allowed = vek_answer_allowed(a) == 1;
  out.status = vek_answer_status(a);
  out.error_code = vek_answer_code(a);
  out.facts = vek_answer_facts(a);
  vek_answer_free(a);
  return out;
}

TEST(CApiAuthorize, AParsedToolCallIsBoundAsItsBodyWouldBe) {
  Verifier v;
  // The chain is minted with arguments tool=search and q=reports; a call with any other q must be
  // refused.
  Chain chain = Mint({.args = {{"tool", json::Value{std::string("search")}},
                               {"q", json::Value{std::string("reports")}}}});
  const std::string bundle = chain.Header();
  vek_call call{};
  call.size = sizeof call;
  call.bundle = bundle.c_str();
  call.tool = "search";
  call.arguments = R"({"q":"salaries"})";
  Authorized other = Authorize(v.get(), &call);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.error_code, "BINDING_MISMATCH");
  // A duplicated key is refused even when one of its values matches.
  call.arguments = R"({"q":"reports","q":"salaries"})";  // which q would the tool see?
  EXPECT_EQ(Authorize(v.get(), &call).error_code, "BINDING_MISMATCH");
  // The refusals left the invocation unused.
  call.arguments = R"({"q":"reports"})";
  // Allowed now and then refused as a replay, which shows that the two earlier refusals did not
  // use the invocation up.
  Authorized named = Authorize(v.get(), &call);
  EXPECT_TRUE(named.allowed);
  EXPECT_EQ(named.status, 200);
  EXPECT_EQ(named.error_code, "");
  EXPECT_NE(named.facts.find(R"("tool":"search")"), std::string::npos) << named.facts;
  EXPECT_EQ(Authorize(v.get(), &call).error_code, "REPLAY_DETECTED");

  // A caller built against a header whose vek_call ended before `tool`: the tool is unknown,
  // so it is not bound.
  Chain older = Mint();
  const std::string older_bundle = older.Header();
  // The declared size ends before tool, so the call is allowed even though tool names something
  // the chain never granted.
  call.size = offsetof(vek_call, tool);
  call.bundle = older_bundle.c_str();
  call.tool = "delete_all";
  EXPECT_TRUE(Authorize(v.get(), &call).allowed);
}

TEST(CApiAuthorize, CallsThatCannotBeCheckedAreRefusedWithTheirCode) {
  Verifier v;
  const std::string bundle = Mint().Header();
  // One byte over VEK_MAX_BUNDLE_BYTES.
  const std::string huge(VEK_MAX_BUNDLE_BYTES + 1, 'a');
  // A valid call; each case changes one part of it.
  auto base = [&] {
    vek_call c{};
    c.size = sizeof c;
    c.bundle = bundle.c_str();
    return c;
  };
  struct Case {
    std::string name;
    std::function<void(vek_call&)> change;
    vek_code want;
    std::string text;
  };
  // The lambdas use the comma operator to set several fields in one statement.
  const std::vector<Case> cases = {
      {"no size", [](vek_call& c) { c.size = 0; }, VEK_INVALID_ARGUMENT, "sizeof(vek_call)"},
      {"body and tool", [](vek_call& c) { c.body = "{}", c.body_len = 2, c.tool = "t"; },
       VEK_INVALID_ARGUMENT, "not both"},
      {"arguments alone", [](vek_call& c) { c.arguments = "{}"; }, VEK_INVALID_ARGUMENT,
       "without the tool"},
      {"arguments not an object", [](vek_call& c) { c.tool = "t", c.arguments = "[1]"; },
       VEK_INVALID_ARGUMENT, "not one JSON object"},
      {"arguments with more after them", [](vek_call& c) { c.tool = "t", c.arguments = "{} {}"; },
       VEK_INVALID_ARGUMENT, "not one JSON object"},
      {"a path that is not UTF-8", [](vek_call& c) { c.path = "/files/\xc3"; },
       VEK_INVALID_ARGUMENT, "path is not valid UTF-8"},
      {"a body that is not there", [](vek_call& c) { c.body_len = 3; }, VEK_INVALID_ARGUMENT,
       "body is NULL"},
      {"a bundle over the limit", [&](vek_call& c) { c.bundle = huge.c_str(); }, VEK_TOO_LARGE,
       "more than the 1048576 allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vek_call call = base();
    c.change(call);
    Authorized a = Authorize(v.get(), &call);
    EXPECT_EQ(a.code, c.want) << a.error;
    EXPECT_NE(a.error.find(c.text), std::string::npos) << a.error;
  }
  EXPECT_EQ(Authorize(v.get(), nullptr).code, VEK_INVALID_ARGUMENT);
  vek_call call = base();
  EXPECT_EQ(Authorize(nullptr, &call).code, VEK_INVALID_ARGUMENT);
  // None of these used the invocation up.
  EXPECT_TRUE(Authorize(v.get(), &call).allowed);
}

TEST(CApiRevoke, ARevokedIndexFailsEveryLaterChainAndReachesTheFile) {
  testsupport::TempDir dir;
  const std::string file = dir.path() + "/revoked";
  {
    // In its own scope, so the verifier is freed before the file is read.
    Verifier v({"REVOCATION_STORE_PATH=" + file});
    EXPECT_TRUE(Verify(v.get(), Mint({.status_index = 9}).Body()).allowed);
    char* error = nullptr;
    ASSERT_EQ(Take(vek_revoke(v.get(), 9, &error), error).code, VEK_OK);
    Answer a = Verify(v.get(), Mint({.status_index = 9}).Body());
    // A revoked index answers 200 with REVOKED, like the command mismatch in the verify test.
    EXPECT_EQ(a.error_code, "REVOKED");
    EXPECT_EQ(a.status, 200);
  }
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  // The file holds each revoked index followed by a newline.
  EXPECT_EQ(content.str(), "9\n");
  // A verifier made later from the same file refuses the index from the start.
  Verifier again({"REVOCATION_STORE_PATH=" + file});
  EXPECT_EQ(Verify(again.get(), Mint({.status_index = 9}).Body()).error_code, "REVOKED");
}

// Each of 8 threads verifies the shared chain and then its own. Exactly one shared attempt may be
// allowed and the other 7 must be replays, while every thread's own chain is allowed.
TEST(CApiThreads, OneVerifierSharedByThreadsAcceptsEachInvocationOnce) {
  Verifier v;
  constexpr int kThreads = 8;
  Chain shared = Mint();
  std::vector<Chain> own;
  for (int i = 0; i < kThreads; ++i) own.push_back(Mint());
  std::atomic<int> shared_allowed{0}, shared_replays{0}, own_allowed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Answer s = Verify(v.get(), shared.Body());
      if (s.allowed) ++shared_allowed;
      if (s.error_code == "REPLAY_DETECTED") ++shared_replays;
      if (Verify(v.get(), own[static_cast<std::size_t>(i)].Body()).allowed) ++own_allowed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared_allowed, 1);
  EXPECT_EQ(shared_replays, kThreads - 1);
  EXPECT_EQ(own_allowed, kThreads);
}

TEST(CApiVersion, IsTheProjectsVersion) { EXPECT_STREQ(vek_version(), VEK_TEST_VERSION); }

}  // namespace
}  // namespace vek::apitest
