#!/usr/bin/env python3
"""The token service as a local client sees it (used by scripts/run).

  demo.py wait    PORT LIMIT_S          until the service answers HTTP on [::1]:PORT
  demo.py rest    PORT SWID OID         GET the OID's access token; prints the
                                        answer once it carries a token
  demo.py renewal PORT SWID OID LIMIT_S subscribe the OID's token element over
                                        WebSocket and wait for a renewed token

Exit status 0 when the step worked, 1 otherwise (the reason on stderr).
Tokens are demonstration values from the simulated backend.
"""

import asyncio
import http.client
import json
import sys
import time


def get(port, path, swid):
    conn = http.client.HTTPConnection("::1", port, timeout=5)
    try:
        conn.request("GET", path, headers={"X-SWID": swid} if swid else {})
        response = conn.getresponse()
        return response.status, response.read().decode("utf-8", "replace")
    finally:
        conn.close()


def element_of(body):
    data = json.loads(body).get("data")
    if isinstance(data, list):
        return data[0] if data else None
    return data


def cmd_wait(port, limit):
    deadline = time.monotonic() + float(limit)
    last = ""
    while time.monotonic() < deadline:
        try:
            status, _ = get(int(port), "/tokenmanagement/accessTokens", None)
            print(f"the service answers on [::1]:{port} (HTTP {status})")
            return 0
        except OSError as error:
            last = str(error)
        time.sleep(0.2)
    print(f"no answer on [::1]:{port} within {limit} s ({last})", file=sys.stderr)
    return 1


def cmd_rest(port, swid, oid, limit=20.0):
    path = f"/tokenmanagement/accessTokens?name={oid}"
    print(f"$ curl -s -H 'X-SWID: {swid}' 'http://[::1]:{port}{path}'")
    deadline = time.monotonic() + limit
    first = True
    waited = False
    while True:
        status, body = get(int(port), path, swid)
        if status == 503 and time.monotonic() <= deadline:
            # Not ready yet: the list of allowed OIDs has not come yet.
            if not waited:
                print(f"HTTP {status} {body}")
                print("(the service is not ready yet; asking again)")
                waited = True
            time.sleep(0.2)
            continue
        element = element_of(body) if status == 200 else None
        if first or (element and element.get("token")):
            print(f"HTTP {status} {body}")
        if status != 200:
            print(f"the token request was answered {status}", file=sys.stderr)
            return 1
        if element and element.get("token"):
            return 0
        if first:
            print("(no token cached yet: the service fetches it from the backend; asking again)")
            first = False
        if time.monotonic() > deadline:
            print(f"no token within {limit} s", file=sys.stderr)
            return 1
        time.sleep(0.2)


async def renewal(port, swid, oid, limit):
    import websockets  # Debian's python3-websockets

    status, body = get(int(port), f"/tokenmanagement/accessTokens?name={oid}", swid)
    element = element_of(body) if status == 200 else None
    if not element or not element.get("id"):
        print(f"no token element for {oid} (HTTP {status})", file=sys.stderr)
        return 1
    event = f"/tokenmanagement/accessTokens/{element['id']}"
    url = f"ws://[::1]:{port}/tokenmanagement"
    request = json.dumps({"type": "subscribe", "event": event})
    print(f"WebSocket {url} (X-SWID: {swid})  >> {request}")
    async with websockets.connect(url, extra_headers={"X-SWID": swid}, open_timeout=5) as ws:
        await ws.send(request)
        deadline = time.monotonic() + float(limit)
        first_token = element.get("token")
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                print(f"no renewed token within {limit} s", file=sys.stderr)
                return 1
            try:
                message = await asyncio.wait_for(ws.recv(), timeout=left)
            except asyncio.TimeoutError:
                continue
            print(f"<< {message}")
            answer = json.loads(message)
            if answer.get("status") == "error":
                print("the subscription was refused", file=sys.stderr)
                return 1
            # An element's update carries the element as a list of one.
            data = answer.get("data") if answer.get("type") == "data" else None
            if isinstance(data, list):
                data = data[0] if data else None
            token = data.get("token") if isinstance(data, dict) else None
            if token and first_token and token != first_token:
                print("the subscriber received the renewed token")
                return 0
            first_token = first_token or token


def main(argv):
    if len(argv) >= 3 and argv[0] == "wait":
        return cmd_wait(argv[1], argv[2])
    if len(argv) >= 4 and argv[0] == "rest":
        return cmd_rest(argv[1], argv[2], argv[3])
    if len(argv) >= 5 and argv[0] == "renewal":
        return asyncio.run(renewal(argv[1], argv[2], argv[3], argv[4]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (OSError, ValueError, KeyError) as error:
        print(f"{type(error).__name__}: {error}", file=sys.stderr)
        sys.exit(1)
