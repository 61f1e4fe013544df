#!/usr/bin/env python3
"""A keep-alive HTTP/1.1 server on loopback standing in for a Tolm service's
REST interface, written from HTTP/1.1 itself: it reads raw request heads and
writes raw answers, so a test sees exactly what the client sent and the
client gets exactly the bytes scripted.

Every request (line, headers in order, body) is recorded with the number of
the connection it came on. Without a script a request is answered 200 with
Content-Type "application/json" and the body {"data":[]}, and the connection
stays open.

Control commands:
  {"cmd": "port"}              the TCP port it listens on
  {"cmd": "requests"}          every request so far: {"conn", "line",
                               "headers": [[name, value], ...], "body"}
  {"cmd": "wait_requests", "count": n, "timeout_ms": t}
  {"cmd": "connections"}       how many were accepted, and how many are open
  {"cmd": "wait_closed", "count": n, "timeout_ms": t}
                               waits until n connections have ended
  {"cmd": "script", "answers": [answer, ...]}
                               answers for the next requests, in order; each
                               an object with any of:
      "status" n, "reason" text    status line (default 200 OK)
      "headers" {name: value}      extra header lines
      "body" text                  the body (default {"data":[]})
      "no_content_length" true     no Content-Length; the body ends with
                                   the connection, which closes after it
      "content_length" n           announce n bytes whatever the body is
      "reset_after" n              write only the first n bytes of the answer,
                                   then reset the connection (RST)
      "close_after" true           close the connection after the answer
                                   without having said so
      "close_instead" true         close the connection instead of answering
      "stall" true                 never answer; the connection stays open
                                   until the client goes or "release" comes
      "trickle_ms" n               write the answer one byte every n ms (a
                                   server that answers slowly), until the
                                   client goes or "release" comes
      "pace_ms" n, "piece_bytes" b write a Content-Length of 1000 pieces and
                                   then a piece of b bytes (default 4096)
                                   every n ms (a server that keeps its answer
                                   moving, slowly), until the client goes or
                                   "release" comes
      "spread_ms" n                write the answer in even pieces every 50
                                   ms, the last n ms after the first (a
                                   server that answers slowly but steadily)
  {"cmd": "idle_close", "ms": n}   close every connection that has been idle
                                   n ms after an answer (0: never), without a
                                   word, as servers with a short keep-alive do
  {"cmd": "refuse", "on": bool}    reset every new connection at once
  {"cmd": "listen", "on": bool}    stop listening (connections are refused by
                                   the kernel) or listen again on the same port
  {"cmd": "release"}               ends every stalled answer by closing its
                                   connection
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simctl  # noqa: E402
import simsocket  # noqa: E402

NAME = "tolm_rest_server"
MAX_HEAD = 64 * 1024
MAX_BODY = 1 << 20
SPREAD_STEP = 0.05
REASONS = {200: "OK", 201: "Created", 204: "No Content", 302: "Found", 307: "Temporary Redirect",
           400: "Bad Request", 404: "Not Found", 500: "Internal Server Error", 501: "Not Implemented",
           503: "Service Unavailable"}


def reset(sock):
    """Linger 0: the peer sees a reset, not an orderly close."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class Server:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.requests = simsocket.RequestLog(self.lock)
        self.answers = []
        self.accepted = 0
        self.closed = 0
        self.idle_close_ms = 0
        self.refusing = False
        self.stalled = []
        self.listener = simsocket.Listener.tcp(args.listen_host, args.listen_port, self.accept)

    # --- connections -------------------------------------------------------

    def accept(self, sock):
        with self.lock:
            self.accepted += 1
            number = self.accepted
            refusing = self.refusing
        if refusing:
            reset(sock)
            self.ended()
            return
        threading.Thread(target=self.serve, args=(sock, number), daemon=True).start()

    def ended(self):
        with self.lock:
            self.closed += 1
            self.changed.notify_all()

    def serve(self, sock, number):
        pending = b""
        try:
            while True:
                with self.lock:
                    idle_ms = self.idle_close_ms
                sock.settimeout(idle_ms / 1000.0 if idle_ms else None)
                try:
                    head, pending = self.read_head(sock, pending)
                except socket.timeout:
                    simctl.log(NAME, f"connection {number} idle for {idle_ms} ms: closing")
                    break
                if head is None:
                    break
                sock.settimeout(None)
                line, headers = self.parse_head(head)
                length = 0
                for name, value in headers:
                    if name.lower() == "content-length":
                        length = int(value)
                if length > MAX_BODY:
                    break
                while len(pending) < length:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return
                    pending += chunk
                body, pending = pending[:length], pending[length:]
                self.requests.add({"conn": number, "line": line, "headers": headers,
                                   "body": body.decode("utf-8", "replace")})
                if not self.answer(sock, line):
                    break
        except OSError:
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass
            self.ended()

    @staticmethod
    def read_head(sock, pending):
        while b"\r\n\r\n" not in pending:
            if len(pending) > MAX_HEAD:
                return None, b""
            chunk = sock.recv(65536)
            if not chunk:
                return None, b""
            pending += chunk
        head, rest = pending.split(b"\r\n\r\n", 1)
        return head.decode("latin-1"), rest

    @staticmethod
    def parse_head(head):
        lines = head.split("\r\n")
        headers = []
        for text in lines[1:]:
            name, _, value = text.partition(":")
            headers.append([name, value.strip()])
        return lines[0], headers

    def answer(self, sock, line):
        """Writes the next answer; False when the connection is to end."""
        with self.lock:
            answer = self.answers.pop(0) if self.answers else {}
        if answer.get("close_instead"):
            return False
        if answer.get("stall"):
            released = threading.Event()
            with self.lock:
                self.stalled.append(released)
            released.wait()
            return False
        status = int(answer.get("status", 200))
        reason = answer.get("reason", REASONS.get(status, "Status"))
        body = answer.get("body", '{"data":[]}').encode()
        if line.startswith("HEAD ") or status in (204, 304):
            body = b""
        head = [f"HTTP/1.1 {status} {reason}"]
        headers = {"Content-Type": "application/json"}
        headers.update(answer.get("headers", {}))
        for name, value in headers.items():
            head.append(f"{name}: {value}")
        if answer.get("no_content_length"):
            head.append("Connection: close")
        elif status not in (204, 304):
            head.append(f"Content-Length: {answer.get('content_length', len(body))}")
        data = ("\r\n".join(head) + "\r\n\r\n").encode() + body
        if "pace_ms" in answer:
            return self.pace(sock, head, int(answer.get("piece_bytes", 4096)), int(answer["pace_ms"]) / 1000.0)
        if "trickle_ms" in answer:
            return self.trickle(sock, data, int(answer["trickle_ms"]) / 1000.0)
        if "spread_ms" in answer:
            kept = self.spread(sock, data, int(answer["spread_ms"]) / 1000.0)
            # A body without a length ends with the connection, spread or not.
            return kept and not answer.get("no_content_length") and not answer.get("close_after")
        if "reset_after" in answer:
            sock.sendall(data[:int(answer["reset_after"])])
            time.sleep(0.05)  # let the bytes leave before the reset overtakes them
            reset(sock)
            return False
        sock.sendall(data)
        if answer.get("no_content_length") or answer.get("close_after") or "content_length" in answer:
            return False
        return True

    def trickle(self, sock, data, pace):
        """Writes data a byte at a time, pace seconds apart; False when the
        connection is to end (released, or the client went)."""
        released = threading.Event()
        with self.lock:
            self.stalled.append(released)
        for at in range(len(data)):
            if released.wait(pace):
                return False
            sock.sendall(data[at:at + 1])
        return True

    def pace(self, sock, head, size, pace):
        """Writes the head with a length of 1000 pieces and a piece of size
        bytes, then one more every pace seconds; False when the connection
        is to end (released, or the client went)."""
        released = threading.Event()
        with self.lock:
            self.stalled.append(released)
        head = [line for line in head if not line.lower().startswith("content-length")]
        head.append(f"Content-Length: {size * 1000}")
        sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + b"x" * size)
        for _ in range(999):
            if released.wait(pace):
                return False
            sock.sendall(b"x" * size)
        return True

    @staticmethod
    def spread(sock, data, duration):
        """Writes data in even pieces SPREAD_STEP seconds apart, the last
        duration seconds after the first, each on its own schedule so that
        a slow write does not stretch the whole."""
        pieces = max(1, int(duration / SPREAD_STEP) + 1)
        size = -(-len(data) // pieces)
        start = time.monotonic()
        for index in range(pieces):
            wait = start + index * SPREAD_STEP - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            sock.sendall(data[index * size:(index + 1) * size])
        return True

    # --- control -----------------------------------------------------------

    def cmd_port(self, _cmd):
        return {"port": self.listener.port}

    def cmd_requests(self, cmd):
        return self.requests.cmd_requests(cmd)

    def cmd_wait_requests(self, cmd):
        return self.requests.cmd_wait_requests(cmd)

    def cmd_connections(self, _cmd):
        with self.lock:
            return {"accepted": self.accepted, "open": self.accepted - self.closed}

    def cmd_wait_closed(self, cmd):
        count = int(cmd.get("count", 1))
        deadline = time.monotonic() + int(cmd.get("timeout_ms", 5000)) / 1000.0
        with self.lock:
            while self.closed < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return {"ok": False, "closed": self.closed, "error": "time-out"}
                self.changed.wait(left)
            return {"closed": self.closed}

    def cmd_script(self, cmd):
        with self.lock:
            self.answers.extend(cmd.get("answers", []))

    def cmd_idle_close(self, cmd):
        with self.lock:
            self.idle_close_ms = int(cmd.get("ms", 0))

    def cmd_refuse(self, cmd):
        with self.lock:
            self.refusing = bool(cmd.get("on", True))

    def cmd_listen(self, cmd):
        self.listener.cmd_listen(cmd)

    def cmd_release(self, _cmd):
        with self.lock:
            stalled, self.stalled = self.stalled, []
        for event in stalled:
            event.set()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen-host", default="127.0.0.1")
    parser.add_argument("--listen-port", type=int, default=0)
    parser.add_argument("--control", required=True)
    args = parser.parse_args()
    server = Server(args)
    server.listener.start()
    ctl = simctl.ControlServer(args.control)
    ctl.handle_methods(server, ["port", "requests", "wait_requests", "connections", "wait_closed", "script",
                                "idle_close", "refuse", "listen", "release"])
    ctl.start()
    simctl.log(NAME, f"listening on {args.listen_host}:{server.listener.port}")
    threading.Event().wait()


if __name__ == "__main__":
    main()
