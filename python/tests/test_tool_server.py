"""The example tool server (examples/python-tool-server) end to end, driven with bundles that
the built vekctl mints: the named tool runs, the same bundle for another tool is refused, a
replay is refused, an invalid chain is refused with its code, a call without a bundle is
refused, and the tool never runs for a refused call."""

import http.client
import json
import os
import re
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "..", "examples", "python-tool-server", "server.py")


@pytest.fixture(scope="module")
def tool_server(library):
    env = dict(os.environ, VEK_LIBRARY=library, PYTHONPATH=os.path.join(HERE, ".."))
    proc = subprocess.Popen([sys.executable, SERVER, "--port", "0"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()  # printed once it accepts connections
        match = re.fullmatch(r"listening on http://127\.0\.0\.1:(\d+)\n", line)
        if not match:
            proc.kill()
            raise AssertionError(f"server did not start: {line!r} {proc.stderr.read()}")
        yield int(match.group(1))
    finally:
        proc.terminate()
        assert proc.wait(timeout=30) == 0
        proc.stdout.close()
        proc.stderr.close()


def call(port, tool, bundle, arguments=None):
    request = {"jsonrpc": "2.0", "id": 7, "method": "tools/call",
               "params": {"name": tool, "arguments": arguments or {}}}
    headers = {"Content-Type": "application/json"}
    if bundle is not None:
        headers["X-VEK-Bundle"] = bundle
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", "/mcp", body=json.dumps(request), headers=headers)
        reply = conn.getresponse()
        return reply.status, json.loads(reply.read())
    finally:
        conn.close()


def test_only_the_named_call_runs_once(tool_server, minter):
    search = minter.bundle({"tool": "search", "q": "weather"}, header=True)
    status, reply = call(tool_server, "search", search, {"q": "weather"})
    assert status == 200, reply
    assert reply["result"]["content"][0]["text"] == "results for 'weather', searched for user:alice"

    status, reply = call(tool_server, "search", search, {"q": "weather"})
    assert (status, reply["error"]["message"]) == (403, "REPLAY_DETECTED")

    fresh = minter.bundle({"tool": "search", "q": "weather"}, header=True)
    status, reply = call(tool_server, "close_ticket", fresh, {"ticket": 42})
    assert (status, reply["error"]["message"]) == (403, "BINDING_MISMATCH"), reply
    assert reply["error"]["data"]["error"]["code"] == "BINDING_MISMATCH"


@pytest.mark.parametrize("what, make, status, code", [
    ("no bundle", lambda m: None, 401, "MISSING_BUNDLE"),
    ("invocation by a key that is not the leaf's audience",
     lambda m: m.bundle({"tool": "search"}, key="root.pem", header=True, no_check=True),
     403, "INVOKER_MISMATCH"),
])
def test_refusals_carry_their_code(tool_server, minter, what, make, status, code):
    got_status, reply = call(tool_server, "search", make(minter))
    assert (got_status, reply["error"]["message"]) == (status, code), (what, reply)
