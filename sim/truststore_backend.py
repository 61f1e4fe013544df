#!/usr/bin/env python3
"""The backend's trust-store endpoints: a plain HTTP/1.1 server on loopback.

It tells the two services apart by the request's Content-Type:
  "application/Pyrm_CO_TruststoreUpdateRequestTSC_v1+proto"       container request
  "application/Pyrm_CO_TruststoreUpdateReportTSCStatus_v1+proto"  status report
reads the body by Content-Length and answers on a connection that it closes
after the answer (the client reads to the close).

Without a script a container request is answered 204 (nothing new) and a
report 200 with an empty body.

Control commands (one JSON object per line, see simctl.py):
  {"cmd": "script", "service": "container" | "report", "answers": [a, ...]}
      answers for the next requests of that service, in order; each is an
      object with any of:
        "status" n               status code (default 200)
        "body_hex" hex           the body (default empty)
        "body_file" path         the body: the file's bytes, read when answering
        "close" true             close without any answer
        "trickle_ms" n           write the answer one octet at a time, n ms apart
        "stall" true             answer nothing and keep the connection open
  {"cmd": "requests"}            every request so far: service, path, headers
                                 (lower-case names), body as hex
  {"cmd": "wait_requests", "service": s, "count": n, "timeout_ms": t}
  {"cmd": "reset"}               forget the requests and the scripts
"""

import argparse
import threading
import time

import simctl
import simsocket

NAME = "truststore-backend"
CONTAINER_TYPE = "application/Pyrm_CO_TruststoreUpdateRequestTSC_v1+proto"
REPORT_TYPE = "application/Pyrm_CO_TruststoreUpdateReportTSCStatus_v1+proto"
REASONS = {200: "OK", 204: "No Content", 400: "Bad Request", 500: "Internal Server Error"}


class Backend:
    def __init__(self):
        self.lock = threading.Condition()
        self.scripts = {"container": [], "report": []}
        self.requests = []

    def cmd_script(self, cmd):
        with self.lock:
            self.scripts[cmd["service"]].extend(cmd.get("answers", []))
        return {}

    def cmd_requests(self, cmd):
        with self.lock:
            return {"requests": list(self.requests)}

    def cmd_reset(self, _cmd):
        with self.lock:
            self.scripts = {"container": [], "report": []}
            self.requests = []
        return {}

    def cmd_wait_requests(self, cmd):
        deadline = time.monotonic() + cmd.get("timeout_ms", 30000) / 1000.0
        with self.lock:
            while True:
                matching = [r for r in self.requests if r["service"] == cmd["service"]]
                if len(matching) >= cmd["count"]:
                    return {"requests": matching}
                left = deadline - time.monotonic()
                if left <= 0:
                    return {"ok": False, "error": "timeout", "requests": matching}
                self.lock.wait(left)

    def serve(self, conn):
        try:
            self._serve(conn)
        except (simsocket.Closed, OSError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _serve(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, path, _version = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            chunk = conn.recv(4096)
            if not chunk:
                return
            body += chunk
        kind = headers.get("content-type")
        service = "container" if kind == CONTAINER_TYPE else "report" if kind == REPORT_TYPE else "other"
        with self.lock:
            self.requests.append({"service": service, "method": method, "path": path,
                                  "headers": headers, "body_hex": body[:length].hex()})
            script = self.scripts.get(service, [])
            answer = script.pop(0) if script else None
            self.lock.notify_all()
        simctl.log(NAME, "request", service, path, len(body))
        if answer is None:
            answer = {"status": 204} if service == "container" else {"status": 200}
        if answer.get("close"):
            return
        if answer.get("stall"):
            while conn.recv(4096):
                pass
            return
        status = answer.get("status", 200)
        if "body_file" in answer:
            with open(answer["body_file"], "rb") as body_file:
                payload = body_file.read()
        else:
            payload = bytes.fromhex(answer.get("body_hex", ""))
        reply = (f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}\r\n"
                 f"Content-Length: {len(payload)}\r\nConnection: close\r\n\r\n").encode("latin-1") + payload
        pause = answer.get("trickle_ms")
        if pause:
            for i in range(len(reply)):
                conn.sendall(reply[i:i + 1])
                time.sleep(pause / 1000.0)
        else:
            conn.sendall(reply)


def main():
    parser = argparse.ArgumentParser(description="trust-store backend simulator")
    parser.add_argument("--listen", default="127.0.0.1:8080", help="ADDRESS:PORT on loopback")
    parser.add_argument("--control", help="control socket path")
    args = parser.parse_args()
    host, port = args.listen.rsplit(":", 1)
    if host not in ("127.0.0.1", "::1", "localhost"):
        parser.error("loopback addresses only")
    backend = Backend()
    server = simsocket.bind_tcp(host, int(port))

    def accept_loop():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=backend.serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    simctl.log(NAME, "listening on", args.listen)
    if args.control:
        ctl = simctl.ControlServer(args.control)
        ctl.handle_methods(backend, ("script", "requests", "wait_requests", "reset"))
        ctl.start()
    threading.Event().wait()


if __name__ == "__main__":
    main()
