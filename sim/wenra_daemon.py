#!/usr/bin/env python3
"""Simulator of the identity-token daemon.

Listens on the daemon's management socket (a UNIX stream socket). Each
connection carries one request and one response:

  request   type (1 byte, 2 = issue token), name length N (1 byte), N name
            bytes, three signed 32-bit identity values, big-endian
  response  status (1 byte); after status 0 the 24-byte token

After a token was issued the connection stays open: the token is valid for
as long as it lives. Closing it ("drop") tells the client its token is gone.

Without control commands every request gets status 0 and the current token.
The token is 24 bytes: --token TEXT, or random letters and digits; "token"
reports it (other simulators check clients against it), "set_token" changes
it.

Control commands (JSON lines on --control, see simctl.py):
  token                        -> {"text", "hex"}
  set_token {"text"|"hex"}     the token answered from now on (24 bytes)
  script {"answers": [plan]}   plans for the next connections, one each:
        status N               status byte (default 0)
        token_hex H            other token bytes for this answer
        token_bytes N          send only the first N token bytes
        then "hold"|"close"    after answering (default: hold for status 0)
        stall true             read the request, never answer
        stall_after N          send N bytes of the answer, then nothing
        close_before_answer    read the request, close without answering
        refuse true            close at once, without reading
        raw H                  send these bytes as the whole answer
        delay_ms N             wait before answering
  clear_script
  requests                     -> {"requests": [{"hex", "type", "name", "alias", "complete"}]}
  wait_requests {"count", "timeout_ms"} -> {"count"}; ok false on time-out
  status                       -> {"accepted", "requests", "held", "closed_by_client"}
  drop                         close every held connection -> {"dropped"}
  listen {"on": bool}          stop listening (socket removed) or listen again
  reset                        forget requests and script
"""

import argparse
import os
import secrets
import string
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simctl  # noqa: E402
import simsocket  # noqa: E402

NAME = "wenra"
DEFAULT_SOCKET = "/var/run/adaptive/lumo/solbrin-pald/wenra/wenradmanagementsocket"
TOKEN_SIZE = 24
ISSUE_TOKEN = 2


def random_token():
    alphabet = string.ascii_letters + string.digits
    return "".join(secrets.choice(alphabet) for _ in range(TOKEN_SIZE)).encode()


class Daemon(simsocket.UnixDaemon):
    def __init__(self, path, token):
        super().__init__(path)
        self.token = token
        self.script = []
        self.held = []
        self.closed_by_client = 0

    def admit(self, sock):
        plan = self.script.pop(0) if self.script else {}
        return (sock, plan)

    # -- one connection ----------------------------------------------------

    def _read_request(self, conn):
        raw = simsocket.read_at_most(conn, 2)
        request = {"complete": False}
        if len(raw) == 2:
            name = simsocket.read_at_most(conn, raw[1])
            raw += name
            if len(name) == raw[1]:
                alias = simsocket.read_at_most(conn, 12)
                raw += alias
                request["name"] = name.decode("latin-1")
                if len(alias) == 12:
                    request["alias"] = [int.from_bytes(alias[i:i + 4], "big", signed=True) for i in (0, 4, 8)]
                    request["complete"] = True
        if raw:
            request["type"] = raw[0]
        request["hex"] = raw.hex()
        return request

    def _answer(self, plan):
        if "raw" in plan:
            return bytes.fromhex(plan["raw"])
        status = int(plan.get("status", 0))
        answer = bytes([status])
        if status == 0:
            with self.lock:
                token = self.token
            if "token_hex" in plan:
                token = bytes.fromhex(plan["token_hex"])
            if "token_bytes" in plan:
                token = token[:int(plan["token_bytes"])]
            answer += token
        return answer

    def serve(self, conn, plan):
        if plan.get("refuse"):
            conn.close()
            return
        request = self._read_request(conn)
        self.requests.add(request)
        simctl.log(NAME, "request", request)
        if not request["complete"] or request.get("type") != ISSUE_TOKEN:
            conn.close()
            return
        if plan.get("close_before_answer"):
            conn.close()
            return
        if plan.get("stall"):
            self._hold(conn)
            return
        if "delay_ms" in plan:
            time.sleep(int(plan["delay_ms"]) / 1000.0)
        answer = self._answer(plan)
        if "stall_after" in plan:
            answer = answer[:int(plan["stall_after"])]
            self._send(conn, answer)
            self._hold(conn)
            return
        self._send(conn, answer)
        then = plan.get("then", "hold" if answer[:1] == b"\x00" and "raw" not in plan else "close")
        if then == "hold":
            self._hold(conn)
        else:
            conn.close()

    def _send(self, conn, data):
        try:
            conn.sendall(data)
        except OSError as exc:
            simctl.log(NAME, "send failed:", exc)

    def _hold(self, conn):
        """Keeps the connection until either side closes it."""
        with self.lock:
            self.held.append(conn)
        while True:
            try:
                data = conn.recv(256)
            except OSError:
                data = b""
            if not data:
                break
        with self.lock:
            if conn in self.held:
                # Still listed: the client closed it, not a "drop".
                self.held.remove(conn)
                self.closed_by_client += 1
        conn.close()

    # -- control -----------------------------------------------------------

    def cmd_token(self, _cmd):
        with self.lock:
            token = self.token
        return {"text": token.decode("latin-1"), "hex": token.hex()}

    def cmd_set_token(self, cmd):
        token = bytes.fromhex(cmd["hex"]) if "hex" in cmd else cmd["text"].encode("latin-1")
        if len(token) != TOKEN_SIZE:
            return {"ok": False, "error": f"the token has {TOKEN_SIZE} bytes, not {len(token)}"}
        with self.lock:
            self.token = token
        return self.cmd_token(cmd)

    def cmd_script(self, cmd):
        with self.lock:
            self.script.extend(cmd.get("answers", []))
            return {"queued": len(self.script)}

    def cmd_clear_script(self, _cmd):
        with self.lock:
            self.script.clear()

    def cmd_status(self, _cmd):
        with self.lock:
            return {"accepted": self.accepted, "requests": len(self.requests.items), "held": len(self.held),
                    "closed_by_client": self.closed_by_client, "listening": self.listener.listening}

    def cmd_drop(self, _cmd):
        with self.lock:
            held, self.held = self.held, []
        for conn in held:
            simsocket.shutdown(conn)
        return {"dropped": len(held)}

    def cmd_reset(self, _cmd):
        with self.lock:
            self.requests.items.clear()
            self.script.clear()


def main():
    parser = argparse.ArgumentParser(description="identity-token daemon simulator")
    parser.add_argument("--socket", default=DEFAULT_SOCKET)
    parser.add_argument("--token", help=f"the token handed out ({TOKEN_SIZE} bytes)")
    parser.add_argument("--control", help="control socket path")
    args = parser.parse_args()

    token = args.token.encode("latin-1") if args.token else random_token()
    if len(token) != TOKEN_SIZE:
        parser.error(f"--token needs {TOKEN_SIZE} bytes")
    daemon = Daemon(args.socket, token)
    daemon.listen()
    simctl.log(NAME, "listening on", args.socket, "token", token.decode("latin-1"))
    if args.control:
        ctl = simctl.ControlServer(args.control)
        ctl.handle_methods(daemon, ("token", "set_token", "script", "clear_script", "requests", "wait_requests",
                                    "status", "drop", "listen", "reset"))
        ctl.start()
    threading.Event().wait()


if __name__ == "__main__":
    main()
