"""The dashboard in headless Chromium against the real ov-server holding a fixture database.

Usage: /usr/bin/python3 test_dashboard.py <ov-server executable> [screenshot folder]
"""
import glob
import json
import math
import os
import re
import sqlite3
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

SERVER_EXE = None
SHOTS = None
VIEWS = ["activity", "timeline", "trends", "categories", "buckets", "settings"]


def day_period(day):
    first = fixture.dt.date.fromisoformat(day)
    return fixture.period(first, first + fixture.dt.timedelta(days=1))


ACTIVE_BY_APP = [  # the query of the language's own documentation
    'window = query_bucket(find_bucket("ov-watcher-window_", "laptop"))',
    'afk = query_bucket(find_bucket_by_type("afkstatus", "laptop"))',
    'active = filter_period_intersect(window, filter_keyvals(afk, "status", ["not-afk"]))',
    'return {"apps": sort_by_duration(merge_events_by_keys(active, ["app"])), "total": sum_durations(active), "active": active, "tracked": sum_durations(window), "titles": sort_by_duration(merge_events_by_keys(active, ["app", "title"]))}',
]
DOMAINS = [
    'afk = query_bucket(find_bucket_by_type("afkstatus", "laptop"))',
    'web = filter_period_intersect(query_bucket(find_bucket("ov-watcher-web-", "laptop")), filter_keyvals(afk, "status", ["not-afk"]))',
    'return sort_by_duration(merge_events_by_keys(split_url_events(web), ["$domain"]))',
]
# The figures of the Activity view, by element, that the query API gives for the laptop.
FIGURES = ["#active-time", "#tracked-time", "#top-app", "#top-apps li:first-child .share",
           "#top-titles li:first-child .name", "#top-titles li:first-child .duration",
           "#top-domains li:first-child .name", "#top-domains li:first-child .duration"]


def share(part, whole):
    return f"{math.floor(100 * part / whole + 0.5)}%"  # as JavaScript's Math.round


def for_host(lines, host):
    return [line.replace('"laptop"', json.dumps(host)) for line in lines]


def expected_figures(server, period, duration=fixture.duration, host="laptop"):
    """What the Activity view should show for the host; the desktop has no browser bucket."""
    result = server.query(period, for_host(ACTIVE_BY_APP, host))
    domains = server.query(period, DOMAINS) if host == "laptop" else []
    top = result["apps"][0] if result["apps"] else None
    title = result["titles"][0] if result["titles"] else None
    values = [duration(result["total"]), duration(result["tracked"]),
              f'{top["data"]["app"]} · {duration(top["duration"])}' if top else "—",
              share(top["duration"], result["total"]) if top else None,
              title["data"]["title"] if title else None, duration(title["duration"]) if title else None,
              domains[0]["data"]["$domain"] if domains else None,
              duration(domains[0]["duration"]) if domains else None]
    return dict(zip(FIGURES, values))


# Ranges other than a day, each reached from the one before by a click, with its label and
# period: a week, the month (which ends in summer time), and the months either side.
RANGES = [  # (button, label, first day, end day)
    ("button[data-range=week]", "Week of 2026-03-02 to 2026-03-08", "2026-03-02", "2026-03-09"),
    ("button[data-range=month]", "March 2026", "2026-03-01", "2026-04-01"),
    ("#prev", "February 2026", "2026-02-01", "2026-03-01"),
    ("#next", "March 2026", "2026-03-01", "2026-04-01"),
    ("#next", "April 2026", "2026-04-01", "2026-05-01"),
]


def start_browser(download_dir):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000",
              # A foreign name that resolves to this machine, as in a DNS rebinding attack.
              "--host-resolver-rules=MAP evil.example 127.0.0.1"):
        opts.add_argument(a)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    opts.add_experimental_option("prefs", {"download.default_directory": download_dir,
                                           "download.prompt_for_download": False})
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    d.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": "Europe/Berlin"})
    d.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": download_dir})
    return d


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = fixture.Server(SERVER_EXE)
        cls.server.json("POST", "/api/0/import", fixture.buckets())
        cls.downloads = tempfile.mkdtemp(prefix="ov-downloads-", dir=cls.server.home)
        cls.d = start_browser(cls.downloads)

    @classmethod
    def tearDownClass(cls):
        cls.d.quit()
        code = cls.server.stop()
        assert code == 0, f"ov-server ended with {code}"

    def open(self, hash_route):
        self.d.get(self.server.url("/#/" + hash_route))
        self.d.refresh()  # a new hash alone would not reload the page state
        return self.ready()

    def ready(self, timeout=20):
        def done(d):
            state = d.find_element(By.ID, "main").get_attribute("data-state")
            if state == "error":
                raise AssertionError("view failed: " + d.find_element(By.ID, "banner").text)
            return state == "ready"
        WebDriverWait(self.d, timeout).until(done)
        return self.d

    def text(self, css):
        # A view re-renders while we read: read again.
        for _ in range(20):
            try:
                return self.d.find_element(By.CSS_SELECTOR, css).text
            except StaleElementReferenceException:
                time.sleep(0.05)
        return self.d.find_element(By.CSS_SELECTOR, css).text

    def severe(self):
        return [e for e in self.d.get_log("browser") if e["level"] == "SEVERE"]

    def api_day(self, day):
        return self.server.query(day_period(day), ACTIVE_BY_APP)

    def test_activity_shows_the_query_api_figures_and_moves_by_day(self):
        self.open("activity?date=2026-03-03&host=laptop")
        seen = {}
        for day, button in [("2026-03-03", None), ("2026-03-02", "prev"), ("2026-03-03", "next"),
                            ("2026-03-04", "next")]:
            if button:
                before = self.text("#period-label")
                self.d.find_element(By.ID, button).click()
                WebDriverWait(self.d, 10).until(lambda d: self.text("#period-label") != before)
                self.ready()
            expected = self.api_day(day)
            top = expected["apps"][0]
            with self.subTest(day=day):
                self.assertEqual(self.d.find_element(By.ID, "date").get_attribute("value"), day)
                self.assertEqual(self.text("#active-time"), fixture.duration(expected["total"]))
                self.assertEqual(self.text("#top-app"), f'{top["data"]["app"]} · {fixture.duration(top["duration"])}')
                first = self.d.find_element(By.CSS_SELECTOR, "#top-apps li")
                self.assertIn(top["data"]["app"], first.text)
                # A browser bucket exists: its domains are listed.
                self.assertTrue(self.d.find_elements(By.CSS_SELECTOR, "#top-domains li"))
                # The laptop has AFK data: no note that all window time counts.
                self.assertFalse(self.d.find_element(By.ID, "afk-unknown").is_displayed())
                bands = self.d.find_elements(By.CSS_SELECTOR, "#activity-timeline rect.band")
                self.assertGreater(len(bands), 10)
            seen[day] = self.text("#active-time")
        self.assertNotEqual(seen["2026-03-02"], seen["2026-03-03"])
        self.assertNotEqual(seen["2026-03-03"], seen["2026-03-04"])
        # The week adds the days up, as the server does.
        self.d.find_element(By.CSS_SELECTOR, "button[data-range=week]").click()
        WebDriverWait(self.d, 10).until(lambda d: "Week" in self.text("#period-label"))
        self.ready()
        week = self.server.query("2026-03-02T00:00:00+01:00/2026-03-09T00:00:00+01:00", ACTIVE_BY_APP)
        self.assertEqual(self.text("#active-time"), fixture.duration(week["total"]))

    def figures(self):
        """The page's figures of FIGURES; None where the element is missing."""
        return {css: (self.text(css) if self.d.find_elements(By.CSS_SELECTOR, css) else None) for css in FIGURES}

    def test_week_and_month_show_the_query_api_figures_and_move(self):
        self.open("activity?date=2026-03-03&host=laptop")
        for button, label, first, end in RANGES:
            before = self.text("#period-label")
            self.d.find_element(By.CSS_SELECTOR, button).click()
            WebDriverWait(self.d, 10).until(lambda d: self.text("#period-label") != before)
            self.ready()
            with self.subTest(label=label):
                self.assertEqual(self.text("#period-label"), label)
                period = fixture.period(*map(fixture.dt.date.fromisoformat, (first, end)))
                expected = expected_figures(self.server, period)
                self.assertNotEqual(expected["#active-time"], "0s")
                self.assertEqual(self.figures(), expected)

    def test_date_and_host_pickers_show_that_day_and_host(self):
        self.open("activity?date=2026-03-03&host=laptop")
        picker = self.d.find_element(By.ID, "date")
        before = self.text("#period-label")
        # The date field takes the digits in the locale's order; setting its value is exact.
        self.d.execute_script("arguments[0].value = '2026-03-04'; arguments[0].dispatchEvent(new Event('change'))", picker)
        WebDriverWait(self.d, 10).until(lambda d: self.text("#period-label") != before)
        self.ready()
        laptop = expected_figures(self.server, day_period("2026-03-04"))
        self.assertEqual(self.figures(), laptop)
        Select(self.d.find_element(By.ID, "host")).select_by_value("desktop")
        WebDriverWait(self.d, 10).until(lambda d: "host=desktop" in d.current_url)
        self.ready()
        desktop = expected_figures(self.server, day_period("2026-03-04"), host="desktop")
        self.assertNotEqual(desktop["#active-time"], laptop["#active-time"])
        self.assertEqual(self.figures(), desktop)
        # No browser bucket on the desktop: no domains card.
        self.assertNotIn("Top browser domains", self.text("#main"))
        self.assertEqual(self.d.find_element(By.ID, "date").get_attribute("value"), "2026-03-04")

    def test_the_computer_picker_shows_this_computer_or_the_sum_of_all(self):
        own = self.server.json("GET", "/api/0/info")["hostname"]
        day = "2026-03-03"
        # This computer's own watchers, beside the laptop's and the desktop's imported data.
        window, afk, _ = fixture.workday(fixture.dt.date.fromisoformat(day), seed=7, start_hour=7, end_hour=15)
        mine = {f"ov-watcher-window_{own}": ("currentwindow", window), f"ov-watcher-afk_{own}": ("afkstatus", afk)}
        self.server.json("POST", "/api/0/import", {"buckets": {
            b: {"id": b, "type": kind, "client": "test", "hostname": own, "events": events}
            for b, (kind, events) in mine.items()}})
        try:
            self.open(f"activity?date={day}")
            picker = Select(self.d.find_element(By.ID, "host"))
            self.assertEqual([(o.get_attribute("value"), o.text) for o in picker.options],
                             [(own, "this computer"), ("all", "all computers"),
                              ("desktop", "desktop"), ("laptop", "laptop")])
            # This computer comes first, and alone: no browser bucket, so no domains either.
            self.assertEqual(picker.first_selected_option.get_attribute("value"), own)
            period = day_period(day)
            self.assertEqual(self.figures(), expected_figures(self.server, period, host=own))

            picker.select_by_value("all")
            WebDriverWait(self.d, 10).until(lambda d: "host=all" in d.current_url)
            self.ready()
            # Each computer's window time while its own AFK watcher saw the user, added up.
            hosts = [own, "laptop", "desktop"]
            each = {h: self.server.query(period, for_host(ACTIVE_BY_APP, h)) for h in hosts}
            total = sum(r["total"] for r in each.values())
            self.assertTrue(all(r["total"] > 0 for r in each.values()))
            self.assertAlmostEqual(float(self.d.find_element(By.ID, "active-time").get_attribute("data-seconds")),
                                   total, places=3)
            self.assertEqual(self.text("#active-time"), fixture.duration(total))
            self.assertEqual(self.text("#tracked-time"), fixture.duration(sum(r["tracked"] for r in each.values())))
            by_app = {}
            for r in each.values():
                for e in r["apps"]:
                    by_app[e["data"]["app"]] = by_app.get(e["data"]["app"], 0) + e["duration"]
            app, seconds = max(by_app.items(), key=lambda item: item[1])
            self.assertEqual(self.text("#top-app"), f"{app} · {fixture.duration(seconds)}")
            # Only the laptop has a browser: its domains, cut to the laptop's own time at the desk.
            top_domain = self.server.query(period, DOMAINS)[0]
            self.assertEqual((self.text("#top-domains li:first-child .name"), self.text("#top-domains li:first-child .duration")),
                             (top_domain["data"]["$domain"], fixture.duration(top_domain["duration"])))
            self.assertEqual(Select(self.d.find_element(By.ID, "host")).first_selected_option.text, "all computers")
            # The choice stays while moving by day.
            self.d.find_element(By.ID, "next").click()
            WebDriverWait(self.d, 10).until(lambda d: "date=2026-03-04" in d.current_url)
            self.ready()
            self.assertIn("host=all", self.d.current_url)
            next_day = day_period("2026-03-04")
            self.assertEqual(self.text("#active-time"), fixture.duration(
                sum(self.server.query(next_day, for_host(ACTIVE_BY_APP, h))["total"] for h in hosts)))
        finally:
            for b in mine:
                self.server.request("DELETE", f"/api/0/buckets/{b}?force=1")

    def test_with_one_computer_there_is_no_computer_picker(self):
        day = "2026-03-03"
        window, afk, _ = fixture.workday(fixture.dt.date.fromisoformat(day), seed=3)
        server = fixture.Server(SERVER_EXE)
        try:
            own = server.json("GET", "/api/0/info")["hostname"]
            server.json("POST", "/api/0/import", {"buckets": {
                f"ov-watcher-{kind}_{own}": {"id": f"ov-watcher-{kind}_{own}", "type": t, "client": "test",
                                            "hostname": own, "events": events}
                for kind, t, events in (("window", "currentwindow", window), ("afk", "afkstatus", afk))}})
            self.d.get(server.url(f"/#/activity?date={day}"))
            self.d.refresh()
            self.ready()
            self.assertNotEqual(self.text("#active-time"), "0s")
            self.assertEqual(self.d.find_elements(By.ID, "host"), [])
            self.assertNotIn("Computer", self.text(".toolbar"))
        finally:
            self.assertEqual(server.stop(), 0)

    def test_the_durations_setting_changes_every_figure(self):
        for form in ("hms", "decimal"):
            self.open("settings")
            Select(self.d.find_element(By.ID, "duration_format")).select_by_value(form)
            self.d.find_element(By.ID, "save-settings").click()
            WebDriverWait(self.d, 10).until(lambda d: "Saved" in self.text("#settings-status"))
            try:
                self.open("activity?date=2026-03-03&host=laptop")
                with self.subTest(form=form):
                    self.assertEqual(self.figures(), expected_figures(
                        self.server, day_period("2026-03-03"), lambda t: fixture.duration(t, form)))
            finally:
                self.server.request("DELETE", "/api/0/settings/duration_format")

    def test_a_rule_edited_or_deleted_in_the_tree_changes_activity(self):
        self.server.request("DELETE", "/api/0/settings/categories")  # the default rules
        try:
            self.open("categories?date=2026-03-03&host=laptop")
            media = 'li[data-category="Media"]'
            self.d.find_element(By.CSS_SELECTOR, media + " button:not(.danger)").click()
            self.assertEqual(self.d.find_element(By.ID, "cat-name").get_attribute("value"), "Media")
            regex = self.d.find_element(By.ID, "cat-regex")
            regex.send_keys("|xcf")
            WebDriverWait(self.d, 10).until(lambda d: "untitled-1.xcf" in self.text("#cat-preview"))
            self.d.find_element(By.ID, "cat-save").click()
            WebDriverWait(self.d, 10).until(lambda d: "Saved" in self.text("#categories-status"))
            rules = self.server.json("GET", "/api/0/settings/categories")
            self.assertTrue(next(r for r in rules if r["name"] == ["Media"])["rule"]["regex"].endswith("|xcf"))
            self.assertEqual(len(rules), 6)  # edited, not added
            self.open("activity?date=2026-03-03&host=laptop")
            self.assertEqual(self.category_rows().get("Media"), fixture.duration(self.category_seconds(rules)[("Media",)]))

            # Delete asks first, naming the category.
            self.open("categories?date=2026-03-03&host=laptop")
            self.d.find_element(By.CSS_SELECTOR, media + " button.danger").click()
            WebDriverWait(self.d, 5).until(lambda d: d.find_element(By.ID, "confirm").is_displayed())
            self.assertIn("Media", self.text("#confirm-text"))
            self.d.find_element(By.ID, "confirm-ok").click()
            WebDriverWait(self.d, 10).until(lambda d: not d.find_elements(By.CSS_SELECTOR, media))
            rules = self.server.json("GET", "/api/0/settings/categories")
            self.assertNotIn(["Media"], [r["name"] for r in rules])
            self.open("activity?date=2026-03-03&host=laptop")
            rows = self.category_rows()
            self.assertNotIn("Media", rows)
            self.assertEqual(rows["Uncategorized"], fixture.duration(self.category_seconds(rules)[("Uncategorized",)]))

            # What no rule matches now, longest first: the titles the query API leaves uncategorized
            # over the 7 days up to the chosen day.
            self.open("categories?date=2026-03-03&host=laptop")
            WebDriverWait(self.d, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, "#uncategorized li"))
            shown = [(li.find_element(By.CSS_SELECTOR, ".name").text, li.find_element(By.CSS_SELECTOR, ".duration").text)
                     for li in self.d.find_elements(By.CSS_SELECTOR, "#uncategorized li")]
            week = fixture.period(fixture.dt.date(2026, 2, 25), fixture.dt.date(2026, 3, 4))
            titles = self.server.query(week, ACTIVE_BY_APP[:3] + [
                self.rules_line(rules),
                'return sort_by_duration(categorize(merge_events_by_keys(active, ["app", "title"]), rules))'])
            expected = [(e["data"]["title"], fixture.duration(e["duration"]))
                        for e in titles if e["data"]["$category"] == ["Uncategorized"]][:20]
            self.assertIn("Spotify Premium", [name for name, _ in expected])
            self.assertEqual(shown, expected)
        finally:
            self.server.request("DELETE", "/api/0/settings/categories")

    def test_a_value_the_server_refuses_is_named_and_not_called_saved(self):
        self.open("settings")
        # A value the form does not offer, as a page of another version could send.
        self.d.execute_script("document.querySelector('#duration_format option').value = 'weeks'")
        Select(self.d.find_element(By.ID, "duration_format")).select_by_index(0)
        self.d.find_element(By.ID, "save-settings").click()
        WebDriverWait(self.d, 10).until(lambda d: self.text("#settings-status"))
        status = self.text("#settings-status")
        self.assertTrue(status.startswith("Not saved: duration_format: "), status)
        self.assertNotIn("Saved", status)
        self.assertNotEqual(self.server.json("GET", "/api/0/settings")["duration_format"], "weeks")

    def exclude_rows(self):
        """The exclusion rules as the Settings view shows them, in the server's form."""
        rows = []
        for tr in self.d.find_elements(By.CSS_SELECTOR, "#exclude-rules tr"):
            rule = {}
            for key in ("app", "title"):
                value = tr.find_element(By.CSS_SELECTOR, ".rule-" + key).get_attribute("value")
                if value:
                    rule[key] = value
            if tr.find_element(By.CSS_SELECTOR, ".rule-case").is_selected():
                rule["case_sensitive"] = True
            hide = Select(tr.find_element(By.CSS_SELECTOR, ".rule-hide")).first_selected_option
            if hide.get_attribute("value") != "title":
                rule["hide"] = hide.get_attribute("value")
            rows.append(rule)
        return rows

    def add_exclude_rule(self, app="", title="", case_sensitive=False, hide=None):
        self.d.find_element(By.ID, "add-exclude-rule").click()
        row = self.d.find_elements(By.CSS_SELECTOR, "#exclude-rules tr")[-1]
        row.find_element(By.CSS_SELECTOR, ".rule-app").send_keys(app)
        row.find_element(By.CSS_SELECTOR, ".rule-title").send_keys(title)
        if case_sensitive:
            row.find_element(By.CSS_SELECTOR, ".rule-case").click()
        if hide:
            Select(row.find_element(By.CSS_SELECTOR, ".rule-hide")).select_by_value(hide)

    def save_exclude_rules(self):
        self.d.execute_script("document.getElementById('exclude-status').textContent = ''")
        self.d.find_element(By.ID, "save-exclude-rules").click()
        WebDriverWait(self.d, 10).until(lambda d: self.text("#exclude-status"))
        return self.text("#exclude-status")

    def test_exclusion_rules_are_added_removed_and_a_bad_pattern_is_named(self):
        self.server.request("DELETE", "/api/0/settings/exclude_rules")
        try:
            self.open("settings")
            self.assertEqual(self.exclude_rows(), [])
            self.add_exclude_rule(app="KeePassXC|Bitwarden", hide="app_and_title")
            self.add_exclude_rule(title="Private Browsing", case_sensitive=True)
            saved = [{"app": "KeePassXC|Bitwarden", "hide": "app_and_title"},
                     {"title": "Private Browsing", "case_sensitive": True}]
            self.assertEqual(self.save_exclude_rules(), "Saved.")
            self.assertEqual(self.server.json("GET", "/api/0/settings/exclude_rules"), saved)
            self.open("settings")
            self.assertEqual(self.exclude_rows(), saved)
            self.shot("settings-exclusions")

            # The server's message names the rule, the key and PCRE2's complaint; nothing changes.
            self.add_exclude_rule(title="Konto(")
            status = self.save_exclude_rules()
            self.assertEqual(status, 'Not saved: exclude_rules: rule 3: "title" pattern "Konto(" does not compile: '
                                     "missing closing parenthesis at offset 6")
            self.assertEqual(self.server.json("GET", "/api/0/settings/exclude_rules"), saved)
            self.d.find_elements(By.CSS_SELECTOR, "#exclude-rules .rule-remove")[2].click()
            self.add_exclude_rule(hide="app_and_title")
            self.assertEqual(self.save_exclude_rules(),
                             'Not saved: exclude_rules: rule 3: needs an "app" or a "title" pattern')

            # Removing the broken one and the first leaves the second.
            for index in (2, 0):
                self.d.find_elements(By.CSS_SELECTOR, "#exclude-rules .rule-remove")[index].click()
            self.assertEqual(self.save_exclude_rules(), "Saved.")
            self.assertEqual(self.server.json("GET", "/api/0/settings/exclude_rules"), saved[1:])
        finally:
            self.server.request("DELETE", "/api/0/settings/exclude_rules")

    def test_a_category_name_that_exists_already_is_refused_with_the_reason(self):
        self.server.request("DELETE", "/api/0/settings/categories")  # the starter rules
        before = self.server.json("GET", "/api/0/settings")["categories"]
        try:
            for action in ("new", "rename"):
                self.open("categories?date=2026-03-03&host=laptop")
                if action == "rename":
                    self.d.find_element(By.CSS_SELECTOR, 'li[data-category="Games"] button:not(.danger)').click()
                    self.d.find_element(By.ID, "cat-name").clear()
                self.d.find_element(By.ID, "cat-name").send_keys("Media")
                self.d.find_element(By.ID, "cat-regex").clear()
                self.d.find_element(By.ID, "cat-regex").send_keys("gimp")
                self.d.find_element(By.ID, "cat-save").click()
                WebDriverWait(self.d, 10).until(lambda d: self.text("#categories-status"))
                with self.subTest(action=action):
                    status = self.text("#categories-status")
                    self.assertTrue(status.startswith("Not saved: categories: "), status)
                    self.assertIn('"Media"', status)
                    self.assertEqual(self.server.json("GET", "/api/0/settings")["categories"], before)
                    self.assertEqual(len(self.d.find_elements(By.CSS_SELECTOR, 'li[data-category="Media"]')), 1)
        finally:
            self.server.request("DELETE", "/api/0/settings/categories")

    def category_rows(self):
        return {li.find_element(By.CSS_SELECTOR, ".name").text: li.find_element(By.CSS_SELECTOR, ".duration").text
                for li in self.d.find_elements(By.CSS_SELECTOR, "#top-categories li")}

    @staticmethod
    def rules_line(rules):
        return "rules = " + json.dumps([[r["name"], {"regex": r["rule"]["regex"], "ignore_case": r["rule"].get("ignore_case", False)}]
                                        for r in rules if r["rule"]["type"] == "regex"])

    def category_seconds(self, rules):
        """Active seconds by category of 2026-03-03 under the rules, from the query API."""
        program = ACTIVE_BY_APP[:3] + [self.rules_line(rules),
                                       'return merge_events_by_keys(categorize(active, rules), ["$category"])']
        return {tuple(e["data"]["$category"]): e["duration"] for e in self.server.query(day_period("2026-03-03"), program)}

    def test_bucket_table_shows_the_servers_figures_and_exports_all(self):
        self.open("buckets")
        WebDriverWait(self.d, 10).until(lambda d: "…" not in self.text("#buckets-table"))
        local = lambda ts: fixture.dt.datetime.fromisoformat(ts).astimezone(fixture.BERLIN).strftime("%Y-%m-%d %H:%M")
        buckets = self.server.json("GET", "/api/0/buckets/")
        for bucket, info in buckets.items():
            events = self.server.json("GET", f"/api/0/buckets/{bucket}/events?limit=100000")
            cells = [td.text for td in self.d.find_elements(By.CSS_SELECTOR, f'tr[data-bucket="{bucket}"] td')]
            with self.subTest(bucket=bucket):
                self.assertEqual(cells[:6], [bucket, info["type"], info["hostname"], str(len(events)),
                                             local(min(e["timestamp"] for e in events)),
                                             local(max(e["timestamp"] for e in events))])
        self.d.find_element(By.ID, "export-all").click()
        path = os.path.join(self.downloads, "orvalis-export-all.json")
        WebDriverWait(self.d, 15).until(lambda d: os.path.exists(path) and not glob.glob(path + ".crdownload"))
        with open(path) as f:
            exported = json.load(f)["buckets"]
        self.assertEqual(sorted(exported), sorted(buckets))
        self.assertEqual({b: len(v["events"]) for b, v in exported.items()},
                         {b: self.server.json("GET", f"/api/0/buckets/{b}/events/count") for b in buckets})

    def test_hovering_a_band_names_app_title_and_time(self):
        self.open("activity?date=2026-03-03&host=laptop")
        band = self.d.find_elements(By.CSS_SELECTOR, "#activity-timeline rect.band")[-1]
        webdriver.ActionChains(self.d).move_to_element(band).perform()
        tip = self.d.find_element(By.ID, "tooltip")
        WebDriverWait(self.d, 5).until(lambda d: tip.is_displayed())
        apps = [a for a, _ in fixture.APPS]
        self.assertTrue(any(tip.text.startswith(a) for a in apps), tip.text)
        self.assertRegex(tip.text, r"\d\d:\d\d:\d\d · (\d+h \d\dm|\d+m|\d+s)")

    def test_a_saved_category_rule_shows_in_activity(self):
        self.open("categories?date=2026-03-04&host=laptop")
        self.d.find_element(By.ID, "cat-name").send_keys("Leisure > Music")
        self.d.find_element(By.ID, "cat-regex").send_keys("spotify")
        # The live preview lists what the rule matches before it is saved.
        WebDriverWait(self.d, 10).until(lambda d: "Spotify" in self.text("#cat-preview"))
        self.d.find_element(By.ID, "cat-save").click()
        WebDriverWait(self.d, 10).until(lambda d: "Saved" in self.text("#categories-status"))
        rules = self.server.json("GET", "/api/0/settings/categories")
        self.assertIn(["Leisure", "Music"], [r["name"] for r in rules])

        self.open("activity?date=2026-03-03&host=laptop")
        program = ACTIVE_BY_APP[:3] + [
            "rules = " + json.dumps([[r["name"], {"regex": r["rule"]["regex"], "ignore_case": r["rule"].get("ignore_case", False)}]
                                     for r in rules if r["rule"]["type"] == "regex"]),
            'return merge_events_by_keys(categorize(active, rules), ["$category"])']
        by_category = {tuple(e["data"]["$category"]): e["duration"]
                       for e in self.server.query(day_period("2026-03-03"), program)}
        rows = {li.find_element(By.CSS_SELECTOR, ".name").text: li.find_element(By.CSS_SELECTOR, ".duration").text
                for li in self.d.find_elements(By.CSS_SELECTOR, "#top-categories li")}
        self.assertEqual(rows.get("Leisure › Music"), fixture.duration(by_category[("Leisure", "Music")]))

    def test_export_downloads_a_file_that_imports_back_and_delete_asks_first(self):
        bucket = "ov-watcher-web-firefox_laptop"
        count = self.server.json("GET", f"/api/0/buckets/{bucket}/events/count")
        self.open("buckets")
        self.d.find_element(By.CSS_SELECTOR, f'a[data-export="{bucket}"]').click()
        path = os.path.join(self.downloads, f"orvalis-export-{bucket}.json")
        WebDriverWait(self.d, 15).until(lambda d: os.path.exists(path) and not glob.glob(path + ".crdownload"))
        with open(path) as f:
            exported = json.load(f)
        self.assertEqual(len(exported["buckets"][bucket]["events"]), count)

        # Importing it while the bucket exists: the server's 409, in words, and the offer to skip
        # that bucket; declined, nothing is imported.
        file_input = self.d.find_element(By.ID, "import-file")
        file_input.send_keys(path)
        dialog = self.d.find_element(By.ID, "confirm")
        WebDriverWait(self.d, 10).until(lambda d: dialog.is_displayed())
        self.assertIn(bucket, self.text("#confirm-text"))
        self.d.find_element(By.ID, "confirm-cancel").click()
        WebDriverWait(self.d, 10).until(lambda d: "Nothing was imported" in self.text("#buckets-status"))
        self.assertIn(bucket, self.text("#buckets-status"))

        # Delete asks first, naming the bucket; cancelling keeps it.
        row = f'tr[data-bucket="{bucket}"]'
        WebDriverWait(self.d, 10).until(lambda d: d.find_element(By.CSS_SELECTOR, row + " td.num").text.isdigit())
        self.d.find_element(By.CSS_SELECTOR, f'button[data-delete="{bucket}"]').click()
        WebDriverWait(self.d, 5).until(lambda d: dialog.is_displayed())
        self.assertIn(bucket, self.text("#confirm-text"))
        self.d.find_element(By.ID, "confirm-cancel").click()
        time.sleep(0.3)
        self.assertIn(bucket, self.server.json("GET", "/api/0/buckets/"))
        self.d.find_element(By.CSS_SELECTOR, f'button[data-delete="{bucket}"]').click()
        WebDriverWait(self.d, 5).until(lambda d: dialog.is_displayed())
        self.d.find_element(By.ID, "confirm-ok").click()
        WebDriverWait(self.d, 10).until(lambda d: f"Deleted {bucket}" in self.text("#buckets-status"))
        self.assertNotIn(bucket, self.server.json("GET", "/api/0/buckets/"))

        # The downloaded file brings it back.
        self.d.find_element(By.ID, "import-file").send_keys(path)
        WebDriverWait(self.d, 10).until(lambda d: "Imported" in self.text("#buckets-status"))
        self.assertEqual(self.server.json("GET", f"/api/0/buckets/{bucket}/events/count"), count)
        self.d.get_log("browser")  # the 409 above is logged by the browser on purpose

    def test_every_view_loads_without_console_errors_in_light_and_dark(self):
        self.d.get_log("browser")
        for scheme in ("light", "dark"):
            self.d.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                   {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
            for view in VIEWS:
                route = view + ("?date=2026-03-03&host=laptop" if view in ("activity", "timeline", "trends", "categories") else "")
                self.open(route)
                if view == "categories":
                    WebDriverWait(self.d, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, "#uncategorized li, #uncategorized p"))
                if view == "buckets":
                    WebDriverWait(self.d, 10).until(lambda d: "…" not in self.text("#buckets-table"))
                if view == "timeline":
                    self.assertEqual(len(self.d.find_elements(By.CSS_SELECTOR, "#timeline-labels .lane-label")), 5)
                if SHOTS:
                    self.d.save_screenshot(os.path.join(SHOTS, f"{view}-{scheme}.png"))
                with self.subTest(view=view, scheme=scheme):
                    self.assertEqual(self.severe(), [])
                    self.assertEqual(self.d.execute_script(
                        "return performance.getEntriesByType('resource').map((r) => r.name)"
                        ".filter((n) => !n.startsWith(location.origin + '/'))"), [])
        self.d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

    def test_every_view_fits_a_laptop_screen(self):
        # A small laptop's browser window: nothing may need a sideways scroll of the page (the
        # zoomed timeline scrolls inside its own card).
        size = self.d.get_window_size()
        self.d.set_window_size(1280, 720)
        try:
            for view in VIEWS:
                self.open(view + ("?date=2026-03-03&host=laptop" if view != "buckets" and view != "settings" else ""))
                if view == "buckets":
                    WebDriverWait(self.d, 10).until(lambda d: "…" not in self.text("#buckets-table"))
                with self.subTest(view=view):
                    widths = self.d.execute_script(
                        "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
                    self.assertLessEqual(widths[0], widths[1])
                    self.assertGreater(widths[1], 1100)  # the window really is that wide
        finally:
            self.d.set_window_size(size["width"], size["height"])

    def test_timeline_has_a_row_per_bucket_and_zooms(self):
        self.open("timeline?date=2026-03-03")
        labels = [e.text for e in self.d.find_elements(By.CSS_SELECTOR, "#timeline-labels .lane-label")]
        self.assertEqual(labels, sorted(self.server.json("GET", "/api/0/buckets/")))
        width = lambda: float(self.d.find_element(By.CSS_SELECTOR, "#timeline-area svg").get_attribute("width"))
        before = width()
        for level in ("2×", "4×"):
            self.d.find_element(By.ID, "zoom-in").click()
            WebDriverWait(self.d, 10).until(lambda d: self.text("#zoom-level") == level)
            self.ready()
        self.assertAlmostEqual(width() / before, 4, delta=0.05)
        # Hovering an event names its bucket and data.
        band = self.d.find_elements(By.CSS_SELECTOR, "#timeline-area rect.band")[-1]
        self.d.execute_script("arguments[0].scrollIntoView({inline: 'center', block: 'nearest'})", band)
        webdriver.ActionChains(self.d).move_to_element(band).perform()
        tip = self.d.find_element(By.ID, "tooltip")
        WebDriverWait(self.d, 5).until(lambda d: tip.is_displayed())
        self.assertIn(tip.text.split("\n")[0], labels)
        self.assertRegex(tip.text, r"\d\d:\d\d:\d\d · (\d+h \d\dm|\d+m|\d+s)")

    def test_settings_saved_in_the_page_move_days_and_weeks(self):
        self.open("settings")
        start = self.d.find_element(By.ID, "start_of_day")
        # The time field takes the digits in the locale's order; setting its value is exact.
        self.d.execute_script("arguments[0].value = '04:00'", start)
        Select(self.d.find_element(By.ID, "first_day_of_week")).select_by_value("sunday")
        away = self.d.find_element(By.ID, "away_prompt_minutes")
        self.assertEqual(away.get_attribute("value"), "10")  # the server's default
        away.clear()
        away.send_keys("30")
        self.d.find_element(By.ID, "save-settings").click()
        WebDriverWait(self.d, 10).until(lambda d: "Saved" in self.text("#settings-status"))
        try:
            stored = self.server.json("GET", "/api/0/settings")
            self.assertEqual((stored["start_of_day"], stored["first_day_of_week"]), ("04:00", "sunday"))
            self.assertEqual(stored["away_prompt_minutes"], 30)
            self.open("activity?date=2026-03-03&host=laptop&range=week")
            self.assertIn("2026-03-01", self.text("#period-label"))  # a Sunday
            week = self.server.query("2026-03-01T04:00:00+01:00/2026-03-08T04:00:00+01:00", ACTIVE_BY_APP)
            self.assertEqual(self.text("#active-time"), fixture.duration(week["total"]))
            # A late night counts to the day before: 02:00-04:00 on the 4th belongs to the 3rd.
            self.open("activity?date=2026-03-03&host=laptop&range=day")
            day = self.server.query("2026-03-03T04:00:00+01:00/2026-03-04T04:00:00+01:00", ACTIVE_BY_APP)
            self.assertEqual(day["total"], self.api_day("2026-03-03")["total"] + 3600)
            self.assertEqual(self.text("#active-time"), fixture.duration(day["total"]))
        finally:
            for key in ("start_of_day", "first_day_of_week", "duration_format", "away_prompt_minutes"):
                self.server.request("DELETE", f"/api/0/settings/{key}")

    def in_layouts(self):
        """Each window width and colour scheme a layout must hold in, as (width, scheme)."""
        size = self.d.get_window_size()
        try:
            for width in (800, 1280):
                self.d.set_window_size(width, 900)
                for scheme in ("light", "dark"):
                    self.d.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                           {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
                    yield width, scheme
        finally:
            self.d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
            self.d.set_window_size(size["width"], size["height"])

    def shot(self, name):
        if SHOTS:
            self.d.save_screenshot(os.path.join(SHOTS, name + ".png"))

    def failed(self, timeout=20):
        """Waits for the view to give up; the alert line's text."""
        WebDriverWait(self.d, timeout).until(
            lambda d: d.find_element(By.ID, "main").get_attribute("data-state") == "error")
        return self.text("#banner")

    def tick_labels(self, chart):
        return [e.text for e in self.d.find_elements(By.CSS_SELECTOR, chart + " text.tick-label")]

    def test_axes_of_weeks_and_months_name_the_days(self):
        week = [fixture.dt.date(2026, 3, 2) + fixture.dt.timedelta(days=n) for n in range(7)]
        name = lambda day: f"{day:%a} {day.day}"
        march = [name(fixture.dt.date(2026, 3, n)) for n in range(1, 32)]
        for width, scheme in self.in_layouts():
            for view, chart in (("activity", "#activity-timeline"), ("timeline", "#timeline-area")):
                with self.subTest(view=view, width=width, scheme=scheme):
                    self.open(f"{view}?date=2026-03-03&host=laptop&range=week")
                    self.assertEqual(self.tick_labels(chart), [name(d) for d in week])
                    self.shot(f"{view}-week-{width}-{scheme}")
                    # A day keeps its clock times.
                    self.open(f"{view}?date=2026-03-03&host=laptop&range=day")
                    hours = self.tick_labels(chart)
                    self.assertGreater(len(hours), 4)
                    self.assertTrue(all(re.fullmatch(r"\d\d:\d\d", t) for t in hours), hours)
            with self.subTest(view="activity month", width=width, scheme=scheme):
                self.open("activity?date=2026-03-03&host=laptop&range=month")
                days = self.tick_labels("#activity-timeline")
                # Every day or every few, in order, from the first.
                self.assertEqual(days[0], "Sun 1")
                self.assertEqual(days, sorted(days, key=march.index))
                self.assertGreater(len(days), 4)

    def test_a_date_that_is_no_day_is_named_with_a_way_to_today(self):
        for view in ("activity", "timeline", "trends", "categories"):
            for bad in ("garbage", "2026-02-30", "2026-3-4"):
                with self.subTest(view=view, date=bad):
                    self.d.get(self.server.url(f"/#/{view}?date={bad}&host=laptop"))
                    self.d.refresh()
                    banner = self.failed()
                    self.assertIn(f"“{bad}” is not a date", banner)
                    page = self.text("body")
                    for raw in ("Invalid Date", "NaN", "Invalid time period"):
                        self.assertNotIn(raw, page)
                    today = self.d.execute_script(
                        "const d = new Date(); return [d.getFullYear(), d.getMonth() + 1, d.getDate()]"
                        ".map((n) => String(n).padStart(2, '0')).join('-')")
                    self.assertIn(today, banner)  # what a date looks like
                    self.d.find_element(By.ID, "alert-action").click()
                    self.ready()
                    self.assertIn(f"#/{view}?", self.d.current_url)
                    self.assertIn(f"date={today}", self.d.current_url)
                    self.assertIn("host=laptop", self.d.current_url)
                    self.assertFalse(self.d.find_element(By.ID, "banner").is_displayed())

    def test_a_server_that_is_gone_is_named_with_a_retry(self):
        first = fixture.Server(SERVER_EXE)
        port = first.port
        try:
            first.json("POST", "/api/0/import", fixture.buckets())
            self.d.get(first.url("/#/activity"))
            self.d.refresh()
            self.ready()
        finally:
            self.assertEqual(first.stop(), 0)
        self.d.find_element(By.CSS_SELECTOR, '#nav a[data-view="buckets"]').click()
        banner = self.failed()
        self.assertIn(f"Cannot reach ov-server at http://127.0.0.1:{port} — is it running?", banner)
        self.assertNotIn("Failed to fetch", banner)
        retry = self.d.find_element(By.ID, "alert-action")
        self.assertEqual(retry.text, "Retry")
        self.shot("server-gone")

        # Back on the same port (with no data this time): Retry reads everything again.
        second = fixture.Server(SERVER_EXE, port=port)
        try:
            retry.click()
            self.ready()
            self.assertFalse(self.d.find_element(By.ID, "banner").is_displayed())
            self.assertEqual(self.text("#main p.empty"), "No buckets yet.")

            # The API page's forms say the same when their request gets no answer.
            self.d.get(second.url("/api/"))
            WebDriverWait(self.d, 20).until(
                lambda d: d.find_element(By.ID, "main").get_attribute("data-state") == "ready")
        finally:
            self.assertEqual(second.stop(), 0)
        card = self.d.find_element(By.ID, "op-getInfo")
        button = card.find_element(By.CSS_SELECTOR, "button.send")
        self.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", button)
        button.click()
        status = card.find_element(By.CSS_SELECTOR, ".result-status")
        WebDriverWait(self.d, 10).until(lambda d: status.get_attribute("data-status") == "error")
        self.assertEqual(status.text, f"No answer: Cannot reach ov-server at http://127.0.0.1:{port} — is it running?")
        self.d.get_log("browser")  # the browser logs each refused connection itself

    def test_the_bucket_table_fits_narrow_and_wide_windows(self):
        buckets = self.server.json("GET", "/api/0/buckets/")
        for width, scheme in self.in_layouts():
            with self.subTest(width=width, scheme=scheme):
                self.open("buckets")
                WebDriverWait(self.d, 10).until(lambda d: "…" not in self.text("#buckets-table"))
                page = self.d.execute_script("return document.documentElement.clientWidth")
                self.assertLessEqual(self.d.execute_script("return document.documentElement.scrollWidth"), page)
                for bucket, info in buckets.items():
                    row = f'tr[data-bucket="{bucket}"]'
                    shown = [row + " td", f'a[data-export="{bucket}"]', f'button[data-delete="{bucket}"]']
                    for el in (e for css in shown for e in self.d.find_elements(By.CSS_SELECTOR, css)):
                        self.assertTrue(el.is_displayed())
                        self.assertLessEqual(el.rect["x"] + el.rect["width"], page, el.text)
                    cells = [td.text for td in self.d.find_elements(By.CSS_SELECTOR, row + " td")]
                    self.assertEqual(cells[:4], [bucket, info["type"], info["hostname"], str(
                        self.server.json("GET", f"/api/0/buckets/{bucket}/events/count"))])
                self.shot(f"buckets-{width}-{scheme}")

    def test_an_application_or_title_without_a_name_still_has_a_label(self):
        server = fixture.Server(SERVER_EXE)
        try:
            own = server.json("GET", "/api/0/info")["hostname"]
            start = fixture.dt.datetime(2026, 3, 3, 9, tzinfo=fixture.TZ)
            later = start + fixture.dt.timedelta(seconds=600)
            kinds = {"window": ("currentwindow", [fixture.event(start, 600, {"app": "", "title": ""}),
                                                  fixture.event(later, 300, {"app": "Code", "title": "main.cpp"})]),
                     "afk": ("afkstatus", [fixture.event(start, 900, {"status": "not-afk"})])}
            server.json("POST", "/api/0/import", {"buckets": {
                f"ov-watcher-{kind}_{own}": {"id": f"ov-watcher-{kind}_{own}", "type": t, "client": "test",
                                            "hostname": own, "events": events}
                for kind, (t, events) in kinds.items()}})
            self.d.get(server.url("/#/activity?date=2026-03-03"))
            self.d.refresh()
            self.ready()
            rows = lambda css: [(li.find_element(By.CSS_SELECTOR, ".name").text,
                                 [e.text for e in li.find_elements(By.CSS_SELECTOR, ".sub")])
                                for li in self.d.find_elements(By.CSS_SELECTOR, css + " li")]
            self.assertEqual(rows("#top-apps"), [("(no name)", []), ("Code", [])])
            self.assertEqual(rows("#top-titles"), [("(no title)", ["(no name)"]), ("main.cpp", ["Code"])])
            self.assertEqual(self.text("#top-app"), f"(no name) · {fixture.duration(600)}")
        finally:
            self.assertEqual(server.stop(), 0)

    def test_entries_made_by_hand_alone_are_active_time(self):
        # A user who tracks with ov-cli or the timer only, no watcher running.
        server = fixture.Server(SERVER_EXE)
        try:
            own = server.json("GET", "/api/0/info")["hostname"]
            server.json("POST", "/api/0/manual", {"label": "Reading", "category": ["Work"],
                                                  "start": "2026-03-03T09:00:00+01:00",
                                                  "end": "2026-03-03T09:45:00+01:00"})
            self.d.get(server.url("/#/activity?date=2026-03-03"))
            self.d.refresh()
            self.ready()
            self.assertEqual(self.d.find_element(By.ID, "active-time").text, fixture.duration(2700))
            self.assertIn("Work", self.text("#top-categories"))
            self.assertIn(own, server.json("GET", "/api/0/computers")["default"])
        finally:
            self.assertEqual(server.stop(), 0)

    def test_a_full_export_imports_back_skipping_the_buckets_that_exist(self):
        server = fixture.Server(SERVER_EXE)
        try:
            server.json("POST", "/api/0/import", fixture.buckets())
            path = os.path.join(server.home, "orvalis-export-all.json")
            with open(path, "w") as f:
                json.dump(server.json("GET", "/api/0/export"), f)
            gone = "ov-watcher-afk_desktop"
            count = server.json("GET", f"/api/0/buckets/{gone}/events/count")
            server.json("DELETE", f"/api/0/buckets/{gone}?force=1")
            kept = sorted(server.json("GET", "/api/0/buckets/"))
            self.d.get(server.url("/#/buckets"))
            self.d.refresh()
            self.ready()
            dialog = self.d.find_element(By.ID, "confirm")
            status = "#buckets-status"
            for answer in ("confirm-cancel", "confirm-ok"):
                self.d.find_element(By.ID, "import-file").send_keys(path)
                WebDriverWait(self.d, 10).until(lambda d: dialog.is_displayed())
                self.assertEqual(self.text("#confirm-ok"), "Skip existing")
                self.assertTrue(any(b in self.text("#confirm-text") for b in kept), self.text("#confirm-text"))
                self.d.find_element(By.ID, answer).click()
                if answer == "confirm-cancel":
                    WebDriverWait(self.d, 10).until(lambda d: "Nothing was imported" in self.text(status))
                    self.assertNotIn(gone, server.json("GET", "/api/0/buckets/"))
            WebDriverWait(self.d, 10).until(lambda d: not self.text(status).startswith("Importing"))
            said = self.text(status)
            self.assertTrue(said.startswith(f"Imported 1 bucket of orvalis-export-all.json: {gone}. "
                                            f"Skipped {len(kept)} that exist: "), said)
            self.assertEqual(sorted(said.split(": ")[-1].rstrip(".").split(", ")), kept)
            self.assertEqual(server.json("GET", f"/api/0/buckets/{gone}/events/count"), count)
            self.assertIn(gone, [e.text for e in self.d.find_elements(By.CSS_SELECTOR, "#buckets-table td.id")])
        finally:
            self.assertEqual(server.stop(), 0)
            self.d.get_log("browser")  # the 409 is logged by the browser on purpose

    def test_a_foreign_host_gets_403_and_never_the_page(self):
        status, body = self.server.request("GET", "/", headers={"Host": "evil.example"})
        self.assertEqual(status, 403)
        self.assertNotIn(b"<html", body.lower())
        self.d.get(f"http://evil.example:{self.server.port}/")
        self.assertEqual(self.d.find_elements(By.ID, "nav"), [])
        self.assertIn("Host not allowed", self.d.page_source)
        self.d.get_log("browser")  # the browser logs the 403 itself


class StoredBeforeTheChecks(unittest.TestCase):
    """A database whose stored categories hold a rule that no longer works, on a computer whose
    only watcher is the window watcher."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ov-stored-", dir=os.environ.get("OV_TEST_TMP"))
        db = os.path.join(cls.dir, "ov.sqlite")
        first = fixture.Server(SERVER_EXE, db=db)
        own = first.json("GET", "/api/0/info")["hostname"]
        window, _, _ = fixture.workday(fixture.dt.date(2026, 3, 3), seed=5)
        first.json("POST", "/api/0/import", {"buckets": {f"ov-watcher-window_{own}": {
            "id": f"ov-watcher-window_{own}", "type": "currentwindow", "client": "test", "hostname": own,
            "events": window}}})
        assert first.stop() == 0
        rules = [{"name": ["Broken"], "rule": {"type": "regex", "regex": "foo("}},
                 {"name": ["Editor"], "rule": {"type": "regex", "regex": "code", "ignore_case": True}}]
        with sqlite3.connect(db) as c:
            c.execute("INSERT INTO settings (key, value) VALUES ('categories', ?)", (json.dumps(rules),))
        cls.server = fixture.Server(SERVER_EXE, db=db)
        cls.d = start_browser(cls.server.home)

    @classmethod
    def tearDownClass(cls):
        cls.d.quit()
        assert cls.server.stop() == 0

    def open(self, route):
        self.d.get(self.server.url("/#/" + route))
        self.d.refresh()
        WebDriverWait(self.d, 20).until(
            lambda d: d.find_element(By.ID, "main").get_attribute("data-state") in ("ready", "error"))
        self.assertEqual(self.d.find_element(By.ID, "main").get_attribute("data-state"), "ready",
                         self.d.find_element(By.ID, "banner").text)

    def test_a_broken_rule_is_shown_with_its_problem_and_the_views_still_work(self):
        self.open("categories?date=2026-03-03")
        row = self.d.find_element(By.CSS_SELECTOR, 'li[data-category="Broken"]')
        self.assertIn("not used: ", row.find_element(By.CSS_SELECTOR, ".warning").text)
        self.assertIn("does not work", row.find_element(By.CSS_SELECTOR, ".warning").text)
        self.assertEqual(self.d.find_elements(By.CSS_SELECTOR, 'li[data-category="Editor"] .warning'), [])
        self.open("activity?date=2026-03-03")
        rows = [li.find_element(By.CSS_SELECTOR, ".name").text
                for li in self.d.find_elements(By.CSS_SELECTOR, "#top-categories li")]
        self.assertIn("Editor", rows)
        self.assertNotIn("Broken", rows)

    def test_without_afk_data_the_active_time_says_it_is_all_window_time(self):
        self.open("activity?date=2026-03-03")
        note = self.d.find_element(By.ID, "afk-unknown")
        self.assertTrue(note.is_displayed())
        self.assertEqual(note.text, "no AFK data: all window time counts as active")
        self.assertEqual(self.d.find_element(By.ID, "active-time").text,
                         self.d.find_element(By.ID, "tracked-time").text)



class PauseControl(unittest.TestCase):
    """The header's pause control against a server of its own: the pause it takes holds back a
    heartbeat, shows the time left, and the timeline shows the span once resumed."""

    @classmethod
    def setUpClass(cls):
        cls.server = fixture.Server(SERVER_EXE)
        cls.server.json("POST", "/api/0/buckets/ov-watcher-window_here",
                        {"type": "currentwindow", "client": "test", "hostname": "here"})
        cls.d = start_browser(tempfile.mkdtemp(prefix="ov-downloads-", dir=cls.server.home))

    @classmethod
    def tearDownClass(cls):
        cls.d.quit()
        code = cls.server.stop()
        assert code == 0, f"ov-server ended with {code}"

    def state(self):
        return self.d.find_element(By.ID, "pause-state").text

    def heartbeat(self):
        now = fixture.dt.datetime.now(fixture.dt.timezone.utc).isoformat()
        self.server.json("POST", "/api/0/buckets/ov-watcher-window_here/heartbeat?pulsetime=2",
                         {"timestamp": now, "duration": 0, "data": {"app": "xterm"}})
        return self.server.json("GET", "/api/0/buckets/ov-watcher-window_here/events/count")

    def test_pause_for_a_while_and_until_resumed_then_resume_from_the_header(self):
        host = self.server.json("GET", "/api/0/info")["hostname"]
        spans = lambda: self.server.json("GET", f"/api/0/buckets/ov-paused_{host}/events") \
            if f"ov-paused_{host}" in self.server.json("GET", "/api/0/buckets/") else []
        earlier = len(spans())
        self.d.get(self.server.url("/#/timeline"))
        # The control is drawn anew at each change.
        wait = WebDriverWait(self.d, 20, ignored_exceptions=(StaleElementReferenceException,))
        for button, shown, until in (("pause-15m", "Paused — 15m left", True),
                                     ("pause-until-resumed", "Paused — until resumed", False)):
            wait.until(lambda d: d.find_element(By.ID, button)).click()
            wait.until(lambda d: self.state() == shown)
            pause = self.server.json("GET", "/api/0/pause")
            self.assertTrue(pause["paused"])
            self.assertEqual(pause["until"] is not None, until, pause)
            self.assertEqual(self.heartbeat(), 0)
            self.d.find_element(By.ID, "resume").click()
            wait.until(lambda d: self.state() == "Pause tracking:")
            self.assertFalse(self.server.json("GET", "/api/0/pause")["paused"])
        self.assertEqual(self.heartbeat(), 1)
        # The page read the buckets again: the pauses are a row of the timeline.
        wait.until(lambda d: d.find_element(By.ID, "main").get_attribute("data-state") == "ready")
        labels = [e.text for e in self.d.find_elements(By.CSS_SELECTOR, "#timeline-labels .lane-label")]
        self.assertIn(f"ov-paused_{host}", labels)
        self.assertEqual([s["data"] for s in spans()], [{"status": "paused"}] * (earlier + 2))

    def test_a_pause_taken_elsewhere_shows_after_a_reload(self):
        self.server.json("POST", "/api/0/pause", {"duration": 3600})
        try:
            self.d.get(self.server.url("/#/activity"))
            WebDriverWait(self.d, 20).until(lambda d: d.find_elements(By.ID, "resume"))
            # The time left as the server writes it, a second or more after the pause began.
            self.assertRegex(self.state(), r"^Paused — (1h 00m|59m) left$")
        finally:
            self.server.json("POST", "/api/0/resume")
        self.assertEqual([e for e in self.d.get_log("browser") if e["level"] == "SEVERE"], [])


class ManualEntries(unittest.TestCase):
    """Naming time on the Timeline (drag a stretch, "Add entry…") and the header's timer, against
    a server of its own: the entry counts once in the Activity view, as in the query API."""

    DAY = fixture.dt.date(2026, 3, 4)

    @classmethod
    def setUpClass(cls):
        cls.server = fixture.Server(SERVER_EXE)
        cls.host = cls.server.json("GET", "/api/0/info")["hostname"]
        base = fixture.dt.datetime.combine(cls.DAY, fixture.dt.time(0), fixture.TZ)
        at = lambda hours: base + fixture.dt.timedelta(hours=hours)
        for kind, events in (
                ("currentwindow", [fixture.event(at(13), 5400, {"app": "Code", "title": "main.cpp"})]),
                ("afkstatus", [fixture.event(at(13), 4200, {"status": "not-afk"}),
                               fixture.event(at(13) + fixture.dt.timedelta(seconds=4200), 3000,
                                             {"status": "afk"})])):
            bucket = f"ov-{kind}_{cls.host}"
            cls.server.json("POST", f"/api/0/buckets/{bucket}",
                            {"type": kind, "client": "test", "hostname": cls.host})
            cls.server.json("POST", f"/api/0/buckets/{bucket}/events", events)
        cls.server.json("POST", "/api/0/settings/categories",
                        [{"name": ["Work", "Meetings"], "rule": {"type": "none"}}])
        cls.d = start_browser(cls.server.home)

    @classmethod
    def tearDownClass(cls):
        cls.d.quit()
        code = cls.server.stop()
        assert code == 0, f"ov-server ended with {code}"

    def ready(self):
        WebDriverWait(self.d, 20).until(
            lambda d: d.find_element(By.ID, "main").get_attribute("data-state") == "ready")

    def test_a_dragged_stretch_becomes_an_entry_that_counts_once(self):
        self.d.get(self.server.url(f"/#/timeline?range=day&date={self.DAY}"))
        self.d.refresh()
        self.ready()
        svg = self.d.find_element(By.CSS_SELECTOR, "#timeline-area svg")
        width, height = svg.size["width"], svg.size["height"]
        x = lambda hours: int(width * hours / 24 - width / 2)
        y = int(-height / 2 + 30)  # in the first lane
        ActionChains(self.d).move_to_element_with_offset(svg, x(14), y).click_and_hold() \
            .move_to_element_with_offset(svg, x(14.5), y) \
            .move_to_element_with_offset(svg, x(15), y).release().perform()
        chosen = self.d.find_element(By.ID, "selection-text").text
        self.d.find_element(By.ID, "add-entry").click()
        # The dialog opens once the recent labels have come from the server.
        WebDriverWait(self.d, 20).until(lambda d: d.find_elements(By.ID, "entry-label"))
        self.d.find_element(By.ID, "entry-label").send_keys("Standup")
        Select(self.d.find_element(By.ID, "entry-category")).select_by_visible_text("Work › Meetings")
        self.d.find_element(By.ID, "entry-save").click()
        WebDriverWait(self.d, 20).until(lambda d: not d.find_elements(By.ID, "entry-dialog"))
        self.ready()
        entries = self.server.json("GET", f"/api/0/buckets/ov-manual_{self.host}/events")
        self.assertEqual(len(entries), 1, entries)
        entry = entries[0]
        self.assertEqual(entry["data"], {"label": "Standup", "category": ["Work", "Meetings"]})
        start = fixture.dt.datetime.fromisoformat(entry["timestamp"]).astimezone(fixture.TZ)
        end = start + fixture.dt.timedelta(seconds=entry["duration"])
        self.assertEqual(chosen, f"{start:%H:%M}–{end:%H:%M}")
        labels = [e.text for e in self.d.find_elements(By.CSS_SELECTOR, "#timeline-labels .lane-label")]
        self.assertIn(f"ov-manual_{self.host}", labels)
        # A stretch that overlaps the entry is refused, with the server's reason in the dialog.
        self.d.find_element(By.ID, "entry-bar")  # the bar is drawn anew; drag again
        svg = self.d.find_element(By.CSS_SELECTOR, "#timeline-area svg")
        ActionChains(self.d).move_to_element_with_offset(svg, x(14.5), y).click_and_hold() \
            .move_to_element_with_offset(svg, x(16), y).release().perform()
        self.d.find_element(By.ID, "add-entry").click()
        WebDriverWait(self.d, 20).until(lambda d: d.find_elements(By.ID, "entry-label"))
        self.d.find_element(By.ID, "entry-label").send_keys("Call")
        self.d.find_element(By.ID, "entry-save").click()
        WebDriverWait(self.d, 20).until(lambda d: d.find_element(By.ID, "entry-error").text)
        self.assertIn("overlap", self.d.find_element(By.ID, "entry-error").text)
        self.d.find_element(By.ID, "entry-cancel").click()

        # Active: the entry whole, and the window time present (13:00-14:10) outside it.
        present = (fixture.dt.datetime.combine(self.DAY, fixture.dt.time(13), fixture.TZ),
                   fixture.dt.datetime.combine(self.DAY, fixture.dt.time(14, 10), fixture.TZ))
        under = max(fixture.dt.timedelta(0), min(end, present[1]) - max(start, present[0]))
        expected = entry["duration"] + (present[1] - present[0] - under).total_seconds()
        period = fixture.period(self.DAY, self.DAY + fixture.dt.timedelta(days=1))
        figures = self.server.query(period, ["return {\"active\": sum_durations(active), "
                                             "\"cats\": merge_events_by_keys(categorize(active, categories), [\"$category\"])}"])
        self.assertEqual(figures["active"], expected)
        meetings = [c["duration"] for c in figures["cats"] if c["data"]["$category"] == ["Work", "Meetings"]]
        self.assertEqual(meetings, [entry["duration"]])
        self.d.get(self.server.url(f"/#/activity?range=day&date={self.DAY}"))
        self.d.refresh()
        self.ready()
        self.assertEqual(self.d.find_element(By.ID, "active-time").get_attribute("data-seconds"),
                         str(int(expected)) if expected == int(expected) else str(expected))
        self.assertIn("Work › Meetings", self.d.find_element(By.ID, "top-categories").text)
        # The refused entry's answer is the only error the page met.
        self.assertEqual([e for e in self.d.get_log("browser")
                          if e["level"] == "SEVERE" and "409 (Conflict)" not in e["message"]], [])

    def test_the_header_shows_a_running_timer_and_stops_it(self):
        self.server.json("POST", "/api/0/timer/start", {"label": "Reading", "category": ["Work"]})
        self.d.get(self.server.url("/#/buckets"))
        self.d.refresh()
        state = WebDriverWait(self.d, 20).until(lambda d: d.find_element(By.ID, "timer-state"))
        self.assertTrue(state.text.startswith("⏱ Reading (Work) · "), state.text)
        self.d.find_element(By.ID, "timer-stop").click()
        WebDriverWait(self.d, 20).until(lambda d: not d.find_element(By.ID, "timer").is_displayed())
        self.assertFalse(self.server.json("GET", "/api/0/timer")["running"])
        entries = self.server.json("GET", f"/api/0/buckets/ov-manual_{self.host}/events")
        self.assertIn({"label": "Reading", "category": ["Work"]}, [e["data"] for e in entries])


class Forgetting(unittest.TestCase):
    """"Forget…" on the rows of Activity and on the Timeline's bands, against a server of its own
    (the other tests' figures must not change under them)."""

    DAY = "2026-03-04"  # its domains are visited on other days too

    @classmethod
    def setUpClass(cls):
        cls.server = fixture.Server(SERVER_EXE)
        cls.server.json("POST", "/api/0/import", fixture.buckets())
        cls.d = start_browser(cls.server.home)

    @classmethod
    def tearDownClass(cls):
        cls.d.quit()
        assert cls.server.stop() == 0

    def open(self, route):
        self.d.get(self.server.url("/#/" + route))
        self.d.refresh()
        self.ready()

    def ready(self):
        WebDriverWait(self.d, 20).until(
            lambda d: d.find_element(By.ID, "main").get_attribute("data-state") in ("ready", "error"))
        self.assertEqual(self.d.find_element(By.ID, "main").get_attribute("data-state"), "ready",
                         self.d.find_element(By.ID, "banner").text)

    def events(self, bucket):
        return self.server.json("GET", f"/api/0/buckets/{bucket}/events")

    def in_day(self, event, day):
        start = fixture.dt.datetime.fromisoformat(event["timestamp"])
        first, end = (fixture.dt.datetime.fromisoformat(t) for t in day_period(day).split("/"))
        return first <= start < end

    def dialog_text(self):
        dialog = self.d.find_element(By.ID, "confirm")
        WebDriverWait(self.d, 10).until(lambda d: dialog.is_displayed())
        return self.d.find_element(By.ID, "confirm-text").text

    def check(self, bucket, picked, open_dialog):
        """Opens the dialog twice: cancelled, nothing changes; confirmed, exactly the events of the
        day that `picked` takes are gone, and the dialog's count and total were theirs."""
        before = self.events(bucket)
        expected = [e for e in before if self.in_day(e, self.DAY) and picked(e["data"])]
        self.assertTrue(expected)
        total = fixture.duration(sum(e["duration"] for e in expected))
        shown = f"Delete {len(expected)} event{'s' if len(expected) != 1 else ''} ({total})"

        open_dialog()
        self.assertIn(shown, self.dialog_text())
        self.d.find_element(By.ID, "confirm-cancel").click()
        self.assertEqual(self.events(bucket), before)

        open_dialog()
        self.assertIn(shown, self.dialog_text())
        self.d.find_element(By.ID, "confirm-ok").click()
        WebDriverWait(self.d, 10).until(lambda d: self.status().startswith("Deleted"))
        self.assertIn(shown[len("Delete "):], self.status())
        ids = {e["id"] for e in expected}
        self.assertEqual(self.events(bucket), [e for e in before if e["id"] not in ids])
        # Other days keep theirs.
        return [e for e in self.events(bucket) if picked(e["data"])]

    def status(self):
        """The status line, which the view draws anew after a forget."""
        try:
            return self.d.find_element(By.ID, "forget-status").text
        except (NoSuchElementException, StaleElementReferenceException):
            return ""

    def row_button(self, list_id):
        """The first row of a list, and its "Forget…" button, which shows while the row is pointed at."""
        row = self.d.find_element(By.CSS_SELECTOR, f"#{list_id} li:first-child")
        button = row.find_element(By.CSS_SELECTOR, "button.forget")
        webdriver.ActionChains(self.d).move_to_element(row).perform()
        WebDriverWait(self.d, 5).until(lambda d: button.is_displayed())
        return row, button

    def test_forget_on_activity_rows_deletes_what_the_dialog_counts(self):
        window, web = "ov-watcher-window_laptop", "ov-watcher-web-firefox_laptop"
        for list_id, bucket in [("top-titles", window), ("top-apps", window), ("top-domains", web)]:
            with self.subTest(list_id):
                self.open(f"activity?date={self.DAY}&host=laptop")
                # Away from the rows, no button covers their figures.
                webdriver.ActionChains(self.d).move_to_element(self.d.find_element(By.ID, "period-label")).perform()
                row = self.d.find_element(By.CSS_SELECTOR, f"#{list_id} li:first-child")
                self.assertFalse(row.find_element(By.CSS_SELECTOR, "button.forget").is_displayed())
                # The whole texts, also where the row cuts them short.
                name = row.find_element(By.CSS_SELECTOR, ".name").get_attribute("textContent")
                if list_id == "top-apps":
                    picked = lambda data, name=name: data.get("app") == name
                elif list_id == "top-titles":
                    app = row.find_element(By.CSS_SELECTOR, ".sub").get_attribute("textContent")
                    picked = lambda data, name=name, app=app: data.get("title") == name and data.get("app") == app
                else:
                    picked = lambda data, name=name: re.match(
                        r"^[a-z]+://(www\.)?" + re.escape(name) + r"(?=[:/?#]|$)", data.get("url", ""))
                left = self.check(bucket, picked, lambda: self.row_button(list_id)[1].click())
                self.assertTrue(left, "another day's events of the same row are kept")
                # The view is drawn again without what was forgotten.
                names = [li.find_element(By.CSS_SELECTOR, ".name").get_attribute("textContent")
                         for li in self.d.find_elements(By.CSS_SELECTOR, f"#{list_id} li")]
                self.assertNotIn(name, names)

    def test_forget_on_a_timeline_band_deletes_that_title_of_the_day(self):
        bucket = "ov-watcher-window_laptop"
        self.open(f"timeline?date={self.DAY}")
        ids = sorted(self.server.json("GET", "/api/0/buckets/"))
        y = 20 + ids.index(bucket) * 32  # the rows of the chart, in the order of the bucket ids
        bands = self.d.find_elements(By.CSS_SELECTOR, f'#timeline-area rect.band[y="{y}"]')
        band = max(bands, key=lambda b: float(b.get_attribute("width")))
        webdriver.ActionChains(self.d).move_to_element(band).perform()
        tip = self.d.find_element(By.ID, "tooltip")
        WebDriverWait(self.d, 5).until(lambda d: tip.is_displayed())
        lines = tip.text.split("\n")
        self.assertEqual(lines[0], bucket)
        self.assertEqual(lines[-1], "Click to forget…")
        app, title = lines[1], lines[2]

        def click():
            self.open(f"timeline?date={self.DAY}")
            again = max(self.d.find_elements(By.CSS_SELECTOR, f'#timeline-area rect.band[y="{y}"]'),
                        key=lambda b: float(b.get_attribute("width")))
            webdriver.ActionChains(self.d).move_to_element(again).click().perform()
        self.check(bucket, lambda data: data.get("app") == app and data.get("title") == title, click)
        self.assertEqual(self.severe(), [])

    def severe(self):
        return [e for e in self.d.get_log("browser") if e["level"] == "SEVERE"]


if __name__ == "__main__":
    SERVER_EXE = sys.argv[1]
    SHOTS = sys.argv[2] if len(sys.argv) > 2 else None
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
