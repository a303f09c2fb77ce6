#!/usr/bin/python3
"""The web console in headless Chromium, driven through Selenium, against a real server
loaded with known data: the metrics list, charts of one and of several metrics (their series
and plotted extremes against the server's own answers), the range presets and a zoom (the
ranges the page asked for), a long range read as daily periods, and an unknown metric's
error. A screenshot of each step is kept in the artefacts directory.

    console_browser_test.py --database BUILD/bin/database --artifacts DIR

Exits 0 when every check passed, 1 on a failure, 77 (skipped) when the browser or Selenium
cannot start, unless CI=true, when that is a failure too.
"""

import argparse
import datetime
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

SKIP = 77
ARGS = None

HOUR = 3600
DAY = 86400


def free_ports(n):
    """n distinct loopback ports free a moment ago (held open together while picked)."""
    socks = [socket.socket() for _ in range(n)]
    try:
        for s in socks:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def cannot_run(why):
    """Reports why the browser test cannot run: a failure in CI, else a skip."""
    print(f"console_browser: cannot run: {why}", flush=True)
    sys.exit(1 if os.environ.get("CI") == "true" else SKIP)


class PortsTaken(Exception):
    pass


class Server:
    """A database server on free ports with the HTTP API, writes on, in a directory of its own."""

    def __init__(self, binary):
        # Another program may take a port between its choice and the server's start.
        for attempt in range(3):
            try:
                self.start(binary)
                return
            except PortsTaken:
                shutil.rmtree(self.dir, ignore_errors=True)
        raise RuntimeError("the server did not start:\n" + "".join(self.output))

    def start(self, binary):
        self.dir = tempfile.mkdtemp(prefix="marvek-console-")
        self.tcp, self.http = free_ports(2)
        ini = os.path.join(self.dir, "database.ini")
        with open(ini, "w") as f:
            f.write(
                f"tcpPort = {self.tcp}\nlistenAddress = 127.0.0.1\ndir = {self.dir}\n"
                f"redoDir = {self.dir}\ndatabaseName = console\nhttpPort = {self.http}\n"
                "httpWrite = on\nrequestLog = off\n"
            )
        self.proc = subprocess.Popen(
            [binary, "-c", ini], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
        )
        # A thread keeps reading the server's output, so that it never blocks on a full pipe;
        # the listener serves once the server says it has started.
        self.output = []
        lines = queue.Queue()

        def read():
            for line in self.proc.stdout:
                self.output.append(line)
                lines.put(line)
            lines.put(None)

        threading.Thread(target=read, daemon=True).start()
        while True:
            try:
                line = lines.get(timeout=60)
            except queue.Empty:
                raise RuntimeError("the server did not start:\n" + "".join(self.output))
            if line is None:
                self.proc.wait()
                if "already in use" in "".join(self.output):
                    raise PortsTaken()
                raise RuntimeError("the server ended:\n" + "".join(self.output))
            if "database started" in line:
                break
        self.base = f"http://127.0.0.1:{self.http}"

    def request(self, method, path, body=None, content_type=None):
        req = urllib.request.Request(self.base + path, data=body, method=method)
        if content_type:
            req.add_header("Content-Type", content_type)
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read().decode()

    def get_json(self, path):
        return json.loads(self.request("GET", path)[1])

    def add(self, metric, kind, digits, measures):
        body = json.dumps({"metric": metric, "type": kind, "digits": digits}).encode()
        self.request("POST", "/api/v1/metrics", body, "application/json")
        if measures:
            csv = "".join(f"{t},{v}\n" for t, v in measures).encode()
            _, answer = self.request("POST", f"/api/v1/metrics/{metric}/measures", csv, "text/csv")
            assert json.loads(answer) == {"stored": len(measures)}, answer

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


# The fixture: times relative to the start of the test, in whole minutes before it.
NOW = int(time.time()) // 60 * 60


def instant_values(n, spread):
    """n values with a known spread: a saw with a few spikes."""
    return [round(((i * 37) % 101 - 50) * spread / 50 + (spread if i % 97 == 13 else 0), 2) for i in range(n)]


# Metric 1: instant, 2 digits, a measure every 10 minutes over the last 10 days.
M1 = [(NOW - 600 * (1440 - i), v) for i, v in enumerate(instant_values(1440, 20.0))]
# Metric 2: cumulative, 1 digit, a counter every 30 minutes over the last 10 days.
M2 = []
_total = 100.0
for i in range(480):
    _total += (i % 7) * 0.5
    M2.append((NOW - 1800 * (480 - i), round(_total, 1)))
# Metric 3: instant without measures. Metric 4: instant, 0 digits, every 6 hours for 400 days.
M4 = [(NOW - 6 * HOUR * (1600 - i), float((i * 13) % 50 - 7)) for i in range(1600)]


def query(url):
    u = urllib.parse.urlsplit(url)
    return u.path, dict(urllib.parse.parse_qsl(u.query))


def day_of(t):
    return datetime.datetime.fromtimestamp(t).strftime("%Y-%m-%d")


def next_day_of(t):
    return (datetime.datetime.fromtimestamp(t) + datetime.timedelta(days=1)).strftime("%Y-%m-%d")


class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(ARGS.database)
        cls.server.add(1, "instant", 2, M1)
        cls.server.add(2, "cumulative", 1, M2)
        cls.server.add(3, "instant", 0, [])
        cls.server.add(4, "instant", 0, M4)
        cls.driver = start_browser()
        cls.driver.set_window_size(1400, 900)
        cls.shot = 0

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.stop()

    # ---- helpers ------------------------------------------------------------------------

    def screenshot(self, name):
        ConsoleTest.shot += 1
        path = os.path.join(ARGS.artifacts, f"{ConsoleTest.shot:02d}-{name}.png")
        self.driver.save_screenshot(path)
        print(f"console_browser: screenshot {path}", flush=True)

    def wait(self, condition, what):
        from selenium.webdriver.support.ui import WebDriverWait

        return WebDriverWait(self.driver, 60).until(lambda d: condition(d), message=what)

    def js(self, script):
        return self.driver.execute_script(script)

    def open(self, fragment=""):
        # Through a blank page, so that a new fragment loads the page anew.
        self.driver.get("about:blank")
        self.driver.get(self.server.base + "/" + fragment)
        self.wait(lambda d: self.js("return document.readyState") == "complete", "page load")
        self.wait(lambda d: self.js("return !!window.consoleRequests"), "console script")

    def draws(self):
        from selenium.webdriver.common.by import By

        return int(self.driver.find_element(By.ID, "chart").get_attribute("data-draws"))

    def drawn_after(self, before, what):
        """Waits for the draw after the count before; returns window.consoleShown."""
        from selenium.webdriver.common.by import By

        chart = self.driver.find_element(By.ID, "chart")
        self.wait(
            lambda d: chart.get_attribute("data-state") in ("drawn", "error") and self.draws() > before,
            what,
        )
        self.assertEqual(chart.get_attribute("data-state"), "drawn", self.error_text())
        return self.js("return window.consoleShown")

    def error_text(self):
        from selenium.webdriver.common.by import By

        return self.driver.find_element(By.ID, "error").text

    def list_rows(self):
        """The cells' texts of the metrics list, read at one moment."""
        return self.js(
            "return [...document.querySelectorAll('#metrics tbody tr')]"
            ".map(tr => [...tr.cells].map(td => td.textContent))"
        )

    def current_rows(self):
        return self.js(
            "return [...document.querySelectorAll('#current tbody tr')]"
            ".map(tr => [...tr.cells].map(td => td.textContent))"
        )

    def requests_since(self, n):
        return self.js(f"return window.consoleRequests.slice({n})")

    def request_count(self):
        return self.js("return window.consoleRequests.length")

    def click(self, css):
        from selenium.webdriver.common.by import By

        self.driver.find_element(By.CSS_SELECTOR, css).click()

    def preset(self, name):
        """Clicks a range preset; returns (the requests it made, what it drew, the times around)."""
        before, n = self.draws(), self.request_count()
        t0 = int(time.time())
        self.click(f"#ranges button[data-range='{name}']")
        shown = self.drawn_after(before, f"the chart after preset {name}")
        return self.requests_since(n), shown, (t0, int(time.time()) + 1)

    def periods_extremes(self, url, cumulative):
        """The smallest and largest value the server's answer to url holds, as drawn."""
        rows = self.server.get_json(url)
        keys = ["increase"] if cumulative else ["min", "avg", "max"]
        values = [r[k] for r in rows for k in keys if r[k] is not None]
        return min(values), max(values), len(rows)

    # ---- the checks ---------------------------------------------------------------------

    def test_1_list_chart_presets_zoom(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By

        self.open()
        # The list shows the four metrics with their types, digits and newest measures.
        self.wait(lambda d: len(self.list_rows()) == 4, "list")
        rows = [[r[1], r[2], r[3], r[5]] for r in self.list_rows()]
        self.assertEqual(
            rows,
            [
                ["1", "instant", "2", f"{M1[-1][1]:.2f}"],
                ["2", "cumulative", "1", f"{M2[-1][1]:.1f}"],
                ["3", "instant", "0", "–"],
                ["4", "instant", "0", f"{M4[-1][1]:.0f}"],
            ],
        )
        # The status line tells the server's figures.
        self.wait(lambda d: "4 metrics" in d.find_element(By.ID, "status").text, "status")
        self.screenshot("list")

        # The type filter narrows the list.
        from selenium.webdriver.support.ui import Select

        Select(self.driver.find_element(By.ID, "type-filter")).select_by_value("cumulative")
        self.wait(
            lambda d: [r[1] for r in self.list_rows()] == ["2"],
            "the cumulative metrics only",
        )
        Select(self.driver.find_element(By.ID, "type-filter")).select_by_value("")
        self.wait(lambda d: len(self.list_rows()) == 4, "list")

        # Choosing metric 1 draws its last day, every measure of it (the default range).
        before, n = self.draws(), self.request_count()
        self.click("#metrics tbody tr[data-metric='1'] input")
        shown = self.drawn_after(before, "the chart of metric 1")
        measures = [query(u) for u in self.requests_since(n) if "/measures" in u]
        self.assertEqual(len(measures), 1, self.requests_since(n))
        path, q = measures[0]
        self.assertEqual(path, "/api/v1/metrics/1/measures")
        since, until = int(q["since"]), int(q["until"])
        self.assertEqual(until - since, DAY + 1)
        want = [v for t, v in M1 if since <= t < until]
        self.assertEqual(len(shown), 1)
        self.assertEqual(shown[0]["mode"], "raw")
        self.assertEqual(shown[0]["points"], len(want))
        self.assertEqual((shown[0]["min"], shown[0]["max"]), (min(want), max(want)))
        self.assertEqual(self.js("return window.consoleChart.series.length"), 2)
        # The current values of the metric shown.
        self.wait(lambda d: [r[0] for r in self.current_rows()] == ["1"], "current values")
        self.assertEqual(self.current_rows()[0][2], f"{M1[-1][1]:.2f}")
        self.screenshot("metric-1-day")

        # Seven days: hourly periods of the days the range touches, drawn as min, avg and max.
        reqs, shown, (t0, t1) = self.preset("7d")
        periods = [u for u in reqs if "/periods" in u]
        self.assertEqual(len(periods), 1, reqs)
        path, q = query(periods[0])
        self.assertEqual((path, q["by"]), ("/api/v1/metrics/1/periods", "hour"))
        self.assertIn(q["from"], {day_of(t0 - 7 * DAY), day_of(t1 - 7 * DAY)})
        self.assertIn(q["to"], {next_day_of(t0), next_day_of(t1)})
        lo, hi, count = self.periods_extremes(periods[0], False)
        self.assertEqual(shown[0]["mode"], "hour")
        self.assertEqual(shown[0]["points"], count)
        self.assertEqual((shown[0]["min"], shown[0]["max"]), (lo, hi))
        # Hourly minimum and maximum are those of the measures of those days.
        start = datetime.datetime.strptime(q["from"], "%Y-%m-%d").timestamp()
        end = datetime.datetime.strptime(q["to"], "%Y-%m-%d").timestamp()
        inside = [v for t, v in M1 if start <= t < end]
        self.assertEqual((lo, hi), (min(inside), max(inside)))
        self.assertEqual(self.js("return window.consoleChart.series.length"), 4)  # x, min, avg, max
        self.screenshot("metric-1-7d")

        # Two metrics: the cumulative one drawn as its increase per hour beside the band.
        before, n = self.draws(), self.request_count()
        self.click("#metrics tbody tr[data-metric='2'] input")
        shown = self.drawn_after(before, "the chart of metrics 1 and 2")
        self.assertEqual([s["metric"] for s in shown], [1, 2])
        self.assertEqual(self.js("return window.consoleChart.series.length"), 5)
        url2 = [u for u in self.requests_since(n) if u.startswith("/api/v1/metrics/2/periods")]
        self.assertEqual(len(url2), 1)
        lo, hi, count = self.periods_extremes(url2[0], True)
        self.assertEqual((shown[1]["min"], shown[1]["max"], shown[1]["points"]), (lo, hi, count))
        self.screenshot("metrics-1-2-7d")

        # Dragging across the middle fifth of the plot zooms to that part, read anew: every
        # measure of a range of about 1.4 days.
        self.click("#metrics tbody tr[data-metric='2'] input")  # back to metric 1 alone
        self.drawn_after(before + 1, "the chart of metric 1 again")
        rng = self.js("return window.consoleChart.scales.x.min + ',' + window.consoleChart.scales.x.max")
        x_min, x_max = (float(v) for v in rng.split(","))
        over = self.driver.find_element(By.CSS_SELECTOR, "#chart .u-over")
        width = over.size["width"]
        before, n = self.draws(), self.request_count()
        a, b = round(width * 0.4), round(width * 0.6)
        (
            ActionChains(self.driver)
            .move_to_element_with_offset(over, a - width // 2, 0)
            .click_and_hold()
            .move_by_offset((b - a) // 2, 0)
            .move_by_offset(b - a - (b - a) // 2, 0)
            .release()
            .perform()
        )
        shown = self.drawn_after(before, "the zoomed chart")
        measures = [query(u) for u in self.requests_since(n) if "/measures" in u]
        self.assertEqual(len(measures), 1, self.requests_since(n))
        _, q = measures[0]
        since, until = int(q["since"]), int(q["until"])
        per_px = (x_max - x_min) / width
        self.assertLess(abs(since - (x_min + a * per_px)), 3 * per_px)
        self.assertLess(abs(until - (x_min + b * per_px)), 3 * per_px)
        want = [v for t, v in M1 if since <= t < until]
        self.assertEqual(shown[0]["mode"], "raw")
        self.assertEqual((shown[0]["points"], shown[0]["min"], shown[0]["max"]), (len(want), min(want), max(want)))
        # The zoomed range is kept in the address, with no preset chosen.
        self.assertIn(f"since={since}&until={until}", self.driver.current_url)
        self.assertEqual(self.js("return document.querySelectorAll('#ranges [aria-pressed=true]').length"), 0)
        self.screenshot("metric-1-zoomed")

    def test_2_all_of_a_long_history_reads_daily_periods(self):
        self.open("#ids=4&range=all")
        shown = self.drawn_after(0, "the chart of all of metric 4")
        reqs = self.js("return window.consoleRequests")
        months = [query(u) for u in reqs if "by=month" in u]
        days = [query(u) for u in reqs if "by=day" in u]
        self.assertEqual(len(months), 1, reqs)
        self.assertEqual(months[0][1]["from"], "1970-01-01")
        self.assertEqual(len(days), 1, reqs)
        # From the day of the oldest measure to the day after the newest.
        self.assertEqual(days[0][1]["from"], day_of(M4[0][0]))
        self.assertEqual(days[0][1]["to"], next_day_of(M4[-1][0] + 1))
        self.assertEqual(shown[0]["mode"], "day")
        values = [v for _, v in M4]
        self.assertEqual((shown[0]["min"], shown[0]["max"]), (min(values), max(values)))
        self.assertGreaterEqual(shown[0]["points"], 400)
        self.assertLessEqual(shown[0]["points"], 402)
        timings = self.js("return window.consoleTimings")
        self.assertEqual(len(timings), 1)
        self.assertEqual(set(timings[0]) >= {"fetchMs", "parseMs", "drawMs", "totalMs"}, True)
        self.screenshot("metric-4-all")

    def test_3_an_unknown_metric_shows_the_error(self):
        from selenium.webdriver.common.by import By

        self.open("#ids=1&range=1h")
        self.drawn_after(0, "the chart of metric 1")
        field = self.driver.find_element(By.ID, "show-id")
        field.clear()
        field.send_keys("999")
        self.click("#show-form button")
        self.wait(lambda d: d.find_element(By.ID, "chart").get_attribute("data-state") == "error", "the error")
        self.assertEqual(self.error_text(), "NoMetric: metric 999 does not exist")
        self.assertTrue(self.driver.find_element(By.ID, "error").is_displayed())
        self.screenshot("unknown-metric")


def start_browser():
    """Headless Chromium through chromedriver; the binaries from CHROMIUM and CHROMEDRIVER, or
    the PATH."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        cannot_run(f"selenium is not installed for {sys.executable} ({e}): install python3-selenium")
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if not chromium:
        cannot_run("chromium is not on PATH (install chromium, or set CHROMIUM)")
    if not os.path.exists(driver):
        cannot_run(f"{driver} is missing (install chromium-driver, or set CHROMEDRIVER)")
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    profile = tempfile.mkdtemp(prefix="marvek-chromium-")
    for flag in (
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        f"--user-data-dir={profile}",
    ):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    try:
        return webdriver.Chrome(service=Service(executable_path=driver), options=opts)
    except Exception as e:  # any failure to start the browser or its driver
        cannot_run(f"chromium did not start through {driver}: {e}")


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--database", required=True)
    p.add_argument("--artifacts", required=True)
    ARGS, rest = p.parse_known_args()
    os.makedirs(ARGS.artifacts, exist_ok=True)
    print(f"console_browser: screenshots go to {ARGS.artifacts}", flush=True)
    # One zone for the server, the browser and the expectations.
    os.environ["TZ"] = "UTC"
    time.tzset()
    # The console must have been built into the server.
    probe = Server(ARGS.database)
    try:
        page = probe.request("GET", "/")[1]
    finally:
        probe.stop()
    if "was not built" in page:
        cannot_run("the server was built without the web console (MARVEK_CONSOLE=OFF or no npm)")
    start_browser().quit()
    result = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
