"""A small W3C WebDriver client for WebKitWebDriver (Debian's webkit2gtk-driver).

Only what the end-to-end runs use: a driver process, sessions whose browser is our own program
(`webkitgtk:browserOptions`), elements by CSS selector, typing, clicking, scripts, screenshots and
the window rectangle.
"""

from __future__ import annotations

import base64
import http.client
import json
import os
import socket
import subprocess

from . import wait

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(RuntimeError):
    def __init__(self, status: int, error: str, message: str):
        super().__init__(f"{status} {error}: {message}")
        self.status = status
        self.error = error
        self.message = message


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Driver:
    """A running WebKitWebDriver on a loopback port. The browsers it launches inherit `env`."""

    def __init__(self, env: dict[str, str], log_path: str, executable: str = "/usr/bin/WebKitWebDriver"):
        self.port = free_port()
        self._log = open(log_path, "ab")
        self.process = subprocess.Popen([executable, f"--port={self.port}"], env=env,
                                        stdout=self._log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        wait.until(self._ready, timeout=20, what="WebKitWebDriver to answer /status")

    def _ready(self) -> bool:
        if self.process.poll() is not None:
            raise RuntimeError(f"WebKitWebDriver ended with status {self.process.returncode}")
        try:
            status = self.request("GET", "/status")
        except OSError:
            return False
        return bool(status.get("ready", True))

    def request(self, method: str, path: str, payload=None, timeout: float = 60.0):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            body = None if payload is None else json.dumps(payload).encode("utf-8")
            headers = {"Content-Type": "application/json; charset=utf-8"} if body is not None else {}
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            raw = response.read()
        finally:
            connection.close()
        document = json.loads(raw.decode("utf-8")) if raw else {}
        value = document.get("value") if isinstance(document, dict) else None
        if response.status >= 400:
            if isinstance(value, dict):
                raise WebDriverError(response.status, value.get("error", "?"), value.get("message", ""))
            raise WebDriverError(response.status, "?", raw.decode("utf-8", "replace"))
        return value

    def new_session(self, binary: str, args: list[str] | None = None, browser_name: str | None = None,
                    timeout: float = 60.0) -> "Session":
        match: dict = {"webkitgtk:browserOptions": {"binary": binary, "args": list(args or [])}}
        if browser_name:
            match["browserName"] = browser_name
        value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": match}}, timeout=timeout)
        return Session(self, value["sessionId"], value.get("capabilities", {}))

    def stop(self) -> None:
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, 15)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait(timeout=10)
        self._log.close()


class Element:
    def __init__(self, session: "Session", element_id: str):
        self.session = session
        self.id = element_id

    def _path(self, suffix: str) -> str:
        return f"/element/{self.id}/{suffix}"

    def click(self) -> None:
        self.session.call("POST", self._path("click"), {})

    def clear(self) -> None:
        self.session.call("POST", self._path("clear"), {})

    def send_keys(self, text: str) -> None:
        self.session.call("POST", self._path("value"), {"text": text})

    @property
    def text(self) -> str:
        return self.session.call("GET", self._path("text"))

    def prop(self, name: str):
        return self.session.call("GET", self._path(f"property/{name}"))

    def attribute(self, name: str):
        return self.session.call("GET", self._path(f"attribute/{name}"))

    @property
    def enabled(self) -> bool:
        return self.session.call("GET", self._path("enabled"))

    @property
    def displayed(self) -> bool:
        return self.session.call("GET", self._path("displayed"))


class Session:
    def __init__(self, driver: Driver, session_id: str, capabilities: dict):
        self.driver = driver
        self.id = session_id
        self.capabilities = capabilities

    def call(self, method: str, suffix: str, payload=None, timeout: float = 60.0):
        return self.driver.request(method, f"/session/{self.id}{suffix}", payload, timeout=timeout)

    # ---- navigation and documents -------------------------------------------------------------
    @property
    def url(self) -> str:
        return self.call("GET", "/url")

    def get(self, url: str) -> None:
        self.call("POST", "/url", {"url": url})

    @property
    def title(self) -> str:
        return self.call("GET", "/title")

    def execute(self, script: str, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script: str, *args):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    # ---- elements -----------------------------------------------------------------------------
    def find_all(self, css: str) -> list[Element]:
        found = self.call("POST", "/elements", {"using": "css selector", "value": css})
        return [Element(self, entry[ELEMENT_KEY]) for entry in found]

    def find(self, css: str) -> Element:
        found = self.call("POST", "/element", {"using": "css selector", "value": css})
        return Element(self, found[ELEMENT_KEY])

    def wait_for(self, css: str, timeout: float = 30.0, count: int = 1) -> list[Element]:
        return wait.until(lambda: (found := self.find_all(css)) and len(found) >= count and found,
                          timeout=timeout, what=f"{count} element(s) matching {css!r}")

    def wait_for_text(self, text: str, timeout: float = 30.0) -> None:
        wait.until(lambda: text in self.execute("return document.body ? document.body.innerText : ''"),
                   timeout=timeout, what=f"the page to show {text!r}")

    # ---- window -------------------------------------------------------------------------------
    def screenshot(self, path: str) -> None:
        data = self.call("GET", "/screenshot")
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def window_rect(self) -> dict:
        return self.call("GET", "/window/rect")

    def set_window_rect(self, x=None, y=None, width=None, height=None) -> dict:
        payload = {k: v for k, v in (("x", x), ("y", y), ("width", width), ("height", height)) if v is not None}
        return self.call("POST", "/window/rect", payload)

    def maximize(self) -> dict:
        return self.call("POST", "/window/maximize", {})

    def quit(self) -> None:
        try:
            self.call("DELETE", "", timeout=30)
        except (WebDriverError, OSError):
            pass

