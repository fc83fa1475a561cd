// The C API (vek/vek.h) over the C++ one: handles that own a Verifier or an Answer, and
// every failure, including one inside the C++ runtime, returned as a code and a text.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "vek/vek.h"
#include "vek/verifier.h"

struct vek_verifier {
  std::unique_ptr<vek::Verifier> verifier;
};

struct vek_answer {
  vek::Answer answer;
};

namespace {

// Sets *error (when asked for) to a copy of `text` that vek_string_free releases; NULL when
// even that copy cannot be had.
void setError(char** error, const std::string& text) noexcept {
  if (error == nullptr) return;
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  *error = copy;
}

vek_code finish(const vek::Outcome& outcome, char** error) noexcept {
  if (outcome.Ok()) return VEK_OK;
  setError(error, outcome.Message());
  return static_cast<vek_code>(outcome.Code());
}

vek_code refuse(vek_code code, const char* text, char** error) noexcept {
  if (error != nullptr) {
    std::size_t n = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy != nullptr) std::memcpy(copy, text, n + 1);
    *error = copy;
  }
  return code;
}

// Runs `body`; what escapes it (only allocations can) becomes VEK_NO_MEMORY or VEK_INTERNAL.
template <class F>
vek_code guarded(char** error, F&& body) noexcept {
  if (error != nullptr) *error = nullptr;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return refuse(VEK_NO_MEMORY, "out of memory", error);
  } catch (...) {
    return refuse(VEK_INTERNAL, "internal error", error);
  }
}

vek_code open(vek::Outcome outcome, std::unique_ptr<vek::Verifier> verifier, vek_verifier** out,
              char** error) {
  if (!outcome.Ok()) return finish(outcome, error);
  *out = new vek_verifier{std::move(verifier)};
  return VEK_OK;
}

vek_code answer(vek::Outcome outcome, vek::Answer a, vek_answer** out, char** error) {
  if (!outcome.Ok()) return finish(outcome, error);
  *out = new vek_answer{std::move(a)};
  return VEK_OK;
}

// Whether the caller's vek_call holds `field` (a caller built against an older header holds
// fewer fields; those beyond its size count as unknown).
#define VEK_CALL_HOLDS(call, field) \
  ((call)->size >= offsetof(vek_call, field) + sizeof(static_cast<vek_call*>(nullptr)->field))

// A C text as a view, read no further than one byte past `limit` (the C++ API refuses it
// then, with its length shown as limit + 1 at least).
std::optional<std::string_view> textOf(const char* s, std::size_t limit) {
  if (s == nullptr) return std::nullopt;
  return std::string_view(s, strnlen(s, limit + 1));
}

}  // namespace

extern "C" {

const char* vek_version(void) { return VEK_VERSION; }

void vek_string_free(char* text) { std::free(text); }

vek_code vek_verifier_new(const char* const* settings, size_t count, vek_verifier** out,
                          char** error) {
  return guarded(error, [&] {
    if (out == nullptr) return refuse(VEK_INVALID_ARGUMENT, "out is NULL", error);
    *out = nullptr;
    if (settings == nullptr && count > 0) {
      return refuse(VEK_INVALID_ARGUMENT, "settings is NULL but count is not 0", error);
    }
    if (count > VEK_MAX_SETTINGS) {
      setError(error, "settings: " + std::to_string(count) + " entries, more than the " +
                          std::to_string(VEK_MAX_SETTINGS) + " allowed");
      return VEK_TOO_LARGE;
    }
    std::vector<std::string> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (settings[i] == nullptr) {
        setError(error, "setting " + std::to_string(i) + " is NULL");
        return VEK_INVALID_ARGUMENT;
      }
      // Read no further than one byte past the limit: the rest need not be scanned.
      std::size_t n = strnlen(settings[i], VEK_MAX_SETTING_BYTES + 1);
      if (n > VEK_MAX_SETTING_BYTES) {
        setError(error, "setting " + std::to_string(i) + " is longer than the " +
                            std::to_string(VEK_MAX_SETTING_BYTES) + " bytes allowed");
        return VEK_TOO_LARGE;
      }
      entries.emplace_back(settings[i], n);
    }
    std::unique_ptr<vek::Verifier> verifier;
    vek::Outcome outcome = vek::Verifier::Create(entries, &verifier);
    return open(std::move(outcome), std::move(verifier), out, error);
  });
}

vek_code vek_verifier_new_from_env(vek_verifier** out, char** error) {
  return guarded(error, [&] {
    if (out == nullptr) return refuse(VEK_INVALID_ARGUMENT, "out is NULL", error);
    *out = nullptr;
    std::unique_ptr<vek::Verifier> verifier;
    vek::Outcome outcome = vek::Verifier::FromEnvironment(&verifier);
    return open(std::move(outcome), std::move(verifier), out, error);
  });
}

void vek_verifier_free(vek_verifier* verifier) { delete verifier; }

vek_code vek_verify(vek_verifier* verifier, const char* body, size_t len, vek_answer** out,
                    char** error) {
  return guarded(error, [&] {
    if (out == nullptr) return refuse(VEK_INVALID_ARGUMENT, "out is NULL", error);
    *out = nullptr;
    if (verifier == nullptr) return refuse(VEK_INVALID_ARGUMENT, "verifier is NULL", error);
    if (body == nullptr && len > 0) {
      return refuse(VEK_INVALID_ARGUMENT, "body is NULL but len is not 0", error);
    }
    vek::Answer a;
    std::string_view in = body == nullptr ? std::string_view() : std::string_view(body, len);
    vek::Outcome outcome = verifier->verifier->Verify(in, &a);
    return answer(std::move(outcome), std::move(a), out, error);
  });
}

vek_code vek_authorize(vek_verifier* verifier, const vek_call* call, vek_answer** out,
                       char** error) {
  return guarded(error, [&] {
    if (out == nullptr) return refuse(VEK_INVALID_ARGUMENT, "out is NULL", error);
    *out = nullptr;
    if (verifier == nullptr) return refuse(VEK_INVALID_ARGUMENT, "verifier is NULL", error);
    if (call == nullptr) return refuse(VEK_INVALID_ARGUMENT, "call is NULL", error);
    if (!VEK_CALL_HOLDS(call, bundle)) {
      return refuse(VEK_INVALID_ARGUMENT, "call->size is too small: set it to sizeof(vek_call)",
                    error);
    }
    vek::Call c;
    c.Bundle = textOf(call->bundle, VEK_MAX_BUNDLE_BYTES).value_or(std::string_view());
    if (VEK_CALL_HOLDS(call, method)) c.Method = textOf(call->method, VEK_MAX_CALL_FIELD_BYTES);
    if (VEK_CALL_HOLDS(call, path)) c.Path = textOf(call->path, VEK_MAX_CALL_FIELD_BYTES);
    if (VEK_CALL_HOLDS(call, body_len)) {
      if (call->body == nullptr && call->body_len > 0) {
        return refuse(VEK_INVALID_ARGUMENT, "call->body is NULL but body_len is not 0", error);
      }
      if (call->body != nullptr) c.Body = std::string_view(call->body, call->body_len);
    }
    if (VEK_CALL_HOLDS(call, tool)) c.Tool = textOf(call->tool, VEK_MAX_CALL_FIELD_BYTES);
    if (VEK_CALL_HOLDS(call, arguments)) {
      c.Arguments = textOf(call->arguments, VEK_MAX_CALL_FIELD_BYTES);
    }
    vek::Answer a;
    vek::Outcome outcome = verifier->verifier->Authorize(c, &a);
    return answer(std::move(outcome), std::move(a), out, error);
  });
}

vek_code vek_revoke(vek_verifier* verifier, uint64_t index, char** error) {
  return guarded(error, [&] {
    if (verifier == nullptr) return refuse(VEK_INVALID_ARGUMENT, "verifier is NULL", error);
    return finish(verifier->verifier->Revoke(index), error);
  });
}

int vek_answer_allowed(const vek_answer* a) { return a != nullptr && a->answer.Allowed ? 1 : 0; }

int vek_answer_valid(const vek_answer* a) { return a != nullptr && a->answer.Valid ? 1 : 0; }

int vek_answer_status(const vek_answer* a) { return a == nullptr ? 0 : a->answer.HttpStatus; }

const char* vek_answer_code(const vek_answer* a) {
  return a == nullptr ? "" : a->answer.Code.c_str();
}

const char* vek_answer_body(const vek_answer* a, size_t* len) {
  if (len != nullptr) *len = a == nullptr ? 0 : a->answer.Body.size();
  return a == nullptr ? "" : a->answer.Body.c_str();
}

const char* vek_answer_content_type(const vek_answer* a) {
  return a == nullptr ? "" : a->answer.ContentType.c_str();
}

size_t vek_answer_header_count(const vek_answer* a) {
  return a == nullptr ? 0 : a->answer.Headers.size();
}

int vek_answer_header(const vek_answer* a, size_t index, const char** name, const char** value) {
  if (a == nullptr || index >= a->answer.Headers.size()) return 0;
  const auto& [n, v] = a->answer.Headers[index];
  if (name != nullptr) *name = n.c_str();
  if (value != nullptr) *value = v.c_str();
  return 1;
}

const char* vek_answer_facts(const vek_answer* a) {
  return a == nullptr ? "" : a->answer.FactsJSON.c_str();
}

void vek_answer_free(vek_answer* a) { delete a; }

}  // extern "C"
