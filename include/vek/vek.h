/* The C API of the vek verifier: verify delegation-chain bundles and authorize calls inside
 * your own process, with the same verdicts, answers and settings as the vek-verify service.
 *
 * Handles are opaque: a vek_verifier holds its resolver, caches, replay record, revocation
 * set and receipt store; a vek_answer holds one answer. Every function that can fail returns
 * a vek_code and, when `error` is not NULL, sets *error to a text saying what failed (free it
 * with vek_string_free) or to NULL on success. Nothing aborts or throws across this API; bad
 * input (NULL pointers, text that is not UTF-8, inputs over their limits, unknown settings)
 * gets a code and a text.
 *
 * Thread safety: one verifier may be shared by any number of threads; every function may be
 * called concurrently on it, except vek_verifier_free, which must be the last call. Answers
 * belong to the caller and are read-only; one answer may be read from several threads.
 *
 * Blocking: vek_verify and vek_authorize run on the calling thread and may block on outside
 * servers: a did:web issuer's document is fetched over HTTPS (at most 10 s per document;
 * keys are then cached for DID_CACHE_TTL_SECS, and a DID that keeps failing is refused at
 * once for CIRCUIT_BREAKER_COOLDOWN_SECS); the status list (STATUS_LIST_BASE_URL, at most
 * 10 s per fetch, cached for STATUS_CACHE_TTL_SECS); the Redis replay record
 * (NONCE_STORE_BACKEND=redis, at most 250 ms per check) and shared revocation set
 * (REVOCATION_BACKEND=redis, at most 1 s per revocation); the timestamp authority (TSA_URL
 * with STORE_DIR, at most 15 s per stored receipt). A chain of did:key issuers with the
 * default settings never leaves the process. vek_verifier_new may block as long as the
 * service's start-up: the status list's first fetch, the Redis connections (2 s).
 *
 * Log records go to standard error, at LOG_LEVEL in LOG_FORMAT (the service writes them to
 * standard output); the logger is shared by every verifier of the process, and the most
 * recently created verifier's settings apply.
 */
#ifndef VEK_VEK_H_
#define VEK_VEK_H_

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define VEK_EXPORT __attribute__((visibility("default")))
#else
#define VEK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What a call came to. Codes are never renumbered; new ones may be added. */
typedef enum vek_code {
  VEK_OK = 0,
  /* A NULL pointer where one is required, text that is not UTF-8, a setting entry without
   * "=", a setting given twice. */
  VEK_INVALID_ARGUMENT = 1,
  /* A setting name the verifier does not know; the text names the closest known one. */
  VEK_UNKNOWN_SETTING = 2,
  /* A setting's value refused, with the service's own text ("DID_CACHE_SIZE: must be an
   * integer, got \"x\""). */
  VEK_BAD_SETTING = 3,
  /* A collaborator could not be built (the resolver, the revocation store, the receipt
   * store, the timestamp roots, the replay record), with the service's start-up record. */
  VEK_STARTUP_FAILED = 4,
  /* An input over its limit (see the limits below). */
  VEK_TOO_LARGE = 5,
  /* A revocation that did not take effect (a file or Redis write that failed). */
  VEK_REVOKE_FAILED = 6,
  /* Memory ran out. */
  VEK_NO_MEMORY = 7,
  /* An unexpected failure inside the library. */
  VEK_INTERNAL = 8
} vek_code;

/* Limits of the inputs (VEK_TOO_LARGE beyond them). A /verify body longer than the
 * verifier's MAX_BODY_BYTES is not an error: it gets the service's 400 answer. */
#define VEK_MAX_SETTINGS 256                /* entries in one settings list */
#define VEK_MAX_SETTING_BYTES (1024 * 1024) /* bytes of one "NAME=value" entry */
#define VEK_MAX_BUNDLE_BYTES (1024 * 1024)  /* bytes of an X-VEK-Bundle value */
#define VEK_MAX_CALL_FIELD_BYTES                            \
  (1024 * 1024) /* bytes of a vek_call's method, path, tool \
                    or arguments */

typedef struct vek_verifier vek_verifier;
typedef struct vek_answer vek_answer;

/* The library's version, "MAJOR.MINOR.PATCH". */
VEK_EXPORT const char* vek_version(void);

/* Frees a text this API returned (an error text). NULL is ignored. */
VEK_EXPORT void vek_string_free(char* text);

/* A verifier built from `count` settings, each "NAME=value" with the service's setting names
 * and meanings (DID_CACHE_SIZE=100, NONCE_STORE_BACKEND=redis, ...). An empty value counts
 * as unset; settings not given take the service's defaults. Settings of the service's
 * listeners (LISTEN_ADDR, METRICS_ADDR, MAX_CONNECTIONS), its rate limiter
 * (RATE_LIMIT_PER_IP, RATE_LIMIT_GLOBAL, TRUST_PROXY) and its admin endpoint
 * (VEK_ADMIN_TOKEN) are accepted and have no effect here. `settings` may be NULL when
 * `count` is 0. On success *out holds the verifier (free it with vek_verifier_free); on
 * failure *out is NULL. */
VEK_EXPORT vek_code vek_verifier_new(const char* const* settings, size_t count, vek_verifier** out,
                                     char** error);

/* The same, with the settings read from the process environment, as the service reads
 * them. Other environment variables are ignored. */
VEK_EXPORT vek_code vek_verifier_new_from_env(vek_verifier** out, char** error);

/* Closes the verifier's Redis connections and revocation file and frees it. No call on it
 * may be running or follow. NULL is ignored. */
VEK_EXPORT void vek_verifier_free(vek_verifier* verifier);

/* Verifies a /verify request body (the bundle's members and include_timestamps, as JSON)
 * exactly as POST /verify does, the replay check included: a valid chain's invocation is
 * recorded and refused the next time. *out receives the answer /verify would write: status
 * 200 with the verdict (valid or not), 400 for a body that cannot be decoded or is longer
 * than MAX_BODY_BYTES, 409 for a replay, 503 when the replay record cannot decide. The body
 * is taken as bytes, as the service takes it; `body` may be NULL when `len` is 0. */
VEK_EXPORT vek_code vek_verify(vek_verifier* verifier, const char* body, size_t len,
                               vek_answer** out, char** error);

/* What is known of a call that a bundle must authorize. Fields that are NULL are unknown.
 * Set `size` to sizeof(vek_call): fields added later lie beyond it and count as unknown
 * for callers built against this header. The body and the tool are alternatives: give the
 * request's body, or the MCP tools/call already parsed out of it (its tool and arguments
 * are then bound as a tools/call body would be). */
typedef struct vek_call {
  size_t size;
  /* The X-VEK-Bundle header value (base64url of the bundle JSON); NULL or "" when the call
   * carries none. */
  const char* bundle;
  /* The HTTP request's method and path (the path as received, with its query). */
  const char* method;
  const char* path;
  /* The request body; body_len bytes (it may hold NUL bytes). */
  const char* body;
  size_t body_len;
  /* An MCP tools/call: params.name, and params.arguments as JSON text. */
  const char* tool;
  const char* arguments;
} vek_call;

/* Authorizes a call with its bundle, by the binding rules of the service's forward-auth
 * route: the chain verifies, it names this call, and its invocation has not been used (it
 * is recorded only when the call is allowed). *out receives either an allowed answer
 * (vek_answer_allowed 1, status 200, the verified facts, and the facts headers the route
 * sends upstream: X-VEK-Root-Principal, X-VEK-Invoker, ...) or the refusal the route would
 * answer (401 without a bundle or with one that cannot be decoded, 403 for a chain that
 * does not verify, a call it does not name, or a replay, 503 when the replay record cannot
 * decide; the code is also in the X-VEK-Error header). FORWARD_AUTH_BIND_CMD=true binds the
 * path to the invocation's cmd; a body longer than MAX_BODY_BYTES is refused. The method,
 * path, tool and arguments must be UTF-8. */
VEK_EXPORT vek_code vek_authorize(vek_verifier* verifier, const vek_call* call, vek_answer** out,
                                  char** error);

/* Revokes a status-list index in the verifier's local revocation set (its memory, its
 * REVOCATION_STORE_PATH file, or the shared Redis set), as the admin endpoint does: every
 * receipt that carries the index fails verification from then on. */
VEK_EXPORT vek_code vek_revoke(vek_verifier* verifier, uint64_t index, char** error);

/* The accessors below read an answer from vek_verify or vek_authorize; given NULL they
 * return 0, "" or NULL. Texts they return live as long as the answer. */

/* 1 when the call may go ahead: the chain verified, its invocation was recorded and (for
 * vek_authorize) it names the call; 0 otherwise. */
VEK_EXPORT int vek_answer_allowed(const vek_answer* answer);
/* 1 when the verdict is valid: the chain verified (and, for vek_authorize, names this
 * call), even if the replay record then refused it. */
VEK_EXPORT int vek_answer_valid(const vek_answer* answer);
/* The HTTP status the service would answer with. */
VEK_EXPORT int vek_answer_status(const vek_answer* answer);
/* "" when allowed; otherwise the refusal's code: the verdict's error code
 * ("INVALID_SIGNATURE", "EXPIRED", ...), "REPLAY_DETECTED", "INVOCATION_TOO_OLD",
 * "INVOCATION_FROM_FUTURE", "NONCE_STORE_EXHAUSTED",
 * "MALFORMED_REQUEST" (an undecodable /verify body), "MISSING_JTI", "INVALID_JTI"; for
 * vek_authorize the code of the forward-auth route's X-VEK-Error header (the verdict's,
 * "MISSING_BUNDLE", "MALFORMED_BUNDLE", "BINDING_MISMATCH", "FACTS_TOO_LARGE", ...); for
 * vek::ProtectedRoute "MISSING_BUNDLE" and "MALFORMED_BUNDLE" as well. */
VEK_EXPORT const char* vek_answer_code(const vek_answer* answer);
/* The answer's body exactly as the service writes it (JSON and a line feed, or the plain
 * text of a refusal); NUL-terminated, and *len (when len is not NULL) gets its length. */
VEK_EXPORT const char* vek_answer_body(const vek_answer* answer, size_t* len);
/* The body's Content-Type ("application/json" or "text/plain; charset=utf-8"). */
VEK_EXPORT const char* vek_answer_content_type(const vek_answer* answer);
/* The headers the service would send with the answer, Content-Type included, in order. */
VEK_EXPORT size_t vek_answer_header_count(const vek_answer* answer);
/* Header `index`: sets *name and *value and returns 1; 0 when index is out of range. */
VEK_EXPORT int vek_answer_header(const vek_answer* answer, size_t index, const char** name,
                                 const char** value);
/* When the chain verified, a JSON object of what it established: "jti", "invoker" (the
 * invocation's iss), "subject", "cmd", "tool" (args.tool, or null), "tool_server", "args",
 * "expires" (the earliest exp of the chain, or null), "context" (the verified context as
 * the verdict writes it); "" otherwise. */
VEK_EXPORT const char* vek_answer_facts(const vek_answer* answer);
/* Frees an answer. NULL is ignored. */
VEK_EXPORT void vek_answer_free(vek_answer* answer);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEK_VEK_H_ */
