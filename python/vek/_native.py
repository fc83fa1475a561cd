"""Finding and loading libvek, and the C API's prototypes (include/vek/vek.h).

The library is looked for, in this order: the file named by the environment variable
VEK_LIBRARY; libvek.so.0 in the directory that `pkg-config --variable=libdir vek` names (a
`cmake --install` prefix on PKG_CONFIG_PATH); the dynamic loader's own search (its cache,
LD_LIBRARY_PATH and the standard directories, where the libvek0 package puts it). It is
loaded once, on first use, so that importing the package never fails for want of it.
"""

import ctypes
import ctypes.util
import os
import shutil
import subprocess
import threading

SONAME = "libvek.so.0"

_lock = threading.Lock()
_lib = None


class LibraryNotFoundError(OSError):
    """libvek could not be found or loaded; the text lists every place that was tried."""


class Call(ctypes.Structure):
    """struct vek_call: what is known of a call to authorize (NULL fields are unknown)."""

    _fields_ = [
        ("size", ctypes.c_size_t),
        ("bundle", ctypes.c_char_p),
        ("method", ctypes.c_char_p),
        ("path", ctypes.c_char_p),
        ("body", ctypes.c_char_p),
        ("body_len", ctypes.c_size_t),
        ("tool", ctypes.c_char_p),
        ("arguments", ctypes.c_char_p),
    ]


def _pkg_config_libdir():
    """The libdir of the installed vek.pc, or None without pkg-config or the file."""
    tool = shutil.which("pkg-config")
    if tool is None:
        return None
    try:
        done = subprocess.run([tool, "--variable=libdir", "vek"], capture_output=True,
                              text=True, timeout=10, check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    libdir = done.stdout.strip()
    return libdir if done.returncode == 0 and libdir else None


def candidates():
    """The places to load the library from, in order, as (where it came from, path) pairs."""
    found = []
    path = os.environ.get("VEK_LIBRARY")
    if path:
        # Named by the user: nothing else is tried, so a wrong path is never papered over.
        return [("VEK_LIBRARY", path)]
    libdir = _pkg_config_libdir()
    if libdir:
        found.append(("pkg-config", os.path.join(libdir, SONAME)))
    name = ctypes.util.find_library("vek")
    if name:
        found.append(("find_library", name))
    found.append(("the dynamic loader", SONAME))
    return found


def _declare(lib):
    c_char_pp = ctypes.POINTER(ctypes.c_char_p)
    handle_p = ctypes.POINTER(ctypes.c_void_p)
    # Error texts are read as raw pointers so that they can be handed back to vek_string_free.
    error_p = ctypes.POINTER(ctypes.c_void_p)
    table = {
        "vek_version": (ctypes.c_char_p, []),
        "vek_string_free": (None, [ctypes.c_void_p]),
        "vek_verifier_new": (ctypes.c_int, [c_char_pp, ctypes.c_size_t, handle_p, error_p]),
        "vek_verifier_new_from_env": (ctypes.c_int, [handle_p, error_p]),
        "vek_verifier_free": (None, [ctypes.c_void_p]),
        "vek_verify": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                      handle_p, error_p]),
        "vek_authorize": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(Call), handle_p,
                                         error_p]),
        "vek_revoke": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint64, error_p]),
        "vek_answer_allowed": (ctypes.c_int, [ctypes.c_void_p]),
        "vek_answer_valid": (ctypes.c_int, [ctypes.c_void_p]),
        "vek_answer_status": (ctypes.c_int, [ctypes.c_void_p]),
        "vek_answer_code": (ctypes.c_char_p, [ctypes.c_void_p]),
        "vek_answer_body": (ctypes.c_void_p, [ctypes.c_void_p,
                                              ctypes.POINTER(ctypes.c_size_t)]),
        "vek_answer_content_type": (ctypes.c_char_p, [ctypes.c_void_p]),
        "vek_answer_header_count": (ctypes.c_size_t, [ctypes.c_void_p]),
        "vek_answer_header": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_size_t, c_char_pp,
                                             c_char_pp]),
        "vek_answer_facts": (ctypes.c_char_p, [ctypes.c_void_p]),
        "vek_answer_free": (None, [ctypes.c_void_p]),
    }
    functions = {}
    for name, (restype, argtypes) in table.items():
        try:
            function = getattr(lib, name)
        except AttributeError:
            # An older library than this package: the calls it lacks say so when made.
            function = _missing(lib, name)
        else:
            function.restype = restype
            function.argtypes = argtypes
        functions[name] = function
    if isinstance(functions["vek_version"], _missing):
        raise AttributeError(f"{lib._name} is not libvek: it has no vek_version")
    return _Functions(lib._name, functions)


class _missing:
    """Stands in for a function that the loaded library does not have."""

    def __init__(self, lib, name):
        self.text = f"{lib._name} has no {name}: this call needs a newer libvek"

    def __call__(self, *args):
        raise NotImplementedError(self.text)


class _Functions:
    """The library's functions by name, with their prototypes."""

    def __init__(self, path, functions):
        self.path = path
        self.__dict__.update(functions)


def library():
    """The loaded library, loading it on the first call; LibraryNotFoundError otherwise."""
    global _lib
    with _lock:
        if _lib is None:
            tried = []
            for source, path in candidates():
                try:
                    _lib = _declare(ctypes.CDLL(path))
                    break
                except (OSError, AttributeError) as err:
                    tried.append(f"{path} ({source}): {err}")
            else:
                raise LibraryNotFoundError(
                    "libvek not found; set VEK_LIBRARY to the library's path, or install the "
                    "libvek0 package. Tried: " + "; ".join(tried))
        return _lib
