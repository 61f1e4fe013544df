#!/usr/bin/env python3
"""Simulator of the token daemon.

Listens on the daemon's UNIX stream socket. Requests and answers share one
layout (integers big-endian):

  id (1) | number (2) | status (1) | session identity token (1-byte length + bytes)
  | oid (1 + bytes) | SSO id (1 + bytes) | token (2-byte length + bytes)

Request ids: 3 access token, 5 rejection, 7 personalized token, 9 rejection
of a personalized token. The simulator answers with the request id plus one
and the request's number; error messages are id (11 socket read error, 12
unknown message id, 13 authorization failure) and number, 3 bytes.

Without control commands every request is answered with status 1: token
"tok-<oid>", personalized token "ptok-<oid>-<sso>", rejections with an empty
token. With --expect-wenk (or "expect_wenk"), a request carrying another
session identity token gets the error message 13.

Control commands (JSON lines on --control, see simctl.py):
  rule {"match": {...}, "times": N, actions...}
        match on "msg_id", "oid", "sso" (all optional); "times" 0 = for ever,
        default 1; the first rule that matches is used. Actions:
        status N, token T | token_hex H, answer_id N, number N (another
        message number), error 11|12|13, raw H (the whole answer; "NNNN" in
        it stands for the request number), hold true (answer kept until
        "release"), ignore true, stall_after N (send N bytes of the answer
        and hold the rest, and everything after it, until "resume"), drop
        "before"|"after" (close the connection instead of / after
        answering), delay_ms N
  clear_rules
  tokens {"oid": "token", ...}   tokens answered for these oids
  expect_wenk {"text"|"hex"}     ({} accepts any)
  requests                       -> {"requests": [{"hex", "msg_id", "number", "status",
                                    "wenk_hex", "oid", "sso", "token", "complete"}]}
  wait_requests {"count", "timeout_ms"}
  held                           -> {"numbers": [...]}
  release {"numbers": [...]}     send held answers in this order ({} all, newest first)
  resume                         send what a stall kept back
  send {"hex"}                   raw bytes on the newest open connection
  reading {"on": bool}           stop or go on reading requests
  drop                           close every open connection
  close_on_accept {"on": bool}   close every new connection at once, unread
  listen {"on": bool}            stop listening (socket removed) or listen again
  status                         -> {"accepted", "open", "requests", "listening",
                                    "stalled" (open connections a stall holds)}
  reset                          forget requests, rules, held answers
"""

import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simctl  # noqa: E402
import simsocket  # noqa: E402

NAME = "token"
DEFAULT_SOCKET = "/var/run/adaptive/lumo/solbrin-pald/svnd-zeph/svndzephdomainsocket"
GET_TOKEN, REJECT_TOKEN, GET_PERSONALIZED, REJECT_PERSONALIZED = 3, 5, 7, 9
SOCKET_READ_ERROR, MESSAGE_ID_UNKNOWN, AUTHORIZATION_FAIL = 11, 12, 13
ISSUED = 1


def encode(msg_id, number, status, wenk, oid, sso, token):
    for name, text, limit in (("wenk", wenk, 255), ("oid", oid, 255), ("sso", sso, 255), ("token", token, 65535)):
        if len(text) > limit:
            raise ValueError(f"{name} has {len(text)} bytes, more than {limit}")
    return (bytes([msg_id]) + number.to_bytes(2, "big") + bytes([status])
            + bytes([len(wenk)]) + wenk + bytes([len(oid)]) + oid + bytes([len(sso)]) + sso
            + len(token).to_bytes(2, "big") + token)


class Connection(simsocket.Connection):
    def __init__(self, sock):
        super().__init__(sock, NAME)
        self.kept_back = b""  # bytes held by a stall; later answers queue behind them
        self.stalled = False

    def send(self, data):
        with self.send_lock:
            if self.stalled:
                self.kept_back += data
                return
            self._send(data)

    def send_stalling(self, data, count):
        with self.send_lock:
            if self.stalled:
                self.kept_back += data
                return
            self._send(data[:count])
            self.kept_back = data[count:]
            self.stalled = True

    def resume(self):
        with self.send_lock:
            data, self.kept_back, self.stalled = self.kept_back, b"", False
            self._send(data)


class Daemon(simsocket.UnixDaemon):
    def __init__(self, path, expect_wenk):
        super().__init__(path)
        self.expect_wenk = expect_wenk
        self.reading = threading.Event()
        self.reading.set()
        self.rules = []
        self.tokens = {}
        self.held = []  # (number, connection, answer bytes)
        self.connections = []
        self.close_on_accept = False

    def admit(self, sock):
        conn = Connection(sock)
        self.connections.append(conn)
        return (conn,)

    # -- one connection ----------------------------------------------------

    def _read_request(self, conn):
        """One request, or None at the end of the stream."""
        raw = simsocket.read_at_most(conn.sock, 1)
        if not raw:
            return None
        request = {"msg_id": raw[0], "complete": False}

        def take(size):
            nonlocal raw
            data = simsocket.read_at_most(conn.sock, size)
            raw += data
            return data if len(data) == size else None

        def text(length_size):
            length = take(length_size)
            if length is None:
                return None
            return take(int.from_bytes(length, "big"))

        number = take(2)
        if number is not None:
            request["number"] = int.from_bytes(number, "big")
            if 1 <= request["msg_id"] <= 10:
                status = take(1)
                wenk = text(1) if status is not None else None
                oid = text(1) if wenk is not None else None
                sso = text(1) if oid is not None else None
                token = text(2) if sso is not None else None
                if token is not None:
                    request.update(status=status[0], wenk_hex=wenk.hex(), oid=oid.decode("latin-1"),
                                   sso=sso.decode("latin-1"), token=token.decode("latin-1"), complete=True)
        request["hex"] = raw.hex()
        return request

    def serve(self, conn):
        with self.lock:
            close_at_once = self.close_on_accept
        while conn.open and not close_at_once:
            self.reading.wait()
            request = self._read_request(conn)
            if request is None:
                break
            self.requests.add(request)
            simctl.log(NAME, "request", {k: v for k, v in request.items() if k != "hex"})
            if not request["complete"]:
                if "number" in request and not 1 <= request["msg_id"] <= 10:
                    conn.send(bytes([MESSAGE_ID_UNKNOWN]) + request["number"].to_bytes(2, "big"))
                break  # where the next message starts is unknown
            if not self._respond(conn, request):
                break
        conn.close()
        with self.lock:
            if conn in self.connections:
                self.connections.remove(conn)

    def _rule_for(self, request):
        with self.lock:
            for rule in self.rules:
                match = rule.get("match", {})
                if "msg_id" in match and match["msg_id"] != request["msg_id"]:
                    continue
                if "oid" in match and match["oid"] != request["oid"]:
                    continue
                if "sso" in match and match["sso"] != request["sso"]:
                    continue
                times = int(rule.get("times", 1))
                if times == 1:
                    self.rules.remove(rule)
                elif times > 1:
                    rule["times"] = times - 1
                return rule
            return {}

    def _default_token(self, request):
        msg_id, oid, sso = request["msg_id"], request["oid"], request["sso"]
        if msg_id in (REJECT_TOKEN, REJECT_PERSONALIZED):
            return ""
        with self.lock:
            if oid in self.tokens:
                return self.tokens[oid]
        if msg_id == GET_PERSONALIZED:
            return f"ptok-{oid}-{sso}"
        return f"tok-{oid}"

    def _answer(self, rule, request):
        number = int(rule.get("number", request["number"]))
        if "raw" in rule:
            return bytes.fromhex(rule["raw"].replace("NNNN", f"{number:04x}"))
        if "error" in rule:
            return bytes([int(rule["error"])]) + number.to_bytes(2, "big")
        with self.lock:
            expected = self.expect_wenk
        if expected is not None and bytes.fromhex(request["wenk_hex"]) != expected:
            return bytes([AUTHORIZATION_FAIL]) + number.to_bytes(2, "big")
        if "token_hex" in rule:
            token = bytes.fromhex(rule["token_hex"])
        else:
            token = rule.get("token", self._default_token(request)).encode("latin-1")
        answer_id = int(rule.get("answer_id", request["msg_id"] + 1))
        status = int(rule.get("status", ISSUED))
        return encode(answer_id, number, status, bytes.fromhex(request["wenk_hex"]),
                      request["oid"].encode("latin-1"), request["sso"].encode("latin-1"), token)

    def _respond(self, conn, request):
        """False when the connection is to be closed."""
        rule = self._rule_for(request)
        if rule.get("ignore"):
            return True
        if rule.get("drop") == "before":
            return False
        if "delay_ms" in rule:
            time.sleep(int(rule["delay_ms"]) / 1000.0)
        answer = self._answer(rule, request)
        if rule.get("hold"):
            with self.lock:
                self.held.append((request["number"], conn, answer))
            return True
        if "stall_after" in rule:
            conn.send_stalling(answer, int(rule["stall_after"]))
        else:
            conn.send(answer)
        return rule.get("drop") != "after"

    # -- control -----------------------------------------------------------

    def cmd_rule(self, cmd):
        rule = {k: v for k, v in cmd.items() if k != "cmd"}
        with self.lock:
            self.rules.append(rule)
            return {"rules": len(self.rules)}

    def cmd_clear_rules(self, _cmd):
        with self.lock:
            self.rules.clear()

    def cmd_tokens(self, cmd):
        with self.lock:
            self.tokens.update({k: v for k, v in cmd.items() if k != "cmd"})

    def cmd_expect_wenk(self, cmd):
        if "hex" in cmd:
            expected = bytes.fromhex(cmd["hex"])
        elif "text" in cmd:
            expected = cmd["text"].encode("latin-1")
        else:
            expected = None
        with self.lock:
            self.expect_wenk = expected

    def cmd_held(self, _cmd):
        with self.lock:
            return {"numbers": [number for number, _, _ in self.held]}

    def cmd_release(self, cmd):
        with self.lock:
            held = self.held
            if "numbers" in cmd:
                by_number = {number: (conn, answer) for number, conn, answer in held}
                missing = [n for n in cmd["numbers"] if n not in by_number]
                if missing:
                    return {"ok": False, "error": f"not held: {missing}"}
                chosen = [(n,) + by_number[n] for n in cmd["numbers"]]
            else:
                chosen = list(reversed(held))
            self.held = [entry for entry in held if entry[0] not in {n for n, _, _ in chosen}]
        for _, conn, answer in chosen:
            conn.send(answer)
        return {"released": [n for n, _, _ in chosen]}

    def cmd_resume(self, _cmd):
        with self.lock:
            connections = list(self.connections)
        for conn in connections:
            conn.resume()

    def cmd_send(self, cmd):
        with self.lock:
            conn = self.connections[-1] if self.connections else None
        if conn is None:
            return {"ok": False, "error": "no open connection"}
        conn.send(bytes.fromhex(cmd["hex"]))

    def cmd_reading(self, cmd):
        if cmd.get("on", True):
            self.reading.set()
        else:
            self.reading.clear()

    def cmd_close_on_accept(self, cmd):
        with self.lock:
            self.close_on_accept = bool(cmd.get("on", True))

    def cmd_drop(self, _cmd):
        with self.lock:
            connections, self.connections = self.connections, []
        for conn in connections:
            conn.close()
        return {"dropped": len(connections)}

    def cmd_status(self, _cmd):
        with self.lock:
            return {"accepted": self.accepted, "open": len(self.connections), "requests": len(self.requests.items),
                    "listening": self.listener.listening,
                    "stalled": sum(1 for conn in self.connections if conn.stalled)}

    def cmd_reset(self, _cmd):
        with self.lock:
            self.requests.items.clear()
            self.rules.clear()
            self.held.clear()


def main():
    parser = argparse.ArgumentParser(description="token daemon simulator")
    parser.add_argument("--socket", default=DEFAULT_SOCKET)
    parser.add_argument("--expect-wenk", help="the session identity token requests must carry")
    parser.add_argument("--control", help="control socket path")
    args = parser.parse_args()

    expected = args.expect_wenk.encode("latin-1") if args.expect_wenk else None
    daemon = Daemon(args.socket, expected)
    daemon.listen()
    simctl.log(NAME, "listening on", args.socket)
    if args.control:
        ctl = simctl.ControlServer(args.control)
        ctl.handle_methods(daemon, ("rule", "clear_rules", "tokens", "expect_wenk", "requests", "wait_requests",
                                    "held", "release", "resume", "send", "reading", "drop", "close_on_accept", "listen",
                                    "status", "reset"))
        ctl.start()
    threading.Event().wait()


if __name__ == "__main__":
    main()
