"""A fake cloud print service over HTTPS on a loopback address.

It behaves like the real service as far as the agent can tell: the pairing endpoint answers the
page's CORS preflight and its form post; the job list holds every job that has not been
acknowledged yet (so a job whose acknowledgement never came is sent again, as the real service
does); an acknowledgement removes its job. Every request is recorded with its headers and body so
that tests can assert on exactly what the agent sent.
"""

from __future__ import annotations

import json
import socket
import ssl
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import wait

PAIR_PATH = "/device/printer/pair.php"
JOBS_PATH = "/device/printer/jobs.php"
ACK_PATH = "/device/printer/ack.php"


@dataclass
class Request:
    method: str
    path: str
    headers: dict[str, str]  # lower-case names; repeated headers joined with ", "
    body: bytes
    at: float = field(default_factory=time.monotonic)

    def header(self, name: str) -> str | None:
        return self.headers.get(name.lower())

    def form(self) -> list[tuple[str, str]]:
        return urllib.parse.parse_qsl(self.body.decode("utf-8"), keep_blank_values=True, strict_parsing=False)


def job(job_id: int, text_b64: str, ip: str | None = "127.0.0.1", port: int | None = None,
        copies: int | None = None, alias: str = "Kitchen", content_type: str = "text/plain") -> dict:
    """One job as the service spells it."""
    entry: dict = {"id": job_id, "alias": alias, "contentType": content_type, "base64": text_b64}
    if ip is not None:
        entry["ip"] = ip
    if port is not None:
        entry["port"] = port
    if copies is not None:
        entry["copies"] = copies
    return entry


class PortBusy(RuntimeError):
    pass


class FakeCloudService:
    def __init__(self, cert_file: str, key_file: str, port: int = 0, host: str = "127.0.0.1"):
        self._lock = threading.Condition()
        self.requests: list[Request] = []
        self._pending: list[dict] = []
        self._ack_hooks: dict[int, list] = {}
        self.revoked = False
        self.accepted_token: str | None = None
        self.pair_status = 200
        self.pair_reply: dict = {"success": True, "device_token": "", "message": "paired"}

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_file, key_file)
        # The agent's HTTP client offers HTTP/2; this server speaks HTTP/1.1 only.
        context.set_alpn_protocols(["http/1.1"])
        self._context = context

        service = self

        class Handler(_Handler):
            owner = service

        try:
            self._server = _TlsServer((host, port), Handler, context)
        except OSError as error:
            raise PortBusy(f"cannot listen on {host}:{port} for the fake cloud service: {error}. "
                           "The test build has this address compiled in; stop whatever holds the port.") from error
        self.port = self._server.server_address[1]
        self.base_url = f"https://{host}:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, name="fake-service", daemon=True)

    # ---- life ---------------------------------------------------------------------------------
    def start(self) -> "FakeCloudService":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- scripting ----------------------------------------------------------------------------
    def pair_with(self, token: str, success=True, message: str = "paired", status: int = 200) -> None:
        with self._lock:
            self.pair_status = status
            self.pair_reply = {"success": success, "device_token": token, "message": message}
            self.accepted_token = token

    def add_jobs(self, *jobs: dict) -> None:
        """Adds jobs to the list the next polls return, all in one step and in this order."""
        with self._lock:
            self._pending.extend(jobs)
            self._lock.notify_all()

    def on_ack(self, job_id: int, action) -> None:
        """Runs `action()` (outside the lock) right after the acknowledgement of `job_id`."""
        with self._lock:
            self._ack_hooks.setdefault(job_id, []).append(action)

    def revoke(self) -> None:
        with self._lock:
            self.revoked = True

    def pending_ids(self) -> list[int]:
        with self._lock:
            return [entry["id"] for entry in self._pending]

    # ---- what arrived -------------------------------------------------------------------------
    def recorded(self, method: str | None = None, path: str | None = None) -> list[Request]:
        with self._lock:
            return [r for r in self.requests
                    if (method is None or r.method == method) and (path is None or r.path == path)]

    def polls(self) -> list[Request]:
        return self.recorded("GET", JOBS_PATH)

    def acks(self) -> list[Request]:
        return self.recorded("POST", ACK_PATH)

    def acked_ids(self) -> list[int]:
        ids = []
        for request in self.acks():
            fields = dict(request.form())
            ids.append(int(fields["id"]))
        return ids

    def wait_for(self, predicate, timeout: float = 30.0, what: str = "a request"):
        return wait.until(predicate, timeout=timeout, what=what)

    def wait_for_poll(self, after: float = 0.0, timeout: float = 30.0) -> Request:
        return wait.until(lambda: next((r for r in self.polls() if r.at > after), None),
                          timeout=timeout, what=f"a job poll on {self.base_url}")

    # ---- request handling (called by the handler) ---------------------------------------------
    def _record(self, request: Request) -> None:
        with self._lock:
            self.requests.append(request)
            self._lock.notify_all()

    def _jobs_reply(self, request: Request) -> tuple[int, bytes]:
        with self._lock:
            authorization = request.header("Authorization")
            if self.revoked or (self.accepted_token is not None
                                and authorization != f"Bearer {self.accepted_token}"):
                return 401, b'{"success":false,"message":"invalid device token"}'
            return 200, json.dumps(self._pending).encode("utf-8")

    def _ack(self, request: Request) -> None:
        fields = dict(request.form())
        try:
            job_id = int(fields.get("id", ""))
        except ValueError:
            return
        with self._lock:
            self._pending = [entry for entry in self._pending if entry["id"] != job_id]
            hooks = self._ack_hooks.pop(job_id, [])
        for hook in hooks:
            hook()


class _TlsServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, context: ssl.SSLContext):
        self._context = context
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a stuck client holds up nobody.
        try:
            request.settimeout(30)
            tls = self._context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        pass  # a peer that hangs up mid-request is not the service's failure


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    owner: FakeCloudService

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def _read(self) -> Request:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        headers: dict[str, str] = {}
        for name, value in self.headers.items():
            key = name.lower()
            headers[key] = f"{headers[key]}, {value}" if key in headers else value
        request = Request(self.command, urllib.parse.urlsplit(self.path).path, headers, body)
        self.owner._record(request)
        return request

    def _send(self, status: int, body: bytes, content_type: str = "application/json",
              extra: dict[str, str] | None = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if body:
            self.wfile.write(body)

    def _cors(self, request: Request) -> dict[str, str]:
        origin = request.header("Origin")
        return {"Access-Control-Allow-Origin": origin, "Vary": "Origin"} if origin else {}

    def do_OPTIONS(self):  # noqa: N802 - http.server's naming
        request = self._read()
        if request.path != PAIR_PATH:
            self._send(404, b"")
            return
        headers = self._cors(request)
        headers.update({
            "Access-Control-Allow-Methods": "POST",
            "Access-Control-Allow-Headers": "X-Vakri-Agent, Content-Type",
            "Access-Control-Max-Age": "0",
        })
        self._send(204, b"", "text/plain", headers)

    def do_POST(self):  # noqa: N802
        request = self._read()
        if request.path == PAIR_PATH:
            with self.owner._lock:
                status, reply = self.owner.pair_status, dict(self.owner.pair_reply)
            self._send(status, json.dumps(reply).encode("utf-8"), extra=self._cors(request))
        elif request.path == ACK_PATH:
            self.owner._ack(request)
            self._send(200, b'{"success":true}')
        else:
            self._send(404, b"")

    def do_GET(self):  # noqa: N802
        request = self._read()
        if request.path == JOBS_PATH:
            status, body = self.owner._jobs_reply(request)
            self._send(status, body)
        else:
            self._send(404, b"")


def port_is_free(port: int, host: str = "127.0.0.1") -> bool:
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((host, port))
        except OSError:
            return False
    return True
