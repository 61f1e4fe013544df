#!/usr/bin/env python3
"""Simulator of the OID/scope daemon.

Listens on the daemon's UNIX stream socket. One connection carries one
subscription: the client sends the request, one byte (message id 3); the
daemon answers with a response per list for as long as the connection lasts.
Integers are big-endian; a short string is a length byte and that many bytes.

  response: id 4 (1) | status (1, 0 success) | count N (2, only with status 0)
            | N x ( oid (short string) | scope (short string) | level (1: 0 vehicle, 1 personalized) )
  error:    id (1) | status (1)

Without control commands every connection that sends the request gets the
current list at once and stays open.

Control commands (JSON lines on --control, see simctl.py):
  list {"entries": [{"oid", "scope", "level"}, ...]}   the list answered from now on
  script {"connections": [conn, ...]}  what the next accepted connections do, in order;
        later ones are served normally. conn is one of
          {"accept": "close"}   close at once, reading nothing
          {"accept": "stall"}   keep it open, never read or answer
          {"answers": [answer, ...], "after": "keep" | "close"}   after reading the request
        and an answer is one of
          "list"                the current list
          "count0"              a success response without entries
          {"status": N}         id 4 and a failure status N
          {"level": N}          the current list with the first entry's level N
          {"id": N}             the single byte N (an unknown message id)
          {"truncate": N}       the first N bytes of the list response
          {"raw": "hex"}        these bytes
  publish                        the current list to every open subscribed connection
  drop                           close every open connection
  listen {"on": bool}            stop listening (socket removed) or listen again
  requests                       -> {"requests": [{"conn", "hex", "at"}]}
  wait_requests {"count", "timeout_ms"}
  status                         -> {"accepted", "open", "accepted_at": [...], "closed_at": [...]}
                                    (times on the monotonic clock, seconds)
"""

import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simctl  # noqa: E402
import simsocket  # noqa: E402

NAME = "oidscope"
DEFAULT_SOCKET = "/var/run/adaptive/lumo/solbrin-pald/sc-zeph/sczephoidscopesocket"
SUBSCRIBE_REQ, SUBSCRIBE_RESP = 3, 4
SUCCESS = 0


def short_string(text):
    data = text.encode("utf-8")
    if len(data) > 255:
        raise ValueError(f"{text[:20]!r}... has {len(data)} bytes, more than 255")
    return bytes([len(data)]) + data


def encode_list(entries):
    body = b"".join(short_string(e["oid"]) + short_string(e["scope"]) + bytes([int(e["level"])]) for e in entries)
    return bytes([SUBSCRIBE_RESP, SUCCESS]) + len(entries).to_bytes(2, "big") + body


class Connection(simsocket.Connection):
    def __init__(self, sock, number):
        super().__init__(sock, NAME)
        self.number = number
        self.subscribed = False


class Daemon(simsocket.UnixDaemon):
    def __init__(self, path):
        super().__init__(path)
        self.entries = [{"oid": "OID_VEHICLE", "scope": "scope:vehicle", "level": 0}]
        self.script = []
        self.connections = []
        self.accepted_at = []
        self.closed_at = []

    def admit(self, sock):
        conn = Connection(sock, self.accepted)
        self.accepted_at.append(time.monotonic())
        self.connections.append(conn)
        behaviour = self.script.pop(0) if self.script else {"answers": ["list"], "after": "keep"}
        return (conn, behaviour)

    def _answer(self, answer):
        with self.lock:
            entries = [dict(e) for e in self.entries]
        if answer == "list":
            return encode_list(entries)
        if answer == "count0":
            return bytes([SUBSCRIBE_RESP, SUCCESS, 0, 0])
        if "status" in answer:
            return bytes([SUBSCRIBE_RESP, int(answer["status"])])
        if "level" in answer:
            entries[0]["level"] = int(answer["level"])
            return encode_list(entries)
        if "id" in answer:
            return bytes([int(answer["id"])])
        if "truncate" in answer:
            return encode_list(entries)[: int(answer["truncate"])]
        if "raw" in answer:
            return bytes.fromhex(answer["raw"])
        raise ValueError(f"unknown answer {answer!r}")

    def serve(self, conn, behaviour):
        accept = behaviour.get("accept")
        if accept == "close":
            self._close(conn)
            return
        if accept != "stall":
            request = simsocket.read_at_most(conn.sock, 1)
            if not request:
                self._close(conn)
                return
            self.requests.add({"conn": conn.number, "hex": request.hex(), "at": time.monotonic()})
            simctl.log(NAME, "request", conn.number, request.hex())
            if request == bytes([SUBSCRIBE_REQ]):
                # Subscribed before the first answer leaves: a publish made
                # once the client has that answer reaches it, and waits for
                # the send lock, so its list follows the answers whole.
                with conn.send_lock:
                    conn.subscribed = True
                    for answer in behaviour.get("answers", ["list"]):
                        conn._send(self._answer(answer))
                if behaviour.get("after", "keep") == "close":
                    self._close(conn)
                    return
            else:
                self._close(conn)
                return
        # Held open until the client or a "drop" closes it.
        while conn.open and simsocket.read_at_most(conn.sock, 1):
            pass
        self._close(conn)

    def _close(self, conn):
        # The time is taken before the close, so that a daemon held up by
        # the machine never reports a close later than the client saw it.
        with self.lock:
            if conn in self.connections:
                self.connections.remove(conn)
                self.closed_at.append(time.monotonic())
        conn.close()

    # -- control -----------------------------------------------------------

    def cmd_list(self, cmd):
        with self.lock:
            self.entries = list(cmd.get("entries", []))
        encode_list(self.entries)  # refuses what cannot be encoded

    def cmd_script(self, cmd):
        with self.lock:
            self.script = list(cmd.get("connections", []))

    def cmd_publish(self, _cmd):
        with self.lock:
            targets = [c for c in self.connections if c.subscribed]
        data = self._answer("list")
        for conn in targets:
            conn.send(data)
        return {"sent": len(targets)}

    def cmd_drop(self, _cmd):
        with self.lock:
            connections = list(self.connections)
        for conn in connections:
            self._close(conn)
        return {"dropped": len(connections)}

    def cmd_status(self, _cmd):
        with self.lock:
            return {"accepted": self.accepted, "open": len(self.connections),
                    "accepted_at": list(self.accepted_at), "closed_at": list(self.closed_at)}


def main():
    parser = argparse.ArgumentParser(description="OID/scope daemon simulator")
    parser.add_argument("--socket", default=DEFAULT_SOCKET)
    parser.add_argument("--control", help="control socket path")
    args = parser.parse_args()

    daemon = Daemon(args.socket)
    daemon.listen()
    simctl.log(NAME, "listening on", args.socket)
    if args.control:
        ctl = simctl.ControlServer(args.control)
        ctl.handle_methods(daemon, ("list", "script", "publish", "drop", "listen", "requests", "wait_requests",
                                    "status"))
        ctl.start()
    threading.Event().wait()


if __name__ == "__main__":
    main()
