#!/usr/bin/env python3
"""Service-controller daemon simulator.

Listens on the daemon's UNIX stream socket and speaks its binary protocol:
every message is one id byte followed by its fields, integers big-endian,
short texts with a one-byte length, the URL with a two-byte length, no
overall length.

  id  message                 direction  fields after the id
   1  ConnectReq              to daemon  short text: session identity token
   2  ConnectResp             to client  u8 status
   3  GetInvocationUrlReq     to daemon  u32 request id, short text: oid
   4  GetInvocationUrlResp    to client  u32 request id, u8 status, short text: oid,
                                         with status 1 only: text16: url
   5  SubscribeStateReq       to daemon  u32 request id, short text: transaction type
   6  ConnectionStateResp     to client  u32 request id, u8 status, short text: transaction type,
                                         with status 1 only: u8 connection state
   7  ActivationStateResp     to client  u32 request id, u8 status, short text: transaction type,
                                         with status 1 only: u8 count, count x (u8 item, u8 detail)
   8  UnsubscribeStateReq     to daemon  u32 request id, u32 request id of the subscription
   9  UnsubscribeStateResp    to client  u32 request id, u8 status
  10  ConnectionStateToOrnal  to client  u8 flag

Without any control command it behaves like a healthy daemon: it accepts
every token, tells the client its backend link is up, answers every URL
request with status 1 (from --url OID=URL, else a made-up URL), answers a
subscription with connection state 3 and an empty activation list, and
confirms every unsubscription.

With --control PATH a test scripts it (one JSON object per line, see
simctl.py):

  {"cmd": "config", ...}      change behaviour; keys:
      urls {oid: url}, url_status {oid: status}   answers per OID
      connect_status N        status of every ConnectResp (default 1)
      accept_token T          only token T is accepted (null: any)
      refuse_status N         ConnectResp status for another token (default 3)
      ornal_on_connect F      flag sent right after a successful connect
                              (true/false/number; null sends nothing)
      auto_answer B           answer URL requests at once (else hold them)
      delay_ms N              delay before each automatic URL answer
      auto_subscribe B        answer a subscription with initial states
      initial_connection_state N, initial_activation [[item, detail], ...]
      answer_unsubscribe B    confirm unsubscriptions
      stall B                 stop reading requests and sending anything
      stall_connect B         read ConnectReq but never answer it
      stall_mid_answer N      once: send the first N bytes of the next URL
                              answer, then nothing more on that connection
                              (requests are still read); null: off
      close_on_accept B       close every new connection at once, unread
      close_after_connect B   answer ConnectReq (as configured), then close
  {"cmd": "held"}             the held URL requests [{request_id, oid}]
  {"cmd": "answer", "request_id": N, "status": 1, "oid": .., "url": ..}
                              answer a (held) URL request, in any order
                              "kind": "unsubscribe" | "connection_state" answers
                              the id with that message instead (a misfit)
  {"cmd": "push_connection", "request_id": N | "transaction_type": T,
   "status": 1, "state": N}   push a connection state
  {"cmd": "push_activation", "request_id": N | "transaction_type": T,
   "status": 1, "items": [[item, detail], ...]}
  {"cmd": "ornal", "flag": N} push ConnectionStateToOrnal with that byte
  {"cmd": "raw", "hex": "..", "then": "keep" | "drop"}
                              write raw bytes to every connected client
                              (malformed, unknown or partial messages)
  {"cmd": "drop"}             close every client connection
  {"cmd": "received"}         what it received: {"messages": [...],
                              "connections": accepted, "open": open now}
  {"cmd": "clear"}            forget what was received
  {"cmd": "subscriptions"}    open subscriptions {request_id: transaction type}
"""

import argparse
import os
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simctl  # noqa: E402
import simsocket  # noqa: E402

NAME = "sc_daemon"
SOCKET_PATH = "/var/run/adaptive/lumo/solbrin-pald/sc-zeph/sczephdomainsocket"

CONNECT_REQ = 1
CONNECT_RESP = 2
GET_URL_REQ = 3
GET_URL_RESP = 4
SUBSCRIBE_REQ = 5
CONNECTION_STATE_RESP = 6
ACTIVATION_STATE_RESP = 7
UNSUBSCRIBE_REQ = 8
UNSUBSCRIBE_RESP = 9
CONNECTION_STATE_TO_ORNAL = 10

SUCCESS = 1


def log(*parts):
    simctl.log(NAME, *parts)


def text(value):
    """Texts travel as bytes; JSON carries them as latin-1 strings (1:1)."""
    return value.encode("latin-1") if isinstance(value, str) else bytes(value)


def untext(value):
    return value.decode("latin-1")


def short_text(value):
    data = text(value)
    if len(data) > 255:
        raise ValueError("short text longer than 255 bytes")
    return bytes([len(data)]) + data


def long_text(value):
    data = text(value)
    if len(data) > 65535:
        raise ValueError("text longer than 65535 bytes")
    return struct.pack(">H", len(data)) + data


def encode_connect_resp(status):
    return bytes([CONNECT_RESP, status])


def encode_url_resp(request_id, status, oid, url):
    data = bytes([GET_URL_RESP]) + struct.pack(">IB", request_id, status) + short_text(oid)
    if status == SUCCESS:
        data += long_text(url)
    return data


def encode_connection_state(request_id, status, transaction_type, state):
    data = bytes([CONNECTION_STATE_RESP]) + struct.pack(">IB", request_id, status) + short_text(transaction_type)
    if status == SUCCESS:
        data += bytes([state])
    return data


def encode_activation_state(request_id, status, transaction_type, items):
    data = bytes([ACTIVATION_STATE_RESP]) + struct.pack(">IB", request_id, status) + short_text(transaction_type)
    if status == SUCCESS:
        data += bytes([len(items)])
        for item, detail in items:
            data += bytes([item, detail])
    return data


def encode_unsubscribe_resp(request_id, status):
    return bytes([UNSUBSCRIBE_RESP]) + struct.pack(">IB", request_id, status)


def encode_ornal(flag):
    return bytes([CONNECTION_STATE_TO_ORNAL, int(flag) & 0xFF])


class Client:
    """One accepted connection."""

    def __init__(self, number, sock):
        self.number = number
        self.sock = sock
        self.write_lock = threading.Lock()
        self.authenticated = False
        self.closed = False
        self.muted = False  # stalled in the middle of an answer: sends nothing more

    def read_exact(self, count):
        return simsocket.read_exact(self.sock, count)

    def read_u8(self):
        return self.read_exact(1)[0]

    def read_u32(self):
        return struct.unpack(">I", self.read_exact(4))[0]

    def read_short_text(self):
        return untext(self.read_exact(self.read_u8()))

    def send(self, data):
        with self.write_lock:
            if self.closed:
                return False
            if self.muted:
                return True
            try:
                self.sock.sendall(data)
                return True
            except OSError as exc:
                log(f"client {self.number}: send failed: {exc}")
                return False

    def close(self):
        with self.write_lock:
            if self.closed:
                return
            self.closed = True
            simsocket.shutdown(self.sock)
            self.sock.close()


class Daemon:
    def __init__(self, urls):
        self.lock = threading.RLock()
        self.resume = threading.Condition(self.lock)
        self.config = {
            "urls": dict(urls),
            "url_status": {},
            "connect_status": SUCCESS,
            "accept_token": None,
            "refuse_status": 3,
            "ornal_on_connect": True,
            "auto_answer": True,
            "delay_ms": 0,
            "auto_subscribe": True,
            "initial_connection_state": 3,
            "initial_activation": [],
            "answer_unsubscribe": True,
            "stall": False,
            "stall_connect": False,
            "stall_mid_answer": None,
            "close_on_accept": False,
            "close_after_connect": False,
        }
        self.clients = []
        self.accepted = 0
        self.received = []
        self.held = []  # (client, request_id, oid)
        self.subscriptions = {}  # request id -> (client, transaction type)

    # -- socket side ------------------------------------------------------

    def serve(self, path):
        simsocket.Listener.unix(path, self._accept).start()
        log(f"listening on {path}")

    def _accept(self, sock):
        with self.lock:
            self.accepted += 1
            client = Client(self.accepted, sock)
            self.clients.append(client)
        log(f"client {client.number} connected")
        threading.Thread(target=self._serve_client, args=(client,), daemon=True).start()

    def _record(self, client, message, **fields):
        entry = {"msg": message, "conn": client.number}
        entry.update(fields)
        with self.lock:
            self.received.append(entry)
        log(f"client {client.number}: {entry}")

    def _serve_client(self, client):
        with self.lock:
            close_at_once = self.config["close_on_accept"]
        if close_at_once:
            client.close()
            with self.lock:
                self.clients.remove(client)
            return
        try:
            while True:
                with self.lock:
                    while self.config["stall"] and not client.closed:
                        self.resume.wait(0.2)
                message_id = client.read_u8()
                if message_id == CONNECT_REQ:
                    self._on_connect(client, client.read_short_text())
                elif not client.authenticated:
                    log(f"client {client.number}: message {message_id} before a successful connect")
                    self._record(client, "Unexpected", id=message_id)
                    break
                elif message_id == GET_URL_REQ:
                    self._on_get_url(client, client.read_u32(), client.read_short_text())
                elif message_id == SUBSCRIBE_REQ:
                    self._on_subscribe(client, client.read_u32(), client.read_short_text())
                elif message_id == UNSUBSCRIBE_REQ:
                    self._on_unsubscribe(client, client.read_u32(), client.read_u32())
                else:
                    log(f"client {client.number}: unknown message id {message_id}")
                    self._record(client, "Unknown", id=message_id)
                    break
        except (simsocket.Closed, OSError):
            pass
        log(f"client {client.number} gone")
        client.close()
        with self.lock:
            if client in self.clients:
                self.clients.remove(client)
            self.held = [h for h in self.held if h[0] is not client]
            self.subscriptions = {k: v for k, v in self.subscriptions.items() if v[0] is not client}

    def _on_connect(self, client, token):
        self._record(client, "ConnectReq", token=token)
        with self.lock:
            config = dict(self.config)
        if config["stall_connect"]:
            return
        status = config["connect_status"]
        if config["accept_token"] is not None and token != config["accept_token"]:
            status = config["refuse_status"]
        client.send(encode_connect_resp(status))
        if config["close_after_connect"]:
            client.close()
            return
        if status != SUCCESS:
            return
        client.authenticated = True
        flag = config["ornal_on_connect"]
        if flag is not None and flag is not False:
            client.send(encode_ornal(1 if flag is True else flag))
        elif flag is False:
            client.send(encode_ornal(0))

    def _on_get_url(self, client, request_id, oid):
        self._record(client, "GetInvocationUrlReq", request_id=request_id, oid=oid)
        with self.lock:
            if not self.config["auto_answer"]:
                self.held.append((client, request_id, oid))
                return
            delay = self.config["delay_ms"] / 1000.0
        if delay > 0:
            threading.Timer(delay, self._answer_url, args=(client, request_id, oid)).start()
        else:
            self._answer_url(client, request_id, oid)

    def _answer_url(self, client, request_id, oid, status=None, url=None, answer_oid=None):
        with self.lock:
            if status is None:
                status = self.config["url_status"].get(oid, SUCCESS)
            if url is None:
                url = self.config["urls"].get(oid, "https://sc-sim.invalid/" + oid)
            stalled = self.config["stall"]
            cut = self.config["stall_mid_answer"]
            self.config["stall_mid_answer"] = None
        if stalled:
            return
        answer = encode_url_resp(request_id, status, oid if answer_oid is None else answer_oid, url)
        if cut is not None:
            client.send(answer[:int(cut)])
            client.muted = True
            log(f"client {client.number}: stalled after {cut} bytes of an answer")
            return
        client.send(answer)

    def _on_subscribe(self, client, request_id, transaction_type):
        self._record(client, "SubscribeStateReq", request_id=request_id, transaction_type=transaction_type)
        with self.lock:
            self.subscriptions[request_id] = (client, transaction_type)
            config = dict(self.config)
        if config["auto_subscribe"] and not config["stall"]:
            client.send(encode_connection_state(request_id, SUCCESS, transaction_type,
                                                config["initial_connection_state"]))
            client.send(encode_activation_state(request_id, SUCCESS, transaction_type,
                                                config["initial_activation"]))

    def _on_unsubscribe(self, client, request_id, subscription):
        self._record(client, "UnsubscribeStateReq", request_id=request_id, unsubscriber_id=subscription)
        with self.lock:
            self.subscriptions.pop(subscription, None)
            answer = self.config["answer_unsubscribe"] and not self.config["stall"]
        if answer:
            client.send(encode_unsubscribe_resp(request_id, SUCCESS))

    # -- control side -----------------------------------------------------

    def _connected(self):
        return [c for c in self.clients if c.authenticated and not c.closed]

    def _targets(self, cmd):
        """Subscriptions addressed by request id or by transaction type."""
        if "request_id" in cmd:
            rid = int(cmd["request_id"])
            if rid in self.subscriptions:
                client, transaction_type = self.subscriptions[rid]
                return [(client, rid, cmd.get("transaction_type", transaction_type))]
            return [(c, rid, cmd.get("transaction_type", "")) for c in self._connected()]
        wanted = cmd["transaction_type"]
        return [(client, rid, tt) for rid, (client, tt) in self.subscriptions.items() if tt == wanted]

    def cmd_config(self, cmd):
        for key, value in cmd.items():
            if key == "cmd":
                continue
            if key not in self.config:
                raise KeyError(f"unknown setting {key}")
            if key in ("urls", "url_status"):
                self.config[key].update(value)
            else:
                self.config[key] = value
        self.resume.notify_all()
        return {}

    def cmd_held(self, _cmd):
        return {"held": [{"request_id": rid, "oid": oid} for _, rid, oid in self.held]}

    def cmd_answer(self, cmd):
        rid = int(cmd["request_id"])
        match = [h for h in self.held if h[1] == rid]
        if match:
            self.held.remove(match[0])
            clients = [match[0][0]]
            oid = match[0][2]
        else:
            clients = self._connected()
            oid = cmd.get("oid", "")
        status = int(cmd.get("status", SUCCESS))
        kind = cmd.get("kind", "url")
        if kind == "unsubscribe":
            data = encode_unsubscribe_resp(rid, status)
        elif kind == "connection_state":
            data = encode_connection_state(rid, status, cmd.get("oid", oid), int(cmd.get("state", 3)))
        elif kind == "url":
            data = encode_url_resp(rid, status, cmd.get("oid", oid),
                                   cmd.get("url", self.config["urls"].get(oid, "https://sc-sim.invalid/" + oid)))
        else:
            raise KeyError(f"unknown answer kind {kind}")
        for client in clients:
            client.send(data)
        return {"sent": len(clients)}

    def cmd_push_connection(self, cmd):
        targets = self._targets(cmd)
        for client, rid, tt in targets:
            client.send(encode_connection_state(rid, int(cmd.get("status", SUCCESS)), tt, int(cmd.get("state", 3))))
        return {"sent": len(targets)}

    def cmd_push_activation(self, cmd):
        targets = self._targets(cmd)
        items = [(int(a), int(d)) for a, d in cmd.get("items", [])]
        for client, rid, tt in targets:
            client.send(encode_activation_state(rid, int(cmd.get("status", SUCCESS)), tt, items))
        return {"sent": len(targets)}

    def cmd_ornal(self, cmd):
        clients = self._connected()
        for client in clients:
            client.send(encode_ornal(int(cmd.get("flag", 1))))
        return {"sent": len(clients)}

    def cmd_raw(self, cmd):
        data = bytes.fromhex(cmd["hex"])
        clients = self._connected()
        for client in clients:
            client.send(data)
            if cmd.get("then", "keep") == "drop":
                client.close()
        return {"sent": len(clients)}

    def cmd_drop(self, _cmd):
        clients = list(self.clients)
        for client in clients:
            client.close()
        return {"dropped": len(clients)}

    def cmd_received(self, _cmd):
        return {"messages": list(self.received), "connections": self.accepted,
                "open": len([c for c in self.clients if not c.closed])}

    def cmd_clear(self, _cmd):
        self.received.clear()
        return {}

    def cmd_subscriptions(self, _cmd):
        return {"subscriptions": {str(rid): tt for rid, (_, tt) in self.subscriptions.items()}}

    def locked(self, fn):
        def run(cmd):
            with self.lock:
                return fn(cmd)
        return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--control", help="UNIX socket path of the test control channel")
    parser.add_argument("--url", action="append", default=[], metavar="OID=URL",
                        help="invocation URL of an OID (repeatable)")
    args = parser.parse_args()

    urls = {}
    for item in args.url:
        oid, _, url = item.partition("=")
        urls[oid] = url
    daemon = Daemon(urls)
    daemon.serve(SOCKET_PATH)

    if args.control:
        ctl = simctl.ControlServer(args.control)
        ctl.handle_methods(daemon, ("config", "held", "answer", "push_connection", "push_activation", "ornal", "raw",
                                    "drop", "received", "clear", "subscriptions"), wrap=daemon.locked)
        ctl.start()
    threading.Event().wait()


if __name__ == "__main__":
    main()
