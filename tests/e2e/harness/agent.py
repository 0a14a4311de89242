"""The program under test: a private home for it, and one run of it driven through WebKitWebDriver.

Everything the program keeps (database, log, web storage, window state, autostart entry) lands
under the home's XDG directories, which live in a fresh temporary directory per test.
"""

from __future__ import annotations

import glob
import os
import signal
import sqlite3
import subprocess
import tempfile
import time

from . import wait
from .webdriver import Driver, Session
from .xserver import Display

APP_ID = "com.vakri.cloud.print"
PRODUCT = "Vakri Printer"
SINGLE_INSTANCE_SOCKET = "/tmp/com_vakri_cloud_print_si.sock"


_LOCALES = os.path.join(tempfile.gettempdir(), f"vakri-e2e-locales-{os.getuid()}")


def locale_path(name: str) -> str:
    """A directory for LOCPATH that holds the locale `name` (such as tr_TR.UTF-8), compiled once
    from the system's locale sources, so that a run can have a language this machine does not
    have installed."""
    target = os.path.join(_LOCALES, name)
    if not os.path.exists(os.path.join(target, "LC_CTYPE")):
        os.makedirs(_LOCALES, exist_ok=True)
        source, charset = name.split(".", 1)
        scratch = f"{target}.{os.getpid()}"
        # localedef exits non-zero for mere warnings; the compiled files are what count.
        done = subprocess.run(["localedef", "-i", source, "-f", charset, scratch], capture_output=True, text=True)
        if not os.path.exists(os.path.join(scratch, "LC_CTYPE")):
            raise RuntimeError(f"cannot compile the locale {name} (Debian package 'locales'): {done.stderr.strip()}")
        try:
            os.rename(scratch, target)
        except OSError:
            pass  # another run made it meanwhile
    return _LOCALES


class AgentHome:
    def __init__(self, root: str):
        self.root = root
        self.home = os.path.join(root, "home")
        self.config = os.path.join(self.home, ".config")
        self.data = os.path.join(self.home, ".local", "share")
        self.state = os.path.join(self.home, ".local", "state")
        self.cache = os.path.join(self.home, ".cache")
        self.runtime = os.path.join(root, "runtime")
        for directory in (self.config, self.data, self.state, self.cache):
            os.makedirs(directory, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)

    @property
    def data_dir(self) -> str:
        return os.path.join(self.data, APP_ID)

    @property
    def db_path(self) -> str:
        return os.path.join(self.data_dir, "agent.db")

    @property
    def log_path(self) -> str:
        return os.path.join(self.state, APP_ID, "logs", f"{PRODUCT}.log")

    @property
    def autostart_path(self) -> str:
        return os.path.join(self.config, "autostart", f"{PRODUCT}.desktop")

    @property
    def config_dir(self) -> str:
        return os.path.join(self.config, APP_ID)

    def env(self, base: dict[str, str], language: str = "en_US.UTF-8") -> dict[str, str]:
        env = dict(base)
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": self.data,
            "XDG_STATE_HOME": self.state,
            "XDG_CACHE_HOME": self.cache,
            "XDG_RUNTIME_DIR": self.runtime,
            "LANG": language,
            "LANGUAGE": language.split(".")[0],
            "LOCPATH": locale_path(language),
            # No session bus here: the accessibility bridge would only wait for one.
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        })
        env.pop("LC_ALL", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return env

    # ---- the database, as another reader sees it ----------------------------------------------
    def _query(self, sql: str, args=()) -> list[tuple]:
        # Read-only and short-lived, so the program's own connection is never held up.
        connection = sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True, timeout=10)
        try:
            return connection.execute(sql, args).fetchall()
        finally:
            connection.close()

    def settings(self) -> dict[str, str]:
        if not os.path.exists(self.db_path):
            return {}
        return dict(self._query("SELECT key, value FROM settings"))

    def dead_letters(self) -> list[dict]:
        return self._rows("dead_letter_queue")

    def error_rows(self) -> list[dict]:
        return self._rows("error_queue")

    def _rows(self, table: str) -> list[dict]:
        connection = sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True, timeout=10)
        connection.row_factory = sqlite3.Row
        try:
            return [dict(row) for row in connection.execute(f"SELECT * FROM {table} ORDER BY id")]
        finally:
            connection.close()

    def web_storage_keys(self) -> list[str]:
        """Keys of the page's local storage as written to disk by the web view."""
        keys = []
        for path in glob.glob(os.path.join(self.data_dir, "webview", "data", "localstorage", "*.localstorage")):
            connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
            try:
                keys += [row[0] for row in connection.execute("SELECT key FROM ItemTable")]
            finally:
                connection.close()
        return keys

    def integrity(self) -> str:
        return ";".join(row[0] for row in self._query("PRAGMA integrity_check"))

    def log_text(self) -> str:
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""


def descendants(root_pid: int) -> list[int]:
    """Every process below `root_pid`, found through /proc."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, queue = [], [root_pid]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return found


def process_exe(pid: int) -> str | None:
    try:
        return os.path.realpath(f"/proc/{pid}/exe")
    except OSError:
        return None


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# The page's console, kept in the page so that tests can read what it wrote.
CONSOLE_TAP = r"""
if (!window.__consoleTap) {
  window.__consoleTap = [];
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level].bind(console);
    console[level] = (...items) => {
      try {
        window.__consoleTap.push(level + ' ' + items.map((item) => {
          if (typeof item === 'string') return item;
          if (item instanceof Error) return item.name + ': ' + item.message;
          try { return JSON.stringify(item); } catch (e) { return String(item); }
        }).join(' '));
      } catch (e) { /* the tap must never break the page */ }
      original(...items);
    };
  }
}
return true;
"""


class AgentRun:
    """One run of the program, started by WebKitWebDriver with `home`'s environment."""

    def __init__(self, binary: str, home: AgentHome, display: Display, output_dir: str, name: str,
                 browser_name: str | None = None, language: str = "en_US.UTF-8"):
        self.binary = os.path.realpath(binary)
        self.home = home
        self.display = display
        self.output_dir = output_dir
        self.name = name
        self.env = home.env(display.env(), language)
        self.stdout_path = os.path.join(output_dir, f"{name}.stdout.log")
        self.driver = Driver(self.env, self.stdout_path)
        try:
            self.session: Session = self.driver.new_session(self.binary, [], browser_name)
            self.pid = wait.until(self._find_program, timeout=20, what="the program's process")
        except BaseException:
            self.driver.stop()
            raise

    def _find_program(self) -> int | None:
        for pid in descendants(self.driver.process.pid):
            if process_exe(pid) == self.binary:
                return pid
        return None

    # ---- the page -----------------------------------------------------------------------------
    def tap_console(self) -> None:
        self.session.execute(CONSOLE_TAP)

    def console(self) -> list[str]:
        return self.session.execute("return window.__consoleTap || []")

    def inputs(self):
        return self.session.find_all("input")

    def input_values(self) -> list[str]:
        return [element.prop("value") for element in self.inputs()]

    def page_text(self) -> str:
        return self.session.execute("return document.body ? document.body.innerText : ''")

    def wait_for_page(self, timeout: float = 30.0) -> None:
        """The page has drawn its screen: the form or the panel, each has a button."""
        self.session.wait_for("button", timeout=timeout)

    def wait_for_form(self, timeout: float = 30.0):
        return self.session.wait_for("input", timeout=timeout, count=2)

    def wait_for_panel(self, text: str = "Successfully connected to cloud.", timeout: float = 30.0) -> None:
        wait.until(lambda: text in self.page_text() and not self.inputs(), timeout=timeout,
                   what="the connected panel")

    def button(self, label: str):
        for element in self.session.find_all("button"):
            if element.text.strip() == label:
                return element
        return None

    def pair(self, business_code: str, pairing_code: str) -> None:
        business, pairing = self.wait_for_form()[:2]
        business.clear()
        business.send_keys(business_code)
        pairing.clear()
        pairing.send_keys(pairing_code)
        connect = wait.until(lambda: (b := self.button("Connect to Vakri Printer")) and b.enabled and b,
                             timeout=30, what="an enabled connect button")
        connect.click()

    def screenshot(self, label: str) -> str | None:
        """The window as the X server shows it, or None without a screenshot tool. (WebKitWebDriver's
        own screenshot waits for the web view's next frame, which an idle page in this build does
        not always produce.)"""
        path = os.path.join(self.output_dir, f"{self.name}-{label}.png")
        return path if self.display.screenshot(path, str(self.window_id())) else None

    # ---- the process --------------------------------------------------------------------------
    def process_tree(self) -> list[int]:
        return [self.pid] + descendants(self.pid) if alive(self.pid) else []

    def kill(self) -> None:
        os.kill(self.pid, signal.SIGKILL)
        wait.until(lambda: not alive(self.pid), timeout=30, what="the killed program to be gone")
        self.driver.stop()

    def close(self, timeout: float = 20.0) -> None:
        """Ends the run the way the driver ends a session (it closes the window), then makes sure
        nothing of it is left."""
        if alive(self.pid):
            self.session.quit()
            try:
                wait.until(lambda: not alive(self.pid), timeout=timeout, what="the program to end")
            except wait.Timeout:
                os.kill(self.pid, signal.SIGTERM)
                try:
                    wait.until(lambda: not alive(self.pid), timeout=5, what="the program to end on SIGTERM")
                except wait.Timeout:
                    os.kill(self.pid, signal.SIGKILL)
        self.driver.stop()

    def window_id(self) -> int:
        def find():
            for window in self.display.windows_named(PRODUCT):
                pid = self.display.run(["xdotool", "getwindowpid", str(window)]).strip()
                if pid == str(self.pid):
                    return window
            return None
        return wait.until(find, timeout=20, what=f"the window titled {PRODUCT!r}")

    def close_window(self, timeout: float = 20.0) -> None:
        """Closes the window as a user does (the window manager's Alt+F4) and waits for the
        program to end by itself."""
        window = self.window_id()
        self.display.run(["xdotool", "windowactivate", "--sync", str(window)], check=True)
        self.display.run(["xdotool", "key", "--clearmodifiers", "alt+F4"], check=True)
        wait.until(lambda: not alive(self.pid), timeout=timeout, what="the program to end after its window closed")
        self.driver.stop()

    def terminate(self, timeout: float = 20.0) -> None:
        """Sends SIGTERM, as a logout or a service manager does, and waits for the program to end."""
        os.kill(self.pid, signal.SIGTERM)
        wait.until(lambda: not alive(self.pid), timeout=timeout, what="the program to end on SIGTERM")
        self.driver.stop()

    def stdout_text(self) -> str:
        with open(self.stdout_path, encoding="utf-8", errors="replace") as out:
            return out.read()


def second_launch(binary: str, env: dict[str, str], timeout: float = 30.0) -> tuple[subprocess.CompletedProcess, float]:
    """Starts the program plainly (no driver) and waits for it to end; gives its result and time."""
    started = time.monotonic()
    done = subprocess.run([binary], env=env, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return done, time.monotonic() - started
