"""The Python package over the built libvek: the service's answers byte for byte, calls
authorized and refused, revocation, errors as exceptions, closing, and where the library is
looked for."""

import http.client
import json
import os
import shutil
import subprocess
import sys
import threading
import zipfile

import pytest

import vek

PACKAGE_DIR = os.path.join(os.path.dirname(__file__), "..")


def post_verify(port, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", "/verify", body=body)
        reply = conn.getresponse()
        return reply.status, reply.getheader("Content-Type"), reply.read()
    finally:
        conn.close()


def test_version_is_the_projects():
    assert vek.version() == os.environ.get("VEK_EXPECTED_VERSION", vek.version())
    assert vek.version().count(".") == 2


def test_verify_answers_as_the_service_does(minter, service):
    valid = minter.bundle({"tool": "search", "q": "x"})
    foreign = minter.bundle({"tool": "search"}, key="root.pem", no_check=True)
    cases = [  # in order: the second use of `valid` is a replay
        ("valid", valid, 200, ""),
        ("replayed", valid, 409, "REPLAY_DETECTED"),
        ("invoker is not the leaf's audience", foreign, 200, "INVOKER_MISMATCH"),
        ("undecodable body", '{"chain": [', 400, "MALFORMED_REQUEST"),
        ("empty body", "", 400, "MALFORMED_REQUEST"),
    ]
    with vek.Verifier() as verifier:
        for name, body, status, code in cases:
            answer = verifier.verify(body)
            want_status, want_type, want_body = post_verify(service, body.encode())
            assert (answer.status, answer.content_type, answer.body) == (
                want_status, want_type, want_body), name
            assert (answer.status, answer.code) == (status, code), name
            assert answer.allowed == (code == ""), name
    # A mapping is sent as its JSON.
    with vek.Verifier() as verifier:
        answer = verifier.verify(json.loads(minter.bundle({"tool": "search"})))
        assert answer.allowed and answer.json()["valid"] is True


def test_authorize_binds_the_call(minter):
    search = minter.bundle({"tool": "search", "q": "x"}, header=True)
    other = minter.bundle({"tool": "search"}, header=True)
    with vek.Verifier() as verifier:
        allowed = verifier.authorize(search, method="POST", path="/mcp", tool="search",
                                     arguments={"q": "x"})
        assert allowed.allowed and allowed.status == 200, allowed.text
        assert allowed.facts["invoker"] == minter.agent_did
        assert allowed.facts["tool"] == "search"
        assert allowed.facts["context"]["root_principal"] == minter.root_did

        # The refusals of the service's forward-auth route, whose rules these are.
        refusals = [  # (what, bundle, tool, status, code)
            ("another tool than the invocation names", other, "close_ticket", 403,
             "BINDING_MISMATCH"),
            ("the same bundle again", search, "search", 403, "REPLAY_DETECTED"),
            ("no bundle", None, "search", 401, "MISSING_BUNDLE"),
            ("not base64url", "%%%", "search", 401, "MALFORMED_BUNDLE"),
        ]
        for what, bundle, tool, status, code in refusals:
            answer = verifier.authorize(bundle, method="POST", path="/mcp", tool=tool,
                                        arguments={})
            assert (answer.allowed, answer.status, answer.code) == (False, status, code), what
            assert answer.json()["error"]["code"] == code, what
        # The mismatch was refused before the invocation was recorded: it still goes through
        # for the tool it names.
        assert verifier.authorize(other, method="POST", path="/mcp", tool="search").allowed


def test_revoke_fails_the_chains_that_carry_the_index(minter):
    minter.delegate("r0-indexed.jws", "--status-index", "7")
    with vek.Verifier() as verifier:
        first = verifier.verify(minter.bundle({"tool": "search"}, chain="r0-indexed.jws"))
        assert first.allowed, first.text
        verifier.revoke(7)
        after = verifier.verify(minter.bundle({"tool": "search"}, chain="r0-indexed.jws"))
        assert not after.allowed and after.status == 200 and after.code, after.text
        with pytest.raises(ValueError):
            verifier.revoke(-1)


@pytest.mark.parametrize("settings, error, says", [
    ({"DID_CACHE_SIZ": "10"}, vek.UnknownSettingError, "DID_CACHE_SIZE"),
    ({"DID_CACHE_SIZE": "ten"}, vek.BadSettingError, "DID_CACHE_SIZE"),
    (["DID_CACHE_SIZE"], vek.InvalidArgumentError, "DID_CACHE_SIZE"),
    (["DID_CACHE_SIZE=1", "DID_CACHE_SIZE=2"], vek.InvalidArgumentError, "DID_CACHE_SIZE"),
    ({"NONCE_STORE_BACKEND": "redis"}, vek.VekError, "REDIS"),
])
def test_settings_refused_with_their_code_and_text(settings, error, says):
    with pytest.raises(error) as caught:
        vek.Verifier(settings)
    assert isinstance(caught.value, vek.VekError)
    assert caught.value.code == caught.type.code or error is vek.VekError
    assert says in str(caught.value)


def test_settings_in_either_form_are_taken():
    with vek.Verifier({"DID_CACHE_SIZE": 10, "TRUST_PROXY": True}) as v:
        assert not v.closed
    with vek.Verifier(["DID_CACHE_SIZE=10"]):
        pass


def test_close_waits_for_calls_and_refuses_later_ones(minter):
    body = minter.bundle({"tool": "search"})
    verifier = vek.Verifier()
    errors, start = [], threading.Barrier(5)

    def hammer():
        start.wait()
        try:
            for _ in range(200):
                verifier.verify(body)
        except ValueError:
            pass  # closed under us: the one refusal allowed
        except Exception as err:  # pragma: no cover - reported below
            errors.append(err)

    threads = [threading.Thread(target=hammer) for _ in range(4)]
    for t in threads:
        t.start()
    start.wait()
    verifier.close()
    for t in threads:
        t.join()
    assert not errors
    assert verifier.closed
    with pytest.raises(ValueError):
        verifier.verify(body)
    verifier.close()  # twice is fine


def test_bad_input_is_an_answer_or_a_python_error():
    with vek.Verifier({"MAX_BODY_BYTES": "1024"}) as verifier:
        assert verifier.verify(b"x" * 4096).status == 400
        assert verifier.verify(b'{"chain":["\xff"]}').status in (200, 400)
        with pytest.raises(TypeError):
            verifier.authorize(42)
        with pytest.raises(UnicodeEncodeError):
            verifier.authorize("\ud800")


def run_python(code, **env):
    """A fresh interpreter importing this package, with the library lookup's environment."""
    environ = {k: v for k, v in os.environ.items() if k not in ("VEK_LIBRARY", "PKG_CONFIG_PATH")}
    environ.update(env)
    environ["PYTHONPATH"] = PACKAGE_DIR
    return subprocess.run([sys.executable, "-c", code], env=environ, capture_output=True,
                          text=True, check=False)


def test_library_is_found_by_variable_then_pkg_config(library, tmp_path):
    show = "import vek, vek._native as n; vek.version(); print(n.candidates()[0][0])"
    wrong = run_python(show, VEK_LIBRARY=str(tmp_path / "libnothere.so"))
    assert wrong.returncode != 0
    assert "LibraryNotFoundError" in wrong.stderr and "libnothere.so" in wrong.stderr

    (tmp_path / "vek.pc").write_text(
        f"libdir={os.path.dirname(library)}\n"
        "Name: vek\nDescription: test\nVersion: 0\nLibs: -L${libdir} -lvek\n")
    found = run_python(show, PKG_CONFIG_PATH=str(tmp_path))
    assert found.returncode == 0, found.stderr
    assert found.stdout.strip() == "pkg-config"


def test_package_builds_offline_as_pure_python(library, tmp_path):
    """What `pip install --no-build-isolation ./python` builds: a py3-none-any wheel made by
    the installed setuptools alone, of the project's version, that works once unpacked."""
    source = tmp_path / "src"
    shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns(
        "tests", "__pycache__", "build", "*.egg-info"))
    build = subprocess.run(
        [sys.executable, "-c", "import sys; from setuptools import build_meta as b; "
         "print(b.build_wheel(sys.argv[1]))", str(tmp_path / "dist")],
        cwd=source, capture_output=True, text=True, check=False)
    assert build.returncode == 0, build.stderr
    wheel = build.stdout.strip().splitlines()[-1]
    version = os.environ.get("VEK_EXPECTED_VERSION", vek.version())
    assert wheel == f"vek-{version}-py3-none-any.whl"
    with zipfile.ZipFile(tmp_path / "dist" / wheel) as archive:
        archive.extractall(tmp_path / "site")
    environ = dict(os.environ, PYTHONPATH=str(tmp_path / "site"), VEK_LIBRARY=library)
    ran = subprocess.run([sys.executable, "-c", "import vek; print(vek.version())"],
                         env=environ, cwd=tmp_path, capture_output=True, text=True, check=False)
    assert (ran.returncode, ran.stdout.strip()) == (0, version), ran.stderr
