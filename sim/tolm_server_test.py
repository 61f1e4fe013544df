#!/usr/bin/env python3
"""Tests of the Tolm server simulator (tolm_server.py), driven like the C++
tests drive it: a process, its control channel, and real clients (the
standard library's http.client, python3-websockets, and a raw WebSocket
client written here from RFC 6455 for the frame-level checks)."""

import asyncio
import base64
import hashlib
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import websockets
import websockets.exceptions

HERE = os.path.dirname(os.path.abspath(__file__))
DEADLINE = 20.0  # seconds; generous for a loaded machine, never waited out when things work


class Sim:
    """One simulator process and its control channel."""

    def __init__(self, *args):
        self.dir = tempfile.TemporaryDirectory(prefix="tolm_server_test_")
        path = os.path.join(self.dir.name, "control")
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "tolm_server.py"), "--control", path,
                                         *args], env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        until = time.monotonic() + DEADLINE
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > until or self.process.poll() is not None:
                    raise
                time.sleep(0.02)
        self.stream = self.sock.makefile("rwb")
        self.port = self.ok(cmd="status")["port"]

    def command(self, **cmd):
        self.stream.write((json.dumps(cmd) + "\n").encode())
        self.stream.flush()
        return json.loads(self.stream.readline())

    def ok(self, **cmd):
        reply = self.command(**cmd)
        if not reply.get("ok"):
            raise AssertionError(f"{cmd} -> {reply}")
        return reply

    def wait(self, log, count=1, timeout_ms=int(DEADLINE * 1000), **match):
        return self.ok(cmd="wait", log=log, match=match, count=count, timeout_ms=timeout_ms)["records"]

    def close(self):
        self.stream.close()
        self.sock.close()
        self.process.terminate()
        self.process.wait(10)
        self.dir.cleanup()


class RawWs:
    """A WebSocket client on a plain socket: exact frames in both directions."""

    def __init__(self, port, host="127.0.0.1", path="/", headers=""):
        self.sock = socket.create_connection((host, port), timeout=DEADLINE)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"{headers}\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self._recv()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        self.status = int(head.split(b" ")[1])
        expected = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode())
                                    .digest()).decode()
        if self.status == 101 and f"Sec-WebSocket-Accept: {expected}".encode() not in head:
            raise AssertionError(head)

    def _recv(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise EOFError
        return chunk

    def _take(self, size):
        while len(self.buf) < size:
            self.buf += self._recv()
        data, self.buf = self.buf[:size], self.buf[size:]
        return data

    def send(self, opcode, payload, fin=True):
        mask = os.urandom(4)
        size = len(payload)
        head = bytes([(0x80 if fin else 0) | opcode])
        if size < 126:
            head += bytes([0x80 | size])
        elif size < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", size)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", size)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def send_json(self, text):
        self.send(1, text.encode())

    def frame(self):
        first, second = self._take(2)
        if second & 0x80:
            raise AssertionError("server frames are never masked")
        size = second & 0x7F
        if size == 126:
            size = struct.unpack("!H", self._take(2))[0]
        elif size == 127:
            size = struct.unpack("!Q", self._take(8))[0]
        return bool(first & 0x80), first & 0x0F, self._take(size)

    def message(self):
        """The next text message, fragments joined, as an object."""
        fin, opcode, payload = self.frame()
        while not fin:
            fin, _, more = self.frame()
            payload += more
        if opcode != 1:
            raise AssertionError(f"opcode {opcode}")
        return json.loads(payload)

    def close(self):
        self.sock.close()


ENTRIES = [
    {"id": "a1", "name": "A", "uri": "http://127.0.0.1:81/A/", "port": 81, "description": "first",
     "serviceCategories": ["x"], "privileges": [], "versions": ["1.0"]},
    {"id": "b1", "name": "B", "uri": "http://127.0.0.1:82/B/", "port": 82},
    {"id": "c1", "name": "C", "uri": "http://127.0.0.1:83/C/", "port": 70000},
    {"id": "n1", "uri": "http://127.0.0.1:84/nameless/"},
]


def items(count):
    return [{"id": f"e{i}", "name": f"n{i}", "rank": count - i, "on": i % 2 == 0} for i in range(count)]


class SimTestCase(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()
        self.addCleanup(self.sim.close)

    def get(self, target, host="127.0.0.1", method="GET", body=None, headers=None):
        conn = http.client.HTTPConnection(host, self.sim.port, timeout=DEADLINE)
        self.addCleanup(conn.close)
        conn.request(method, target, body=body, headers=headers or {})
        response = conn.getresponse()
        data = response.read()
        return response, (json.loads(data) if response.getheader("Content-Type") == "application/json" else data)

    def ws(self, **kwargs):
        client = RawWs(self.sim.port, **kwargs)
        self.addCleanup(client.close)
        return client


class HttpTest(SimTestCase):
    def test_keeps_connections_alive_on_both_addresses_and_records_requests_raw(self):
        self.sim.ok(cmd="services", entries=ENTRIES)
        for host, family in (("127.0.0.1", "ipv4"), ("::1", "ipv6")):
            conn = http.client.HTTPConnection(host, self.sim.port, timeout=DEADLINE)
            for _ in range(2):
                conn.request("GET", "/", headers={"Accept": "application/json", "User-Agent": "agent_1"})
                response = conn.getresponse()
                self.assertEqual(json.loads(response.read())["data"], ENTRIES)
            conn.close()
            records = self.sim.wait("requests", count=2, family=family)
            self.assertEqual(records[0]["conn"], records[1]["conn"])
        record = records[0]
        self.assertEqual(record["line"], "GET / HTTP/1.1")
        self.assertIn(["Accept", "application/json"], record["headers"])
        self.assertIn(["User-Agent", "agent_1"], record["headers"])

    def test_collections_page_filter_sort_and_pick_fields(self):
        self.sim.ok(cmd="resource", service="demo", resource="items", elements=items(25), page_size=10)
        cases = [
            ("/demo/items/", [f"e{i}" for i in range(10)],
             {"offset": 0, "limit": 10, "total": 25, "totalPages": 3, "next": "/demo/items/?$limit=10&$offset=10"}),
            ("/demo/items?$limit=0", [], {"offset": 0, "limit": 0, "total": 25}),
            ("/demo/items/?$limit=5&$offset=20", [f"e{i}" for i in range(20, 25)],
             {"offset": 20, "limit": 5, "total": 25, "totalPages": 5, "previous": "/demo/items/?$limit=5&$offset=15"}),
            ("/demo/items/?$limit=2&$offset=e7", ["e7", "e8"],
             {"offsetId": "e7", "offset": 7, "limit": 2, "total": 25, "totalPages": 13,
              "next": "/demo/items/?$limit=2&$offset=9", "previous": "/demo/items/?$limit=2&$offset=5"}),
            ("/demo/items/?$sortby=-name&$limit=2", ["e9", "e8"], None),
            ("/demo/items/?name=n3,n12&on=true", ["e12"], None),
            ("/demo/items/?name=n%203", [], None),
        ]
        for target, ids, paging in cases:
            with self.subTest(target=target):
                response, body = self.get(target)
                self.assertEqual(response.status, 200)
                self.assertEqual([e["id"] for e in body["data"]], ids)
                if paging is not None:
                    self.assertEqual(body["paging"], paging)
        _, body = self.get("/demo/items/?$fields=rank&$limit=1")
        self.assertEqual(body["data"], [{"id": "e0", "name": "n0", "rank": 25}])
        self.sim.ok(cmd="resource", service="demo", resource="plain", elements=items(3))
        _, body = self.get("/demo/plain")
        self.assertNotIn("paging", body)
        # A service that pages its REST answers whatever the limit asked.
        self.sim.ok(cmd="resource", service="demo", resource="capped", elements=items(5), rest_page_size=2)
        for target, ids in (("/demo/capped/?$limit=1000", ["e0", "e1"]), ("/demo/capped", ["e0", "e1"]),
                            ("/demo/capped/?$limit=1", ["e0"])):
            with self.subTest(target=target):
                _, body = self.get(target)
                self.assertEqual([e["id"] for e in body["data"]], ids)
                self.assertEqual(body["paging"]["total"], 5)
        self.assertEqual(self.get("/demo/items/e4")[1], {"data": items(25)[4]})
        self.sim.ok(cmd="answer_fields", fields={"status": "OK", "timestamp": 17})
        self.assertEqual(self.get("/demo/items/e4")[1]["timestamp"], 17)
        for target in ("/demo/items/nope", "/demo/none/", "/nobody/", "/demo/items/?$limit=-1"):
            with self.subTest(target=target):
                response, body = self.get(target)
                self.assertIn(response.status, (400, 404))
                self.assertIn("message", body)

    def test_creates_updates_and_deletes_elements(self):
        self.sim.ok(cmd="resource", service="demo", resource="items", elements=items(1))
        response, body = self.get("/demo/items/", method="POST", body='{"name":"fresh"}',
                                  headers={"Content-Type": "application/json"})
        self.assertEqual(response.status, 201)
        new_id = body["data"]["id"]
        self.assertEqual(response.getheader("Location"), f"/demo/items/{new_id}")
        response, body = self.get(f"/demo/items/{new_id}", method="POST", body='{"name":"changed"}')
        self.assertEqual((response.status, body["data"]["name"]), (200, "changed"))
        response, _ = self.get(f"/demo/items/{new_id}", method="DELETE")
        self.assertEqual(response.status, 200)
        self.assertEqual(self.get(f"/demo/items/{new_id}")[0].status, 404)
        self.assertEqual(self.sim.wait("requests", method="POST", count=2)[0]["body"], '{"name":"fresh"}')

    def test_scripted_answers_come_with_their_status_headers_and_body(self):
        cases = [
            ({"status": 204}, 204, {}, b""),
            ({"status": 302, "headers": {"Location": "/x"}}, 302, {"Location": "/x"}, b""),
            ({"status": 307, "headers": {"Location": "http://[::1]:9/b/"}}, 307, {"Location": "http://[::1]:9/b/"},
             b""),
            ({"status": 300, "json": {"data": [{"hostAddress": "http://h:1/"}]}}, 300, {},
             {"data": [{"hostAddress": "http://h:1/"}]}),
            ({"status": 501}, 501, {}, b""),
            ({"status": 503, "fault": "html"}, 503, {"Content-Type": "text/html"}, b"<html>"),
            ({"status": 200, "body": ""}, 200, {"Content-Length": "0"}, b""),
            ({"status": 200, "json": {"data": []}, "fault": "chunked", "chunk": 3}, 200,
             {"Transfer-Encoding": "chunked"}, {"data": []}),
            ({"status": 200, "body": "tail", "fault": "no_length"}, 200, {"Connection": "close"}, b"tail"),
            ({"status": 202, "body": "last", "close": True}, 202, {"Connection": "close", "Content-Length": "4"},
             b"last"),
        ]
        for script, status, headers, body in cases:
            with self.subTest(script=script):
                self.sim.ok(cmd="script", method="GET", path="/svc/", **script)
                response, got = self.get("/svc/")
                self.assertEqual(response.status, status)
                for name, value in headers.items():
                    self.assertEqual(response.getheader(name), value)
                if isinstance(body, bytes):
                    self.assertTrue(got.startswith(body), got)
                else:
                    self.assertEqual(got, body)
        # A script counts down and matches only its method and path.
        self.sim.ok(cmd="script", method="GET", target="/?$fields=port", status=418, count=2)
        self.assertEqual([self.get(t)[0].status for t in ("/", "/?$fields=port", "/?$fields=port",
                                                           "/?$fields=port")], [200, 418, 418, 200])

    def test_faults_end_connections_the_way_asked(self):
        self.sim.ok(cmd="script", method="GET", path="/close", fault="close")
        with self.assertRaises(http.client.RemoteDisconnected):
            self.get("/close")
        self.sim.ok(cmd="script", method="GET", path="/reset", json={"data": list(range(1000))}, fault="reset")
        with self.assertRaises((http.client.IncompleteRead, ConnectionResetError)):
            self.get("/reset")

        self.sim.ok(cmd="script", method="GET", path="/stall", fault="stall")
        raw = socket.create_connection(("127.0.0.1", self.sim.port), timeout=DEADLINE)
        self.addCleanup(raw.close)
        raw.sendall(b"GET /stall HTTP/1.1\r\nHost: x\r\n\r\n")
        self.sim.wait("requests", path="/stall", fault="stall")
        self.sim.ok(cmd="release")
        self.assertEqual(raw.recv(100), b"")  # closed without a byte of answer

        self.sim.ok(cmd="http_settings", idle_close_ms=50)
        idle = socket.create_connection(("::1", self.sim.port), timeout=DEADLINE)
        self.addCleanup(idle.close)
        idle.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = b""
        while True:
            chunk = idle.recv(4096)
            if not chunk:
                break
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"))

        self.sim.ok(cmd="refuse", on=True)
        with self.assertRaises(ConnectionResetError):  # at connect or at the first read
            with socket.create_connection(("127.0.0.1", self.sim.port), timeout=DEADLINE) as refused:
                refused.recv(10)
        self.sim.ok(cmd="refuse", on=False)

        self.sim.ok(cmd="listen", on=False)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("::1", self.sim.port), timeout=DEADLINE)
        self.sim.ok(cmd="listen", on=True)
        self.assertEqual(self.get("/", host="::1")[0].status, 200)

    def test_registry_resolves_by_entry_location_or_choices(self):
        self.sim.ok(cmd="services", entries=ENTRIES)
        self.sim.ok(cmd="resolve", name="B", status=307, location="http://127.0.0.1:99/base/")
        choices = [{"hostAddress": "http://10.0.0.1:80/", "versions": "1.0", "description": "far"},
                   {"hostAddress": "http://localhost:81/"}]
        self.sim.ok(cmd="resolve", name="C", status=300, choices=choices)
        self.assertEqual(self.get("/A/")[1], {"data": [ENTRIES[0]]})
        response, _ = self.get("/B/")
        self.assertEqual((response.status, response.getheader("Location")), (307, "http://127.0.0.1:99/base/"))
        self.assertEqual(self.get("/C")[1], {"data": choices})
        self.assertEqual(self.get("/D/")[0].status, 404)
        self.sim.ok(cmd="resolve", name="B", clear=True)
        self.assertEqual(self.get("/B/")[0].status, 200)
        _, body = self.get("/?$fields=port&name=A,C")
        self.assertEqual(body["data"], [{"id": "a1", "name": "A", "uri": ENTRIES[0]["uri"], "port": 81},
                                        {"id": "c1", "name": "C", "uri": ENTRIES[2]["uri"], "port": 70000}])


class WebSocketTest(SimTestCase):
    def test_upgrade_checks_and_records_origin_and_user_agent(self):
        async def session():
            headers = [("origin", f"http://127.0.0.1:{self.sim.port}"), ("User-Agent", "agent")]
            self.sim.ok(cmd="upgrade_check", headers={"origin": f"http://127.0.0.1:{self.sim.port}",
                                                      "user-agent": "agent"})
            self.sim.ok(cmd="script", upgrade=True, status=503, count=1)
            for status in (503, None):
                try:
                    async with websockets.connect(f"ws://127.0.0.1:{self.sim.port}/", extra_headers=headers,
                                                  user_agent_header=None, compression=None) as ws:
                        self.assertIsNone(status)
                        await ws.send('{"type":"subscribe","event":"/#0"}')
                        self.assertEqual(json.loads(await ws.recv()), {"type": "subscribe", "event": "/#0"})
                        self.assertEqual(json.loads(await ws.recv()), {"type": "data", "event": "/#0", "data": []})
                        self.sim.ok(cmd="ws_ping", payload="JRRN")
                        # The client answers the ping on this loop: wait beside it.
                        await asyncio.to_thread(self.sim.wait, "ws", opcode="pong", payload="JRRN")
                except websockets.exceptions.InvalidStatusCode as exc:
                    self.assertEqual(exc.status_code, status)
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as caught:
                async with websockets.connect(f"ws://127.0.0.1:{self.sim.port}/", user_agent_header="other"):
                    pass
            self.assertEqual(caught.exception.status_code, 403)
        asyncio.run(session())
        upgrades = self.sim.wait("requests", count=3, upgrade=True)
        self.assertEqual([u["answer"] for u in upgrades], [503, 101, 403])
        self.assertIn(["origin", f"http://127.0.0.1:{self.sim.port}"], upgrades[1]["headers"])
        self.assertIn(["User-Agent", "agent"], upgrades[1]["headers"])
        self.assertIn("origin", upgrades[2]["rejected"])

    def test_registry_root_subscription_follows_services_that_go_and_come_back(self):
        self.sim.ok(cmd="services", entries=ENTRIES)
        ws = self.ws()
        key = "/?$fields=port&name=A,B#3"
        ws.send_json(f'{{"type":"subscribe","event":"{key}","updatelimit":500}}')
        self.assertEqual(ws.message(), {"type": "subscribe", "event": key})
        both = [{k: e[k] for k in ("id", "name", "uri", "port")} for e in ENTRIES[:2]]
        self.assertEqual(ws.message(), {"type": "data", "event": key, "data": both})
        record = self.sim.wait("ws", type="subscribe")[0]
        self.assertEqual((record["updatelimit"], record["masked"]), (500, True))
        self.assertEqual(record["key"], {"path": "/", "query": "$fields=port&name=A,B",
                                         "params": {"$fields": "port", "name": "A,B"}, "event": "3",
                                         "kind": "root", "service": None, "resource": None, "id": None})
        self.sim.ok(cmd="service_remove", name="C")  # outside the filter: no update
        self.sim.ok(cmd="service_remove", name="A")
        self.assertEqual(ws.message()["data"], both[1:])
        self.sim.ok(cmd="service_put", entry=ENTRIES[0])
        self.assertEqual(ws.message()["data"], [both[1], both[0]])
        # Without filters the entries come exactly as stored, odd ones included.
        ws.send_json('{"type":"subscribe","event":"/#4"}')
        self.assertEqual(ws.message()["type"], "subscribe")
        self.assertEqual(ws.message()["data"], [ENTRIES[1], ENTRIES[3], ENTRIES[0]])

    def test_root_update_limit_holds_changes_back_and_sends_the_latest_list(self):
        self.sim.ok(cmd="services", entries=ENTRIES[:1])
        ws = self.ws()
        key = "/?$fields=port#5"
        ws.send_json(f'{{"type":"subscribe","event":"{key}","updatelimit":400}}')
        self.assertEqual(ws.message()["type"], "subscribe")
        first = time.monotonic()
        self.assertEqual(len(ws.message()["data"]), 1)
        for entry in ENTRIES[1:3]:
            self.sim.ok(cmd="service_put", entry=entry)
        update = ws.message()
        self.assertGreaterEqual(time.monotonic() - first, 0.35)
        self.assertEqual([e["name"] for e in update["data"]], ["A", "B", "C"])
        self.sim.ok(cmd="service_remove", name="C")
        again = ws.message()
        self.assertGreaterEqual(time.monotonic() - first, 0.75)
        self.assertEqual([e["name"] for e in again["data"]], ["A", "B"])

    def test_element_and_resource_subscriptions_get_pages_changes_and_gone(self):
        self.sim.ok(cmd="resource", service="demo", resource="items", elements=items(25), page_size=10)
        self.sim.ok(cmd="ws_settings", confirm=False)
        ws = self.ws()
        ws.send_json('{"type":"subscribe","event":"/demo/items/e3#0","interval":1000}')
        self.assertEqual(ws.message(), {"type": "data", "event": "/demo/items/e3#0", "data": items(25)[3]})
        ws.send_json('{"type":"subscribe","event":"/demo/items/#1"}')
        first = ws.message()
        self.assertEqual((len(first["data"]), first["paging"]["totalPages"]), (10, 3))
        ws.send_json('{"type":"subscribe","event":"/demo/items/?$limit=0#2"}')
        self.assertEqual(ws.message()["paging"], {"offset": 0, "limit": 0, "total": 25})
        ws.send_json('{"type":"subscribe","event":"/demo/items/?$limit=10&$offset=20#3"}')
        self.assertEqual([e["id"] for e in ws.message()["data"]], [f"e{i}" for i in range(20, 25)])
        kinds = [r["key"]["kind"] for r in self.sim.wait("ws", count=4, type="subscribe")]
        self.assertEqual(kinds, ["element", "resource", "resource", "resource"])

        ws.send_json('{ "type" : "unsubscribe", "event" : "/demo/items/#3" }')
        self.assertEqual(self.sim.wait("ws", type="unsubscribe")[0]["matched"], "/demo/items/?$limit=10&$offset=20#3")
        changed = dict(items(25)[3], name="renamed")
        self.sim.ok(cmd="element_put", service="demo", resource="items", element=changed)
        self.assertEqual(ws.message(), {"type": "data", "event": "/demo/items/e3#0", "data": changed})
        self.assertEqual(ws.message()["data"][3], changed)  # the first page shows it; the total stays
        self.sim.ok(cmd="element_put", service="demo", resource="items", element={"id": "e25"})
        self.assertEqual(ws.message()["paging"]["total"], 26)  # first page: its elements stay, its total not
        self.assertEqual(ws.message()["paging"]["total"], 26)
        self.sim.ok(cmd="element_remove", service="demo", resource="items", id="e3")
        self.assertEqual(ws.message(), {"type": "error", "event": "/demo/items/e3#0", "message": "Gone"})
        self.assertEqual(ws.message()["event"], "/demo/items/#1")
        self.assertEqual(ws.message()["event"], "/demo/items/?$limit=0#2")
        self.assertEqual([s["key"] for s in self.sim.ok(cmd="subscriptions")["subscriptions"]],
                         ["/demo/items/#1", "/demo/items/?$limit=0#2"])

    def test_a_resource_put_later_is_pushed_then_and_read_as_before_until_then(self):
        self.sim.ok(cmd="resource", service="demo", resource="items", elements=[])
        self.sim.ok(cmd="ws_settings", confirm=False)
        ws = self.ws()
        ws.send_json('{"type":"subscribe","event":"/demo/items/#0"}')
        self.assertEqual(ws.message()["data"], [])
        at_ms = self.sim.ok(cmd="resource", service="demo", resource="items", elements=items(2),
                            after_ms=1500)["at_ms"]
        self.assertEqual(self.get("/demo/items/")[1]["data"], [])
        self.assertEqual(ws.message()["data"], items(2))
        self.assertGreaterEqual(int(time.monotonic() * 1000), at_ms)
        self.assertEqual(self.get("/demo/items/")[1]["data"], items(2))

    def test_frames_join_fragment_grow_past_two_mebibytes_ping_close_and_abort(self):
        ws = self.ws()
        ws.send_json('{"type":"subscribe","event":"/#0"}')
        ws.message(), ws.message()
        self.sim.ok(cmd="ws_push", match="/#", join=True, messages=[{"type": "data", "data": []},
                                                                    {"type": "error", "message": "Gone"}])
        fin, opcode, payload = ws.frame()
        self.assertEqual(payload, b'{"type":"data","data":[],"event":"/#0"}\n{"type":"error","message":"Gone",'
                                  b'"event":"/#0"}')
        self.sim.ok(cmd="ws_push", text='{"type":"subscribe"}', fragments=3, ping_between="mid")
        frames = [ws.frame() for _ in range(4)]
        self.assertEqual([(f[0], f[1]) for f in frames], [(False, 1), (True, 9), (False, 0), (True, 0)])
        self.assertEqual((frames[1][2], b"".join(f[2] for f in frames[:1] + frames[2:])),
                         (b"mid", b'{"type":"subscribe"}'))
        self.sim.ok(cmd="ws_push", text="{}", binary=True)
        self.assertEqual(ws.frame(), (True, 2, b"{}"))
        for size in (2 * 1024 * 1024, 2 * 1024 * 1024 + 1):
            self.sim.ok(cmd="ws_push", match="/#", size=size, messages=[{"type": "data", "data": {"id": "x"}}])
            fin, opcode, payload = ws.frame()
            self.assertEqual((fin, opcode, len(payload), json.loads(payload)["event"]), (True, 1, size, "/#0"))

        self.sim.ok(cmd="ws_ping", payload="abc")
        self.assertEqual(ws.frame(), (True, 9, b"abc"))
        ws.send(10, b"abc")
        self.sim.wait("ws", opcode="pong", payload="abc")
        self.sim.ok(cmd="ws_silent", on=True)
        ws.send(9, b"p1")
        self.sim.wait("ws", opcode="ping", payload="p1")
        self.sim.ok(cmd="ws_silent", on=False)
        ws.send(9, b"p2")
        self.assertEqual(ws.frame(), (True, 10, b"p2"))  # p1 got no answer

        for close, payload in (({"code": 1001, "reason": "bye"}, struct.pack("!H", 1001) + b"bye"),
                               ({"empty": True}, b"")):
            client = self.ws(host="::1")
            self.sim.ok(cmd="ws_close", **close)
            self.assertEqual(client.frame(), (True, 8, payload))
            client.send(8, payload)
            with self.assertRaises(EOFError):
                client.frame()
        self.sim.ok(cmd="ws_abort", conn=self.sim.ok(cmd="status")["websockets"][0])
        with self.assertRaises(ConnectionResetError):
            ws.frame()

    def test_subscribe_answers_can_be_scripted(self):
        self.sim.ok(cmd="resource", service="demo", resource="items", elements=items(2))
        self.sim.ok(cmd="subscribe_answer", contains="/demo/", kind="resource", error="Forbidden")
        self.sim.ok(cmd="subscribe_answer", contains="/demo/", confirm=False, initial=True)
        ws = self.ws()
        ws.send_json('{"type":"subscribe","event":"/demo/items/#0"}')
        self.assertEqual(ws.message(), {"type": "error", "event": "/demo/items/#0", "message": "Forbidden"})
        ws.send_json('{"type":"subscribe","event":"/demo/items/#1"}')
        self.assertEqual(ws.message()["type"], "data")
        ws.send_json('{"type":"subscribe","event":"/demo/nothing/#2"}')
        self.assertEqual(ws.message(), {"type": "subscribe", "event": "/demo/nothing/#2"})
        self.assertEqual(ws.message(), {"type": "error", "event": "/demo/nothing/#2", "message": "Not Found"})


if __name__ == "__main__":
    unittest.main()
