"""The query API, the dashboard's Activity view (Chromium) and `ov-cli report --format json` give
the same active, per-app, per-category and per-domain figures, to the second and in the same
words, and the window time covers the whole time watched, switches included.

One server holds two computers (its own host name and another), each with window events that
leave one poll (1 s) between windows at every switch, AFK and web data. It runs once with no
saved categories (the server's starter set) and once with saved ones that use `select_keys`.

Usage: /usr/bin/python3 test_agreement.py <ov-server> <ov-cli> [screenshot folder]
"""
import datetime as dt
import json
import os
import random
import subprocess
import sys
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402
from test_dashboard import start_browser  # noqa: E402

SERVER_EXE = CLI_EXE = SHOTS = None
DAY = dt.date(2026, 3, 3)
OTHER = "studio"
# Windows a user switches between: the titles let a rule see more than the application.
WINDOWS = [("xterm", "vim main.cpp - orvalis"), ("Firefox", "orvalis docs - Mozilla Firefox"),
           ("Thunderbird", "Inbox - Thunderbird"), ("Spotify", "Spotify Premium"),
           ("Firefox", "Mail - Mozilla Firefox"), ("Gimp", "untitled-1.xcf")]
URLS = {"orvalis docs - Mozilla Firefox": "https://docs.example.org/orvalis/query",
        "Mail - Mozilla Firefox": "https://mail.example.com/inbox"}
# Saved categories, some looking at one key only: "Listening" would match Spotify's title, but
# looks at the application alone, so it matches nothing.
SAVED = [
    {"name": ["Project"], "rule": {"type": "regex", "regex": "orvalis|inbox", "ignore_case": True,
                                   "select_keys": ["title"]}},
    {"name": ["Listening"], "rule": {"type": "regex", "regex": "premium", "ignore_case": True,
                                     "select_keys": ["app"]}},
    {"name": ["Tools"], "rule": {"type": "regex", "regex": "xterm|gimp", "ignore_case": True}},
    {"name": ["Browsing"], "rule": {"type": "regex", "regex": "firefox", "ignore_case": True,
                                    "select_keys": ["app"]}},
]


def watched(seed, start_hour, minutes):
    """A computer's day: window events with a one-poll gap at each switch, away spans, the
    browser's events under its windows; and the watched span and present time as seconds."""
    rng = random.Random(seed)
    start = dt.datetime.combine(DAY, dt.time(0), fixture.TZ) + dt.timedelta(hours=start_hour)
    end = start + dt.timedelta(minutes=minutes)
    window, web, t = [], [], start
    while t < end:
        app, title = rng.choice(WINDOWS)
        # Fractions of a second, as a watcher's heartbeats give them.
        seconds = min(rng.randint(20, 400) + rng.choice([0, 0.25, 0.5, 0.75]), (end - t).total_seconds())
        window.append(fixture.event(t, seconds, {"app": app, "title": title}))
        if title in URLS:
            web.append(fixture.event(t, seconds, {"url": URLS[title], "title": title, "audible": False,
                                                  "incognito": False, "tabCount": 2}))
        t += dt.timedelta(seconds=seconds + 1)  # the poll between two windows
    last = fixture.dt.datetime.fromisoformat(window[-1]["timestamp"]) + dt.timedelta(seconds=window[-1]["duration"])
    span = (last - start).total_seconds()
    away_start, away = span * 0.4, 600
    afk = [fixture.event(start, away_start, {"status": "not-afk"}),
           fixture.event(start + dt.timedelta(seconds=away_start), away, {"status": "afk"}),
           fixture.event(start + dt.timedelta(seconds=away_start + away), span - away_start - away,
                         {"status": "not-afk"})]
    return {"window": window, "afk": afk, "web": web, "span": span, "present": span - away}


def with_meeting(day):
    """A meeting named by hand from the middle of the away span into the time present after it:
    the away half adds to the active time, the other half takes the window time under it."""
    away = dt.datetime.fromisoformat(day["afk"][1]["timestamp"])
    day["manual"] = [fixture.event(away + dt.timedelta(seconds=300), 600,
                                   {"label": "Standup", "category": ["Work", "Meetings"]})]
    day["present"] += 300
    return day


def bucket(kind, host, events):
    types = {"window": "currentwindow", "afk": "afkstatus", "web": "web.tab.current", "manual": "manual"}
    name = f"ov-manual_{host}" if kind == "manual" else f"ov-watcher-{kind}_{host}"
    return name, {"id": name, "type": types[kind], "client": "test", "hostname": host, "events": events}


# The figures by the building blocks: the program a script would write.
API_PROGRAM = [
    'apps = sort_by_duration(merge_events_by_keys(active, ["app"]))',
    'cats = sort_by_duration(merge_events_by_keys(categorize(active, categories), ["$category"]))',
    'domains = sort_by_duration(merge_events_by_keys(split_url_events(web), ["$domain"]))',
    'total = sum_durations(active)',
    'return {"active": total, "active_text": duration_text(total, duration_format),'
    ' "window": sum_durations(window), "app": apps, "app_text": duration_text(apps, duration_format),'
    ' "category": cats, "category_text": duration_text(cats, duration_format),'
    ' "domain": domains, "domain_text": duration_text(domains, duration_format)}',
]
KEYS = {"app": "app", "category": "$category", "domain": "$domain"}


def name_of(value):
    # A row without an app (a manual entry's) is named as both clients name it.
    return " > ".join(value) if isinstance(value, list) else "(no name)" if value is None else value


class Agreement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = fixture.Server(SERVER_EXE)
        cls.own = cls.server.json("GET", "/api/0/info")["hostname"]
        cls.days = {cls.own: with_meeting(watched(1, 9, 50)), OTHER: watched(2, 10.5, 35)}
        buckets = dict(bucket(kind, host, day[kind]) for host, day in cls.days.items()
                       for kind in ("window", "afk", "web", "manual") if kind in day)
        cls.server.json("POST", "/api/0/import", {"buckets": buckets})
        cls.period = fixture.period(DAY, DAY + dt.timedelta(days=1))
        cls.d = start_browser(cls.server.home)

    @classmethod
    def tearDownClass(cls):
        cls.d.quit()
        assert cls.server.stop() == 0

    def api(self, host):
        r = self.server.json("POST", "/api/0/query/", {"timeperiods": [self.period], "query": API_PROGRAM,
                                                       "host": host})[0]
        figures = {"active": (round(r["active"]), r["active_text"])}
        for by, key in KEYS.items():
            figures[by] = {name_of(e["data"].get(key)): (round(e["duration"]), text)
                           for e, text in zip(r[by], r[f"{by}_text"])}
        return r, figures

    def dashboard(self, host):
        self.d.get(self.server.url(f"/#/activity?date={DAY.isoformat()}&host={host}"))
        self.d.refresh()
        WebDriverWait(self.d, 30).until(
            lambda d: d.find_element(By.ID, "main").get_attribute("data-state") in ("ready", "error"))
        self.assertEqual(self.d.find_element(By.ID, "main").get_attribute("data-state"), "ready",
                         self.d.find_element(By.ID, "banner").text)
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            self.d.save_screenshot(os.path.join(SHOTS, f"agreement-{host}.png"))
        active = self.d.find_element(By.ID, "active-time")
        figures = {"active": (round(float(active.get_attribute("data-seconds"))), active.text)}
        for by, card in (("app", "top-apps"), ("category", "top-categories"), ("domain", "top-domains")):
            figures[by] = {li.find_element(By.CSS_SELECTOR, ".name").text.replace(" › ", " > "):
                           (round(float(li.get_attribute("data-seconds"))),
                            li.find_element(By.CSS_SELECTOR, ".duration").text)
                           for li in self.d.find_elements(By.CSS_SELECTOR, f"#{card} li")}
        return figures

    def cli(self, host):
        env = dict(os.environ, TZ="Europe/Berlin", HOME=self.server.home)
        for var in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            env[var] = os.path.join(self.server.home, "cli-" + var.lower())
        figures = {}
        for by in KEYS:
            run = subprocess.run([CLI_EXE, "--testing", "--host", "127.0.0.1", "--port", str(self.server.port),
                                  "report", DAY.isoformat(), "--by", by, "--limit", "0", "--format", "json",
                                  "--host", host], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            doc = json.loads(run.stdout)
            figures["active"] = (round(doc["active"]), doc["active_duration"])
            figures[by] = {r["name"]: (round(r["seconds"]), r["duration"]) for r in doc["rows"]}
        return figures

    def check(self, saved):
        for host in (self.own, OTHER, "all"):
            with self.subTest(saved=saved, host=host):
                raw, api = self.api(host)
                days = self.days.values() if host == "all" else [self.days[host]]
                # The window time is the time watched, the switches included; the active time is
                # the part of it the user was there.
                self.assertAlmostEqual(raw["window"], sum(d["span"] for d in days), places=3)
                self.assertAlmostEqual(raw["active"], sum(d["present"] for d in days), places=3)
                self.assertEqual(len(api["domain"]), 2)
                categories = set(api["category"])
                self.assertGreater(len(categories - {"Uncategorized"}), 1)
                if host != OTHER:
                    self.assertEqual(api["category"]["Work > Meetings"][0], 600)
                self.assertEqual(self.dashboard(host), api)
                if CLI_EXE:
                    self.assertEqual(self.cli(host), api)
        return categories

    def test_the_clients_agree_with_the_starter_and_with_saved_categories(self):
        self.server.request("DELETE", "/api/0/settings/categories")
        starter = self.check(saved=False)
        self.assertIn("Work > Programming", starter)
        self.server.json("POST", "/api/0/settings", {"categories": SAVED})
        try:
            saved = self.check(saved=True)
            self.assertTrue({"Project", "Tools", "Browsing"} <= saved, saved)
            self.assertNotIn("Listening", saved)
        finally:
            self.server.request("DELETE", "/api/0/settings/categories")


if __name__ == "__main__":
    SERVER_EXE = sys.argv[1]
    CLI_EXE = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] != "-" else None
    SHOTS = sys.argv[3] if len(sys.argv) > 3 else None
    unittest.main(argv=sys.argv[:1], verbosity=2)
