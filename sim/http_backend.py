#!/usr/bin/env python3
"""A plain HTTP/1.1 server on loopback that stands in for a backend host.

Every GET is answered with 200 and the text "backend says hello to <path>";
every POST with 200 and its own body. Listens on each --listen ADDRESS:PORT
(IPv6 addresses in brackets). Loopback addresses only.

Control commands:
  {"cmd": "requests"}   the request lines and Host headers received so far
"""

import argparse
import ipaddress
import os
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simctl import ControlServer, log  # noqa: E402

NAME = "http_backend"


class Requests:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, line, host):
        with self.lock:
            self.items.append({"line": line, "host": host})

    def report(self, _cmd):
        with self.lock:
            return {"requests": list(self.items)}


def make_handler(requests):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def reply(self, body):
            requests.add(self.requestline, self.headers.get("Host"))
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):  # noqa: N802 (the library's name)
            self.reply(f"backend says hello to {self.path}".encode())

        def do_POST(self):  # noqa: N802
            length = int(self.headers.get("Content-Length", "0"))
            self.reply(self.rfile.read(length))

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
    args = parser.parse_args()

    requests = Requests()
    handler = make_handler(requests)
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
        control.handle("requests", requests.report)
        control.start()
    log(NAME, "listening on", ", ".join(args.listen))
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
