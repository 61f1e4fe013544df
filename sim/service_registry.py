#!/usr/bin/env python3
"""Simulator of the local service registry of the web interface.

An HTTP server on [::1]:80 (or --listen-host/--listen-port; port 0 takes a
free port, which the "status" command tells) that keeps a table of
registered services:

  PUT /<name>        body: one JSON object (chunked or with Content-Length),
                     the service description. Stored under a new UUID with
                     "id" set to it and "uri" to "/" + UUID; answered 201
                     with "Location: /<uuid>" and the stored entry as body.
                     A body that is no JSON object: 400.
  DELETE /<uuid>     200 when the entry was there (it is removed), else 404.
  GET /              200, {"data": [every entry, in registration order]}.
  GET /?name=<name>  200, {"data": [the entries of that name]}.
  GET /<uuid>        200 with the entry, else 404.
  HEAD /             200.
  HEAD /<uuid>       200 (or the "head_found" status) when registered, else 404.

Path segments and query values are percent-decoded before use; the raw
request target is what the request log records. Requests in HTTP/1.0 get
their answer and the connection closes; HTTP/1.1 connections stay open
unless the client or the "close" setting says otherwise.

Control commands (one JSON object per line, see simctl.py):
  {"cmd": "status"}                 port, listening, number of entries
  {"cmd": "listen", "on": bool}     stop (or resume) listening: the registry is down
  {"cmd": "clear"}                  lose every entry (a registry restarted empty)
  {"cmd": "entries"}                the stored entries
  {"cmd": "add", "entry": E, "count": N, "pad": {"member": M, "size": S}}
                                    stores N (default 1) copies of the object
                                    E as registrations of their own (as a PUT
                                    of E would, "id" and "uri" set, every other
                                    member kept); with pad, member M of each is
                                    S bytes of "x" (an entry larger than a PUT
                                    may carry); replies their "ids"
  {"cmd": "location", "format": F}  Location of later 201 answers: F with "{uuid}"
                                    replaced; null leaves the header out
  {"cmd": "script", "method": M, "status": N, "headers": {..}, "body": T,
   "body_size": S, "count": C, "skip": K, "path": P, "target": T,
   "effect": E}
                                    after K requests of method M (default 0)
                                    are served as usual, the next C (default
                                    1, -1 for all) get this answer and change
                                    nothing; body_size S adds S bytes of "x";
                                    with P only requests on that path count,
                                    with T only those whose raw target is T
                                    ("/" is the whole list, not a name's);
                                    with "effect": true the request takes
                                    effect first (a registry that stored
                                    the entry, then answered this)
  {"cmd": "slow", "delay_ms": D, "dribble_ms": B, "method": M}
                                    wait D ms before each answer, then send it
                                    one byte every B ms (0 and 0: normal); with
                                    M only the answers to that method, which
                                    still take effect before they are sent
  {"cmd": "lose", "method": M, "count": C}
                                    the next C (default -1, all; 0 ends it)
                                    requests of method M take effect as usual,
                                    but their answer is lost: the connection
                                    closes without one
  {"cmd": "refuse", "on": bool}     close every new connection at once (RST)
  {"cmd": "close", "on": bool}      answer with "Connection: close" and close
  {"cmd": "head_found", "status": N}  status of HEAD on a registered id (200)
  {"cmd": "requests"}               every request: method, target, path,
                                    query, version, headers, body, chunked,
                                    connection (numbered from 1 as accepted)
  {"cmd": "wait_requests", "count": N, "timeout_ms": T}
  {"cmd": "stamp", "member": M, "value": V}
                                    every entry a later PUT stores gets member
                                    M = V (a registry adding a field of its own)
  {"cmd": "reset"}                  back to the start settings, entries and log kept
"""

import argparse
import http.server
import json
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simctl  # noqa: E402
import simsocket  # noqa: E402

NAME = "service_registry"
# Bodies larger than this are refused: the simulator is no sink.
MAX_BODY = 1 << 20

REASONS = http.server.BaseHTTPRequestHandler.responses


class BadRequest(Exception):
    pass


def read_chunked(rfile):
    """The body of a chunked request, its trailer read and dropped."""
    body = b""
    while True:
        line = rfile.readline(1024)
        if not line.endswith(b"\n"):
            raise BadRequest("chunk size line")
        try:
            size = int(line.split(b";")[0].strip(), 16)
        except ValueError:
            raise BadRequest("chunk size") from None
        if size == 0:
            while rfile.readline(1024).strip():
                pass
            return body
        if len(body) + size > MAX_BODY:
            raise BadRequest("body too large")
        body += rfile.read(size)
        if rfile.read(2) != b"\r\n":
            raise BadRequest("chunk end")


class Registry:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.requests = simsocket.RequestLog(self.lock)
        self.entries = {}  # uuid text -> description, in registration order
        self.connections = 0
        self.listener = simsocket.Listener.tcp(args.listen_host, args.listen_port, self.accepted)
        self.defaults()

    def defaults(self):
        self.location = "/{uuid}"
        self.scripts = []
        self.delay_ms = 0
        self.dribble_ms = 0
        self.slow_method = None
        self.refusing = False
        self.closing = False
        self.head_found = 200
        self.losing = {}  # method -> answers still to lose (-1: all)
        self.stamp = None  # (member, value) the registry adds to each entry a PUT stores

    # --- connections -------------------------------------------------------

    def accepted(self, sock):
        with self.lock:
            refusing = self.refusing
            self.connections += 1
            number = self.connections
        if refusing:
            # Linger 0: the client sees a reset, not an orderly close.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
            return
        threading.Thread(target=self.serve, args=(sock, number), daemon=True).start()

    def serve(self, sock, number):
        try:
            Handler(sock, number, self)
        except OSError:
            pass
        finally:
            simsocket.shutdown(sock)
            sock.close()

    # --- answers -----------------------------------------------------------

    def take_script(self, method, path, target):
        """The scripted answer for this request, counted down; the lock is held."""
        for script in self.scripts:
            if (script["method"] == method and script["path"] in (None, path)
                    and script["target"] in (None, target)):
                if script["skip"] > 0:
                    script["skip"] -= 1
                    return None
                if script["count"] > 0:
                    script["count"] -= 1
                    if script["count"] == 0:
                        self.scripts.remove(script)
                return script
        return None

    def answer(self, method, path, query, body, target):
        """(status, headers, body bytes) for one request; the lock is held."""
        script = self.take_script(method, path, target)
        if script is not None:
            if script["effect"]:
                self.serve_request(method, path, query, body)
            text = script.get("body") or ""
            data = text.encode() + b"x" * int(script.get("body_size", 0))
            return int(script["status"]), dict(script.get("headers", {})), data
        return self.serve_request(method, path, query, body)

    def serve_request(self, method, path, query, body):
        """What the request does and the usual answer; the lock is held."""
        segments = [urllib.parse.unquote(s) for s in path.split("/") if s]
        if method == "PUT":
            return self.put(segments, body)
        if method == "DELETE":
            if len(segments) == 1 and self.entries.pop(segments[0], None) is not None:
                return 200, {}, b""
            return 404, {}, b""
        if method == "GET":
            if not segments:
                entries = list(self.entries.values())
                if "name" in query:
                    entries = [e for e in entries if e.get("name") == query["name"]]
                return 200, {"Content-Type": "application/json"}, json.dumps({"data": entries}).encode()
            entry = self.entries.get(segments[0]) if len(segments) == 1 else None
            if entry is None:
                return 404, {}, b""
            return 200, {"Content-Type": "application/json"}, json.dumps(entry).encode()
        if method == "HEAD":
            if not segments:
                return 200, {}, b""
            if len(segments) == 1 and segments[0] in self.entries:
                return self.head_found, {}, b""
            return 404, {}, b""
        return 405, {}, b""

    def store(self, entry):
        """Stores the entry under a new UUID; the lock is held."""
        assigned = str(uuid.uuid4())
        entry["id"] = assigned
        entry["uri"] = "/" + assigned
        self.entries[assigned] = entry
        return assigned

    def put(self, segments, body):
        try:
            entry = json.loads(body.decode())
        except (UnicodeDecodeError, ValueError):
            entry = None
        if len(segments) != 1 or not isinstance(entry, dict):
            return 400, {}, b""
        if self.stamp is not None:
            entry[self.stamp[0]] = self.stamp[1]
        assigned = self.store(entry)
        headers = {"Content-Type": "application/json"}
        if self.location is not None:
            headers["Location"] = self.location.replace("{uuid}", assigned)
        return 201, headers, json.dumps(entry).encode()

    # --- control -----------------------------------------------------------

    def cmd_status(self, _cmd):
        with self.lock:
            return {"port": self.listener.port, "listening": self.listener.listening,
                    "entries": len(self.entries)}

    def cmd_listen(self, cmd):
        self.listener.cmd_listen(cmd)

    def cmd_clear(self, _cmd):
        with self.lock:
            self.entries.clear()

    def cmd_entries(self, _cmd):
        with self.lock:
            return {"entries": list(self.entries.values())}

    def cmd_add(self, cmd):
        entry = cmd.get("entry")
        if not isinstance(entry, dict):
            raise ValueError("entry: a JSON object")
        pad = cmd.get("pad")
        if pad is not None:
            entry = dict(entry)
            entry[pad["member"]] = "x" * int(pad["size"])
        with self.lock:
            return {"ids": [self.store(dict(entry)) for _ in range(int(cmd.get("count", 1)))]}

    def cmd_stamp(self, cmd):
        with self.lock:
            self.stamp = (cmd["member"], cmd.get("value")) if cmd.get("member") else None

    def cmd_location(self, cmd):
        with self.lock:
            self.location = cmd.get("format")

    def cmd_script(self, cmd):
        with self.lock:
            self.scripts.append({"method": cmd["method"], "status": int(cmd["status"]),
                                 "headers": cmd.get("headers", {}), "body": cmd.get("body", ""),
                                 "body_size": int(cmd.get("body_size", 0)),
                                 "count": int(cmd.get("count", 1)), "skip": int(cmd.get("skip", 0)),
                                 "path": cmd.get("path"), "target": cmd.get("target"),
                                 "effect": bool(cmd.get("effect", False))})

    def cmd_slow(self, cmd):
        with self.lock:
            self.delay_ms = int(cmd.get("delay_ms", 0))
            self.dribble_ms = int(cmd.get("dribble_ms", 0))
            self.slow_method = cmd.get("method")

    def cmd_lose(self, cmd):
        with self.lock:
            count = int(cmd.get("count", -1))
            if count == 0:
                self.losing.pop(cmd["method"], None)
            else:
                self.losing[cmd["method"]] = count

    def take_loss(self, method):
        """Whether this answer is lost, counted down; the lock is held."""
        left = self.losing.get(method, 0)
        if left == 0:
            return False
        if left > 0:
            self.losing[method] = left - 1
        return True

    def cmd_refuse(self, cmd):
        with self.lock:
            self.refusing = bool(cmd.get("on", True))

    def cmd_close(self, cmd):
        with self.lock:
            self.closing = bool(cmd.get("on", True))

    def cmd_head_found(self, cmd):
        with self.lock:
            self.head_found = int(cmd["status"])

    def cmd_requests(self, cmd):
        return self.requests.cmd_requests(cmd)

    def cmd_wait_requests(self, cmd):
        return self.requests.cmd_wait_requests(cmd)

    def cmd_reset(self, _cmd):
        with self.lock:
            self.defaults()


class Handler(http.server.BaseHTTPRequestHandler):
    """One connection; the standard library parses requests and keeps the
    connection, the registry decides the answers, which are written raw so
    that they can come slowly. The connection's number stands in for the
    client address."""

    protocol_version = "HTTP/1.1"

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except BadRequest as exc:
            simctl.log(NAME, f"bad request: {exc}")
            self.close_connection = True

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            return read_chunked(self.rfile), True
        length = int(self.headers.get("Content-Length", "0") or 0)
        if length > MAX_BODY:
            raise BadRequest("body too large")
        return self.rfile.read(length), False

    def process(self):
        registry = self.server
        body, chunked = self.body() if self.command in ("PUT", "DELETE", "GET", "POST") else (b"", False)
        target = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(target.query, keep_blank_values=True))
        registry.requests.add({
            "method": self.command, "target": self.path,
            "path": urllib.parse.unquote(target.path), "query": query,
            "version": self.request_version,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"), "chunked": chunked,
            "connection": self.client_address,
        })
        with registry.lock:
            status, headers, data = registry.answer(self.command, target.path, query, body, self.path)
            lost = registry.take_loss(self.command)
            delay_ms, dribble_ms, closing = registry.delay_ms, registry.dribble_ms, registry.closing
            if registry.slow_method not in (None, self.command):
                delay_ms = dribble_ms = 0
        if lost:
            self.close_connection = True
            return
        if closing:
            self.close_connection = True
        lines = [f"{self.protocol_version} {status} {REASONS.get(status, ('Unknown',))[0]}"]
        headers.setdefault("Content-Length", str(len(data)))
        if self.close_connection:
            headers["Connection"] = "close"
        lines += [f"{k}: {v}" for k, v in headers.items()]
        raw = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if self.command != "HEAD":
            raw += data
        time.sleep(delay_ms / 1000.0)
        if dribble_ms:
            for i in range(len(raw)):
                self.wfile.write(raw[i:i + 1])
                self.wfile.flush()
                time.sleep(dribble_ms / 1000.0)
        else:
            self.wfile.write(raw)
        self.wfile.flush()

    do_PUT = do_DELETE = do_GET = do_HEAD = do_POST = process  # noqa: N815 (the library's names)

    def log_message(self, fmt, *args):
        simctl.log(NAME, fmt % args)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen-host", default="::1")
    parser.add_argument("--listen-port", type=int, default=80)
    parser.add_argument("--down", action="store_true", help="start without listening")
    parser.add_argument("--control", required=True)
    args = parser.parse_args()

    registry = Registry(args)
    if not args.down:
        registry.listener.start()
    ctl = simctl.ControlServer(args.control)
    ctl.handle_methods(registry, ("status", "listen", "clear", "entries", "add", "location", "script", "slow",
                                  "lose", "refuse", "close", "head_found", "requests", "wait_requests", "reset", "stamp"))
    ctl.start()
    simctl.log(NAME, f"registry on [{args.listen_host}]:{registry.listener.port}"
               + (" (down)" if args.down else ""))
    threading.Event().wait()


if __name__ == "__main__":
    main()
