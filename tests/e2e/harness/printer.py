"""A fake network receipt printer: raw TCP on a loopback address.

Each connection is one delivery; the printer keeps the bytes of every connection and whether the
sender finished it (end of stream) or it broke off. Modes:
  accept  read everything as fast as it comes;
  slow    read a trickle at a time, so a large document keeps the sender blocked in its write;
  refuse  nothing listens on the port (connections are refused), until `accept()` or `slow()`
          listens again on the same port.
"""

from __future__ import annotations

import socket
import threading
import time
from dataclasses import dataclass, field

from . import wait


@dataclass
class Delivery:
    data: bytearray = field(default_factory=bytearray)
    opened_at: float = field(default_factory=time.monotonic)
    closed_at: float | None = None
    finished: bool = False  # the sender shut down its side: the stream is whole

    @property
    def open(self) -> bool:
        return self.closed_at is None


class FakePrinter:
    SLOW_CHUNK = 1024
    SLOW_PAUSE = 0.05  # about 20 KiB/s

    def __init__(self, host: str = "127.0.0.1", port: int = 0, mode: str = "accept"):
        self.host = host
        self._lock = threading.Condition()
        self.deliveries: list[Delivery] = []
        self._mode = "accept"
        self._listener: socket.socket | None = None
        self._closed = False
        self.port = port
        self._listen()
        self.set_mode(mode)

    # ---- modes --------------------------------------------------------------------------------
    def set_mode(self, mode: str) -> None:
        assert mode in ("accept", "slow", "refuse"), mode
        with self._lock:
            self._mode = mode
        if mode == "refuse":
            self._unlisten()
        else:
            self._listen()

    def accept(self) -> None:
        self.set_mode("accept")

    def slow(self) -> None:
        self.set_mode("slow")

    def refuse(self) -> None:
        self.set_mode("refuse")

    def close(self) -> None:
        self._closed = True
        self._unlisten()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- what arrived -------------------------------------------------------------------------
    def documents(self) -> list[bytes]:
        """The whole streams received, in the order their connections were opened."""
        with self._lock:
            return [bytes(d.data) for d in self.deliveries if d.finished]

    def all_deliveries(self) -> list[Delivery]:
        with self._lock:
            return list(self.deliveries)

    def wait_for_documents(self, count: int, timeout: float = 30.0) -> list[bytes]:
        return wait.until(lambda: (docs := self.documents()) and len(docs) >= count and docs,
                          timeout=timeout, what=f"{count} whole document(s) at printer port {self.port}")

    # ---- the socket side ----------------------------------------------------------------------
    def _listen(self) -> None:
        with self._lock:
            if self._listener is not None or self._closed:
                return
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            # A small receive buffer (inherited by accepted connections) makes a slow read hold
            # the sender up instead of letting the kernel swallow the whole document.
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            listener.bind((self.host, self.port))
            listener.listen(16)
            self.port = listener.getsockname()[1]
            self._listener = listener
        threading.Thread(target=self._accept_loop, args=(listener,), name=f"printer-{self.port}",
                         daemon=True).start()

    def _unlisten(self) -> None:
        with self._lock:
            listener, self._listener = self._listener, None
        if listener is not None:
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()

    def _accept_loop(self, listener: socket.socket) -> None:
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            delivery = Delivery()
            with self._lock:
                self.deliveries.append(delivery)
                self._lock.notify_all()
            threading.Thread(target=self._read, args=(connection, delivery), daemon=True).start()

    def _read(self, connection: socket.socket, delivery: Delivery) -> None:
        with connection:
            try:
                while True:
                    with self._lock:
                        slow = self._mode == "slow"
                    chunk = connection.recv(self.SLOW_CHUNK if slow else 65536)
                    if not chunk:
                        with self._lock:
                            delivery.finished = True
                        break
                    with self._lock:
                        delivery.data.extend(chunk)
                    if slow:
                        time.sleep(self.SLOW_PAUSE)
            except OSError:
                pass  # reset by the sender: the delivery stays unfinished
            finally:
                with self._lock:
                    delivery.closed_at = time.monotonic()
                    self._lock.notify_all()
