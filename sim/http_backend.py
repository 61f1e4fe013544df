#!/usr/bin/env python3
"""A plain HTTP/1.1 server on loopback that stands in for a backend host.

Every GET is answered with 200 and the text "backend says hello to <path>";
every POST with 200 and its own body. Listens on each --listen ADDRESS:PORT
(IPv6 addresses in brackets). Loopback addresses only.

With --proto-dir DIR it is also the backend's OAuth 2.0 token endpoint: a
POST whose Content-Type is "application/oauth_v2_tokenRequest_V1M0B1+proto"
carries a TokenRequest; the answer is a TokenResponse (status 200) or a
GenericError (any other status), on a connection that stays open. The
messages come from the schema files in DIR, compiled with protoc when the
simulator starts. A request whose Accept is not
"application/oauth_v2_tokenResponse_V1M0B1+proto" is answered 406, one
whose body does not decode 400.

Without a script every token request gets a valid answer: scope and ssoid
echoed, accessToken "at-<scope>" (or "at-<ssoid>"), expiresInSeconds from
the defaults (3600), and for the user grants (1 and 2) refresh_token
"<ssoid>:rt-<n>" (n counting the token requests) and expiresInSecondsRT
(86400). The backend knows the user from the token; the simulator takes the
user's ssoid from the start of the posted token, up to a ':' ("<ssoid>:..."),
and answers without ssoid when there is none.

Control commands:
  {"cmd": "requests"}          the request lines and Host headers received so far
  {"cmd": "token_requests"}    each token request: connection number, arrival
                               (monotonic clock, ms), request
                               line, headers (in order), body as hex, and the
                               decoded fields scope, grantType and token
  {"cmd": "wait_token_requests", "count": n, "timeout_ms": t}
  {"cmd": "connections"}       how many connections were accepted, and how many
                               are open
  {"cmd": "issued"}            every access and refresh token answered so far
                               (a test looks for them where they must not be)
  {"cmd": "defaults", ...}     change the defaults: "expiresInSeconds",
                               "expiresInSecondsRT"
  {"cmd": "script", "answers": [answer, ...]}
                               answers for the next token requests, in order
                               (refused whole, with the reason, when one of
                               them cannot be sent); each answer is an object
                               with any of:
      "status" n, "reason" text          status line (default 200 OK)
      "fields" {name: value}             TokenResponse fields over the default
                                         answer ("ssoid_hex": raw bytes of ssoid,
                                         so that it can be invalid UTF-8)
      "error" {errorCode, errorDescription, transactionID}
                                         a GenericError body (status not 200)
      "body_hex" hex                     this body instead of a message
      "empty" true                       an empty body
      "delay_ms" n                       wait before answering
      "continue" "separate" | "same"     a "100 Continue" head first, written
                                         apart (after 50 ms) or in one write
                                         with the final answer
      "lf_only" true                     head lines end with LF alone
      "no_content_length" true           no Content-Length header
      "size" n                           pad a header so that the whole answer
                                         is n bytes
      "surplus" text                     bytes after the body
      "chunks" [n, ...]                  write the answer in pieces of these
                                         sizes (the rest last), 30 ms apart
      "close" "after" | "instead"        close the connection after the answer,
                                         or instead of answering
      "idle_close_ms" n                  close the idle connection n ms after
                                         the answer
"""

import argparse
import importlib
import ipaddress
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simctl import ControlServer, log  # noqa: E402
from simsocket import RequestLog  # noqa: E402

NAME = "http_backend"
REQUEST_TYPE = "application/oauth_v2_tokenRequest_V1M0B1+proto"
RESPONSE_TYPE = "application/oauth_v2_tokenResponse_V1M0B1+proto"
PROTO_FILES = ("TokenRequest.proto", "TokenResponse.proto", "GenericError.proto")
CONTINUE_GAP = 0.05
CHUNK_GAP = 0.03


def load_messages(proto_dir):
    """Compiles the schema files with protoc into a private folder and
    imports the generated modules."""
    out = tempfile.mkdtemp(prefix="http_backend_pb_")
    subprocess.run(["protoc", f"-I{proto_dir}", f"--python_out={out}", *PROTO_FILES], check=True, cwd=proto_dir)
    sys.path.insert(0, out)
    try:
        return {name: importlib.import_module(name + "_pb2") for name in ("TokenRequest", "TokenResponse", "GenericError")}
    finally:
        sys.path.remove(out)
        shutil.rmtree(out, ignore_errors=True)


def varint(value):
    out = b""
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out += bytes([byte | 0x80])
        else:
            return out + bytes([byte])


class Backend:
    def __init__(self, messages):
        self.lock = threading.Lock()
        self.requests = []
        self.tokens = RequestLog(self.lock)
        self.script = []
        self.defaults = {"expiresInSeconds": 3600, "expiresInSecondsRT": 86400}
        self.messages = messages
        self.accepted = 0
        self.open = 0
        self.issued = 0
        self.issued_tokens = []

    # --- control -----------------------------------------------------------
    def cmd_requests(self, _cmd):
        with self.lock:
            return {"requests": list(self.requests)}

    def cmd_token_requests(self, cmd):
        return self.tokens.cmd_requests(cmd)

    def cmd_wait_token_requests(self, cmd):
        return self.tokens.cmd_wait_requests(cmd)

    def cmd_connections(self, _cmd):
        with self.lock:
            return {"accepted": self.accepted, "open": self.open}

    def cmd_issued(self, _cmd):
        with self.lock:
            return {"tokens": list(self.issued_tokens)}

    def cmd_defaults(self, cmd):
        with self.lock:
            for key in ("expiresInSeconds", "expiresInSecondsRT"):
                if key in cmd:
                    self.defaults[key] = int(cmd[key])

    def cmd_script(self, cmd):
        answers = cmd.get("answers", [])
        with self.lock:
            defaults = dict(self.defaults)
        # Each answer is made once here, for a sample request, so that one
        # that cannot be sent fails the script command (and the test that
        # sent it) with the reason, rather than a token request later.
        sample = {"scope": "scope.sample", "grantType": 1, "token": "user:rt", "ssoid": "user"}
        for index, answer in enumerate(answers):
            try:
                self.compose(answer, self.token_body(sample, answer, 0, defaults, record=False))
            except Exception as exc:  # noqa: BLE001 (any failure is the script's)
                raise ValueError(f"answer {index + 1} of the script cannot be sent: "
                                 f"{type(exc).__name__}: {exc}") from exc
        with self.lock:
            self.script.extend(answers)
            return {"pending": len(self.script)}

    # --- token endpoint ----------------------------------------------------
    def next_answer(self):
        with self.lock:
            self.issued += 1
            return (self.script.pop(0) if self.script else {}), self.issued, dict(self.defaults)

    def token_body(self, decoded, answer, number, defaults, record=True):
        """The body bytes of an answer: a TokenResponse for 200, else a
        GenericError when asked for, else nothing. With record, the tokens
        in it count as issued."""
        if "body_hex" in answer:
            return bytes.fromhex(answer["body_hex"])
        if answer.get("empty"):
            return b""
        status = int(answer.get("status", 200))
        if status != 200:
            if "error" not in answer:
                return b""
            error = self.messages["GenericError"].GenericError(**answer["error"])
            return error.SerializeToString()
        response = self.messages["TokenResponse"].TokenResponse()
        scope, grant, ssoid = decoded.get("scope", ""), decoded.get("grantType", 0), decoded.get("ssoid", "")
        response.scope = scope
        response.ssoid = ssoid
        response.accessToken = "at-" + (scope or ssoid or "token")
        response.expiresInSeconds = defaults["expiresInSeconds"]
        if grant in (1, 2):
            # The user's id leads the token, so that the next request with it
            # is known to be the same user's.
            response.refresh_token = f"{ssoid}:rt-{number}" if ssoid else f"rt-{number}"
            response.expiresInSecondsRT = defaults["expiresInSecondsRT"]
        fields = dict(answer.get("fields", {}))
        raw_ssoid = bytes.fromhex(fields.pop("ssoid_hex")) if "ssoid_hex" in fields else None
        for key, value in fields.items():
            setattr(response, key, value)
        if record:
            with self.lock:
                self.issued_tokens.extend(t for t in (response.accessToken, response.refresh_token) if t)
        body = response.SerializeToString()
        if raw_ssoid is not None:
            # Field 7 written by hand: the library refuses invalid UTF-8.
            body += b"\x3a" + varint(len(raw_ssoid)) + raw_ssoid
        return body

    def compose(self, answer, body):
        status = int(answer.get("status", 200))
        reason = answer.get("reason", "OK" if status == 200 else "Error")
        eol = b"\n" if answer.get("lf_only") else b"\r\n"
        lines = [f"HTTP/1.1 {status} {reason}".encode(), b"Content-Type: " + RESPONSE_TYPE.encode()]
        if not answer.get("no_content_length"):
            lines.append(f"Content-Length: {len(body)}".encode())
        surplus = answer.get("surplus", "").encode()
        if "size" in answer:
            bare = len(eol.join(lines + [b"X-Pad: "]) + eol + eol + body + surplus)
            lines.append(b"X-Pad: " + b"p" * max(0, int(answer["size"]) - bare))
        return eol.join(lines) + eol + eol + body + surplus


def make_handler(backend):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            super().setup()
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with backend.lock:
                backend.accepted += 1
                backend.open += 1
                self.number = backend.accepted

        def finish(self):
            try:
                super().finish()
            finally:
                with backend.lock:
                    backend.open -= 1

        def record(self):
            with backend.lock:
                backend.requests.append({"line": self.requestline, "host": self.headers.get("Host")})

        def reply(self, body, status=200, content_type="text/plain"):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):  # noqa: N802 (the library's name)
            self.record()
            self.reply(f"backend says hello to {self.path}".encode())

        def do_POST(self):  # noqa: N802
            self.record()
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            if backend.messages and self.headers.get("Content-Type") == REQUEST_TYPE:
                self.token(body)
            else:
                self.reply(body)

        def token(self, body):
            decoded = {}
            try:
                request = backend.messages["TokenRequest"].TokenRequest()
                request.ParseFromString(body)
                decoded = {"scope": request.scope, "grantType": int(request.grantType), "token": request.token}
            except Exception as exc:  # noqa: BLE001 (any decoding failure is the client's fault)
                decoded = {"error": str(exc)}
            backend.tokens.add({
                "connection": self.number,
                "at_ms": int(time.monotonic() * 1000),
                "line": self.requestline,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_hex": body.hex(),
                "decoded": decoded,
            })
            if "error" in decoded:
                self.reply(b"", status=400)
                return
            if self.headers.get("Accept") != RESPONSE_TYPE:
                self.reply(b"", status=406)
                return
            answer, number, defaults = backend.next_answer()
            # The backend learns the user from the token; the simulator takes
            # the user's id from the start of it ("<ssoid>:..."), when present.
            decoded["ssoid"] = decoded["token"].split(":", 1)[0] if ":" in decoded["token"] else ""
            time.sleep(int(answer.get("delay_ms", 0)) / 1000.0)
            if answer.get("close") == "instead":
                self.close_connection = True
                return
            try:
                data = backend.compose(answer, backend.token_body(decoded, answer, number, defaults))
            except Exception as exc:  # noqa: BLE001 (checked when scripted; said aloud if it still fails)
                log(NAME, f"scripted answer {number} cannot be sent: {type(exc).__name__}: {exc}")
                self.reply(f"simulator: scripted answer cannot be sent: {exc}".encode(), status=500)
                return
            mode = answer.get("continue")
            if mode == "same":
                data = b"HTTP/1.1 100 Continue\r\n\r\n" + data
            elif mode == "separate":
                self.send_raw(b"HTTP/1.1 100 Continue\r\n\r\n")
                time.sleep(CONTINUE_GAP)
            pieces = []
            for size in answer.get("chunks", []):
                pieces.append(data[:size])
                data = data[size:]
            pieces.append(data)
            for index, piece in enumerate(pieces):
                if index:
                    time.sleep(CHUNK_GAP)
                self.send_raw(piece)
            if answer.get("close") == "after":
                self.close_connection = True
            elif "idle_close_ms" in answer:
                time.sleep(int(answer["idle_close_ms"]) / 1000.0)
                self.close_connection = True

        def send_raw(self, data):
            if data:
                self.wfile.write(data)
                self.wfile.flush()

        def log_message(self, fmt, *args):
            log(NAME, fmt % args)

    return Handler


def parse_listen(text):
    host, _, port = text.rpartition(":")
    host = host.strip("[]")
    if not ipaddress.ip_address(host).is_loopback:
        raise SystemExit(f"{NAME}: {host} is not a loopback address")
    return host, int(port)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", action="append", required=True, help="ADDRESS:PORT, repeatable")
    parser.add_argument("--control", help="control socket path")
    parser.add_argument("--proto-dir", help="folder of the token messages' schema files")
    args = parser.parse_args()

    backend = Backend(load_messages(args.proto_dir) if args.proto_dir else None)
    handler = make_handler(backend)
    servers = []
    for item in args.listen:
        host, port = parse_listen(item)

        class Server(ThreadingHTTPServer):
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
            daemon_threads = True

        servers.append(Server((host, port), handler))
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    # The control socket appears once every listener is bound.
    if args.control:
        control = ControlServer(args.control)
        control.handle_methods(backend, ["requests", "token_requests", "wait_token_requests", "connections", "issued",
                                         "defaults", "script"])
        control.start()
    log(NAME, "listening on", ", ".join(args.listen))
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
