#!/usr/bin/env python3
"""Simulator of a Tolm server: REST over HTTP/1.1 and subscriptions over a
WebSocket, both on one port, listening on 127.0.0.1 and [::1].

Start:  tolm_server.py --control PATH [--port N] [--base-path /] [--hosts 127.0.0.1,::1] [--down]
        --port 0 (the default) takes a free port; "status" tells it. The same
        port serves both addresses.

What it holds
  services   the root list: JSON objects (registry entries such as {"id",
             "name", "uri", "port", "description", "serviceCategories",
             "privileges", "versions"}), stored exactly as given, without
             checks, so entries without port or name and ports out of range
             pass as they are.
  resources  per (service, resource) a list of elements (JSON objects with
             "id") and an optional page size.

HTTP (one request at a time per connection, keep-alive unless the client or
a setting says otherwise). Targets are split after the base path B:
  GET B[?Q]                     root: {"data": [entries]}
  GET B svc[/][?Q]              the service's entry: {"data": [entry]}; 404
                                when unknown; answered as the "resolve"
                                command says when one is set (registry
                                resolution: 200, 307 + Location, 300 + choices)
  GET B svc/res[/][?Q]          {"data": [elements], "paging": {...}}; 404 when
                                the resource is unknown
  GET B svc/res/id[?Q]          {"data": element} (or [element], see
                                ws_settings "element_form"); 404 when unknown
  POST B svc/res[/]             creates from the JSON body (a new "id" when it
                                has none, "uri" when it has none): 201,
                                Location B svc/res/id, {"data": element}
  POST B svc/res/id             merges the JSON body into the element: 200
  DELETE B svc/res/id           removes it: 200 {"status": "OK"}; subscribers
                                of the element get the error "Gone"
  Q of collections: "$fields=a,b" keeps "id", "name", "uri" and the fields
  named; "$sortby=a,-b"; "$limit=L" and "$offset=O" (a number; any other
  text is an element id: the page starts there, "offsetId" in the paging);
  any other name=v1,v2 is a property search: an element passes when the text
  of its property ("true"/"false", decimal, "%f" for fractions, strings as
  they are) is one of the comma-separated, URL-decoded values. "$expand" is
  recorded and otherwise ignored.
  Paging: with a limit ($limit, else the resource's page size) the answer
  carries "paging" {"offset", "limit", "total", "totalPages", "next",
  "previous"} ("next"/"previous" only where such a page exists, links are
  the request path with "?", the other parameters and "$limit=..&$offset=..");
  $limit=0 answers no data and "paging" {"offset", "limit": 0, "total"}.
  Without a limit there is no "paging". Every JSON answer also carries the
  members set with "answer_fields".

WebSocket: a GET with "Upgrade: websocket" (any target) is answered 101, or
as the upgrade checks and scripts say. Client frames must be masked (the
records tell). Client text messages:
  {"type":"subscribe","event":K[,"interval":N|"updatelimit":N]}
      K = B[svc[/res[/id]]][/]["?" Q]"#"E. The server answers a confirmation
      {"type":"subscribe","event":K} and the current data {"type":"data",
      "event":K,"data":...[,"paging":{...}]} (data as for HTTP GET), then a
      new data message whenever a control command changes what that
      subscription sees (only when it changed). Unknown targets get
      {"type":"error","event":K,"message":"Not Found"} after the
      confirmation. When its element or resource is removed (for a
      service subscription: the service's entry), the subscription gets
      {"type":"error","event":K,"message":"Gone"} and ends. The interval is
      recorded, not honoured. The update limit N (ms) of a root subscription
      is honoured as a registry does: two data messages of it are at least N
      ms apart, changes in between are sent together, as the latest list,
      when the N ms are over. Other subscriptions push at once.
  { "type" : "unsubscribe", "event" : V }
      V is K without its query; the matching subscription ends, answered by
      {"type":"unsubscribe","event":V}.
  Pings are answered with pongs of the same payload (not while silent);
  close frames are echoed and the connection closed.

Control commands (one JSON object per line on --control, see simctl.py;
every reply has "ok"):
 state
  {"cmd":"status"}              port, listening, accepted, open connections, websockets
  {"cmd":"services","entries":[..]}            replace the root list
  {"cmd":"service_put","entry":{..}}           replace the entry of the same "id"
                                               (else "name"), or append
  {"cmd":"service_remove","name":N | "id":I}   the service goes
  {"cmd":"resource","service":S,"resource":R,"elements":[..],"page_size":P,"after_ms":D,
   "rest_page_size":Q}                         create or replace (page_size null: none);
                                               rest_page_size: HTTP GETs get at most Q
                                               elements a page, whatever $limit asks;
                                               after_ms: D ms from now (the reply comes at
                                               once), as a service that learns its data late
  {"cmd":"resource_remove","service":S,"resource":R}  subscribers get "Gone"
  {"cmd":"element_put","service":S,"resource":R,"element":{..}}
                                               replace by "id" or append
  {"cmd":"element_remove","service":S,"resource":R,"id":I}
  {"cmd":"elements","service":S,"resource":R}  -> {"elements":[..]}
  {"cmd":"resolve","name":N,"status":C,"location":L,"choices":[..],"clear":bool}
        answer of GET B N[/] from now on: 307 with Location L, 300 with
        {"data": choices}, 200 with the entry, or any status; clear: back
        to the entry
  {"cmd":"answer_fields","fields":{..}}        members added to every JSON answer
 HTTP behaviour
  {"cmd":"script","method":M,"path":P,"target":T,"upgrade":bool,
   "status":N,"reason":R,"headers":{..},"body":text,"json":obj,
   "fault":F,"delay_ms":D,"idle_close_ms":I,"stall_ms":S,"chunk":C,
   "close":bool,"count":n,"skip":k}
        the next n (default 1, -1 for ever) requests of method M ("*" any)
        whose path (raw, without query) is P or whose raw target is T
        (either optional), after k of them passed, get this answer instead
        (upgrade true: applies to WebSocket upgrades only, else never to
        them). Faults: "close" (close without answering), "stall" (answer
        nothing until "release" or S ms, default 60000, then close),
        "reset" (head and half the body, then a TCP reset), "chunked"
        (chunked body, pieces of C bytes, default 7), "no_length" (no
        Content-Length, close after the body), "html" (an HTML page, type
        text/html), "moving" (the status and a Content-Length of 1000
        pieces, then a piece of C bytes, default 4096, every "pace_ms" ms,
        default 4500: an answer kept moving, slowly, until "release", a
        "drop" or the client's end). Status 204 and 304 go without body and length. close:
        "Connection: close" and the connection ends after the answer;
        idle_close_ms: it ends when idle that long after the answer.
  {"cmd":"clear_scripts"}
  {"cmd":"release"}             end every stall now
  {"cmd":"http_settings","close":bool,"idle_close_ms":N}
        close: "Connection: close" on every answer; idle_close_ms: close a
        kept-alive connection idle that long (0: never)
  {"cmd":"refuse","on":bool}    reset every new connection at once
  {"cmd":"listen","on":bool,"drop":bool}  stop (or resume) listening; drop
                                also ends every open connection
  {"cmd":"drop","reset":bool}   end every open connection (FIN, or RST)
 WebSocket behaviour
  {"cmd":"upgrade_check","headers":{name: value|null}}
        from now on an upgrade whose header name (any case) differs is
        answered 403 (null: the header must be absent); {} checks nothing
  {"cmd":"ws_settings","confirm":bool,"initial":bool,"element_form":"object"|"array"}
  {"cmd":"subscribe_answer","contains":T,"kind":K,"confirm":bool,"initial":bool,
   "error":text,"message":obj,"count":n}
        the next n subscribe requests whose key holds T (and kind K: root,
        service, resource, element) get no confirmation / no data, or only
        the error text (and are not kept), or after the confirmation the
        object obj, its "event" set to the key, in place of the data
  {"cmd":"ws_push","conn":N,"match":T,"messages":[..]|"text":raw,"join":bool,
   "fragments":n,"size":bytes,"ping_between":text,"binary":bool}
        sends the messages (each as a frame, or all in one frame joined by
        "\\n", so that objects meet as "}\\n{"); messages without "event"
        get the key of the subscription whose key holds T; "size" pads the
        first message (member "pad") so that the frame's payload has exactly
        that many bytes; "fragments" splits every payload into n frames,
        with a ping of that payload after the first when "ping_between" is
        given; "binary" sends binary instead of text frames
  {"cmd":"ws_ping","conn":N,"payload":text}
  {"cmd":"ws_close","conn":N,"code":C,"reason":text,"empty":bool}
        close frame (empty: without payload); the connection ends when the
        client answers or goes
  {"cmd":"ws_abort","conn":N}   TCP reset at once
  {"cmd":"ws_silent","on":bool} no pongs, confirmations or automatic pushes
  {"cmd":"subscriptions"}       -> {"subscriptions":[{conn, key, kind, ...}]}
  conn defaults to the newest open WebSocket connection.
 records
  {"cmd":"requests"}            -> {"requests":[..]}
  {"cmd":"ws_log"}              -> {"records":[..]}
  {"cmd":"wait","log":"requests"|"ws","match":{..},"count":n,"since":k,"timeout_ms":t}
        waits until n records (after number k) match; -> {"count","records"};
        match: {"field.sub": value, "field~": substring}
  {"cmd":"wait_requests","count":n,"timeout_ms":t}
  {"cmd":"clear_logs"}
  {"cmd":"reset"}               settings, scripts and checks back to the start;
                                state and records kept

Records. HTTP ("requests"): {"n", "conn", "family" ("ipv4"/"ipv6"), "at_ms",
"line", "method", "target", "path", "query", "version", "headers" [[name,
value], ...] as sent, "body", "chunked", "upgrade", "answer" (the status),
"fault" (or null), "rejected" (why an upgrade was refused, or null)}.
WebSocket ("ws"): {"n", "conn", "at_ms", "opcode" ("text", "binary",
"ping", "pong", "close", "eof", "error"), "fin", "masked", "fragments",
"text" or "payload" (latin-1), "close_code", "close_reason"; for text
messages "json" (or null), "type", "event", "interval", "updatelimit",
"key" {"path", "query", "params" {name: raw value}, "event", "kind",
"service", "resource", "id"} and, for unsubscribe, "matched" (the key of
the ended subscription or null)}.
"""

import argparse
import base64
import hashlib
import http
import json
import math
import os
import queue
import socket
import struct
import sys
import threading
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simctl  # noqa: E402
import simsocket  # noqa: E402

NAME = "tolm_server"
MAX_HEAD = 64 * 1024
# Bodies and client messages beyond these are refused: the simulator is no sink.
MAX_BODY = 4 << 20
MAX_WS_MESSAGE = 8 << 20
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
DEFAULT_STALL_MS = 60000
IDENTITY_KEYS = ("id", "name", "uri")
HTML_PAGE = "<html><head><title>Error</title></head><body><h1>Service unavailable</h1></body></html>"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10
OPCODE_NAMES = {OP_CONT: "continuation", OP_TEXT: "text", OP_BINARY: "binary", OP_CLOSE: "close",
                OP_PING: "ping", OP_PONG: "pong"}


def reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


def now_ms():
    return int(time.monotonic() * 1000)


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


class BadRequest(Exception):
    pass


class Reader:
    """Buffered reads from a socket; what is left after an HTTP head stays
    for the WebSocket frames that follow it."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise simsocket.Closed("closed")
        self.buf += chunk

    def read_head(self):
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end >= 0:
                head = bytes(self.buf[:end])
                del self.buf[:end + 4]
                return head
            if len(self.buf) > MAX_HEAD:
                raise BadRequest("head too large")
            self.fill()

    def read_line(self):
        while True:
            end = self.buf.find(b"\r\n")
            if end >= 0:
                line = bytes(self.buf[:end])
                del self.buf[:end + 2]
                return line
            if len(self.buf) > MAX_HEAD:
                raise BadRequest("line too long")
            self.fill()

    def read(self, size):
        while len(self.buf) < size:
            self.fill()
        data = bytes(self.buf[:size])
        del self.buf[:size]
        return data


class Request:
    def __init__(self, line, headers, body, chunked):
        self.line = line
        parts = line.split(" ")
        if len(parts) != 3 or not parts[2].startswith("HTTP/"):
            raise BadRequest(f"request line {line!r}")
        self.method, self.target, self.version = parts
        self.headers = headers
        self.body = body
        self.chunked = chunked
        self.path, _, self.query = self.target.partition("?")

    def header(self, name):
        found = None
        for key, value in self.headers:
            if key.lower() == name.lower():
                found = value
        return found

    def keep_alive(self):
        connection = (self.header("Connection") or "").lower()
        if self.version == "HTTP/1.0":
            return "keep-alive" in connection
        return "close" not in connection

    def is_upgrade(self):
        return self.method == "GET" and "websocket" in (self.header("Upgrade") or "").lower()


def read_request(reader):
    head = reader.read_head().decode("latin-1")
    lines = head.split("\r\n")
    headers = []
    for text in lines[1:]:
        name, sep, value = text.partition(":")
        if not sep:
            raise BadRequest(f"header line {text!r}")
        headers.append([name, value.strip()])
    request = Request(lines[0], headers, b"", False)
    if (request.header("Transfer-Encoding") or "").lower() == "chunked":
        body = b""
        while True:
            size = int(reader.read_line().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while reader.read_line():
                    pass
                break
            if len(body) + size > MAX_BODY:
                raise BadRequest("body too large")
            body += reader.read(size)
            reader.read_line()
        request.body, request.chunked = body, True
    else:
        length = int(request.header("Content-Length") or "0")
        if length > MAX_BODY:
            raise BadRequest("body too large")
        request.body = reader.read(length)
    return request


# --- query options, targets and keys -----------------------------------------

def parse_params(query):
    """name -> raw value, in order; names are not decoded here."""
    params = {}
    for item in query.split("&") if query else []:
        name, _, value = item.partition("=")
        params[name] = value
    return params


class Options:
    """The query of a collection read or a subscription key."""

    def __init__(self, query):
        self.params = parse_params(query)
        self.fields = None
        self.sortby = []
        self.limit = None
        self.offset = None
        self.offset_id = None
        self.search = []
        self.error = None
        for name, raw in self.params.items():
            if name == "$fields":
                self.fields = [urllib.parse.unquote(f) for f in raw.split(",")]
            elif name == "$sortby":
                # Sort keys come unencoded (blanks included).
                for item in raw.split(","):
                    self.sortby.append((item[1:], True) if item.startswith("-") else (item, False))
            elif name == "$limit":
                try:
                    self.limit = int(raw)
                except ValueError:
                    self.error = f"bad $limit {raw!r}"
                if self.limit is not None and self.limit < 0:
                    self.error = f"negative $limit {raw}"
            elif name == "$offset":
                try:
                    self.offset = int(raw)
                    if self.offset < 0:
                        self.error = f"negative $offset {raw}"
                except ValueError:
                    self.offset_id = urllib.parse.unquote(raw)
            elif name.startswith("$"):
                continue  # $expand and unknown options change nothing here
            else:
                values = [urllib.parse.unquote(v) for v in raw.split(",")]
                self.search.append((urllib.parse.unquote(name), values))


def value_text(value):
    """A property's text as a property search compares it."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return "%f" % value
    if isinstance(value, str):
        return value
    return ""


def sort_key(name):
    def key(item):
        value = item.get(name)
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            return (0, value, "")
        if value is None:
            return (2, 0, "")
        return (1, 0, value_text(value))
    return key


def element_id(item):
    """An element's "id", None for one that is not an object."""
    return item.get("id") if isinstance(item, dict) else None


def project(item, fields):
    if fields is None or not isinstance(item, dict):
        return item
    return {k: v for k, v in item.items() if k in IDENTITY_KEYS or k in fields}


def select(items, options):
    """Property search, sort order and field list of a collection read."""
    # An element that is not an object is served as the store holds it (a
    # service that sends one is what some tests play), unless a property
    # search asks for members it cannot have.
    chosen = [i for i in items if (not isinstance(i, dict) and not options.search) or (isinstance(i, dict)
              and all(name in i and value_text(i[name]) in values for name, values in options.search))]
    for name, descending in reversed(options.sortby):
        chosen.sort(key=sort_key(name), reverse=descending)
    return [project(i, options.fields) for i in chosen]


def page(items, options, page_size, path, max_limit=None):
    """(data, paging or None) of a collection; raises BadRequest."""
    if options.error:
        raise BadRequest(options.error)
    limit = options.limit if options.limit is not None else page_size
    if max_limit is not None and (limit is None or limit > max_limit):
        limit = max_limit
    total = len(items)
    offset = options.offset or 0
    paging = {}
    if options.offset is None and options.offset_id is not None:
        paging["offsetId"] = options.offset_id
        offset = next((n for n, i in enumerate(items) if element_id(i) == options.offset_id), 0)
    if limit is None:
        return items[offset:], None
    if limit == 0:
        paging.update({"offset": offset, "limit": 0, "total": total})
        return [], paging
    paging.update({"offset": offset, "limit": limit, "total": total, "totalPages": math.ceil(total / limit)})
    others = [f"{k}={v}" for k, v in options.params.items() if k not in ("$limit", "$offset")]

    def link(at):
        return path + "?" + "&".join(others + [f"$limit={limit}", f"$offset={at}"])
    if offset + limit < total:
        paging["next"] = link(offset + limit)
    if offset > 0:
        paging["previous"] = link(max(0, offset - limit))
    return items[offset:offset + limit], paging


def address(base_path, path):
    """(kind, service, resource, id) of a path below the base path, or None."""
    if not path.startswith(base_path):
        return None
    rest = path[len(base_path):]
    if rest.endswith("/"):
        rest = rest[:-1]
    segments = [urllib.parse.unquote(s) for s in rest.split("/")] if rest else []
    kinds = ("root", "service", "resource", "element")
    if len(segments) >= len(kinds) or any(not s for s in segments):
        return None
    return (kinds[len(segments)],) + tuple(segments) + (None,) * (3 - len(segments))


def parse_key(key, base_path):
    before, _, event = key.partition("#")
    path, _, query = before.partition("?")
    where = address(base_path, path)
    kind, service, resource, element = where if where else (None, None, None, None)
    return {"path": path, "query": query, "params": parse_params(query), "event": event, "kind": kind,
            "service": service, "resource": resource, "id": element}


def unsubscribe_form(key):
    """The key as an unsubscribe message names it: without its query."""
    if "?" in key and "#" in key:
        return key[:key.index("?")] + key[key.index("#"):]
    return key


# --- WebSocket framing -------------------------------------------------------

def ws_frame(opcode, payload, fin=True):
    first = (0x80 if fin else 0) | opcode
    size = len(payload)
    if size < 126:
        head = bytes([first, size])
    elif size < 65536:
        head = bytes([first, 126]) + struct.pack("!H", size)
    else:
        head = bytes([first, 127]) + struct.pack("!Q", size)
    return head + payload


def unmask(data, mask):
    if not data:
        return data
    pad = (mask * (len(data) // 4 + 1))[:len(data)]
    return (int.from_bytes(data, "big") ^ int.from_bytes(pad, "big")).to_bytes(len(data), "big")


def read_frame(reader):
    first, second = reader.read(2)
    size = second & 0x7F
    if size == 126:
        size = struct.unpack("!H", reader.read(2))[0]
    elif size == 127:
        size = struct.unpack("!Q", reader.read(8))[0]
    if size > MAX_WS_MESSAGE:
        raise BadRequest(f"frame of {size} bytes")
    masked = bool(second & 0x80)
    mask = reader.read(4) if masked else None
    payload = reader.read(size)
    return bool(first & 0x80), first & 0x0F, masked, unmask(payload, mask) if masked else payload


def split_pieces(data, count):
    count = max(1, min(count, len(data))) if data else 1
    step = -(-len(data) // count) if data else 0
    return [data[i:i + step] for i in range(0, len(data), step)] if data else [b""]


class Link:
    """One accepted connection: its socket, and how the serving thread is to
    end it ("reset" sends a TCP reset)."""

    def __init__(self, sock, number):
        self.sock = sock
        self.number = number
        self.family = "ipv6" if sock.family == socket.AF_INET6 else "ipv4"
        self.ending = None
        self.ws = None

    def end(self, how):
        """Wakes the serving thread, which then closes the socket the way
        asked: reading is shut without a word to the peer, so that a reset
        still goes out as the first thing the peer sees."""
        self.ending = how
        try:
            self.sock.shutdown(socket.SHUT_RD)
        except OSError:
            pass


def reset_close(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class WsConnection:
    """The WebSocket side of a link: its subscriptions and an ordered queue
    of outgoing frames, written by a thread of its own so that a client
    that does not read never blocks the control channel."""

    def __init__(self, link):
        self.link = link
        self.number = link.number
        self.subs = {}  # key -> Subscription, in subscription order
        self.close_sent = False
        self.queue = queue.Queue()
        self.writer = threading.Thread(target=self._write, daemon=True)
        self.writer.start()

    def send(self, opcode, payload, fin=True):
        self.queue.put(ws_frame(opcode, payload, fin))

    def send_text(self, text):
        self.send(OP_TEXT, text.encode())

    def stop(self):
        self.queue.put(None)
        self.writer.join(5)

    def _write(self):
        failed = False
        while True:
            data = self.queue.get()
            if data is None:
                return
            if failed:
                continue
            try:
                self.link.sock.sendall(data)
            except OSError as exc:
                failed = True
                simctl.log(NAME, f"ws {self.number}: send failed: {exc}")


class Subscription:
    def __init__(self, conn, key, info, interval, updatelimit):
        self.conn = conn
        self.key = key
        self.info = info
        self.options = Options(info["query"])
        self.interval = interval
        self.updatelimit = updatelimit
        self.last = None  # text of the last data message sent
        self.sent_at = None  # monotonic time of the last data message
        self.held = False  # a push waits for the update limit

    def describe(self):
        return {"conn": self.conn.number, "key": self.key, "kind": self.info["kind"], "service": self.info["service"],
                "resource": self.info["resource"], "id": self.info["id"], "query": self.info["query"],
                "event": self.info["event"], "interval": self.interval, "updatelimit": self.updatelimit}


class Resource:
    def __init__(self, elements, page_size, rest_page_size=None):
        self.elements = elements
        self.page_size = page_size
        self.rest_page_size = rest_page_size

    def find(self, wanted):
        return next((e for e in self.elements if element_id(e) == wanted), None)


def script_matches(script, request, upgrade):
    if script["upgrade"] != upgrade:
        return False
    if script["method"] not in ("*", request.method):
        return False
    if script.get("path") is not None and script["path"] != request.path:
        return False
    return script.get("target") is None or script["target"] == request.target


def record_matches(record, match):
    for name, expected in match.items():
        contains = name.endswith("~")
        value = record
        for part in (name[:-1] if contains else name).split("."):
            value = value.get(part) if isinstance(value, dict) else None
        if contains:
            if not isinstance(value, str) or expected not in value:
                return False
        elif value != expected:
            return False
    return True


class TolmServer:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.base_path = args.base_path
        self.logs = {"requests": [], "ws": []}
        self.services = []
        self.resources = {}
        self.resolves = {}
        self.links = {}
        self.accepted = 0
        self.hosts = [h for h in args.hosts.split(",") if h]
        self.listeners = []
        self.release_event = threading.Event()
        self.defaults()
        self.open_listeners(args.port)

    def defaults(self):
        self.scripts = []
        self.subscribe_answers = []
        self.refusing = False
        self.close_always = False
        self.idle_close_ms = 0
        self.upgrade_headers = {}
        self.confirm = True
        self.initial = True
        self.element_form = "object"
        self.silent = False
        self.answer_fields = {}

    # --- listening ---------------------------------------------------------

    def open_listeners(self, port):
        """The same port on every host; port 0 takes one that is free on all."""
        for attempt in range(20):
            listeners = []
            try:
                for host in self.hosts:
                    listener = simsocket.Listener.tcp(host, port if not listeners else listeners[0].port,
                                                      self.accept)
                    listener.start()
                    listeners.append(listener)
                self.listeners = listeners
                return
            except OSError:
                for listener in listeners:
                    listener.stop()
                if port != 0 or attempt == 19:
                    raise

    @property
    def port(self):
        return self.listeners[0].port

    def listening(self):
        return all(listener.listening for listener in self.listeners)

    # --- records -----------------------------------------------------------

    def record(self, log, entry):
        """Caller holds the lock."""
        entry["n"] = len(self.logs[log]) + 1
        entry["at_ms"] = now_ms()
        self.logs[log].append(entry)
        self.changed.notify_all()
        return entry

    # --- connections -------------------------------------------------------

    def accept(self, sock):
        with self.lock:
            self.accepted += 1
            number = self.accepted
            refusing = self.refusing
            if not refusing:
                link = Link(sock, number)
                self.links[number] = link
        if refusing:
            reset_close(sock)
            return
        threading.Thread(target=self.serve, args=(link,), daemon=True).start()

    def serve(self, link):
        sock = link.sock
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        reader = Reader(sock)
        how = "close"
        try:
            how = self.serve_http(link, reader) or "close"
        except (OSError, simsocket.Closed, BadRequest, ValueError) as exc:
            if link.ending is None and not isinstance(exc, simsocket.Closed):
                simctl.log(NAME, f"connection {link.number}: {type(exc).__name__}: {exc}")
        finally:
            if link.ws is not None:
                self.ws_ended(link.ws)
            with self.lock:
                self.links.pop(link.number, None)
            if (link.ending or how) == "reset":
                reset_close(sock)
            else:
                simsocket.shutdown(sock)
                sock.close()

    def serve_http(self, link, reader):
        sock = link.sock
        idle_ms = None  # no limit before the first answer
        while link.ending is None:
            if idle_ms is not None:
                with self.lock:
                    idle_ms = idle_ms or self.idle_close_ms
            sock.settimeout(idle_ms / 1000.0 if idle_ms else None)
            try:
                if not reader.buf:
                    reader.fill()
            except socket.timeout:
                return "close"
            sock.settimeout(None)
            request = read_request(reader)
            if request.is_upgrade():
                return self.upgrade(link, reader, request)
            with self.lock:
                answer = self.take_script(request, False) or self.answer(request)
                answer["release"] = self.release_event
                self.record("requests", self.request_record(link, request, answer))
                close_always = self.close_always
            keep = request.keep_alive() and not close_always and not answer.get("close")
            result = self.send_answer(link, request, answer, keep)
            if result is not None:
                return result
            if not keep:
                return "close"
            idle_ms = int(answer.get("idle_close_ms") or 0)
        return link.ending

    def request_record(self, link, request, answer):
        return {"conn": link.number, "family": link.family, "line": request.line, "method": request.method,
                "target": request.target, "path": request.path, "query": request.query,
                "version": request.version, "headers": request.headers,
                "body": request.body.decode("utf-8", "replace"), "chunked": request.chunked,
                "upgrade": request.is_upgrade(), "answer": answer["status"], "fault": answer.get("fault"),
                "rejected": answer.get("rejected")}

    # --- HTTP answers ------------------------------------------------------

    def take_script(self, request, upgrade):
        """The scripted answer for this request, counted down; lock held."""
        for script in self.scripts:
            if not script_matches(script, request, upgrade):
                continue
            if script["skip"] > 0:
                script["skip"] -= 1
                return None
            if script["count"] > 0:
                script["count"] -= 1
                if script["count"] == 0:
                    self.scripts.remove(script)
            return self.scripted_answer(script)
        return None

    @staticmethod
    def scripted_answer(script):
        headers = [[k, str(v)] for k, v in script.get("headers", {}).items()]
        if "json" in script:
            body = compact(script["json"]).encode()
            headers.append(["Content-Type", "application/json"])
        elif script.get("fault") == "html":
            body = HTML_PAGE.encode()
            headers.append(["Content-Type", "text/html"])
        else:
            body = str(script.get("body", "")).encode()
        answer = {"status": int(script.get("status", 200)), "reason": script.get("reason"), "headers": headers,
                  "body": body}
        for name in ("fault", "delay_ms", "idle_close_ms", "stall_ms", "chunk", "pace_ms", "close"):
            if name in script:
                answer[name] = script[name]
        return answer

    def json_answer(self, status, obj, headers=None):
        if isinstance(obj, dict):
            obj = dict(obj, **self.answer_fields)
        return {"status": status, "headers": [["Content-Type", "application/json"]] + (headers or []),
                "body": compact(obj).encode()}

    def error_answer(self, status, text):
        return self.json_answer(status, {"status": reason(status), "message": text})

    def answer(self, request):
        """The answer from the stores; lock held."""
        where = address(self.base_path, request.path)
        if where is None:
            return self.error_answer(404, "no such target")
        kind, service, resource, element = where
        options = Options(request.query)
        try:
            if request.method == "GET":
                return self.get(kind, service, resource, element, options, request.path)
            if request.method == "POST" and kind in ("resource", "element"):
                return self.post(kind, service, resource, element, request.body)
            if request.method == "DELETE" and kind == "element":
                return self.delete(service, resource, element)
        except BadRequest as exc:
            return self.error_answer(400, str(exc))
        return self.error_answer(405, f"{request.method} not served on {kind}")

    def get(self, kind, service, resource, element, options, path):
        if kind == "service" and service in self.resolves:
            return self.resolve_answer(service)
        view = self.view(kind, service, resource, element, options, path, rest=True)
        if view is None:
            return self.error_answer(404, "Not Found")
        data, paging = view
        body = {"data": data}
        if paging is not None:
            body["paging"] = paging
        return self.json_answer(200, body)

    def resolve_answer(self, name):
        plan = self.resolves[name]
        status = int(plan.get("status", 200))
        if status == 307:
            headers = [["Location", plan["location"]]] if plan.get("location") is not None else []
            return {"status": 307, "headers": headers, "body": b""}
        if status == 300:
            return self.json_answer(300, {"data": plan.get("choices", [])})
        if status == 200:
            entry = self.service_entry(name)
            return self.json_answer(200, {"data": [entry] if entry else []})
        return self.error_answer(status, plan.get("message", ""))

    def service_entry(self, name):
        return next((e for e in self.services if isinstance(e, dict) and e.get("name") == name), None)

    def view(self, kind, service, resource, element, options, path, rest=False):
        """(data, paging) of a target, None when it does not exist; lock held."""
        if kind == "root":
            return page(select(self.services, options), options, None, path)
        if kind == "service":
            entry = self.service_entry(service)
            return ([project(entry, options.fields)], None) if entry else None
        store = self.resources.get((service, resource))
        if store is None:
            return None
        if kind == "resource":
            return page(select(store.elements, options), options, store.page_size, path,
                        store.rest_page_size if rest else None)
        found = store.find(element)
        if found is None:
            return None
        found = project(found, options.fields)
        return ([found] if self.element_form == "array" else found), None

    def post(self, kind, service, resource, element, body):
        try:
            fields = json.loads(body.decode() or "null")
        except (UnicodeDecodeError, ValueError):
            fields = None
        if not isinstance(fields, dict):
            return self.error_answer(400, "body is no JSON object")
        store = self.resources.get((service, resource))
        if store is None:
            return self.error_answer(404, "Not Found")
        if kind == "resource":
            fields.setdefault("id", str(uuid.uuid4()))
            location = f"{self.base_path}{service}/{resource}/{fields['id']}"
            fields.setdefault("uri", location)
            store.elements.append(fields)
            self.push(lambda s: s.info["service"] == service and s.info["resource"] == resource)
            return self.json_answer(201, {"data": fields}, [["Location", location]])
        found = store.find(element)
        if found is None:
            return self.error_answer(404, "Not Found")
        found.update({k: v for k, v in fields.items() if k != "id"})
        self.push(lambda s: s.info["service"] == service and s.info["resource"] == resource)
        return self.json_answer(200, {"data": found})

    def delete(self, service, resource, element):
        store = self.resources.get((service, resource))
        if store is None or store.find(element) is None:
            return self.error_answer(404, "Not Found")
        store.elements = [e for e in store.elements if element_id(e) != element]
        self.changed_store(service, resource, gone_id=element)
        return self.json_answer(200, {"status": "OK"})

    def send_answer(self, link, request, answer, keep):
        """Writes the answer; returns how the connection ends when a fault
        ends it, else None."""
        sock = link.sock
        fault = answer.get("fault")
        time.sleep(int(answer.get("delay_ms", 0)) / 1000.0)
        if fault == "close":
            return "close"
        if fault == "moving":
            size = max(1, int(answer.get("chunk", 4096)))
            pace = int(answer.get("pace_ms", 4500)) / 1000.0
            status = answer["status"]
            head = (f"HTTP/1.1 {status} {answer.get('reason') or reason(status)}\r\n"
                    f"Content-Type: application/json\r\nContent-Length: {size * 1000}\r\n\r\n")
            try:
                sock.sendall(head.encode("latin-1") + b" " * size)
                for _ in range(999):
                    if answer["release"].wait(pace) or link.ending is not None:
                        break
                    sock.sendall(b" " * size)
            except OSError:
                pass  # the client went
            return "close"
        if fault == "stall":
            # The event of the moment the request was recorded: a "release"
            # that follows the record ends this stall, however soon it comes.
            until = time.monotonic() + int(answer.get("stall_ms", DEFAULT_STALL_MS)) / 1000.0
            while not answer["release"].wait(0.05) and link.ending is None and time.monotonic() < until:
                pass  # a "drop" ends the stall too
            return "close"
        status = answer["status"]
        phrase = answer.get("reason") or reason(status)
        headers = list(answer.get("headers", []))
        body = answer.get("body", b"")
        bodiless = status in (204, 304) or 100 <= status < 200
        if bodiless:
            body = b""
        elif fault == "chunked":
            headers.append(["Transfer-Encoding", "chunked"])
        elif fault == "no_length":
            keep = False
        else:
            headers.append(["Content-Length", str(len(body))])
        if not keep:
            headers.append(["Connection", "close"])
        head = "\r\n".join([f"HTTP/1.1 {status} {phrase}"] + [f"{k}: {v}" for k, v in headers]) + "\r\n\r\n"
        data = head.encode("latin-1")
        if request.method == "HEAD":
            body = b""
        if fault == "reset":
            sock.sendall(data + body[:len(body) // 2])
            return "reset"
        if fault == "chunked" and not bodiless:
            size = max(1, int(answer.get("chunk", 7)))
            for at in range(0, len(body), size):
                piece = body[at:at + size]
                data += f"{len(piece):x}\r\n".encode() + piece + b"\r\n"
            sock.sendall(data + b"0\r\n\r\n")
        else:
            sock.sendall(data + body)
        return None if keep else "close"

    # --- WebSocket ---------------------------------------------------------

    def upgrade(self, link, reader, request):
        with self.lock:
            answer = self.take_script(request, True)
            if answer is None or answer["status"] == 101:
                answer = self.check_upgrade(request)
            answer["release"] = self.release_event
            self.record("requests", self.request_record(link, request, answer))
        if answer["status"] != 101:
            return self.send_answer(link, request, answer, False) or "close"
        accept = base64.b64encode(hashlib.sha1((request.header("Sec-WebSocket-Key") + WS_GUID).encode())
                                  .digest()).decode()
        head = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                f"Sec-WebSocket-Accept: {accept}\r\n\r\n")
        conn = WsConnection(link)
        with self.lock:
            link.ws = conn
        conn.queue.put(head.encode())
        return self.ws_loop(conn, reader)

    def check_upgrade(self, request):
        """101, or why not; lock held."""
        if not request.header("Sec-WebSocket-Key") or request.header("Sec-WebSocket-Version") != "13":
            return dict(self.error_answer(400, "not a WebSocket handshake"), rejected="handshake headers")
        for name, expected in self.upgrade_headers.items():
            actual = request.header(name)
            if actual != expected:
                why = f"{name}: expected {expected!r}, got {actual!r}"
                return dict(self.error_answer(403, why), rejected=why)
        return {"status": 101}

    def ws_loop(self, conn, reader):
        pieces, first_opcode, masked_all, fragments = [], None, True, 0
        while conn.link.ending is None:
            try:
                fin, opcode, masked, payload = read_frame(reader)
            except (simsocket.Closed, OSError):
                if conn.link.ending is None:
                    with self.lock:
                        self.record("ws", {"conn": conn.number, "opcode": "eof"})
                return conn.link.ending or "close"
            except BadRequest as exc:
                with self.lock:
                    self.record("ws", {"conn": conn.number, "opcode": "error", "text": str(exc)})
                return "close"
            if opcode >= OP_CLOSE:
                if self.ws_control(conn, opcode, payload, masked):
                    return "close"
                continue
            if opcode != OP_CONT:
                pieces, first_opcode, masked_all, fragments = [], opcode, True, 0
            pieces.append(payload)
            masked_all = masked_all and masked
            fragments += 1
            if sum(len(p) for p in pieces) > MAX_WS_MESSAGE:
                return "close"
            if fin:
                self.ws_message(conn, first_opcode, b"".join(pieces), masked_all, fragments)
                pieces = []
        return conn.link.ending

    def ws_control(self, conn, opcode, payload, masked):
        """Handles a control frame; true when the connection is to end."""
        entry = {"conn": conn.number, "opcode": OPCODE_NAMES.get(opcode, str(opcode)), "fin": True,
                 "masked": masked, "payload": payload.decode("latin-1")}
        with self.lock:
            silent = self.silent
            if opcode == OP_CLOSE:
                if len(payload) >= 2:
                    entry["close_code"] = struct.unpack("!H", payload[:2])[0]
                    entry["close_reason"] = payload[2:].decode("utf-8", "replace")
                self.record("ws", entry)
                if not conn.close_sent:
                    conn.close_sent = True
                    conn.send(OP_CLOSE, payload[:2])
                return True
            self.record("ws", entry)
        if opcode == OP_PING and not silent:
            conn.send(OP_PONG, payload)
        return False

    def ws_message(self, conn, opcode, payload, masked, fragments):
        entry = {"conn": conn.number, "opcode": OPCODE_NAMES.get(opcode, str(opcode)), "fin": True,
                 "masked": masked, "fragments": fragments}
        if opcode != OP_TEXT:
            entry["payload"] = payload.decode("latin-1")
            with self.lock:
                self.record("ws", entry)
            return
        text = payload.decode("utf-8", "replace")
        entry["text"] = text
        try:
            message = json.loads(text)
        except ValueError:
            message = None
        entry["json"] = message
        if isinstance(message, dict):
            for name in ("type", "event", "interval", "updatelimit"):
                entry[name] = message.get(name)
            if isinstance(message.get("event"), str):
                entry["key"] = parse_key(message["event"], self.base_path)
        with self.lock:
            kind = entry.get("type")
            if kind == "subscribe" and isinstance(entry.get("event"), str):
                self.subscribe(conn, message)
            elif kind == "unsubscribe" and isinstance(entry.get("event"), str):
                entry["matched"] = self.unsubscribe(conn, message["event"])
            self.record("ws", entry)

    def take_subscribe_answer(self, key, kind):
        for plan in self.subscribe_answers:
            if plan.get("contains", "") in key and plan.get("kind") in (None, kind):
                plan["count"] -= 1
                if plan["count"] == 0:
                    self.subscribe_answers.remove(plan)
                return plan
        return {}

    def subscribe(self, conn, message):
        """Lock held."""
        key = message["event"]
        info = parse_key(key, self.base_path)
        plan = self.take_subscribe_answer(key, info["kind"])
        if plan.get("error") is not None:
            conn.send_text(compact({"type": "error", "event": key, "message": plan["error"]}))
            return
        sub = Subscription(conn, key, info, message.get("interval"), message.get("updatelimit"))
        conn.subs[key] = sub
        if self.silent:
            return
        if plan.get("confirm", self.confirm):
            conn.send_text(compact({"type": "subscribe", "event": key}))
        if plan.get("message") is not None:
            conn.send_text(compact(dict(plan["message"], event=key)))
        elif plan.get("initial", self.initial):
            text = compact(self.data_message(sub))
            sub.last = text
            sub.sent_at = time.monotonic()
            conn.send_text(text)

    def unsubscribe(self, conn, named):
        """Lock held; the key of the ended subscription, or None."""
        for key in list(conn.subs):
            if unsubscribe_form(key) == named or key == named:
                del conn.subs[key]
                if not self.silent and self.confirm:
                    conn.send_text(compact({"type": "unsubscribe", "event": named}))
                return key
        return None

    def data_message(self, sub):
        """What the subscription sees now: data, or an error; lock held."""
        info = sub.info
        try:
            view = self.view(info["kind"], info["service"], info["resource"], info["id"], sub.options,
                             info["path"]) if info["kind"] else None
        except BadRequest as exc:
            return {"type": "error", "event": sub.key, "message": str(exc)}
        if view is None:
            return {"type": "error", "event": sub.key, "message": "Not Found"}
        message = {"type": "data", "event": sub.key, "data": view[0]}
        if view[1] is not None:
            message["paging"] = view[1]
        return message

    def push(self, touched, gone=lambda sub: False):
        """Sends every touched subscription what changed for it; those that
        gone() names get "Gone" and end. Lock held."""
        for link in self.links.values():
            conn = link.ws
            if conn is None:
                continue
            for key, sub in list(conn.subs.items()):
                if not touched(sub):
                    continue
                if gone(sub):
                    del conn.subs[key]
                    if not self.silent:
                        conn.send_text(compact({"type": "error", "event": key, "message": "Gone"}))
                    continue
                text = compact(self.data_message(sub))
                if text != sub.last and not self.silent:
                    self.send_limited(conn, sub, text)

    def limit_of(self, sub):
        """The update limit in seconds that holds back sub's pushes, or 0."""
        limit = sub.updatelimit
        if sub.info["kind"] != "root" or not isinstance(limit, (int, float)) or isinstance(limit, bool):
            return 0
        return max(0, limit) / 1000.0

    def send_limited(self, conn, sub, text):
        """Sends text now, or once the update limit allows; lock held."""
        limit = self.limit_of(sub)
        now = time.monotonic()
        if sub.held:
            return  # the waiting push sends what is current then
        if limit == 0 or sub.sent_at is None or now - sub.sent_at >= limit:
            sub.last = text
            sub.sent_at = now
            conn.send_text(text)
            return
        sub.held = True
        timer = threading.Timer(sub.sent_at + limit - now, self.release_held, (conn, sub))
        timer.daemon = True
        timer.start()

    def release_held(self, conn, sub):
        with self.lock:
            sub.held = False
            if conn.subs.get(sub.key) is not sub or self.silent:
                return
            text = compact(self.data_message(sub))
            if text != sub.last:
                sub.last = text
                sub.sent_at = time.monotonic()
                conn.send_text(text)

    def changed_root(self, gone_name=None):
        self.push(lambda s: s.info["kind"] in ("root", "service"),
                  lambda s: s.info["kind"] == "service" and s.info["service"] == gone_name)

    def changed_store(self, service, resource, gone_id=None, all_gone=False):
        def touched(sub):
            return sub.info["service"] == service and sub.info["resource"] == resource

        def gone(sub):
            return all_gone or (sub.info["kind"] == "element" and sub.info["id"] == gone_id)
        self.push(touched, gone)

    def ws_ended(self, conn):
        with self.lock:
            conn.subs.clear()
        conn.stop()

    def ws_target(self, cmd):
        """The WebSocket connection a command names; lock held."""
        if "conn" in cmd:
            link = self.links.get(int(cmd["conn"]))
            if link is None or link.ws is None:
                raise ValueError(f"no open WebSocket connection {cmd['conn']}")
            return link.ws
        open_ws = [link.ws for link in self.links.values() if link.ws is not None]
        if not open_ws:
            raise ValueError("no open WebSocket connection")
        return max(open_ws, key=lambda c: c.number)

    # --- control: state ----------------------------------------------------

    def cmd_status(self, _cmd):
        with self.lock:
            return {"port": self.port, "hosts": self.hosts, "listening": self.listening(),
                    "base_path": self.base_path, "accepted": self.accepted, "open": sorted(self.links),
                    "websockets": sorted(n for n, link in self.links.items() if link.ws is not None)}

    def cmd_services(self, cmd):
        with self.lock:
            self.services = list(cmd.get("entries", []))
            self.changed_root()

    def cmd_service_put(self, cmd):
        entry = cmd["entry"]
        with self.lock:
            for index, old in enumerate(self.services):
                same_id = "id" in entry and old.get("id") == entry["id"]
                if same_id or ("id" not in entry and "name" in entry and old.get("name") == entry["name"]):
                    self.services[index] = entry
                    break
            else:
                self.services.append(entry)
            self.changed_root()

    def cmd_service_remove(self, cmd):
        with self.lock:
            if "id" in cmd:
                gone = [e for e in self.services if e.get("id") == cmd["id"]]
            else:
                gone = [e for e in self.services if e.get("name") == cmd.get("name")]
            self.services = [e for e in self.services if not any(e is g for g in gone)]
            names = {g.get("name") for g in gone}
            for name in names:
                self.changed_root(gone_name=name)
            if not names:
                self.changed_root()
            return {"removed": len(gone)}

    def cmd_resource(self, cmd):
        resource = Resource(list(cmd.get("elements", [])), cmd.get("page_size"), cmd.get("rest_page_size"))

        def put():
            with self.lock:
                self.resources[(cmd["service"], cmd["resource"])] = resource
                self.changed_store(cmd["service"], cmd["resource"])
        after_ms = cmd.get("after_ms")
        if after_ms is None:
            put()
            return None
        # The time is taken before the timer starts, so that the put never
        # comes before the time told (a slow reply thread would make it so).
        at_ms = now_ms() + max(0, after_ms)
        timer = threading.Timer(max(0, after_ms) / 1000.0, put)
        timer.daemon = True
        timer.start()
        return {"at_ms": at_ms}

    def cmd_resource_remove(self, cmd):
        with self.lock:
            found = self.resources.pop((cmd["service"], cmd["resource"]), None) is not None
            self.changed_store(cmd["service"], cmd["resource"], all_gone=True)
            return {"removed": found}

    def store(self, cmd):
        store = self.resources.get((cmd["service"], cmd["resource"]))
        if store is None:
            raise ValueError(f"no resource {cmd['service']}/{cmd['resource']}")
        return store

    def cmd_element_put(self, cmd):
        element = cmd["element"]
        with self.lock:
            store = self.store(cmd)
            for index, old in enumerate(store.elements):
                if element_id(old) is not None and element_id(old) == element_id(element):
                    store.elements[index] = element
                    break
            else:
                store.elements.append(element)
            self.changed_store(cmd["service"], cmd["resource"])

    def cmd_element_remove(self, cmd):
        with self.lock:
            store = self.store(cmd)
            before = len(store.elements)
            store.elements = [e for e in store.elements if element_id(e) != cmd["id"]]
            self.changed_store(cmd["service"], cmd["resource"], gone_id=cmd["id"])
            return {"removed": before - len(store.elements)}

    def cmd_elements(self, cmd):
        with self.lock:
            return {"elements": list(self.store(cmd).elements)}

    def cmd_resolve(self, cmd):
        with self.lock:
            if cmd.get("clear"):
                self.resolves.pop(cmd["name"], None)
            else:
                self.resolves[cmd["name"]] = dict(cmd)

    def cmd_answer_fields(self, cmd):
        with self.lock:
            self.answer_fields = dict(cmd.get("fields", {}))

    # --- control: HTTP behaviour -------------------------------------------

    def cmd_script(self, cmd):
        script = dict(cmd)
        script.update(method=cmd.get("method", "*"), upgrade=bool(cmd.get("upgrade", False)),
                      count=int(cmd.get("count", 1)), skip=int(cmd.get("skip", 0)))
        with self.lock:
            self.scripts.append(script)

    def cmd_clear_scripts(self, _cmd):
        with self.lock:
            self.scripts = []

    def cmd_release(self, _cmd):
        with self.lock:
            event, self.release_event = self.release_event, threading.Event()
        event.set()

    def cmd_http_settings(self, cmd):
        with self.lock:
            self.close_always = bool(cmd.get("close", self.close_always))
            self.idle_close_ms = int(cmd.get("idle_close_ms", self.idle_close_ms))

    def cmd_refuse(self, cmd):
        with self.lock:
            self.refusing = bool(cmd.get("on", True))

    def cmd_listen(self, cmd):
        for listener in self.listeners:
            listener.cmd_listen(cmd)
        if not cmd.get("on", True) and cmd.get("drop"):
            return self.cmd_drop({})
        return None

    def cmd_drop(self, cmd):
        with self.lock:
            links = list(self.links.values())
        for link in links:
            link.end("reset" if cmd.get("reset") else "close")
        return {"dropped": len(links)}

    # --- control: WebSocket behaviour --------------------------------------

    def cmd_upgrade_check(self, cmd):
        with self.lock:
            self.upgrade_headers = dict(cmd.get("headers", {}))

    def cmd_ws_settings(self, cmd):
        with self.lock:
            self.confirm = bool(cmd.get("confirm", self.confirm))
            self.initial = bool(cmd.get("initial", self.initial))
            self.element_form = cmd.get("element_form", self.element_form)

    def cmd_subscribe_answer(self, cmd):
        plan = dict(cmd)
        plan["count"] = int(cmd.get("count", 1))
        with self.lock:
            self.subscribe_answers.append(plan)

    def cmd_ws_push(self, cmd):
        with self.lock:
            conn = self.ws_target(cmd)
            key = None
            if "match" in cmd:
                key = next((k for k in conn.subs if cmd["match"] in k), None)
                if key is None:
                    raise ValueError(f"no subscription holds {cmd['match']!r}")
            if "text" in cmd:
                payloads = [cmd["text"].encode()]
            else:
                messages = [dict(m) for m in cmd.get("messages", [])]
                for message in messages:
                    if key is not None:
                        message.setdefault("event", key)
                texts = [compact(m) for m in messages]
                if "size" in cmd and messages:
                    others = sum(len(t.encode()) + 1 for t in texts[1:]) if cmd.get("join") else 0
                    texts[0] = self.padded(messages[0], int(cmd["size"]) - others)
                payloads = ["\n".join(texts).encode()] if cmd.get("join") else [t.encode() for t in texts]
            opcode = OP_BINARY if cmd.get("binary") else OP_TEXT
            for payload in payloads:
                parts = split_pieces(payload, int(cmd.get("fragments", 1)))
                for index, part in enumerate(parts):
                    conn.send(opcode if index == 0 else OP_CONT, part, fin=index == len(parts) - 1)
                    if index == 0 and len(parts) > 1 and "ping_between" in cmd:
                        # Control frames may stand between the fragments of a message.
                        conn.send(OP_PING, str(cmd["ping_between"]).encode())
            return {"conn": conn.number, "event": key, "sizes": [len(p) for p in payloads]}

    @staticmethod
    def padded(message, size):
        """The message's text with a "pad" member that makes it size bytes."""
        bare = compact(dict(message, pad="")).encode()
        if size < len(bare):
            raise ValueError(f"size {size} is below the message's own {len(bare)} bytes")
        return compact(dict(message, pad="x" * (size - len(bare))))

    def cmd_ws_ping(self, cmd):
        with self.lock:
            conn = self.ws_target(cmd)
            conn.send(OP_PING, str(cmd.get("payload", "")).encode())
            return {"conn": conn.number}

    def cmd_ws_close(self, cmd):
        with self.lock:
            conn = self.ws_target(cmd)
            payload = b""
            if not cmd.get("empty"):
                payload = struct.pack("!H", int(cmd.get("code", 1000))) + str(cmd.get("reason", "")).encode()
            conn.close_sent = True
            conn.send(OP_CLOSE, payload)
            return {"conn": conn.number}

    def cmd_ws_abort(self, cmd):
        with self.lock:
            conn = self.ws_target(cmd)
        conn.link.end("reset")
        return {"conn": conn.number}

    def cmd_ws_silent(self, cmd):
        with self.lock:
            self.silent = bool(cmd.get("on", True))

    def cmd_subscriptions(self, _cmd):
        with self.lock:
            return {"subscriptions": [sub.describe() for link in self.links.values() if link.ws
                                      for sub in link.ws.subs.values()]}

    # --- control: records --------------------------------------------------

    def cmd_requests(self, _cmd):
        with self.lock:
            return {"requests": list(self.logs["requests"])}

    def cmd_ws_log(self, _cmd):
        with self.lock:
            return {"records": list(self.logs["ws"])}

    def cmd_wait(self, cmd):
        log = self.logs[cmd.get("log", "requests")]
        match = cmd.get("match", {})
        since = int(cmd.get("since", 0))
        count = int(cmd.get("count", 1))
        deadline = time.monotonic() + int(cmd.get("timeout_ms", 5000)) / 1000.0
        with self.lock:
            while True:
                found = [r for r in log if r["n"] > since and record_matches(r, match)]
                if len(found) >= count:
                    return {"count": len(found), "records": found}
                left = deadline - time.monotonic()
                if left <= 0:
                    return {"ok": False, "error": "time-out", "count": len(found), "records": found}
                self.changed.wait(left)

    def cmd_wait_requests(self, cmd):
        reply = self.cmd_wait(dict(cmd, log="requests", match={}))
        reply.pop("records", None)
        return reply

    def cmd_clear_logs(self, _cmd):
        with self.lock:
            for log in self.logs.values():
                log.clear()

    def cmd_reset(self, _cmd):
        with self.lock:
            self.defaults()

    COMMANDS = ("status", "services", "service_put", "service_remove", "resource", "resource_remove",
                "element_put", "element_remove", "elements", "resolve", "answer_fields", "script",
                "clear_scripts", "release", "http_settings", "refuse", "listen", "drop", "upgrade_check",
                "ws_settings", "subscribe_answer", "ws_push", "ws_ping", "ws_close", "ws_abort", "ws_silent",
                "subscriptions", "requests", "ws_log", "wait", "wait_requests", "clear_logs", "reset")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--hosts", default="127.0.0.1,::1", help="comma-separated loopback addresses")
    parser.add_argument("--base-path", default="/", help="path ahead of every service name")
    parser.add_argument("--down", action="store_true", help="start without listening")
    parser.add_argument("--control", required=True)
    args = parser.parse_args()

    server = TolmServer(args)
    if args.down:
        for listener in server.listeners:
            listener.stop()
    ctl = simctl.ControlServer(args.control)
    ctl.handle_methods(server, TolmServer.COMMANDS)
    ctl.start()
    simctl.log(NAME, "listening on " + ", ".join(f"[{h}]:{server.port}" for h in server.hosts)
               + (" (down)" if args.down else ""))
    threading.Event().wait()


if __name__ == "__main__":
    main()
