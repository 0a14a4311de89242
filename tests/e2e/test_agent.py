"""The real program in a real window, against a fake cloud service and fake printers.

Each test class is one run of the road a print job takes, started with a fresh home, its own X
display with openbox, the fake service on the address compiled into the test build, and fake
printers on loopback ports. Assertions look at what the peers received, at agent.db, at the log
file and at the screen.

Settings come from the environment (the CTest registration fills them in):
  VAKRI_E2E_BINARY        the automation build of the program
  VAKRI_E2E_SERVICE_PORT  the port of the service address compiled into that build
  VAKRI_E2E_TLS_DIR       test-tls/ of that build (ca.pem, server.pem, server-key.pem)
  VAKRI_E2E_OUTPUT        where screenshots and logs go
  VAKRI_E2E_BROWSER_NAME  optional: the application name the automation session reports
"""

from __future__ import annotations

import os
import re
import secrets
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import escpos, tls, wait  # noqa: E402
from harness.agent import PRODUCT, AgentHome, AgentRun, alive, second_launch  # noqa: E402
from harness.printer import FakePrinter  # noqa: E402
from harness.service import JOBS_PATH, PAIR_PATH, FakeCloudService, job, port_is_free  # noqa: E402
from harness.xserver import Display  # noqa: E402

BINARY = os.environ.get("VAKRI_E2E_BINARY", "")
SERVICE_PORT = int(os.environ.get("VAKRI_E2E_SERVICE_PORT", "0") or 0)
OUTPUT = os.environ.get("VAKRI_E2E_OUTPUT") or os.path.join(tempfile.gettempdir(), "vakri-e2e-output")
BROWSER_NAME = os.environ.get("VAKRI_E2E_BROWSER_NAME") or None

BUSINESS_CODE = "3f2b8c1e-9a4d-4e7b-b6c5-0d1e2f3a4b5c"
PAIRING_CODE = "8264"
USER_AGENT = "VakriCloudPrint/1.0"
FORM = "application/x-www-form-urlencoded"

# The quiet time after which a poll that was going to come would have come: the worker waits 5 s
# after a readable reply, so two such waits and some slack.
QUIET = 11.0

LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[[^\]\s]+\]\[(INFO|WARN|ERROR)\]\[[^\]/\s]+/[^\]]*\] ")

RECEIPT = "Sipariş #{id}\nÇiğ köfte x2\nŞalgam x1\nToplam: 120,00 ₺\n"


def document(job_id: int) -> str:
    return escpos.encode_document(RECEIPT.format(id=job_id))


def expected(job_id: int) -> bytes:
    return escpos.stream_for_base64(document(job_id))


@unittest.skipUnless(BINARY and SERVICE_PORT, "needs the automation build (VAKRI_E2E_BINARY, VAKRI_E2E_SERVICE_PORT)")
class AgentTestCase(unittest.TestCase):
    """A fresh world per test: home, display, fake service, printers."""

    def setUp(self):
        self.name = f"{type(self).__name__}.{self._testMethodName}"
        self.out = os.path.join(OUTPUT, type(self).__name__)
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="vakri-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.home = AgentHome(self.root)
        self.addCleanup(self._keep_log)

        if not port_is_free(SERVICE_PORT):
            self.fail(f"port {SERVICE_PORT} on 127.0.0.1 is busy; the test build has "
                      f"https://127.0.0.1:{SERVICE_PORT} compiled in as its service, so nothing else may hold it")
        _, cert, key = tls.paths()
        self.service = FakeCloudService(cert, key, port=SERVICE_PORT).start()
        self.addCleanup(self.service.stop)
        self.token = "e2e-" + secrets.token_hex(20)
        self.service.pair_with(self.token)

        self.printer = FakePrinter()
        self.addCleanup(self.printer.close)

        self.display = Display(os.path.join(self.out, "x.log"))
        self.addCleanup(self.display.close)
        self.runs: list[AgentRun] = []
        self.started = time.monotonic()

    def _keep_log(self):
        """Leaves what is needed to understand a failure next to the screenshots."""
        if os.path.exists(self.home.log_path):
            shutil.copy(self.home.log_path, os.path.join(self.out, "agent.log"))
        with open(os.path.join(self.out, "service-requests.txt"), "w") as out:
            for request in self.service.recorded():
                body = request.body[:300].decode("utf-8", "replace")
                out.write(f"{request.at - self.started:8.3f} {request.method} {request.path} {request.headers} {body!r}\n")

    # ---- helpers ------------------------------------------------------------------------------
    def start(self, label: str = "run", language: str = "en_US.UTF-8") -> AgentRun:
        run = AgentRun(BINARY, self.home, self.display, self.out, f"{label}{len(self.runs) + 1}",
                       BROWSER_NAME, language)
        self.runs.append(run)
        self.addCleanup(self._end, run)
        run.wait_for_page()
        run.tap_console()
        return run

    def _end(self, run: AgentRun) -> None:
        if alive(run.pid):
            try:
                lines = run.console()
            except Exception as error:  # noqa: BLE001 - a broken session has no console to give
                lines = [f"(console not readable: {error})"]
            with open(os.path.join(self.out, f"{run.name}.console.txt"), "w") as out:
                out.write("\n".join(lines) + "\n")
            run.close()
        else:
            run.driver.stop()

    def job_for(self, job_id: int, printer: FakePrinter | None = None, **extra) -> dict:
        return job(job_id, document(job_id), ip="127.0.0.1", port=(printer or self.printer).port, **extra)

    def pair(self, run: AgentRun) -> None:
        paired_at = time.monotonic()
        run.pair(BUSINESS_CODE, PAIRING_CODE)
        run.wait_for_panel()
        self.service.wait_for_poll(after=paired_at)

    def settings(self) -> dict[str, str]:
        return self.home.settings()

    def wait_setting(self, key: str, value: str, timeout: float = 20.0) -> None:
        wait.until(lambda: self.settings().get(key) == value, timeout=timeout,
                   what=f"setting {key!r} to be {value!r} (now {self.settings().get(key)!r})")

    def assert_no_poll_after(self, moment: float) -> None:
        """Waits out the quiet time and fails if a poll came after `moment`."""
        wait_until = moment + QUIET
        while time.monotonic() < wait_until:
            late = [p for p in self.service.polls() if p.at > moment]
            self.assertEqual(late, [], "a poll arrived after the worker should have ended")
            time.sleep(0.2)

    def assert_log_lines_well_formed(self) -> None:
        text = self.home.log_text()
        self.assertTrue(text, "the log file is empty or missing")
        for line in text.splitlines():
            self.assertRegex(line, LOG_LINE, "a log line out of the agreed format")


class PairingRun(AgentTestCase):
    """Pair through the form; the worker polls with the token and prints and acknowledges jobs."""

    def test_pair_then_jobs_reach_the_printer_in_order(self):
        run = self.start()
        run.screenshot("form")
        self.assertEqual(run.input_values(), ["", ""])
        connect = run.button("Connect to Vakri Printer")
        self.assertIsNotNone(connect, "no connect button on the form")
        self.assertFalse(connect.enabled, "the connect button is enabled with empty codes")
        self.assertNotIn("loading...", wait.until(lambda: (t := run.page_text()) and "v1.0.9" in t and t,
                                                   timeout=20, what="the version label"))

        # The page turned start at login on when it was shown, inside this home.
        wait.until(lambda: os.path.exists(self.home.autostart_path), timeout=20, what="the autostart entry")
        with open(self.home.autostart_path) as entry:
            self.assertIn(os.path.realpath(BINARY), entry.read())

        # Job 4 first, so that the agent has acknowledged 4 when 7, 3 and 5 come in one reply.
        self.service.add_jobs(self.job_for(4))
        self.service.on_ack(4, lambda: self.service.add_jobs(self.job_for(7), self.job_for(3), self.job_for(5)))

        self.pair(run)
        run.screenshot("panel")

        preflight = self.service.recorded("OPTIONS", PAIR_PATH)
        self.assertTrue(preflight, "the page sent no CORS preflight before its pairing post")
        self.assertEqual(preflight[0].header("Access-Control-Request-Method"), "POST")
        self.assertIn("x-vakri-agent", preflight[0].header("Access-Control-Request-Headers").lower())
        posts = self.service.recorded("POST", PAIR_PATH)
        self.assertEqual(len(posts), 1)
        post = posts[0]
        self.assertEqual(post.header("Content-Type"), FORM)
        self.assertEqual(post.header("X-Vakri-Agent"), USER_AGENT)
        self.assertEqual(post.body, f"uuid={BUSINESS_CODE}&code={PAIRING_CODE}".encode())
        self.assertIsNone(post.header("Cookie"))

        self.assertEqual({k: self.settings().get(k) for k in ("uuid", "code", "device_token", "paired")},
                         {"uuid": BUSINESS_CODE, "code": PAIRING_CODE, "device_token": self.token, "paired": "true"})

        for poll in self.service.polls():
            self.assertEqual(poll.header("Authorization"), f"Bearer {self.token}")
            self.assertEqual(poll.header("User-Agent"), USER_AGENT)
            self.assertEqual(poll.body, b"")

        documents = self.printer.wait_for_documents(3, timeout=40)
        self.assertEqual(documents, [expected(4), expected(5), expected(7)])
        wait.until(lambda: self.service.acked_ids() == [4, 5, 7], timeout=20,
                   what=f"acknowledgements 4, 5, 7 (so far {self.service.acked_ids()})")
        for ack in self.service.acks():
            self.assertEqual(ack.header("Content-Type"), FORM)
            self.assertEqual(ack.header("Authorization"), f"Bearer {self.token}")
            self.assertEqual(ack.header("User-Agent"), USER_AGENT)
        self.assertEqual([a.body for a in self.service.acks()], [b"id=4", b"id=5", b"id=7"])
        self.wait_setting("last_ack_job_id", "7")

        # Job 3 stays on the service (it is never acknowledged) and is skipped at every poll:
        # two more polls after the last acknowledgement and still no print of it.
        last_ack = self.service.acks()[-1].at
        wait.until(lambda: len([p for p in self.service.polls() if p.at > last_ack]) >= 2, timeout=30,
                   what="two polls after the last acknowledgement")
        self.assertEqual(len(self.printer.documents()), 3)
        self.assertEqual(self.service.acked_ids(), [4, 5, 7])
        self.assertEqual(self.service.pending_ids(), [3])

        log = self.home.log_text()
        self.assertIn(f"DB path: {self.home.db_path}", log)
        self.assertIn("Skipping job 3 (already acked, last_ack=4)", log)
        self.assertEqual(self.home.dead_letters(), [])
        self.assert_log_lines_well_formed()


class RefusingPrinterRun(AgentTestCase):
    """A printer that refuses: dead letter queue, acknowledgement, then the DLQ worker prints."""

    def test_refused_job_is_retried_from_the_dead_letter_queue(self):
        self.printer.refuse()
        run = self.start()
        self.service.add_jobs(self.job_for(11))
        self.pair(run)

        rows = wait.until(self.home.dead_letters, timeout=30, what="a dead letter row")
        self.assertEqual(len(rows), 1)
        row = rows[0]
        self.assertEqual((row["job_id"], row["dest_type"], row["dest_host"], row["dest_port"], row["copies"]),
                         (11, "Raw9100", "127.0.0.1", self.printer.port, 1))
        self.assertEqual(row["base64"], document(11))
        self.assertIn("os error 111", row["last_error"])
        wait.until(lambda: self.service.acked_ids() == [11], timeout=20, what="the acknowledgement of job 11")
        self.wait_setting("last_ack_job_id", "11")
        self.assertEqual(self.printer.all_deliveries(), [])
        log = self.home.log_text()
        self.assertIn("Job 11 added to dead letter queue for retry", log)

        self.printer.accept()
        # The DLQ worker passes every 30 s.
        self.assertEqual(self.printer.wait_for_documents(1, timeout=75), [expected(11)])
        wait.until(lambda: self.home.dead_letters() == [], timeout=20, what="the dead letter row to go")
        self.assertIn(f"DLQ job {row['id']} succeeded!", self.home.log_text())
        self.assertEqual(self.service.acked_ids(), [11], "a retried job is acknowledged only once")
        self.assertEqual(len(self.printer.documents()), 1)
        self.assert_log_lines_well_formed()


class RevokedPairingRun(AgentTestCase):
    """The service answers 401: the form comes back with the codes, the pairing is forgotten."""

    def test_revoked_token_brings_the_form_back(self):
        run = self.start()
        self.pair(run)
        self.service.revoke()
        revoked_at = time.monotonic()
        refused = self.service.wait_for_poll(after=revoked_at, timeout=30)

        run.wait_for_form(timeout=20)
        run.screenshot("form-after-revoke")
        self.assertEqual(run.input_values(), [BUSINESS_CODE, PAIRING_CODE])
        self.assertTrue(run.button("Connect to Vakri Printer").enabled)
        self.wait_setting("paired", "false")
        self.assertEqual(self.settings().get("device_token"), "")
        self.assertIn("poll http 401 Unauthorized -> ", self.home.log_text())
        self.assert_no_poll_after(refused.at)


class DisconnectRun(AgentTestCase):
    """Disconnect: empty form, a message box, the pairing settings cleared, polling stops; SIGTERM
    under the message box still ends the program cleanly."""

    def test_disconnect(self):
        run = self.start()
        self.pair(run)
        run.button("Disconnect").click()

        boxes = wait.until(lambda: self.display.windows_named("Information"), timeout=20,
                           what="the message box titled 'Information'")
        stopped_at = time.monotonic()
        self.display.screenshot(os.path.join(self.out, "disconnect-message-box.png"))
        self.assertEqual(run.input_values(), ["", ""])
        self.assertFalse(run.button("Connect to Vakri Printer").enabled)
        settings = self.settings()
        self.assertEqual({k: settings.get(k) for k in ("uuid", "code", "paired", "device_token")},
                         {"uuid": "", "code": "", "paired": "false", "device_token": self.token})
        # A poll already under way when the stop came may still land; none may start later.
        self.assert_no_poll_after(stopped_at + 1.0)

        self.display.run(["xdotool", "windowactivate", "--sync", str(boxes[0])])
        self.display.run(["xdotool", "key", "--clearmodifiers", "Return"])
        wait.until(lambda: not self.display.windows_named("Information"), timeout=20,
                   what="the message box to close")
        run.screenshot("form-after-disconnect")

        # A logout while a message box holds the input ends the program all the same, the way
        # closing its window does.
        self.pair(run)
        run.button("Disconnect").click()
        wait.until(lambda: self.display.windows_named("Information"), timeout=20,
                   what="the second message box titled 'Information'")
        state_file = os.path.join(self.home.config_dir, "window-state.json")
        if os.path.exists(state_file):
            os.remove(state_file)
        run.terminate()
        self.assertTrue(os.path.exists(state_file), "SIGTERM under a message box should save the window state")


class RestartRun(AgentTestCase):
    """A later run, after a SIGTERM or a closed window, restores the window and the language, and
    polls by itself when paired; a second launch hands over to the running one."""

    def test_restart_restores_state_and_resumes_polling(self):
        first = self.start("first", language="tr_TR.UTF-8")
        run_text = first.page_text()
        self.assertIn("İşletme Kodu", run_text, "a Turkish system language should give the Turkish page")
        first.session.set_window_rect(x=120, y=90, width=900, height=700)
        placed = first.session.window_rect()
        self.assertEqual((placed["width"], placed["height"]), (900, 700))
        self._pair_turkish(first)
        # Ended as a logout ends it: it leaves the way closing its window does, and ends only once
        # its web view has written its storage.
        first.terminate()
        self.assertIn("language", self.home.web_storage_keys(),
                      "the language choice should be on disk once the program has ended")

        restarted_at = time.monotonic()
        second = self.start("second", language="en_US.UTF-8")
        second.wait_for_panel("Buluta başarıyla bağlandınız.")
        second.screenshot("panel-restored")
        poll = self.service.wait_for_poll(after=restarted_at, timeout=30)
        self.assertEqual(poll.header("Authorization"), f"Bearer {self.token}")
        rect = second.session.window_rect()
        self.assertEqual((rect["x"], rect["y"], rect["width"], rect["height"]),
                         (placed["x"], placed["y"], placed["width"], placed["height"]))

        # A second launch while this one runs: it ends, and this window gets the focus.
        other = subprocess.Popen(["display", "-title", "other window", "-size", "320x200", "xc:gray"],
                                 env=self.display.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(other.kill)
        window = second.window_id()
        wait.until(lambda: (active := self.display.active_window()) and active != window, timeout=20,
                   what="another window to take the focus")
        done, took = second_launch(BINARY, second.env)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        wait.until(lambda: self.display.active_window() == window, timeout=20,
                   what="the running instance's window to get the focus")
        self.assertTrue(alive(second.pid))

        # Maximized is restored too (openbox decides what maximized means here).
        second.session.maximize()
        maximized = wait.until(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in self._wm_state(second), timeout=30,
                               what="the window to be maximized")
        self.assertTrue(maximized)
        second.close_window()
        third = self.start("third")
        wait.until(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in self._wm_state(third), timeout=20,
                   what="the window to come back maximized")
        third.wait_for_panel("Buluta başarıyla bağlandınız.")

    def _pair_turkish(self, run: AgentRun) -> None:
        business, pairing = run.wait_for_form()[:2]
        business.send_keys(BUSINESS_CODE)
        pairing.send_keys(PAIRING_CODE)
        button = wait.until(lambda: (b := run.button("Vakri Yazıcıya Bağlan")) and b.enabled and b, timeout=30,
                            what="the Turkish connect button")
        started = time.monotonic()
        button.click()
        run.wait_for_panel("Buluta başarıyla bağlandınız.")
        self.service.wait_for_poll(after=started)

    def _wm_state(self, run: AgentRun) -> str:
        return self.display.run(["xprop", "-id", str(run.window_id()), "_NET_WM_STATE"])


class CrashRun(AgentTestCase):
    """SIGKILL in the middle of a batch: every job printed at least once, the database whole,
    no dead letter row lost."""

    # Large enough that a slow printer keeps the agent inside its write.
    BIG_TEXT = ("Uzun fiş satırı, yavaş yazıcı için: " + "0123456789" * 7 + "\n") * 80000

    def test_kill_mid_batch_and_start_again(self):
        refusing = FakePrinter()
        refusing.refuse()
        self.addCleanup(refusing.close)
        slow = FakePrinter()
        slow.slow()
        self.addCleanup(slow.close)

        big = escpos.encode_document(self.BIG_TEXT)
        batch = [
            job(200, document(200), ip="127.0.0.1", port=refusing.port),
            self.job_for(201),
            self.job_for(202),
            job(203, big, ip="127.0.0.1", port=slow.port),
            self.job_for(204),
        ]
        self.service.add_jobs(*batch)

        run = self.start()
        self.pair(run)
        wait.until(lambda: any(d.open and len(d.data) > 0 for d in slow.all_deliveries()), timeout=40,
                   what="the slow printer to be in the middle of job 203")
        dead_before = {row["job_id"] for row in self.home.dead_letters()}
        self.assertEqual(dead_before, {200})
        run.kill()
        self.assertNotIn(expected(204), self.printer.documents(), "job 204 came before the kill")

        slow.accept()
        again = self.start("restart")
        again.wait_for_panel()
        wait.until(lambda: 204 in self.service.acked_ids() and 203 in self.service.acked_ids(), timeout=90,
                   what=f"acknowledgements of 203 and 204 after the restart (so far {self.service.acked_ids()})")

        delivered = self.printer.documents() + slow.documents()
        for job_id in (201, 202, 204):
            self.assertIn(expected(job_id), delivered, f"job {job_id} never reached its printer whole")
        self.assertIn(escpos.stream_for_base64(big), slow.documents(), "job 203 never reached its printer whole")
        self.assertEqual(self.home.integrity(), "ok")
        kept = {row["job_id"] for row in self.home.dead_letters()} | {row["job_id"] for row in self.home.error_rows()}
        self.assertTrue(dead_before <= kept, f"dead letter rows lost: {dead_before - kept}")
        self.assertEqual(self.settings().get("last_ack_job_id"), "204")


class SecretsRun(AgentTestCase):
    """Neither the device token nor the pairing code shows in the log, on standard output or on
    the page's console; agent.db and its directory are owner-only."""

    def test_secrets_stay_out_of_every_output(self):
        refusing = FakePrinter()
        refusing.refuse()
        self.addCleanup(refusing.close)
        self.service.add_jobs(self.job_for(21), job(22, document(22), ip="127.0.0.1", port=refusing.port))

        run = self.start()
        self.pair(run)
        self.printer.wait_for_documents(1, timeout=30)
        wait.until(lambda: self.service.acked_ids() == [21, 22], timeout=30, what="acknowledgements of 21 and 22")
        self.service.revoke()
        run.wait_for_form(timeout=30)
        console = run.console()
        self.assertTrue(any("Pairing request:" in line for line in console),
                        f"the console tap saw no pairing lines: {console}")

        outputs = {
            "log file": self.home.log_text(),
            "standard output": run.stdout_text(),
            "page console": "\n".join(console),
        }
        pieces = {self.token[i:i + 8] for i in range(len(self.token) - 7)}
        code = re.compile(rf"(?<![0-9]){PAIRING_CODE}(?![0-9])")
        for name, text in outputs.items():
            with self.subTest(name):
                self.assertTrue(name == "page console" or text, f"{name} is empty")
                leaked = sorted(piece for piece in pieces if piece in text)
                self.assertEqual(leaked, [], f"{name} holds part of the device token")
                self.assertIsNone(code.search(text), f"{name} holds the pairing code")

        for path, name in ((self.home.data_dir, "data directory"), (self.home.db_path, "agent.db")):
            with self.subTest(name):
                mode = stat.S_IMODE(os.stat(path).st_mode)
                self.assertEqual(mode & 0o077, 0, f"{name} is open to others: {oct(mode)}")


if __name__ == "__main__":
    unittest.main()
