"""Fixtures of the Python package's tests: chains minted by the built vekctl, and the built
vek-verify service to compare answers with. ctest passes the built programs' paths:
VEK_LIBRARY (libvek.so.0), VEKCTL, VEK_VERIFY_BIN and VEK_EXPECTED_VERSION."""

import json
import os
import socket
import subprocess
import sys
import threading

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))


def _program(var):
    path = os.environ.get(var)
    if not path:
        pytest.skip(f"{var} is not set (ctest sets it)")
    return path


class Minter:
    """vekctl in a scratch directory: a root key, an agent key and the root's delegation
    to the agent (the tools "search" and "close_ticket" allowed, on /mcp)."""

    def __init__(self, vekctl, directory):
        self.vekctl = vekctl
        self.dir = directory
        self.root_did = self.run("keygen", "--out", "root.pem").strip()
        self.agent_did = self.run("keygen", "--out", "agent.pem").strip()
        self.delegate("r0.jws")
        self.count = 0

    def run(self, *args):
        done = subprocess.run([self.vekctl, *args], cwd=self.dir, capture_output=True,
                              text=True, check=False)
        if done.returncode != 0:
            raise AssertionError(f"vekctl {' '.join(args)}: {done.stderr}")
        return done.stdout

    def delegate(self, out, *extra):
        self.run("delegate", "--key", "root.pem", "--aud", self.agent_did, "--sub",
                 "user:alice", "--cmd", "/mcp", "--policy",
                 '{"allowed_tools":["search","close_ticket"]}', "--ttl", "1h", "--out", out,
                 *extra)

    def bundle(self, args, key="agent.pem", chain="r0.jws", header=False, no_check=False):
        """A fresh invocation of `args` (a dict) over `chain`, as a /verify body (or the
        X-VEK-Bundle header value)."""
        self.count += 1
        inv = f"inv{self.count}.jws"
        self.run("invoke", "--key", key, "--chain", chain, "--args", json.dumps(args),
                 "--out", inv, *(["--no-check"] if no_check else []))
        return self.run("bundle", "--chain", chain, "--invocation", inv,
                        *(["--header"] if header else []),
                        *(["--no-check"] if no_check else [])).strip()


@pytest.fixture(scope="session")
def minter(tmp_path_factory):
    return Minter(_program("VEKCTL"), tmp_path_factory.mktemp("chains"))


@pytest.fixture(scope="session")
def library():
    return _program("VEK_LIBRARY")


@pytest.fixture(autouse=True, scope="session")
def loadable():
    """Without VEK_LIBRARY (a run by hand), the tests need an installed libvek."""
    import vek
    if "VEK_LIBRARY" not in os.environ:
        try:
            vek.version()
        except vek.LibraryNotFoundError as err:
            pytest.skip(str(err))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def service():
    """The built vek-verify on a loopback port, with its defaults; yields the port."""
    binary = _program("VEK_VERIFY_BIN")
    port = free_port()
    proc = subprocess.Popen([binary], env={"LISTEN_ADDR": f"127.0.0.1:{port}"},
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    drain = threading.Thread(target=lambda: proc.stdout.read(), daemon=True)
    try:
        log = []
        for line in proc.stdout:  # its records up to "listening" mean it accepts
            log.append(line)
            if "vek-verify listening" in line:
                break
        else:
            raise AssertionError("vek-verify did not start:\n" + "".join(log))
        # The rest of its log is read and dropped, so that a full pipe never stalls it.
        drain.start()
        yield port
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        if drain.is_alive():
            drain.join(timeout=10)
        proc.stdout.close()
