"""Control channel shared by the simulators.

Every simulator takes ``--control PATH``: a UNIX stream socket on which a test
sends one JSON object per line and reads one JSON object per line back. The
socket exists once the simulator is ready to serve its peer, so a test waits
for it before it starts the code under test.

A simulator registers handlers by command name::

    ctl = ControlServer(path)
    ctl.handle("answer", lambda cmd: {...})
    ctl.start()            # serves on a thread of its own

Replies always carry "ok": true or false (and "error" when false).
"""

import json
import os
import socket
import sys
import threading


def log(name, *parts):
    print(f"[{name}]", *parts, file=sys.stderr, flush=True)


class ControlServer:
    def __init__(self, path):
        self.path = path
        self.handlers = {}
        self._lock = threading.Lock()

    def handle(self, name, fn):
        self.handlers[name] = fn

    def start(self):
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(self.path)
        server.listen(8)
        threading.Thread(target=self._accept, args=(server,), daemon=True).start()

    def _accept(self, server):
        while True:
            conn, _ = server.accept()
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn, conn.makefile("rwb") as stream:
            for line in stream:
                try:
                    cmd = json.loads(line)
                    fn = self.handlers.get(cmd.get("cmd"))
                    if fn is None:
                        reply = {"ok": False, "error": f"unknown command {cmd.get('cmd')!r}"}
                    else:
                        with self._lock:
                            reply = fn(cmd) or {}
                        reply.setdefault("ok", True)
                except Exception as exc:  # a broken command must not kill the simulator
                    reply = {"ok": False, "error": f"{type(exc).__name__}: {exc}"}
                stream.write((json.dumps(reply) + "\n").encode())
                stream.flush()
