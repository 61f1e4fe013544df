#!/usr/bin/env python3
"""Simulator of the SOCKS proxy daemon's TLS-alert interface.

Listens on the daemon's UNIX stream socket. A client connects and sends the
start-listening request, one octet 1; the daemon sends no answer, only
alerts, at any time, for as long as the connection lasts. Integers are
big-endian:

  start-listening request (client -> daemon): 01
  alert (daemon -> client): 02 | length (2) | operation id (length octets) | code (1)

Control commands (JSON lines on --control, see simctl.py):
  alert {"operation_id": text, "code": n}   an alert to every connection that
        has sent its request; "operation_id_hex" gives raw octets instead
  raw {"hex": "..."}                         these octets to every such connection
  script {"connections": [conn, ...]}        what the next accepted connections
        do, in order; later ones are served normally. conn is one of
          {"accept": "close"}       close at once, reading nothing
          {"after_request": "close"}  close right after reading the request
  close_each {"on": bool}                    close every connection right after its
                                             request (until turned off)
  drop                                       close every open connection
  listen {"on": bool}                        stop listening (socket removed) or listen again
  requests                                   -> {"requests": [{"conn", "hex", "at"}]}
  wait_requests {"count", "timeout_ms"}
  status                                     -> {"accepted", "open", "accepted_at": [...]}
                                                (monotonic clock, seconds)
"""

import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simctl  # noqa: E402
import simsocket  # noqa: E402

NAME = "tlsalert"
DEFAULT_SOCKET = "/var/run/adaptive/lumo/solbrin-pald/socks-zeph/sockstlsalertifsocket"
START_LISTENING_REQ, ALERT = 1, 2


def encode_alert(operation_id, code):
    if len(operation_id) > 0xFFFF:
        raise ValueError(f"operation id of {len(operation_id)} octets")
    return bytes([ALERT]) + len(operation_id).to_bytes(2, "big") + operation_id + bytes([int(code) & 0xFF])


class Connection(simsocket.Connection):
    def __init__(self, sock, number):
        super().__init__(sock, NAME)
        self.number = number
        self.listening = False


class Daemon(simsocket.UnixDaemon):
    def __init__(self, path):
        super().__init__(path)
        self.script = []
        self.close_each = False
        self.connections = []
        self.accepted_at = []

    def admit(self, sock):
        conn = Connection(sock, self.accepted)
        self.accepted_at.append(time.monotonic())
        self.connections.append(conn)
        behaviour = self.script.pop(0) if self.script else {}
        if self.close_each:
            behaviour = dict(behaviour, after_request="close")
        return (conn, behaviour)

    def serve(self, conn, behaviour):
        if behaviour.get("accept") == "close":
            self._close(conn)
            return
        request = simsocket.read_at_most(conn.sock, 1)
        if not request:
            self._close(conn)
            return
        self.requests.add({"conn": conn.number, "hex": request.hex(), "at": time.monotonic()})
        simctl.log(NAME, "request", conn.number, request.hex())
        if request != bytes([START_LISTENING_REQ]) or behaviour.get("after_request") == "close":
            self._close(conn)
            return
        conn.listening = True
        # Held open until the client or a "drop" closes it; anything more the
        # client sends is read and ignored.
        while conn.open and simsocket.read_at_most(conn.sock, 1):
            pass
        self._close(conn)

    def _close(self, conn):
        conn.close()
        with self.lock:
            if conn in self.connections:
                self.connections.remove(conn)

    def _send_all(self, data):
        with self.lock:
            targets = [c for c in self.connections if c.listening]
        for conn in targets:
            conn.send(data)
        return {"sent": len(targets)}

    # -- control -----------------------------------------------------------

    def cmd_alert(self, cmd):
        if "operation_id_hex" in cmd:
            operation_id = bytes.fromhex(cmd["operation_id_hex"])
        else:
            operation_id = cmd.get("operation_id", "").encode("utf-8")
        return self._send_all(encode_alert(operation_id, cmd.get("code", 0)))

    def cmd_raw(self, cmd):
        return self._send_all(bytes.fromhex(cmd["hex"]))

    def cmd_script(self, cmd):
        with self.lock:
            self.script = list(cmd.get("connections", []))

    def cmd_close_each(self, cmd):
        with self.lock:
            self.close_each = bool(cmd.get("on", True))

    def cmd_drop(self, _cmd):
        with self.lock:
            connections = list(self.connections)
        for conn in connections:
            self._close(conn)
        return {"dropped": len(connections)}

    def cmd_status(self, _cmd):
        with self.lock:
            return {"accepted": self.accepted, "open": len(self.connections),
                    "listening": len([c for c in self.connections if c.listening]),
                    "accepted_at": list(self.accepted_at)}


def main():
    parser = argparse.ArgumentParser(description="TLS-alert interface simulator")
    parser.add_argument("--socket", default=DEFAULT_SOCKET)
    parser.add_argument("--control", help="control socket path")
    args = parser.parse_args()

    daemon = Daemon(args.socket)
    daemon.listen()
    simctl.log(NAME, "listening on", args.socket)
    if args.control:
        ctl = simctl.ControlServer(args.control)
        ctl.handle_methods(daemon, ("alert", "raw", "script", "close_each", "drop", "listen", "requests",
                                    "wait_requests", "status"))
        ctl.start()
    threading.Event().wait()


if __name__ == "__main__":
    main()
