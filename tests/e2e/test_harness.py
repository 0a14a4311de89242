"""Checks of the end-to-end harness itself: the fake peers and the WebDriver client.

If these are wrong, the end-to-end runs prove nothing, so they run wherever the harness does.
"""

import contextlib
import http.client
import io
import json
import os
import shutil
import socket
import ssl
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import escpos, tls  # noqa: E402
from harness.printer import FakePrinter  # noqa: E402
from harness.service import ACK_PATH, JOBS_PATH, PAIR_PATH, FakeCloudService, PortBusy, job  # noqa: E402


class ExpectedStreamTest(unittest.TestCase):
    """The expected printer bytes, against hand-written streams."""

    def test_streams(self):
        cases = [
            ("empty document", "", bytes.fromhex("1b40 0a 1b6406 1d5600")),
            ("line feed added", "Hi", bytes.fromhex("1b40 4869 0a 1b6406 1d5600")),
            ("no second line feed", "Hi\n", bytes.fromhex("1b40 4869 0a 1b6406 1d5600")),
            ("CR LF kept as is", "Hi\r\n", bytes.fromhex("1b40 4869 0d0a 1b6406 1d5600")),
            ("Turkish letters made ASCII", "Çiğ köfte İŞ", b"\x1b@Cig kofte IS\n\x1bd\x06\x1dV\x00"),
            ("all twelve letters", "ÇÖÜçöüĞğİıŞş", b"\x1b@COUcouGgIiSs\n\x1bd\x06\x1dV\x00"),
            ("other characters as UTF-8", "€ ₺", b"\x1b@\xe2\x82\xac \xe2\x82\xba\n\x1bd\x06\x1dV\x00"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(escpos.stream_for_base64(escpos.encode_document(text)), expected)


class FakeServiceTest(unittest.TestCase):
    def setUp(self):
        ca, cert, key = tls.paths()
        self.service = FakeCloudService(cert, key).start()
        self.addCleanup(self.service.stop)
        self.context = ssl.create_default_context(cafile=ca)

    def connect(self) -> http.client.HTTPSConnection:
        connection = http.client.HTTPSConnection("127.0.0.1", self.service.port, context=self.context, timeout=10)
        self.addCleanup(connection.close)
        return connection

    def exchange(self, connection, method, path, body=None, headers=None):
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response, response.read()

    def test_preflight_and_pairing_post(self):
        connection = self.connect()
        self.service.pair_with("secret-token-1")
        origin = "vakri://localhost"
        response, _ = self.exchange(connection, "OPTIONS", PAIR_PATH, headers={
            "Origin": origin, "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "x-vakri-agent"})
        self.assertEqual(response.status, 204)
        self.assertEqual(response.getheader("Access-Control-Allow-Origin"), origin)
        self.assertEqual(response.getheader("Access-Control-Allow-Methods"), "POST")
        allowed = [h.strip().lower() for h in response.getheader("Access-Control-Allow-Headers").split(",")]
        self.assertIn("x-vakri-agent", allowed)
        self.assertIn("content-type", allowed)

        response, body = self.exchange(connection, "POST", PAIR_PATH, body=b"uuid=abc&code=1234", headers={
            "Origin": origin, "Content-Type": "application/x-www-form-urlencoded",
            "X-Vakri-Agent": "VakriCloudPrint/1.0"})
        self.assertEqual(response.status, 200)
        self.assertEqual(response.getheader("Access-Control-Allow-Origin"), origin)
        self.assertEqual(json.loads(body)["device_token"], "secret-token-1")
        self.assertIs(json.loads(body)["success"], True)
        posted = self.service.recorded("POST", PAIR_PATH)[0]
        self.assertEqual(posted.form(), [("uuid", "abc"), ("code", "1234")])
        self.assertEqual(posted.header("X-Vakri-Agent"), "VakriCloudPrint/1.0")

    def test_jobs_stay_until_acknowledged_and_keep_their_order(self):
        self.service.pair_with("tok")
        self.service.add_jobs(job(7, "QQ=="), job(3, "Qg=="), job(5, "Qw=="))
        later = []
        self.service.on_ack(5, lambda: later.append("hook ran"))
        connection = self.connect()
        auth = {"Authorization": "Bearer tok"}

        _, body = self.exchange(connection, "GET", JOBS_PATH, headers=auth)
        self.assertEqual([j["id"] for j in json.loads(body)], [7, 3, 5])
        response, _ = self.exchange(connection, "POST", ACK_PATH, body=b"id=5", headers={
            **auth, "Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(response.status, 200)
        self.assertEqual(later, ["hook ran"])
        _, body = self.exchange(connection, "GET", JOBS_PATH, headers=auth)
        self.assertEqual([j["id"] for j in json.loads(body)], [7, 3])
        self.assertEqual(self.service.acked_ids(), [5])
        self.assertEqual([p.header("Authorization") for p in self.service.polls()], ["Bearer tok"] * 2)

    def test_unauthorized_polls(self):
        self.service.pair_with("tok")
        connection = self.connect()
        for name, headers, revoke, status in [
            ("right token", {"Authorization": "Bearer tok"}, False, 200),
            ("no token", {}, False, 401),
            ("wrong token", {"Authorization": "Bearer other"}, False, 401),
            ("revoked", {"Authorization": "Bearer tok"}, True, 401),
        ]:
            with self.subTest(name):
                if revoke:
                    self.service.revoke()
                response, _ = self.exchange(connection, "GET", JOBS_PATH, headers=headers)
                self.assertEqual(response.status, status)

    def test_a_busy_port_is_named(self):
        _, cert, key = tls.paths()
        with self.assertRaisesRegex(PortBusy, str(self.service.port)):
            FakeCloudService(cert, key, port=self.service.port)


class FakePrinterTest(unittest.TestCase):
    def setUp(self):
        self.printer = FakePrinter()
        self.addCleanup(self.printer.close)

    def send(self, data: bytes, timeout: float = 10.0) -> None:
        with socket.create_connection(("127.0.0.1", self.printer.port), timeout=timeout) as out:
            out.sendall(data)
            out.shutdown(socket.SHUT_WR)

    def test_each_connection_is_one_document(self):
        self.send(b"first")
        self.send(b"second")
        self.assertEqual(self.printer.wait_for_documents(2, timeout=10), [b"first", b"second"])

    def test_refuse_then_listen_again_on_the_same_port(self):
        port = self.printer.port
        self.printer.refuse()
        with self.assertRaises(ConnectionRefusedError):
            self.send(b"lost")
        self.printer.accept()
        self.assertEqual(self.printer.port, port)
        self.send(b"back")
        self.assertEqual(self.printer.wait_for_documents(1, timeout=10), [b"back"])

    def test_slow_printer_holds_a_large_write(self):
        self.printer.slow()
        with self.assertRaises(socket.timeout):
            self.send(b"x" * (16 * 1024 * 1024), timeout=1.0)
        self.assertTrue(self.printer.all_deliveries())


class FiguresTest(unittest.TestCase):
    """The benchmark ratios read a plain run and a run with repetitions alike."""

    @staticmethod
    def entry(name, real_time, run_type="iteration", aggregate=None):
        item = {"name": name, "run_name": name, "run_type": run_type, "real_time": real_time, "time_unit": "ns"}
        if aggregate:
            item.update(name=f"{name}_{aggregate}", aggregate_name=aggregate)
        return item

    def ratios_of(self, benchmarks):
        import figures

        work = tempfile.mkdtemp(prefix="vakri-figures-")
        self.addCleanup(shutil.rmtree, work, True)
        path = os.path.join(work, "bench.json")
        with open(path, "w") as out:
            json.dump({"benchmarks": benchmarks}, out)
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            figures.ratios(path)
        return [line.strip() for line in printed.getvalue().splitlines() if "(time ratio)" in line][:2]

    def test_plain_and_aggregate_names(self):
        e = self.entry
        repeated = [e("parse_jobs", 90), e("parse_jobs", 110), e("nlohmann", 400), e("nlohmann", 400),
                    e("simdjson", 60), e("simdjson", 40)]
        cases = [
            ("one run each", [e("parse_jobs", 100), e("nlohmann", 400), e("simdjson", 50)]),
            ("repetitions with their aggregates: the mean",
             repeated + [e("parse_jobs", 100, "aggregate", "mean"), e("parse_jobs", 95, "aggregate", "median"),
                         e("parse_jobs", 10, "aggregate", "stddev"), e("nlohmann", 400, "aggregate", "mean"),
                         e("simdjson", 50, "aggregate", "mean"), e("simdjson", 1, "aggregate", "cv")]),
            ("aggregates only", [e("parse_jobs", 100, "aggregate", "mean"), e("nlohmann", 400, "aggregate", "mean"),
                                 e("simdjson", 50, "aggregate", "mean")]),
            ("medians only", [e("parse_jobs", 100, "aggregate", "median"), e("nlohmann", 400, "aggregate", "median"),
                              e("simdjson", 50, "aggregate", "median")]),
        ]
        for name, benchmarks in cases:
            with self.subTest(name):
                self.assertEqual(self.ratios_of(benchmarks), [
                    "parse_jobs vs nlohmann::json (time ratio): 0.25  (parse_jobs / nlohmann)",
                    "parse_jobs vs simdjson (time ratio): 2.00  (parse_jobs / simdjson)",
                ])


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("import"), "needs Xvfb and ImageMagick")
class ScreenshotTest(unittest.TestCase):
    """Screenshots are for people reading a run: without ImageMagick a run says so once and goes
    on, instead of failing on a missing program."""

    def test_with_and_without_imagemagick(self):
        from harness import xserver

        work = tempfile.mkdtemp(prefix="vakri-e2e-shot-")
        self.addCleanup(shutil.rmtree, work, True)
        display = xserver.Display(os.path.join(work, "x.log"), window_manager=False)
        self.addCleanup(display.close)

        shot = os.path.join(work, "screen.png")
        self.assertTrue(display.screenshot(shot))
        with open(shot, "rb") as image:
            self.assertEqual(image.read(8), b"\x89PNG\r\n\x1a\n")

        empty = os.path.join(work, "bin")
        os.mkdir(empty)
        told = io.StringIO()
        with mock.patch.object(xserver, "_told_no_import", False), \
                mock.patch.dict(os.environ, {"PATH": empty}), contextlib.redirect_stderr(told):
            self.assertFalse(display.screenshot(os.path.join(work, "a.png")))
            self.assertFalse(display.screenshot(os.path.join(work, "b.png"), "0x1"))
        self.assertEqual(told.getvalue(),
                         "no screenshots: ImageMagick's import is not installed (scripts/bootstrap installs it)\n")
        self.assertFalse(os.path.exists(os.path.join(work, "a.png")))


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("WebKitWebDriver") and
                     os.path.exists("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"),
                     "needs Xvfb, WebKitWebDriver and MiniBrowser")
class WebDriverClientTest(unittest.TestCase):
    """The client against WebKitGTK's own MiniBrowser, so that it is known good before the
    program under test is driven with it."""

    def test_forms_scripts_screenshots_and_window(self):
        from harness.webdriver import Driver
        from harness.xserver import Display

        work = tempfile.mkdtemp(prefix="vakri-e2e-wd-")
        self.addCleanup(shutil.rmtree, work, True)
        display = Display(os.path.join(work, "x.log"))
        self.addCleanup(display.close)
        env = display.env()
        env["HOME"] = work
        driver = Driver(env, os.path.join(work, "driver.log"))
        self.addCleanup(driver.stop)
        session = driver.new_session("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser", ["--automation"])
        self.addCleanup(session.quit)

        page = ("<title>t</title><input id=a><button id=b onclick=\"document.body.dataset.v="
                "document.getElementById('a').value\">go</button>")
        session.get("data:text/html;charset=utf-8," + page.replace("#", "%23"))
        self.assertEqual(session.title, "t")
        session.find("#a").send_keys("Çiğ 42")
        session.find("#b").click()
        self.assertEqual(session.execute("return document.body.dataset.v"), "Çiğ 42")
        self.assertEqual(session.find("#a").prop("value"), "Çiğ 42")
        self.assertEqual(session.execute_async("arguments[1](arguments[0] * 2)", 21), 42)

        shot = os.path.join(work, "shot.png")
        session.screenshot(shot)
        with open(shot, "rb") as image:
            self.assertEqual(image.read(8), b"\x89PNG\r\n\x1a\n")

        session.set_window_rect(x=40, y=50, width=700, height=500)
        rect = session.window_rect()
        self.assertEqual((rect["width"], rect["height"]), (700, 500))


if __name__ == "__main__":
    unittest.main()
