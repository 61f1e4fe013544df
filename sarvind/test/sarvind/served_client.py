#!/usr/bin/env python3
"""A local client of the token service's served services, for the tests.

  served_client.py get  PORT PATH SWID            one GET
  served_client.py post PORT PATH SWID BODY       one POST with a JSON body
  served_client.py subscribe PORT EVENT SWID N LIMIT_S [UNTIL]
                                                  subscribes EVENT over WebSocket
                                                  and prints the first N messages
                                                  received within LIMIT_S, or
                                                  those up to the first that
                                                  contains UNTIL

  served_client.py rawget PORT PATH_HEX SWID_HEX   one GET whose request
                                                  target and "X-SWID" are the
                                                  given bytes, unchecked

An empty SWID ("-") sends no "X-SWID". GET and POST print the status on the
first line and the body on the second; subscribe prints one message a line.
"""

import asyncio
import http.client
import json
import socket
import sys


def request(method, port, path, swid, body=None):
    conn = http.client.HTTPConnection("::1", int(port), timeout=20)
    headers = {}
    if swid != "-":
        headers["X-SWID"] = swid
    if body is not None:
        headers["Content-Type"] = "application/json"
    try:
        conn.request(method, path, body=body, headers=headers)
        response = conn.getresponse()
        print(response.status)
        print(response.read().decode("utf-8", "replace"))
    finally:
        conn.close()
    return 0


def raw_get(port, path_hex, swid_hex):
    """Bytes that a well-behaved client library refuses to send."""
    request = (b"GET " + bytes.fromhex(path_hex) + b" HTTP/1.1\r\nHost: localhost\r\n"
               + b"X-SWID: " + bytes.fromhex(swid_hex) + b"\r\nConnection: close\r\n\r\n")
    with socket.create_connection(("::1", int(port)), timeout=20) as conn:
        conn.sendall(request)
        answer = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    status = head.split(b" ")[1].decode("ascii", "replace") if b" " in head else "0"
    print(status)
    print(body.decode("utf-8", "replace"))
    return 0


async def subscribe(port, event, swid, count, limit, until=None):
    import websockets  # Debian's python3-websockets

    headers = {"X-SWID": swid} if swid != "-" else {}
    service = event.strip("/").split("/")[0] or "tokenmanagement"
    async with websockets.connect(f"ws://[::1]:{port}/{service}", extra_headers=headers, open_timeout=20) as ws:
        await ws.send(json.dumps({"type": "subscribe", "event": event}))
        loop = asyncio.get_running_loop()
        deadline = loop.time() + float(limit)
        for _ in range(int(count)):
            left = deadline - loop.time()
            if left <= 0:
                return 1
            try:
                message = await asyncio.wait_for(ws.recv(), timeout=left)
            except asyncio.TimeoutError:
                return 1
            print(message.replace("\n", " "), flush=True)
            if until and until in message:
                return 0
    return 0


def main(argv):
    if len(argv) == 4 and argv[0] == "get":
        return request("GET", argv[1], argv[2], argv[3])
    if len(argv) == 5 and argv[0] == "post":
        return request("POST", argv[1], argv[2], argv[3], argv[4])
    if len(argv) == 4 and argv[0] == "rawget":
        return raw_get(argv[1], argv[2], argv[3])
    if len(argv) in (6, 7) and argv[0] == "subscribe":
        return asyncio.run(subscribe(*argv[1:]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
