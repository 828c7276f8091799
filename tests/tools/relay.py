"""A TCP relay on 127.0.0.1 in front of a local port, for the admin page's browser runs.

It counts the bytes each way (what a page costs on the wire), and can be cut: refuse() lets the
open connections be and refuses new ones, block() also ends an open connection as soon as it
carries a new request (a waiting answer still comes; a request over a kept-alive connection
fails), cut() ends the open ones at once, up() serves again on the same port. time_out() answers
the requests still waiting for their answer with 504 and ends them, as a proxy that waits less
long than the program does.
"""

from __future__ import annotations

import socket
import threading


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Relay:
    def __init__(self, target: int):
        self.target = target
        self.port = free_port()
        self.lock = threading.Lock()
        self.sent = 0  # towards the target (requests)
        self.received = 0  # from the target (answers)
        self.open: list[socket.socket] = []
        self.pairs: list[dict] = []  # per connection: the two sockets, bytes each way
        self.listener: socket.socket | None = None
        self.blocking = False
        self.up()

    def up(self) -> None:
        self.blocking = False
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(64)
        self.listener = s
        threading.Thread(target=self._accept, args=(s,), daemon=True).start()

    def refuse(self) -> None:
        if self.listener is not None:
            # A close alone would leave the thread in accept() taking one more connection.
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()
            self.listener = None

    def block(self) -> None:
        self.blocking = True
        self.refuse()

    def cut(self) -> None:
        self.refuse()
        with self.lock:
            for c in self.open:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()
            self.open.clear()
            self.pairs.clear()

    def reset(self) -> None:
        with self.lock:
            self.sent = self.received = 0

    def counts(self) -> tuple[int, int]:
        """(bytes sent to the target, bytes received from it) since the last reset."""
        with self.lock:
            return self.sent, self.received

    def _accept(self, listener: socket.socket) -> None:
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                client.close()
                continue
            pair = {"client": client, "server": server, "sent": 0, "received": 0}
            with self.lock:
                self.open += [client, server]
                self.pairs.append(pair)
            for a, b, way in ((client, server, "sent"), (server, client, "received")):
                threading.Thread(target=self._pump, args=(a, b, way, pair), daemon=True).start()

    def _waiting(self) -> list[dict]:
        return [p for p in self.pairs if p["sent"] > 0 and p["received"] == 0 and not p.get("end")]

    def waiting(self) -> int:
        """Requests that went through and have no answer yet."""
        with self.lock:
            return len(self._waiting())

    def time_out(self) -> int:
        with self.lock:
            late = self._waiting()
            for p in late:
                p["end"] = True
        for p in late:
            try:
                p["client"].sendall(b"HTTP/1.1 504 Gateway Time-out\r\nContent-Length: 0\r\n"
                                    b"Connection: close\r\n\r\n")
            except OSError:
                pass
            for s in (p["client"], p["server"]):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        return len(late)

    def _pump(self, a: socket.socket, b: socket.socket, way: str, pair: dict) -> None:
        try:
            while True:
                data = a.recv(65536)
                if not data or (way == "sent" and self.blocking):
                    break
                with self.lock:
                    setattr(self, way, getattr(self, way) + len(data))
                    pair[way] += len(data)
                b.sendall(data)
        except OSError:
            pass
        finally:
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
