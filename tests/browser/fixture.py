"""Realistic data for the dashboard's browser tests and benchmark, plus the real ov-server.

A workday per host: window events (apps and titles), AFK spans (breaks, lunch) and, on the
laptop, a browser bucket whose events carry URLs. Everything is seeded, so a run is repeatable.
"""
import datetime as dt
import http.client
import json
import math
import os
import random
import shutil
import socket
import subprocess
import tempfile
import time
import zoneinfo

TZ = dt.timezone(dt.timedelta(hours=1))  # the browser runs in Europe/Berlin, +01:00 until March 29
BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")
DAYS = [dt.date(2026, 3, 2), dt.date(2026, 3, 3), dt.date(2026, 3, 4)]

APPS = [
    ("Code", ["main.cpp - orvalis", "api.js - orvalis", "README.md - orvalis", "(2) notes.md"]),
    ("Firefox", ["Docs - Mozilla Firefox", "Inbox - Mail - Mozilla Firefox", "YouTube - Mozilla Firefox"]),
    ("Terminal", ["bash", "ctest --output-on-failure", "htop"]),
    ("Thunderbird", ["Inbox - Thunderbird", "Write: weekly report"]),
    ("Slack", ["#general | Team", "#dev | Team"]),
    ("Spotify", ["Spotify Premium"]),
    ("Gimp", ["untitled-1.xcf"]),
]
URLS = ["https://developer.mozilla.org/en-US/docs/Web", "https://mail.example.com/inbox",
        "https://www.youtube.com/watch?v=abc", "https://github.com/orvalis/orvalis/pulls",
        "https://news.example.org/today"]


def iso(t):
    return t.astimezone(dt.timezone.utc).isoformat()


def event(t, seconds, data):
    return {"timestamp": iso(t), "duration": float(seconds), "data": data}


def workday(day, seed, start_hour=8.5, end_hour=18.0):
    """Window, AFK and web events of one day, as lists of events."""
    rng = random.Random(seed)
    start = dt.datetime.combine(day, dt.time(0), TZ) + dt.timedelta(hours=start_hour)
    end = dt.datetime.combine(day, dt.time(0), TZ) + dt.timedelta(hours=end_hour)
    window, web = [], []
    t = start
    weights = [rng.randint(1, 9) for _ in APPS]
    while t < end:
        app, titles = rng.choices(APPS, weights)[0]
        seconds = min(rng.randint(20, 1500), (end - t).total_seconds())
        title = rng.choice(titles)
        window.append(event(t, seconds, {"app": app, "title": title}))
        if app == "Firefox":
            web.append(event(t, seconds, {"url": rng.choice(URLS), "title": title, "audible": False,
                                          "incognito": False, "tabCount": 4}))
        t += dt.timedelta(seconds=seconds)
    # Away: lunch and a few breaks; present otherwise.
    away = [(12.0 + rng.random() * 0.5, 0.75)] + [(9.5 + rng.random() * 7, 0.1 + rng.random() * 0.2)
                                                  for _ in range(3)]
    away.sort()
    afk = []
    cursor = start_hour
    for begin, length in away:
        if begin <= cursor:
            continue
        afk.append((cursor, begin - cursor, "not-afk"))
        afk.append((begin, length, "afk"))
        cursor = begin + length
    afk.append((cursor, end_hour - cursor, "not-afk"))
    base = dt.datetime.combine(day, dt.time(0), TZ)
    afk_events = [event(base + dt.timedelta(hours=b), round(length * 3600), {"status": s})
                  for b, length, s in afk if length > 0]
    return window, afk_events, web


def buckets(days=DAYS):
    """The import body: two hosts, the laptop with a browser bucket."""
    out = {}
    for h, host in enumerate(["laptop", "desktop"]):
        window, afk, web = [], [], []
        for d, day in enumerate(days):
            start = 8.5 + d * 0.5 + h
            w, a, b = workday(day, seed=100 * h + d, start_hour=start, end_hour=17.0 + d)
            window += w
            afk += a
            web += b
        if host == "laptop":
            # A late night: 01:00-02:00 after the second day, which a start of day at 04:00
            # counts to that day.
            night = dt.datetime.combine(days[2], dt.time(1), TZ)
            window.append(event(night, 3600, {"app": "Factorio", "title": "Factorio 2.0"}))
            afk.append(event(night, 3600, {"status": "not-afk"}))
            # Evenings at the edges of March, which ends in summer time (+02:00): the last one of
            # February, the last one of March, and just after midnight on April 1st, which a
            # month end taken at +01:00 would count to March.
            for start, minutes, app in [(dt.datetime(2026, 2, 28, 23, 0), 50, "Gimp"),
                                        (dt.datetime(2026, 3, 31, 22, 0), 90, "Gimp"),
                                        (dt.datetime(2026, 4, 1, 0, 15), 60, "Factorio")]:
                t = start.replace(tzinfo=BERLIN)
                title = "untitled-1.xcf" if app == "Gimp" else "Factorio 2.0"
                window.append(event(t, minutes * 60, {"app": app, "title": title}))
                afk.append(event(t, minutes * 60, {"status": "not-afk"}))
        out[f"ov-watcher-window_{host}"] = {"id": f"ov-watcher-window_{host}", "type": "currentwindow",
                                            "client": "ov-watcher-window", "hostname": host, "events": window}
        out[f"ov-watcher-afk_{host}"] = {"id": f"ov-watcher-afk_{host}", "type": "afkstatus",
                                         "client": "ov-watcher-afk", "hostname": host, "events": afk}
        if host == "laptop":
            out["ov-watcher-web-firefox_laptop"] = {"id": "ov-watcher-web-firefox_laptop",
                                                    "type": "web.tab.current", "client": "ov-watcher-web",
                                                    "hostname": host, "events": web}
    return {"buckets": out}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """The real ov-server on a free port, with a fresh database and XDG folders; in testing mode
    unless told otherwise (the folders and the database are the test's own either way). `args`
    are added to its command line; `port` is a free one unless given (a server started again
    where one ran before); `db` another database file than its own."""

    def __init__(self, exe, testing=True, args=(), port=None, db=None):
        base = os.environ.get("OV_TEST_TMP")
        if base:
            os.makedirs(base, exist_ok=True)
        self.home = tempfile.mkdtemp(prefix="ov-dashboard-", dir=base)
        self.port = port or free_port()
        env = dict(os.environ)
        for var in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            env[var] = os.path.join(self.home, var.lower())
        env["HOME"] = self.home
        self.stderr = open(os.path.join(self.home, "stderr.txt"), "w")
        self.process = subprocess.Popen(
            [exe] + (["--testing"] if testing else []) +
            ["--port", str(self.port), "--db", db or os.path.join(self.home, "ov.sqlite")] + list(args),
            env=env, stdout=subprocess.DEVNULL, stderr=self.stderr)
        deadline = time.time() + 30
        while True:
            try:
                if self.request("GET", "/api/0/info")[0] == 200:
                    break
            except OSError:
                pass
            if time.time() > deadline or self.process.poll() is not None:
                self.stderr.flush()
                with open(self.stderr.name, errors="replace") as f:
                    raise RuntimeError("ov-server did not start:\n" + f.read()[-2000:])
            time.sleep(0.05)

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def request(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            data = None if body is None else (body if isinstance(body, (bytes, str)) else json.dumps(body))
            c.request(method, path, body=data, headers={"Content-Type": "application/json", **(headers or {})})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def json(self, method, path, body=None):
        status, data = self.request(method, path, body)
        if status != 200:
            raise RuntimeError(f"{method} {path}: {status} {data[:300]!r}")
        return json.loads(data)

    def query(self, period, lines):
        return self.json("POST", "/api/0/query/", {"timeperiods": [period], "query": lines})[0]

    def stop(self):
        self.process.terminate()
        code = self.process.wait(30)
        self.stderr.close()
        if code == 0:
            shutil.rmtree(self.home, ignore_errors=True)
        return code


def period(first, end, start_of_day="00:00"):
    """The query period from the day `first` to the day `end` (excluded), in Berlin's time."""
    hour, minute = map(int, start_of_day.split(":"))
    at = lambda day: dt.datetime.combine(day, dt.time(hour, minute), BERLIN).isoformat()
    return f"{at(first)}/{at(end)}"


def duration(seconds, form="hm"):
    """The page's duration forms: 3h 05m, 42m, 12s ("hm"); 3h 05m 09s ("hms"); 3.09 h ("decimal")."""
    total = max(0, math.floor(seconds + 0.5))  # as JavaScript's Math.round
    if form == "decimal":
        return f"{total / 3600:.2f} h"
    h, m, s = total // 3600, total % 3600 // 60, total % 60
    if form == "hms":
        return f"{h}h {m:02d}m {s:02d}s" if h else f"{m}m {s:02d}s" if m else f"{s}s"
    if h:
        return f"{h}h {m:02d}m"
    if m:
        return f"{m}m"
    return f"{s}s"


# Five working weeks on the laptop around the change to summer time in Berlin (Sunday 2026-03-29,
# 02:00 -> 03:00), with evenings that cross midnight either side of it.
TREND_DAYS = [dt.date(2026, 3, 9) + dt.timedelta(days=n) for n in range(33)]


def trend_buckets():
    window, afk = [], []
    for n, day in enumerate(TREND_DAYS):
        if day.weekday() < 5:
            w, a, _ = workday(day, seed=500 + n, start_hour=8 + n % 3 * 0.5, end_hour=15.5 + n % 4)
            window += w
            afk += a
    for start, minutes, app, title in [
            (dt.datetime(2026, 3, 21, 22, 0), 150, "Gimp", "untitled-1.xcf"),
            (dt.datetime(2026, 3, 28, 23, 0), 90, "Spotify", "Spotify Premium"),   # into the short night
            (dt.datetime(2026, 3, 29, 1, 30), 45, "Code", "main.cpp - orvalis"),   # across 02:00 -> 03:00
            (dt.datetime(2026, 3, 29, 23, 15), 70, "Slack", "#dev | Team"),
            (dt.datetime(2026, 4, 4, 10, 0), 200, "Firefox", "YouTube - Mozilla Firefox")]:
        t = start.replace(tzinfo=BERLIN)
        window.append(event(t, minutes * 60, {"app": app, "title": title}))
        afk.append(event(t, minutes * 60, {"status": "not-afk"}))
    window.sort(key=lambda e: e["timestamp"])
    afk.sort(key=lambda e: e["timestamp"])
    common = {"client": "ov-watcher", "hostname": "laptop"}
    return {"buckets": {
        "ov-watcher-window_laptop": {"id": "ov-watcher-window_laptop", "type": "currentwindow", **common,
                                     "events": window},
        "ov-watcher-afk_laptop": {"id": "ov-watcher-afk_laptop", "type": "afkstatus", **common, "events": afk}}}
