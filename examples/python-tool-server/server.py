#!/usr/bin/env python3
"""A tool server that lets an agent call its tools only with a delegation chain that names
the call: MCP-style JSON-RPC over HTTP (POST /mcp, method tools/call), protected in process
by the vek verifier, with nothing but the standard library and the vek package.

Each tools/call must carry its bundle in the X-VEK-Bundle header. The verifier checks the
chain, records its invocation (a second use is refused) and binds the invocation to this
call: the tool it names must be the one called. A refusal is answered with the service's
status and a JSON-RPC error whose data is the service's refusal; an allowed call runs the
tool with the verified facts (who asked, for whom).

    VEK_LIBRARY=/path/to/libvek.so.0 python3 server.py --port 8000

Settings are the service's, read from the environment (NONCE_STORE_BACKEND=redis and
REDIS_URL to share the replay record between several servers, SERVER_IDENTITY, ...).
It prints "listening on http://HOST:PORT" once it accepts connections.
"""

import argparse
import json
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import vek

MAX_BODY_BYTES = 1 << 20


def search(arguments, facts):
    return f"results for {arguments.get('q', '')!r}, searched for {facts['subject']}"


def close_ticket(arguments, facts):
    return f"ticket {arguments.get('ticket')} closed by {facts['invoker']}"


TOOLS = {"search": search, "close_ticket": close_ticket}


class ToolHandler(BaseHTTPRequestHandler):
    server_version = "python-tool-server"

    def do_POST(self):
        if self.path != "/mcp":
            return self.reply(404, {"error": "not found"})
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit() or int(length) > MAX_BODY_BYTES:
            return self.reply(413, {"error": f"a Content-Length of at most {MAX_BODY_BYTES}"})
        raw = self.rfile.read(int(length))
        try:
            request = json.loads(raw)
            method, params = request["method"], request.get("params") or {}
            tool, arguments = params["name"], params.get("arguments") or {}
        except (ValueError, KeyError, TypeError, AttributeError):
            return self.rpc_error(400, None, -32600, "not a JSON-RPC tools/call request")
        if method != "tools/call" or tool not in TOOLS:
            return self.rpc_error(404, request.get("id"), -32601, "no such method or tool")

        # The bundle must verify, be unused, and name this tool with these arguments: the
        # call as parsed here, which is the call that runs.
        try:
            answer = self.server.verifier.authorize(
                self.headers.get("X-VEK-Bundle"), method="POST", path=self.path, tool=tool,
                arguments=arguments)
        except (vek.VekError, ValueError) as err:  # the call could not be checked: refuse it
            return self.rpc_error(500, request.get("id"), -32603, str(err))
        if not answer.allowed:
            refusal = answer.json() if answer.content_type == "application/json" else answer.text
            return self.rpc_error(answer.status, request.get("id"), -32001, answer.code,
                                  refusal)

        text = TOOLS[tool](arguments, answer.facts)
        self.reply(200, {"jsonrpc": "2.0", "id": request.get("id"),
                         "result": {"content": [{"type": "text", "text": text}]}})

    def rpc_error(self, status, request_id, code, message, data=None):
        error = {"code": code, "message": message}
        if data is not None:
            error["data"] = data
        self.reply(status, {"jsonrpc": "2.0", "id": request_id, "error": error})

    def reply(self, status, document):
        body = json.dumps(document).encode() + b"\n"
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000, help="0 lets the system choose")
    options = parser.parse_args()

    with vek.Verifier.from_env() as verifier:
        server = ThreadingHTTPServer((options.host, options.port), ToolHandler)
        server.verifier = verifier
        # SIGTERM ends serve_forever from another thread, then the verifier is closed.
        signal.signal(signal.SIGTERM,
                      lambda *_: threading.Thread(target=server.shutdown).start())
        host, port = server.server_address[:2]
        print(f"listening on http://{host}:{port}", flush=True)
        with server:
            server.serve_forever()


if __name__ == "__main__":
    main()
