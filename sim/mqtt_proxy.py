#!/usr/bin/env python3
"""Simulator of the local MQTT proxy daemon.

Listens on [::1]:1883 (or --listen-host/--listen-port), takes the first
packet of every connection, which must be an MQTT 3.1.1 CONNECT whose
password is the session token given by --token (and which carries no user
name), rewrites it into an anonymous CONNECT and relays it, and everything
that follows in both directions, to a real broker on 127.0.0.1:--broker-port.
Every acknowledgement, delivery and ping answer therefore comes from the
broker. A CONNECT with a wrong token is answered with CONNACK 5, a broken one
with CONNACK 1 or 2, and a broker that cannot be reached with CONNACK 3; the
connection is then closed. With --allow-user-name a CONNECT may also carry a
user name (which is dropped like the password): an MQTT 3.1.1 client library
used as a benchmark baseline cannot send a password without one.

Control commands (one JSON object per line, see simctl.py):
  {"cmd": "token", "token": T}      the token checked from now on
  {"cmd": "refuse", "code": N}      answer every CONNECT with CONNACK N (0: stop refusing)
  {"cmd": "drop"}                   close every client connection now
  {"cmd": "stall", "on": bool}      hold (or release) all traffic in both directions
  {"cmd": "listen", "on": bool}     close (or reopen) the listening socket
  {"cmd": "inject", "hex": H}       write raw bytes to every connected client
  {"cmd": "stats"}                  counters and the packets clients sent
  {"cmd": "clear"}                  forget the recorded packets
"""

import argparse
import hmac
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simctl  # noqa: E402
import simsocket  # noqa: E402

NAME = "mqtt_proxy"
CONNECT = 0x10
CONNACK = 0x20
# Packet types that carry a packet identifier right behind the fixed header
# (PUBLISH has it behind the topic, and only with QoS 1 or 2).
WITH_ID = {0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0}


class ProtocolError(Exception):
    pass


def encode_length(value):
    out = bytearray()
    while True:
        byte = value % 128
        value //= 128
        if value:
            byte |= 0x80
        out.append(byte)
        if not value:
            return bytes(out)


def read_packet(sock):
    """One whole packet: (first byte, remaining bytes, raw bytes)."""
    first = simsocket.read_exact(sock, 1)[0]
    length, multiplier, header = 0, 1, bytearray([first])
    for count in range(4):
        byte = simsocket.read_exact(sock, 1)[0]
        header.append(byte)
        length += (byte & 0x7F) * multiplier
        multiplier *= 128
        if not byte & 0x80:
            break
    else:
        raise ProtocolError("remaining length longer than four bytes")
    body = simsocket.read_exact(sock, length)
    return first, body, bytes(header) + body


class PacketSplitter:
    """Splits a byte stream into MQTT packets without consuming it."""

    def __init__(self):
        self.buffer = bytearray()

    def feed(self, data):
        self.buffer += data
        packets = []
        while len(self.buffer) >= 2:
            length, multiplier, index = 0, 1, 1
            while True:
                if index >= len(self.buffer):
                    return packets
                byte = self.buffer[index]
                length += (byte & 0x7F) * multiplier
                multiplier *= 128
                index += 1
                if not byte & 0x80 or index > 4:
                    break
            total = index + length
            if len(self.buffer) < total:
                return packets
            packets.append(bytes(self.buffer[:total]))
            del self.buffer[:total]
        return packets


def parse_connect(body):
    """Fields of a CONNECT body as a dict; raises ProtocolError."""
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(body):
            raise ProtocolError("CONNECT too short")
        out = body[pos:pos + n]
        pos += n
        return out

    def take_string():
        size = int.from_bytes(take(2), "big")
        return take(size)

    name = take_string()
    level = take(1)[0]
    flags = take(1)[0]
    keep_alive = int.from_bytes(take(2), "big")
    client_id = take_string()
    will_topic = will_message = user = password = None
    if flags & 0x04:
        will_topic = take_string()
        will_message = take_string()
    if flags & 0x80:
        user = take_string()
    if flags & 0x40:
        password = take_string()
    if pos != len(body):
        raise ProtocolError("trailing bytes in CONNECT")
    return {"name": name, "level": level, "flags": flags, "keep_alive": keep_alive,
            "client_id": client_id, "will_topic": will_topic, "will_message": will_message,
            "user": user, "password": password}


def anonymous_connect(fields):
    """The CONNECT the broker gets: the same, without user name and password."""
    def string(value):
        return len(value).to_bytes(2, "big") + value

    flags = fields["flags"] & ~0xC0
    body = string(fields["name"]) + bytes([fields["level"], flags])
    body += fields["keep_alive"].to_bytes(2, "big") + string(fields["client_id"])
    if fields["will_topic"] is not None:
        body += string(fields["will_topic"]) + string(fields["will_message"])
    return bytes([CONNECT]) + encode_length(len(body)) + body


def packet_record(raw):
    first = raw[0]
    index = 1
    while raw[index] & 0x80:
        index += 1
    body = raw[index + 1:]
    record = {"type": first & 0xF0, "flags": first & 0x0F, "size": len(raw)}
    if first & 0xF0 in WITH_ID and len(body) >= 2:
        record["id"] = int.from_bytes(body[:2], "big")
    elif first & 0xF0 == 0x30 and len(body) >= 2:
        topic_len = int.from_bytes(body[:2], "big")
        record["topic"] = body[2:2 + topic_len].decode("utf-8", "replace")
        if (first >> 1) & 3 and len(body) >= topic_len + 4:
            record["id"] = int.from_bytes(body[2 + topic_len:4 + topic_len], "big")
    return record


class Proxy:
    def __init__(self, args):
        self.args = args
        self.token = args.token
        self.refuse_code = 0
        self.lock = threading.Lock()
        self.flowing = threading.Event()
        self.flowing.set()
        self.links = set()
        self.listener = simsocket.Listener(self.open_listener, self.accepted)
        self.stats = {"connections": 0, "connects": 0, "accepted": 0, "refused": 0}
        self.packets = []
        self.last_connect = None

    # --- listening ---------------------------------------------------------

    def open_listener(self):
        return simsocket.bind_tcp(self.args.listen_host, self.args.listen_port)

    def accepted(self, client):
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.lock:
            self.stats["connections"] += 1
        threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    # --- one client --------------------------------------------------------

    def refuse(self, client, code):
        with self.lock:
            self.stats["refused"] += 1
        simctl.log(NAME, f"CONNECT refused with return code {code}")
        try:
            client.sendall(bytes([CONNACK, 2, 0, code]))
        except OSError:
            pass
        client.close()

    def serve(self, client):
        try:
            first, body, raw = read_packet(client)
        except (ConnectionError, OSError, ProtocolError) as exc:
            simctl.log(NAME, f"connection closed before CONNECT: {exc}")
            client.close()
            return
        if first != CONNECT:
            simctl.log(NAME, f"first packet is not CONNECT (0x{first:02x})")
            client.close()
            return
        with self.lock:
            self.stats["connects"] += 1
            self.packets.append(packet_record(raw))
            refuse_code = self.refuse_code
            token = self.token
        try:
            fields = parse_connect(body)
        except ProtocolError as exc:
            simctl.log(NAME, f"malformed CONNECT: {exc}")
            client.close()
            return
        with self.lock:
            self.last_connect = {
                "name": fields["name"].decode("utf-8", "replace"), "level": fields["level"],
                "flags": fields["flags"], "keep_alive": fields["keep_alive"],
                "client_id": fields["client_id"].decode("utf-8", "replace"),
                "password_matches": bool(token) and fields["password"] is not None
                and hmac.compare_digest(fields["password"], token.encode()),
            }
        if fields["name"] != b"MQTT" or fields["level"] != 4:
            return self.refuse(client, 1)
        if refuse_code:
            return self.refuse(client, refuse_code)
        if (fields["user"] is not None and not self.args.allow_user_name) or fields["password"] is None:
            return self.refuse(client, 5)
        if not token or not hmac.compare_digest(fields["password"], token.encode()):
            return self.refuse(client, 5)
        try:
            broker = socket.create_connection(("127.0.0.1", self.args.broker_port), timeout=5)
            broker.settimeout(None)
            broker.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError as exc:
            simctl.log(NAME, f"broker not reachable: {exc}")
            return self.refuse(client, 3)
        with self.lock:
            self.stats["accepted"] += 1
        link = (client, broker)
        with self.lock:
            self.links.add(link)
        try:
            broker.sendall(anonymous_connect(fields))
        except OSError:
            self.close_link(link)
            return
        threading.Thread(target=self.relay, args=(broker, client, link, False), daemon=True).start()
        self.relay(client, broker, link, True)

    def relay(self, source, target, link, from_client):
        splitter = PacketSplitter() if from_client else None
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            self.flowing.wait()
            if splitter is not None:
                records = [packet_record(p) for p in splitter.feed(data)]
                with self.lock:
                    self.packets.extend(records)
            try:
                target.sendall(data)
            except OSError:
                break
        self.close_link(link)

    def close_link(self, link):
        with self.lock:
            self.links.discard(link)
        for sock in link:
            simsocket.shutdown(sock)
            sock.close()

    # --- control -----------------------------------------------------------

    def cmd_token(self, cmd):
        with self.lock:
            self.token = cmd["token"]

    def cmd_refuse(self, cmd):
        with self.lock:
            self.refuse_code = int(cmd.get("code", 0))

    def cmd_drop(self, cmd):
        with self.lock:
            links = list(self.links)
        for link in links:
            self.close_link(link)
        return {"dropped": len(links)}

    def cmd_stall(self, cmd):
        if cmd.get("on", True):
            self.flowing.clear()
        else:
            self.flowing.set()

    def cmd_listen(self, cmd):
        self.listener.cmd_listen(cmd)

    def cmd_inject(self, cmd):
        data = bytes.fromhex(cmd["hex"])
        with self.lock:
            links = list(self.links)
        for client, _ in links:
            try:
                client.sendall(data)
            except OSError:
                pass
        return {"clients": len(links)}

    def cmd_stats(self, cmd):
        with self.lock:
            reply = dict(self.stats)
            reply["open"] = len(self.links)
            reply["packets"] = list(self.packets)
            reply["last_connect"] = self.last_connect
        return reply

    def cmd_clear(self, cmd):
        with self.lock:
            self.packets.clear()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--broker-port", type=int, required=True)
    parser.add_argument("--listen-host", default="::1")
    parser.add_argument("--listen-port", type=int, default=1883)
    parser.add_argument("--token", default="")
    parser.add_argument("--control", required=True)
    parser.add_argument("--allow-user-name", action="store_true",
                        help="accept a CONNECT that carries a user name besides the token")
    args = parser.parse_args()

    proxy = Proxy(args)
    proxy.listener.start()
    ctl = simctl.ControlServer(args.control)
    ctl.handle_methods(proxy, ("token", "refuse", "drop", "stall", "listen", "inject", "stats", "clear"))
    ctl.start()
    simctl.log(NAME, f"listening on [{args.listen_host}]:{args.listen_port}, broker port {args.broker_port}")
    threading.Event().wait()


if __name__ == "__main__":
    main()
