#!/usr/bin/env python3
"""A real HTTP/1.1 server on loopback for the codec's exchange tests.

Python's http.server with protocol HTTP/1.1: a request with
"Expect: 100-continue" gets "100 Continue" before its body is read. Every
request is answered 200 with a JSON body that tells what arrived (method,
path, headers in order, body as hex), then the connection is closed.
"/status/<n>" is answered with status n instead. The port goes to --port-file.
"""

import argparse
import http.server
import json
import os


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        status = 200
        if self.path.startswith("/status/"):
            status = int(self.path[len("/status/"):])
        text = json.dumps({"method": self.command, "path": self.path, "headers": list(self.headers.items()),
                           "body": body.hex()}).encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(text)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(text)
        self.close_connection = True

    do_GET = do_POST = do_PUT = answer  # noqa: N815 (the library's names)

    def log_message(self, fmt, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(temporary, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
