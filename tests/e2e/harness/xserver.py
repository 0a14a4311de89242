"""A private X display (Xvfb) with a window manager (openbox), and a few X queries.

Each run gets a display of its own; Xvfb picks a free display number itself (-displayfd).
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys

from . import wait


_told_no_import = False


class Display:
    def __init__(self, log_path: str, size: str = "1280x1024x24", window_manager: bool = True):
        self._log = open(log_path, "ab")
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=self._log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb ended before it reported its display number")
                number += chunk
        self.name = f":{int(number)}"
        self.openbox = None
        if window_manager:
            self.openbox = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(),
                                            stdout=self._log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL, start_new_session=True)
            wait.until(self._managed, timeout=20, what="openbox to manage the display")

    def env(self, base: dict[str, str] | None = None) -> dict[str, str]:
        env = dict(os.environ if base is None else base)
        env["DISPLAY"] = self.name
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def _managed(self) -> bool:
        if self.openbox is not None and self.openbox.poll() is not None:
            raise RuntimeError(f"openbox ended with status {self.openbox.returncode}")
        out = self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"])
        return "window id" in out

    def run(self, argv: list[str], check: bool = False) -> str:
        done = subprocess.run(argv, env=self.env(), capture_output=True, text=True, timeout=30)
        if check and done.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed: {done.stderr.strip()}")
        return done.stdout

    # ---- queries ------------------------------------------------------------------------------
    def active_window(self) -> int | None:
        out = self.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"])
        match = re.search(r"window id # (0x[0-9a-f]+)", out)
        if not match:
            return None
        value = int(match.group(1), 16)
        return value or None

    def window_name(self, window: int) -> str:
        out = self.run(["xprop", "-id", hex(window), "_NET_WM_NAME", "WM_NAME"])
        match = re.search(r'= "(.*)"', out)
        return match.group(1) if match else ""

    def windows_named(self, name: str) -> list[int]:
        out = self.run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$"])
        return [int(line) for line in out.split()]

    def screenshot(self, path: str, window: str = "root") -> bool:
        """Saves the window (the whole screen by default) as the X server shows it. The pictures
        are for people reading a run, so without ImageMagick the run says so once and goes on."""
        global _told_no_import
        if shutil.which("import") is None:
            if not _told_no_import:
                print("no screenshots: ImageMagick's import is not installed (scripts/bootstrap installs it)",
                      file=sys.stderr, flush=True)
                _told_no_import = True
            return False
        self.run(["import", "-window", window, path], check=True)
        return True

    def close(self) -> None:
        for process in (self.openbox, self.xvfb):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=10)
        self._log.close()
