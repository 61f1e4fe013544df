#!/usr/bin/env python3
"""Simulator of the local SOCKS5 proxy daemon.

Speaks SOCKS version 5 (RFC 1928) with username/password authentication
(RFC 1929) on the daemon's UNIX socket, plus the daemon's private method 254:
a client that offers it gets a 16-bit client id (two bytes, big-endian) as the
answer to its method selection instead of version and method. The user name is
the service's OID; the password is the session identity token, or a JSON
object {"pwd": <token>, "alpn": [<protocol>, ...]}. A CONNECT to a loopback
host really connects and then splices bytes both ways; the reply of a request
that carried an ALPN list has address type 3 and a JSON text
{"addr": <bound address>, "alpn": <chosen protocol>}.

Without control commands it accepts any token, hands out client ids from 1 and
tunnels to loopback hosts only (anything else is answered with reply code 2).

Control commands (one JSON object per line, see simctl.py):
  {"cmd": "configure", ...}   any of:
      "token_hex": hex or null     the token to require (null: any)
      "auth_status": n             status byte of the authentication answer
      "client_id": n               next client id to hand out
      "reply": n or null           answer every CONNECT with this reply code
      "reply_atyp": "auto" | "ipv4" | "ipv6" | "domain" | "json" | n
                                   address type of a successful reply
                                   (n: that byte, with no address after it)
      "alpn_supported": [..] or null   protocols it may choose (null: any)
      "hosts": {name: address}    names it resolves itself
      "fault": null or {"kind": k, "stage": s}
          kinds: "refuse" (close at once), "stall" (read the request of the
          stage and never answer), "close" (send the first byte of the
          stage's answer, then close), "malformed" (an answer with a wrong
          version), "oversize_json" (a successful reply whose JSON text is cut
          at 255 bytes); stages: "method", "auth", "connect"
  {"cmd": "received"}         what each connection sent: methods, user,
                              password (hex, and parsed as JSON), the request
                              and whether the client has closed it, and when
                              it was accepted (at_ms, monotonic clock)
  {"cmd": "last"}             the record of the latest connection (null: none)
  {"cmd": "clear"}            forget the records
"""

import argparse
import ipaddress
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simctl import ControlServer, log  # noqa: E402
from simsocket import Closed, Listener, read_exact  # noqa: E402

NAME = "socks_daemon"
SOCKET_PATH = "/var/run/adaptive/lumo/solbrin-pald/socks-zeph/sockszephdomainsocket"

VERSION = 5
AUTH_VERSION = 1
METHOD_USER_PASSWORD = 2
METHOD_CLIENT_ID = 254
NO_ACCEPTABLE_METHODS = 255
CMD_CONNECT = 1
ATYP_IPV4 = 1
ATYP_DOMAIN = 3
ATYP_IPV6 = 4

REP_SUCCEEDED = 0
REP_GENERAL_FAILURE = 1
REP_NOT_ALLOWED = 2
REP_NETWORK_UNREACHABLE = 3
REP_HOST_UNREACHABLE = 4
REP_CONNECTION_REFUSED = 5
REP_COMMAND_NOT_SUPPORTED = 7
REP_ADDRESS_TYPE_NOT_SUPPORTED = 8

MAX_SHORT_TEXT = 255


class Settings:
    def __init__(self, token):
        self.lock = threading.Lock()
        self.token = token
        self.auth_status = 0
        self.next_client_id = 1
        self.reply = None
        self.reply_atyp = "auto"
        self.alpn_supported = None
        self.hosts = {}
        self.fault = None
        self.records = []

    def configure(self, cmd):
        with self.lock:
            if "token_hex" in cmd:
                value = cmd["token_hex"]
                self.token = None if value is None else bytes.fromhex(value)
            if "auth_status" in cmd:
                self.auth_status = int(cmd["auth_status"]) & 0xFF
            if "client_id" in cmd:
                self.next_client_id = int(cmd["client_id"]) & 0xFFFF
            if "reply" in cmd:
                self.reply = None if cmd["reply"] is None else int(cmd["reply"]) & 0xFF
            if "reply_atyp" in cmd:
                self.reply_atyp = cmd["reply_atyp"]
            if "alpn_supported" in cmd:
                self.alpn_supported = cmd["alpn_supported"]
            if "hosts" in cmd:
                self.hosts = dict(cmd["hosts"])
            if "fault" in cmd:
                self.fault = cmd["fault"]
        return {}

    def take_client_id(self):
        with self.lock:
            client_id = self.next_client_id
            self.next_client_id = 1 if client_id >= 0xFFFF else client_id + 1
            return client_id

    def snapshot(self):
        with self.lock:
            return {
                "auth_status": self.auth_status,
                "reply": self.reply,
                "reply_atyp": self.reply_atyp,
                "alpn_supported": self.alpn_supported,
                "hosts": dict(self.hosts),
                "fault": self.fault,
                "token": self.token,
            }

    def add_record(self, record):
        with self.lock:
            record["id"] = len(self.records) + 1
            self.records.append(record)

    def received(self, _cmd):
        with self.lock:
            return {"connections": [dict(r) for r in self.records]}

    def last(self, _cmd):
        with self.lock:
            return {"connection": dict(self.records[-1]) if self.records else None}

    def clear(self, _cmd):
        with self.lock:
            self.records = []
        return {}


def parse_password(password):
    """The password as the proxy reads it: a JSON object or the token itself.

    Returns (token bytes, alpn list or None, parsed JSON or None, JSON error).
    """
    if not password.startswith(b"{"):
        return password, None, None, None
    try:
        # Latin-1 maps every byte to one code point, so the token's bytes come
        # back unchanged from the JSON string, escaped or not.
        parsed = json.loads(password.decode("latin-1"))
    except ValueError as exc:
        return password, None, None, str(exc)
    if not isinstance(parsed, dict) or list(parsed.keys()) != ["pwd", "alpn"]:
        return password, None, parsed, "members are not exactly pwd, alpn"
    pwd, alpn = parsed["pwd"], parsed["alpn"]
    if not isinstance(pwd, str) or not isinstance(alpn, list) or not all(isinstance(a, str) for a in alpn):
        return password, None, parsed, "unexpected member types"
    try:
        token = pwd.encode("latin-1")
    except UnicodeEncodeError as exc:
        return password, None, parsed, str(exc)
    return token, alpn, parsed, None


def resolve(atyp, address, hosts):
    """(family, host text) of the destination, or a reply code."""
    if atyp == ATYP_IPV4:
        return socket.AF_INET, socket.inet_ntop(socket.AF_INET, address)
    if atyp == ATYP_IPV6:
        return socket.AF_INET6, socket.inet_ntop(socket.AF_INET6, address)
    name = address.decode("latin-1")
    if name in hosts:
        text = hosts[name]
    else:
        try:
            text = socket.getaddrinfo(name, None, type=socket.SOCK_STREAM)[0][4][0]
        except (socket.gaierror, UnicodeError):
            return REP_HOST_UNREACHABLE
    family = socket.AF_INET6 if ":" in text else socket.AF_INET
    return family, text


def connect_backend(family, host, port):
    """(socket, None) or (None, reply code). Loopback hosts only."""
    if not ipaddress.ip_address(host).is_loopback:
        return None, REP_NOT_ALLOWED
    backend = socket.socket(family, socket.SOCK_STREAM)
    backend.settimeout(3)
    try:
        backend.connect((host, port))
    except ConnectionRefusedError:
        backend.close()
        return None, REP_CONNECTION_REFUSED
    except OSError as exc:
        backend.close()
        if exc.errno == 101:  # ENETUNREACH
            return None, REP_NETWORK_UNREACHABLE
        if exc.errno == 113:  # EHOSTUNREACH
            return None, REP_HOST_UNREACHABLE
        return None, REP_GENERAL_FAILURE
    backend.settimeout(None)
    return backend, None


def splice(source, target, record, key):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
            record[key] += len(data)
    except OSError:
        pass
    for sock in (target,):
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Session:
    """One client connection."""

    def __init__(self, settings, conn):
        self.settings = settings
        self.conn = conn
        self.config = settings.snapshot()
        fault = self.config["fault"] or {}
        self.fault_kind = fault.get("kind")
        self.fault_stage = fault.get("stage")
        self.record = {
            "at_ms": int(time.monotonic() * 1000),
            "methods": None,
            "client_id": None,
            "user": None,
            "password_hex": None,
            "password_json": None,
            "password_json_error": None,
            "pwd_hex": None,
            "alpn": None,
            "cmd": None,
            "atyp": None,
            "dst": None,
            "port": None,
            "reply": None,
            "closed": False,
            "bytes_up": 0,
            "bytes_down": 0,
        }
        settings.add_record(self.record)

    def fault_at(self, stage, kind):
        return self.fault_kind == kind and self.fault_stage == stage

    def answer(self, stage, data, malformed):
        """Sends a stage's answer, or what the scripted fault makes of it.
        Returns False when the session ends here."""
        if self.fault_at(stage, "stall"):
            self.wait_for_close()
            return False
        if self.fault_at(stage, "close"):
            self.conn.sendall(data[:1])
            return False
        if self.fault_at(stage, "malformed"):
            self.conn.sendall(malformed)
            return False
        self.conn.sendall(data)
        return True

    def wait_for_close(self):
        try:
            while self.conn.recv(4096):
                pass
        except OSError:
            pass

    def run(self):
        try:
            if self.fault_kind == "refuse":
                return
            self.serve()
        except Closed:
            pass
        except OSError as exc:
            log(NAME, "connection error:", exc)
        finally:
            try:
                self.conn.close()
            finally:
                self.record["closed"] = True

    def serve(self):
        version, count = read_exact(self.conn, 2)
        methods = list(read_exact(self.conn, count))
        self.record["methods"] = methods
        if version != VERSION:
            return
        if METHOD_CLIENT_ID in methods:
            client_id = self.settings.take_client_id()
            self.record["client_id"] = client_id
            if not self.answer("method", struct.pack(">H", client_id), bytes([4, 2])):
                return
        elif METHOD_USER_PASSWORD in methods:
            if not self.answer("method", bytes([VERSION, METHOD_USER_PASSWORD]), bytes([4, 2])):
                return
        else:
            self.conn.sendall(bytes([VERSION, NO_ACCEPTABLE_METHODS]))
            return

        auth_version, user_length = read_exact(self.conn, 2)
        user = read_exact(self.conn, user_length)
        (password_length,) = read_exact(self.conn, 1)
        password = read_exact(self.conn, password_length)
        self.record["user"] = user.decode("latin-1")
        self.record["password_hex"] = password.hex()
        token, alpn, parsed, error = parse_password(password)
        self.record["password_json"] = parsed
        self.record["password_json_error"] = error
        self.record["pwd_hex"] = token.hex()
        self.record["alpn"] = alpn
        status = self.config["auth_status"]
        expected = self.config["token"]
        if auth_version != AUTH_VERSION or error is not None or not user:
            status = status or 1
        elif expected is not None and token != expected:
            status = status or 1
        if not self.answer("auth", bytes([AUTH_VERSION, status]), bytes([2, 0])):
            return
        if status != 0:
            return

        version, command, _reserved, atyp = read_exact(self.conn, 4)
        self.record["cmd"] = command
        self.record["atyp"] = atyp
        if atyp == ATYP_IPV4:
            address = read_exact(self.conn, 4)
        elif atyp == ATYP_IPV6:
            address = read_exact(self.conn, 16)
        elif atyp == ATYP_DOMAIN:
            (length,) = read_exact(self.conn, 1)
            address = read_exact(self.conn, length)
        else:
            self.reply(REP_ADDRESS_TYPE_NOT_SUPPORTED)
            return
        (port,) = struct.unpack(">H", read_exact(self.conn, 2))
        self.record["dst"] = (address.decode("latin-1") if atyp == ATYP_DOMAIN
                              else socket.inet_ntop(socket.AF_INET if atyp == ATYP_IPV4 else socket.AF_INET6,
                                                    address))
        self.record["port"] = port

        if self.fault_at("connect", "stall"):
            self.wait_for_close()
            return
        if self.config["reply"] is not None:
            self.reply(self.config["reply"])
            return
        if version != VERSION or command != CMD_CONNECT:
            self.reply(REP_COMMAND_NOT_SUPPORTED if version == VERSION else REP_GENERAL_FAILURE)
            return
        target = resolve(atyp, address, self.config["hosts"])
        if isinstance(target, int):
            self.reply(target)
            return
        backend, code = connect_backend(target[0], target[1], port)
        if backend is None:
            self.reply(code)
            return
        with backend:
            if not self.reply_success(backend, alpn):
                return
            self.tunnel(backend)

    def reply(self, code):
        self.record["reply"] = code
        message = bytes([VERSION, code, 0, ATYP_IPV4, 0, 0, 0, 0, 0, 0])
        self.answer("connect", message, bytes([4]) + message[1:])

    def bound_address(self, backend, alpn):
        """ATYP and BND.ADDR bytes of a successful reply."""
        host, port = backend.getsockname()[:2]
        family = backend.family
        kind = self.config["reply_atyp"]
        if kind == "auto":
            kind = "json" if alpn is not None else ("ipv6" if family == socket.AF_INET6 else "ipv4")
        if isinstance(kind, int):
            return bytes([kind]), port
        if kind == "ipv4":
            if family == socket.AF_INET6:
                host = "127.0.0.1"
            return bytes([ATYP_IPV4]) + socket.inet_pton(socket.AF_INET, host), port
        if kind == "ipv6":
            if family == socket.AF_INET:
                host = "::ffff:" + host
            return bytes([ATYP_IPV6]) + socket.inet_pton(socket.AF_INET6, host), port
        if kind == "domain":
            text = host.encode()
        else:
            body = {"addr": host}
            chosen = self.choose_alpn(alpn or [])
            if chosen is not None:
                body["alpn"] = chosen
            text = json.dumps(body, separators=(",", ":")).encode()
            if self.fault_kind == "oversize_json":
                body["alpn"] = "x" * 400
                text = json.dumps(body, separators=(",", ":")).encode()[:MAX_SHORT_TEXT]
        return bytes([ATYP_DOMAIN, len(text)]) + text, port

    def choose_alpn(self, offered):
        supported = self.config["alpn_supported"]
        for protocol in offered:
            if supported is None or protocol in supported:
                return protocol
        return None

    def reply_success(self, backend, alpn):
        self.record["reply"] = REP_SUCCEEDED
        address, port = self.bound_address(backend, alpn)
        message = bytes([VERSION, REP_SUCCEEDED, 0]) + address + struct.pack(">H", port)
        return self.answer("connect", message, bytes([4]) + message[1:])

    def tunnel(self, backend):
        down = threading.Thread(target=splice, args=(backend, self.conn, self.record, "bytes_down"), daemon=True)
        down.start()
        splice(self.conn, backend, self.record, "bytes_up")
        down.join()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", default=SOCKET_PATH, help="UNIX socket to listen on")
    parser.add_argument("--token-hex", help="the session identity token to require (default: any)")
    parser.add_argument("--control", help="control socket path")
    args = parser.parse_args()

    settings = Settings(bytes.fromhex(args.token_hex) if args.token_hex else None)

    def accept(conn):
        threading.Thread(target=Session(settings, conn).run, daemon=True).start()

    Listener.unix(args.socket, accept, backlog=64).start()
    if args.control:
        control = ControlServer(args.control)
        control.handle("configure", settings.configure)
        control.handle("received", settings.received)
        control.handle("last", settings.last)
        control.handle("clear", settings.clear)
        control.start()
    log(NAME, "listening on", args.socket)
    threading.Event().wait()


if __name__ == "__main__":
    main()
