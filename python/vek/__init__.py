"""Verify delegation-chain bundles and authorize calls inside a Python process.

A thin binding of libvek's C API (the library the vek-verify service itself is built on), so
the answers are the service's, byte for byte: the same verdicts, refusals, settings and
replay record. Pure Python over ctypes; it needs libvek.so.0 (see vek._native for where it
is looked for)::

    import vek

    with vek.Verifier({"NONCE_STORE_TTL_SECS": "600"}) as verifier:
        answer = verifier.authorize(request.headers.get("X-VEK-Bundle"),
                                    method="POST", path="/mcp", tool="search",
                                    arguments={"q": "weather"})
        if not answer.allowed:
            return answer.status, answer.body   # the refusal the service would answer
        facts = answer.facts                   # who asked, for what, until when

A refusal is an answer, not an exception: exceptions are kept for calls that could not be
made at all (a bad setting, an input over its limit, a closed verifier), each code of the
C API with a class of its own, all of them VekError.
"""

import contextlib
import ctypes
import json
import threading
import weakref
from dataclasses import dataclass, field
from typing import Any, Iterable, List, Mapping, Optional, Tuple, Union

from ._native import SONAME, Call, LibraryNotFoundError, library

__all__ = [
    "Answer", "Verifier", "version", "VekError", "InvalidArgumentError", "UnknownSettingError",
    "BadSettingError", "StartupError", "TooLargeError", "RevokeError", "OutOfMemoryError",
    "InternalError", "LibraryNotFoundError", "SONAME",
]


class VekError(Exception):
    """A call that the library refused or could not complete.

    ``code`` is the C API's code (a small integer, see include/vek/vek.h) and ``text`` the
    library's text saying what failed, which is also the exception's message.
    """

    code = -1

    def __init__(self, text: str, code: Optional[int] = None):
        super().__init__(text)
        self.text = text
        if code is not None:
            self.code = code


class InvalidArgumentError(VekError, ValueError):
    """A missing value where one is required, text that is not UTF-8, a setting given twice
    or without "="."""
    code = 1


class UnknownSettingError(VekError, ValueError):
    """A setting name the verifier does not know; the text names the closest known one."""
    code = 2


class BadSettingError(VekError, ValueError):
    """A setting's value was refused, with the service's own text."""
    code = 3


class StartupError(VekError):
    """A collaborator could not be built (resolver, revocation or receipt store, timestamp
    roots, replay record): what would stop the service at start."""
    code = 4


class TooLargeError(VekError, ValueError):
    """An input over the library's limits (settings count or size)."""
    code = 5


class RevokeError(VekError):
    """A revocation did not take effect (a file or Redis write failed); try again."""
    code = 6


class OutOfMemoryError(VekError, MemoryError):
    """The library ran out of memory."""
    code = 7


class InternalError(VekError):
    """An unexpected failure inside the library."""
    code = 8


_ERRORS = {cls.code: cls for cls in (InvalidArgumentError, UnknownSettingError,
                                     BadSettingError, StartupError, TooLargeError,
                                     RevokeError, OutOfMemoryError, InternalError)}


def _raise_for(code: int, error: ctypes.c_void_p) -> None:
    """Turns a non-zero code and its error text into the matching exception."""
    lib = library()
    text = ""
    if error.value:
        text = ctypes.string_at(error.value).decode("utf-8", "replace")
        lib.vek_string_free(error.value)
    if code != 0:
        raise _ERRORS.get(code, VekError)(text or f"vek error {code}", code)


def _text(value: Union[str, bytes, None], what: str) -> Optional[bytes]:
    if value is None or isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode("utf-8")
    raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")


def _json_text(value: Any, what: str) -> Optional[bytes]:
    """JSON given as text or bytes is passed as it is; anything else is serialized."""
    if value is None or isinstance(value, (str, bytes)):
        return _text(value, what)
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def _setting(name: str, value: Any) -> str:
    if isinstance(value, bool):
        value = "true" if value else "false"
    return f"{name}={value}"


def version() -> str:
    """The loaded library's version, "MAJOR.MINOR.PATCH"."""
    return library().vek_version().decode("ascii")


@dataclass(frozen=True)
class Answer:
    """What the service would answer, taken whole from the library's answer.

    ``allowed`` says whether the call may go ahead; otherwise ``status``, ``code`` and
    ``body`` are the refusal the service would send (``headers`` with it). ``valid`` is
    true when the chain itself verified, even if the replay record or the call's binding
    then refused it. ``facts`` holds what a verified chain established (jti, invoker,
    subject, cmd, tool, tool_server, args, expires, context), None otherwise.
    """

    allowed: bool
    valid: bool
    status: int
    code: str
    body: bytes
    content_type: str
    headers: List[Tuple[str, str]] = field(default_factory=list)
    facts: Optional[dict] = None

    @property
    def text(self) -> str:
        """The body as text."""
        return self.body.decode("utf-8", "replace")

    def json(self) -> Any:
        """The body parsed as JSON (ValueError for a plain-text refusal)."""
        return json.loads(self.body)

    @classmethod
    def _take(cls, lib, handle: ctypes.c_void_p) -> "Answer":
        """Copies a native answer into an Answer and frees it."""
        try:
            size = ctypes.c_size_t(0)
            pointer = lib.vek_answer_body(handle, ctypes.byref(size))
            body = ctypes.string_at(pointer, size.value) if pointer else b""
            headers = []
            name, value = ctypes.c_char_p(), ctypes.c_char_p()
            for i in range(lib.vek_answer_header_count(handle)):
                if lib.vek_answer_header(handle, i, ctypes.byref(name), ctypes.byref(value)):
                    headers.append((name.value.decode("utf-8", "replace"),
                                    value.value.decode("utf-8", "replace")))
            facts = lib.vek_answer_facts(handle) or b""
            return cls(allowed=bool(lib.vek_answer_allowed(handle)),
                       valid=bool(lib.vek_answer_valid(handle)),
                       status=lib.vek_answer_status(handle),
                       code=(lib.vek_answer_code(handle) or b"").decode("utf-8", "replace"),
                       body=body,
                       content_type=(lib.vek_answer_content_type(handle) or b"").decode(),
                       headers=headers,
                       facts=json.loads(facts) if facts else None)
        finally:
            lib.vek_answer_free(handle)


class Verifier:
    """A verifier with its own resolver, caches, replay record, revocation set and receipt
    store, built from settings with the service's names and meanings.

    ``settings`` is a mapping ({"DID_CACHE_SIZE": 100, "NONCE_STORE_BACKEND": "redis"}) or
    an iterable of "NAME=value" texts; settings not given keep the service's defaults.
    ``Verifier.from_env()`` reads them from the process environment instead.

    One verifier may be shared by any number of threads; its calls release the GIL and may
    block on outside servers (did:web documents, the status list, Redis), within the
    time-outs that include/vek/vek.h lists. Close it with close() or a ``with`` block;
    close() waits for calls in progress, and calls after it raise ValueError.
    """

    def __init__(self, settings: Union[Mapping[str, Any], Iterable[str], None] = None):
        if isinstance(settings, Mapping):
            entries = [_setting(k, v) for k, v in settings.items()]
        else:
            entries = list(settings or [])
        encoded = [_text(e, "a setting") for e in entries]
        array = (ctypes.c_char_p * max(len(encoded), 1))(*encoded)
        self._open(lambda lib, out, err: lib.vek_verifier_new(array, len(encoded), out, err))

    @classmethod
    def from_env(cls) -> "Verifier":
        """A verifier with its settings read from the process environment, as the service
        reads them; other environment variables are ignored."""
        self = cls.__new__(cls)
        self._open(lambda lib, out, err: lib.vek_verifier_new_from_env(out, err))
        return self

    def _open(self, make) -> None:
        lib = library()
        handle, error = ctypes.c_void_p(), ctypes.c_void_p()
        _raise_for(make(lib, ctypes.byref(handle), ctypes.byref(error)), error)
        self._lib = lib
        self._handle = handle
        self._state = threading.Condition()
        self._busy = 0
        self._closed = False
        # Frees the verifier if it is dropped without close().
        self._free = weakref.finalize(self, lib.vek_verifier_free, handle)

    @contextlib.contextmanager
    def _in_use(self):
        """Keeps the verifier open while one C call runs."""
        with self._state:
            if self._closed:
                raise ValueError("the verifier is closed")
            self._busy += 1
        try:
            yield self._handle
        finally:
            with self._state:
                self._busy -= 1
                self._state.notify_all()

    def _answer(self, function, *args) -> Answer:
        with self._in_use() as verifier:
            handle, error = ctypes.c_void_p(), ctypes.c_void_p()
            _raise_for(function(verifier, *args, ctypes.byref(handle), ctypes.byref(error)),
                       error)
            return Answer._take(self._lib, handle)

    def verify(self, body: Union[bytes, str, Mapping[str, Any]]) -> Answer:
        """Verifies a /verify request body exactly as POST /verify does, replay check
        included: a valid chain's invocation is recorded and refused the next time.

        ``body`` is the request body (bytes or str), or a mapping serialized as JSON
        ({"chain": [...], "invocation": "..."}). The answer is what /verify would write:
        200 with the verdict (valid or not; ``answer.json()`` reads it), 400 for a body that
        cannot be decoded, 409 for a replay, 503 when the replay record cannot decide.
        """
        data = _json_text(body, "body") or b""
        return self._answer(self._lib.vek_verify, data, len(data))

    def authorize(self, bundle: Union[str, bytes, None], *, method: Optional[str] = None,
                  path: Optional[str] = None, body: Union[bytes, str, None] = None,
                  tool: Optional[str] = None, arguments: Any = None) -> Answer:
        """Authorizes a call with its bundle, by the binding rules of the service's
        forward-auth route: the chain verifies, its invocation has not been used, and it
        names this call.

        ``bundle`` is the X-VEK-Bundle header value (None or "" when the call has none).
        What is known of the call goes in the keywords (None: unknown): the HTTP ``method``
        and ``path``, the request ``body``, and for an MCP tools/call the ``tool`` name and
        its ``arguments`` (JSON text, or a value serialized as JSON); give the body or the
        tool and its arguments, not both. The answer is allowed, with ``facts``, or the
        refusal the service would send.
        """
        data = _text(body, "body")
        call = Call(size=ctypes.sizeof(Call), bundle=_text(bundle, "bundle"),
                    method=_text(method, "method"), path=_text(path, "path"), body=data,
                    body_len=len(data) if data else 0, tool=_text(tool, "tool"),
                    arguments=_json_text(arguments, "arguments"))
        return self._answer(self._lib.vek_authorize, ctypes.byref(call))

    def revoke(self, index: int) -> None:
        """Revokes a status-list index in the verifier's revocation set, as the service's
        admin endpoint does: every receipt carrying it fails verification from now on.
        RevokeError when the revocation did not take effect."""
        if not 0 <= index < 2**64:
            raise ValueError(f"index must be an unsigned 64-bit integer, got {index}")
        with self._in_use() as verifier:
            error = ctypes.c_void_p()
            _raise_for(self._lib.vek_revoke(verifier, index, ctypes.byref(error)), error)

    def close(self) -> None:
        """Waits for calls in progress, then closes the verifier's connections and files
        and frees it. Calling it again does nothing."""
        with self._state:
            if self._closed:
                return
            self._closed = True
            while self._busy:
                self._state.wait()
        self._free()

    @property
    def closed(self) -> bool:
        """True once close() has been called."""
        return self._closed

    def __enter__(self) -> "Verifier":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<vek.Verifier {'closed' if self._closed else 'open'}>"
