"""Control channel shared by the simulators.

Every simulator takes ``--control PATH``: a UNIX stream socket on which a test
sends one JSON object per line and reads one JSON object per line back. The
socket exists once the simulator is ready to serve its peer, so a test waits
for it before it starts the code under test.

A simulator registers handlers by command name::

    ctl = ControlServer(path)
    ctl.handle("answer", lambda cmd: {...})
    ctl.handle_methods(daemon, ["status"])   # "status" runs daemon.cmd_status
    ctl.start()            # serves on a thread of its own

Replies always carry "ok": true or false (and "error" when false).
"""

import json
import sys
import threading

import simsocket  # beside this file, like every simulator


def log(name, *parts):
    print(f"[{name}]", *parts, file=sys.stderr, flush=True)


class ControlServer:
    def __init__(self, path):
        self.path = path
        self.handlers = {}
        self._lock = threading.Lock()

    def handle(self, name, fn):
        self.handlers[name] = fn

    def handle_methods(self, owner, names, wrap=None):
        """Serves each command name by owner's method cmd_<name>, passed
        through wrap when given."""
        for name in names:
            fn = getattr(owner, "cmd_" + name)
            self.handle(name, wrap(fn) if wrap else fn)

    def start(self):
        server = simsocket.bind_unix(self.path, backlog=8, parents=False)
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
