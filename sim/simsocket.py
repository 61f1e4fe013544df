"""Socket plumbing shared by the simulators.

Listening sockets that can stop and listen again, exact reads, quiet
shutdowns, and the log of requests that tests read and wait on
("requests" and "wait_requests" on the control channel, see simctl.py).
"""

import os
import socket
import sys
import threading
import time


class Closed(ConnectionError):
    """The peer went away in the middle of a message."""


def read_exact(sock, size):
    """Exactly size bytes; raises Closed when the peer closes before."""
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise Closed("closed")
        data += chunk
    return data


def read_at_most(sock, size):
    """Up to size bytes: fewer only when the peer closed or the socket failed."""
    data = b""
    while len(data) < size:
        try:
            chunk = sock.recv(size - len(data))
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


def shutdown(sock):
    """Ends both directions, so that every thread blocked on sock wakes up."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def bind_unix(path, backlog=16, parents=True):
    """A UNIX stream socket listening at path, in place of whatever was there."""
    if parents:
        os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(backlog)
    return server


class Connection:
    """One accepted connection: each send goes out whole under a lock (a
    failed send is logged, not raised), and close wakes its reader."""

    def __init__(self, sock, name):
        self.sock = sock
        self.name = name
        self.send_lock = threading.Lock()
        self.open = True

    def send(self, data):
        with self.send_lock:
            self._send(data)

    def _send(self, data):
        """Caller holds send_lock."""
        if not data:
            return
        try:
            self.sock.sendall(data)
        except OSError as exc:
            print(f"[{self.name}]", "send failed:", exc, file=sys.stderr, flush=True)

    def close(self):
        self.open = False
        shutdown(self.sock)


def bind_tcp(host, port, backlog=16):
    """A TCP socket listening on host:port (IPv6 when host holds a colon);
    port 0 takes a free port, which getsockname() tells."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, port))
    server.listen(backlog)
    return server


class Listener:
    """Accepts connections on a thread of its own and hands each socket to
    on_accept (called on that thread). It can stop listening and listen
    again; stopped, a UNIX socket's file is gone, so clients find no one."""

    def __init__(self, open_socket, on_accept, path=None):
        self.open_socket = open_socket
        self.on_accept = on_accept
        self.path = path
        self.server = None

    @classmethod
    def unix(cls, path, on_accept, backlog=16):
        return cls(lambda: bind_unix(path, backlog), on_accept, path)

    @classmethod
    def tcp(cls, host, port, on_accept, backlog=16):
        """Listens on host:port; with port 0 the first free port taken is
        kept, so that listening again comes back on the same port."""
        listener = cls(None, on_accept)
        listener.port = port

        def open_socket():
            server = bind_tcp(host, listener.port, backlog)
            listener.port = server.getsockname()[1]
            return server

        listener.open_socket = open_socket
        return listener

    @property
    def listening(self):
        return self.server is not None

    def start(self):
        server = self.open_socket()
        self.server = server
        threading.Thread(target=self._accept, args=(server,), daemon=True).start()

    def stop(self):
        server, self.server = self.server, None
        if server is None:
            return
        if self.path is not None:
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass
        shutdown(server)
        server.close()

    def cmd_listen(self, cmd):
        """The "listen" control command: {"on": bool}."""
        if cmd.get("on", True):
            if self.server is None:
                self.start()
        else:
            self.stop()

    def _accept(self, server):
        while True:
            try:
                sock, _ = server.accept()
            except OSError:
                return  # stopped
            self.on_accept(sock)


class RequestLog:
    """What a simulator read from its clients, one entry a request, guarded
    by its owner's lock."""

    def __init__(self, lock):
        self.lock = lock
        self.changed = threading.Condition(lock)
        self.items = []

    def add(self, request):
        with self.lock:
            self.items.append(request)
            self.changed.notify_all()

    def cmd_requests(self, _cmd):
        with self.lock:
            return {"requests": list(self.items)}

    def cmd_wait_requests(self, cmd):
        """Waits until "count" requests came (default 1), at most "timeout_ms"."""
        count = int(cmd.get("count", 1))
        deadline = time.monotonic() + int(cmd.get("timeout_ms", 5000)) / 1000.0
        with self.lock:
            while len(self.items) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return {"ok": False, "count": len(self.items), "error": "time-out"}
                self.changed.wait(left)
            return {"count": len(self.items)}


class UnixDaemon:
    """Scaffolding of a daemon simulator on a UNIX stream socket: the lock
    its state lives under, the listener, the count of accepted connections,
    the request log, and the control commands "requests", "wait_requests"
    and "listen".

    A subclass serves each connection in serve(*args) on a thread of its
    own; admit(sock), called on the accept thread with the lock held, makes
    those arguments (by default the socket alone)."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.requests = RequestLog(self.lock)
        self.accepted = 0
        self.listener = Listener.unix(path, self._accept)

    def listen(self):
        self.listener.start()

    def admit(self, sock):
        return (sock,)

    def serve(self, *args):
        raise NotImplementedError

    def _accept(self, sock):
        with self.lock:
            self.accepted += 1
            args = self.admit(sock)
        threading.Thread(target=self.serve, args=args, daemon=True).start()

    def cmd_requests(self, cmd):
        return self.requests.cmd_requests(cmd)

    def cmd_wait_requests(self, cmd):
        return self.requests.cmd_wait_requests(cmd)

    def cmd_listen(self, cmd):
        self.listener.cmd_listen(cmd)
