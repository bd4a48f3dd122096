"""The Trends view in a real browser (headless Chromium, or Firefox over WebDriver BiDi) against the
real ov-server holding weeks of fixture data across the change to summer time: each day's bar and
the week against the week before give the query API's figures for the same periods, with the
user's start of the day and first day of the week, in light and dark.

Usage: /usr/bin/python3 test_trends.py <ov-server executable> chromium|firefox [screenshot folder]
"""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

SERVER_EXE = None
BROWSER = None
SHOTS = None

dt = fixture.dt
# Written here, not taken from the page: the building blocks as the query API documents them.
BY_CATEGORY = [
    'cats = sort_by_duration(merge_events_by_keys(categorize(active, categories), ["$category"]))',
    'return {"categories": cats, "active": sum_durations(active)}',
]
TOP = 6

# What the page shows, read the same way in either browser: each day's bar (its segments, and
# the lines its tooltip gives), the legend and the rows of the week comparison.
PAGE = """(() => {
  const tip = (g) => {
    g.querySelector('.column').dispatchEvent(new MouseEvent('mousemove', {bubbles: true, clientX: 20, clientY: 20}));
    return document.getElementById('tooltip').innerText.split('\\n');
  };
  const days = [...document.querySelectorAll('#trends-chart g.day')].map((g) => ({
    key: g.dataset.day,
    segments: [...g.querySelectorAll('rect.segment')].map((r) => [r.dataset.label, Number(r.dataset.seconds)]),
    tip: tip(g),
  }));
  const rows = [...document.querySelectorAll('#week-comparison tbody tr')].map((tr) =>
    [...tr.querySelectorAll('td')].map((td) => td.textContent));
  const legend = [...document.querySelectorAll('#trends-legend li')].map((li) => li.textContent);
  const hues = [...document.querySelectorAll('#trends-legend rect')].map((r) => r.getAttribute('fill'));
  const style = (el) => getComputedStyle(el);
  const colors = [style(document.body).backgroundColor, style(document.querySelector('h1')).color];
  return {days, rows, legend, hues, colors, label: document.getElementById('period-label').textContent};
})()"""
READY = ("(() => { const s = document.getElementById('main').dataset.state;"
         " if (s === 'error') throw new Error(document.getElementById('banner').textContent);"
         " return s === 'ready' && document.querySelectorAll('#week-comparison tr').length > 1; })()")

# (settings, the page's address, first day shown, weeks)
CASES = [
    ({}, "trends?date=2026-04-02", dt.date(2026, 3, 9), 4),
    ({"start_of_day": "04:00", "first_day_of_week": "sunday"}, "trends?date=2026-04-04&weeks=8",
     dt.date(2026, 2, 8), 8),
    ({"start_of_day": "04:00"}, "trends?date=2026-03-29&weeks=12", dt.date(2026, 1, 5), 12),
]


def name(path):
    return " › ".join(path)


def change(now, before):
    c = fixture.math.floor(now - before + 0.5)  # as JavaScript's Math.round
    return ("+" if c > 0 else "−" if c < 0 else "") + fixture.duration(abs(c))


def lightness(css_color):
    r, g, b = (int(v) / 255 for v in css_color[css_color.index("(") + 1:-1].split(",")[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


class Chromium:
    def __init__(self, home):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000"):
            opts.add_argument(a)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        self.d.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": "Europe/Berlin"})

    def scheme(self, scheme):
        self.d.execute_cdp_cmd("Emulation.setEmulatedMedia",
                               {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        return self

    def get(self, url):
        # A fresh page, which reads the settings again: a new hash alone would not.
        self.d.get("about:blank")
        self.d.get(url)

    def js(self, expression):
        return self.d.execute_script("return " + expression)

    def problems(self):
        return [e["message"] for e in self.d.get_log("browser") if e["level"] == "SEVERE"]

    def screenshot(self, path):
        self.d.save_screenshot(path)

    def quit(self):
        self.d.quit()


class Firefox:
    def __init__(self, home, scheme="light"):
        import firefox
        self.b = firefox.Firefox(home, scheme=scheme)
        self.js, self.problems, self.screenshot = self.b.js, self.b.problems, self.b.screenshot

    def get(self, url):
        # A fresh page, which reads the settings again: a new hash alone would not.
        self.b.get("about:blank")
        self.b.get(url)

    def quit(self):
        self.b.quit()


def wait(browser, expression, timeout=30):
    deadline = fixture.time.time() + timeout
    while not browser.js(expression):
        if fixture.time.time() > deadline:
            raise TimeoutError(expression)
        fixture.time.sleep(0.05)


class Trends(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = fixture.Server(SERVER_EXE)
        cls.server.json("POST", "/api/0/import", fixture.trend_buckets())
        cls.browsers = {}
        cls.browsers["light"] = Chromium(cls.server.home).scheme("light") if BROWSER == "chromium" \
            else Firefox(cls.server.home)

    @classmethod
    def tearDownClass(cls):
        for b in cls.browsers.values():
            b.quit()
        code = cls.server.stop()
        assert code == 0, f"ov-server ended with {code}"

    def browser(self, scheme):
        if scheme not in self.browsers:
            self.browsers[scheme] = Chromium(self.server.home).scheme(scheme) if BROWSER == "chromium" \
                else Firefox(self.server.home, scheme=scheme)
        return self.browsers[scheme]

    def show(self, scheme, route):
        b = self.browser(scheme)
        b.get(self.server.url("/#/" + route))
        wait(b, READY)
        return b, b.js(PAGE)

    def settings(self, values):
        for key in ("start_of_day", "first_day_of_week"):
            self.server.request("DELETE", f"/api/0/settings/{key}")
        if values:
            self.server.json("POST", "/api/0/settings", values)

    def expected(self, first, weeks, start_of_day):
        """The query API's figures for each day from `first`, and for the last two weeks."""
        days = [first + dt.timedelta(days=n) for n in range(weeks * 7)]
        periods = [fixture.period(d, d + dt.timedelta(days=1), start_of_day) for d in days]
        answers = self.server.json("POST", "/api/0/query/", {"timeperiods": periods, "query": BY_CATEGORY})
        weeks_answer = [self.server.query(fixture.period(days[-7 * k], days[-7 * k] + dt.timedelta(days=7),
                                                         start_of_day), BY_CATEGORY) for k in (1, 2)]
        return days, answers, weeks_answer

    def check(self, page, days, answers, weeks_answer):
        seconds = {}
        for a in answers:
            for e in a["categories"]:
                seconds[name(e["data"]["$category"])] = seconds.get(name(e["data"]["$category"]), 0) + e["duration"]
        shown = sorted(seconds, key=lambda k: -seconds[k])[:TOP]
        self.assertEqual(page["legend"], shown + ["Other"])
        self.assertEqual([d["key"] for d in page["days"]], [d.isoformat() for d in days])
        self.assertTrue(any(a["active"] > 0 for a in answers))
        for day, bar, answer in zip(days, page["days"], answers):
            with self.subTest(day=day):
                by_name = {name(e["data"]["$category"]): e["duration"] for e in answer["categories"]}
                drawn = dict(bar["segments"])
                for category in shown:
                    self.assertAlmostEqual(drawn.get(category, 0), by_name.get(category, 0), places=3)
                other = sum(v for k, v in by_name.items() if k not in shown)
                self.assertAlmostEqual(drawn.get("Other", 0), other, places=3)
                self.assertAlmostEqual(sum(drawn.values()), answer["active"], places=3)
                # The tooltip: the day and its total, then each category drawn, as the server
                # writes the durations.
                self.assertEqual(bar["tip"][0], f"{day:%a} {day.day} · {fixture.duration(answer['active'])}")
                for category in shown:
                    if by_name.get(category, 0) > 0:
                        self.assertIn(f"{category}: {fixture.duration(by_name[category])}", bar["tip"])
        now, before = weeks_answer
        rows = {r[0]: r[1:] for r in page["rows"]}
        self.assertEqual(page["rows"][-1][0], "All active time")
        expected = {"All active time": [fixture.duration(now["active"]), fixture.duration(before["active"]),
                                        change(now["active"], before["active"])]}
        now_by = {name(e["data"]["$category"]): e["duration"] for e in now["categories"]}
        before_by = {name(e["data"]["$category"]): e["duration"] for e in before["categories"]}
        for category in set(now_by) | set(before_by):
            text = lambda by: fixture.duration(by[category]) if category in by else "—"
            expected[category] = [text(now_by), text(before_by),
                                  change(now_by.get(category, 0), before_by.get(category, 0))]
        self.assertEqual(rows, expected)

    def test_days_and_weeks_give_the_query_api_figures(self):
        for values, route, first, weeks in CASES:
            with self.subTest(route=route, settings=values):
                self.settings(values)
                try:
                    b, page = self.show("light", route)
                    self.assertEqual(b.problems(), [])
                finally:
                    self.settings({})
                self.assertEqual(page["label"], f"{weeks} weeks: {first} to {first + dt.timedelta(days=7 * weeks - 1)}")
                # The summer-time change is inside every span shown.
                self.assertIn("2026-03-29", [d["key"] for d in page["days"]])
                self.check(page, *self.expected(first, weeks, values.get("start_of_day", "00:00")))

    def test_light_and_dark_render_without_problems(self):
        for scheme in ("light", "dark"):
            with self.subTest(scheme=scheme):
                b, page = self.show(scheme, "trends?date=2026-04-02&weeks=8")
                if SHOTS:
                    b.screenshot(os.path.join(SHOTS, f"{BROWSER}-trends-{scheme}.png"))
                self.assertEqual(b.problems(), [])
                background, text = map(lightness, page["colors"])
                if scheme == "dark":
                    self.assertTrue(background < 0.2 and text > 0.6, page["colors"])
                else:
                    self.assertTrue(background > 0.8 and text < 0.4, page["colors"])
                self.assertEqual(len(page["days"]), 56)
                # Categories side by side in a bar are told apart by their colours.
                hues = [int(f.split("(")[1].split()[0]) for f in page["hues"][:-1]]  # "Other" is grey
                apart = [min(abs(a - b), 360 - abs(a - b)) for i, a in enumerate(hues) for b in hues[i + 1:]]
                self.assertGreaterEqual(min(apart), 40, page["hues"])


# Goals added through the Settings form: (category, kind, hours, minutes, per, days unticked).
GOALS = [
    ("Work › Programming", "at_least", 1, 0, "day", ["sat", "sun"]),
    ("All active time", "at_most", 2, 30, "day", []),
    ("Media", "at_most", 20, 0, "week", []),
    ("Communication", "at_least", 9, 0, "day", []),
]


class Goals(unittest.TestCase):
    """Goals added and removed in Settings, then their standing in Activity and their levels in
    Trends, as the server's progress route and settings give them."""

    @classmethod
    def setUpClass(cls):
        if BROWSER != "chromium":
            raise unittest.SkipTest("the goal forms are checked in Chromium")
        cls.server = fixture.Server(SERVER_EXE)
        cls.server.json("POST", "/api/0/import", fixture.trend_buckets())
        cls.b = Chromium(cls.server.home).scheme("light")

    @classmethod
    def tearDownClass(cls):
        cls.b.quit()
        code = cls.server.stop()
        assert code == 0, f"ov-server ended with {code}"

    def el(self, css):
        from selenium.webdriver.common.by import By
        return self.b.d.find_element(By.CSS_SELECTOR, css)

    def fill(self, css, value):
        field = self.el(css)
        field.clear()
        field.send_keys(str(value))

    def status(self, click):
        """The status line's text once `click` (the button) has been answered."""
        from selenium.webdriver.support.ui import WebDriverWait
        self.b.d.execute_script("document.getElementById('goals-status').textContent = ''")
        click.click()
        WebDriverWait(self.b.d, 10).until(lambda d: self.el("#goals-status").text != "")
        return self.el("#goals-status").text

    def add(self, category, kind, hours, minutes, per, unticked):
        from selenium.webdriver.support.ui import Select
        Select(self.el("#goal-category")).select_by_visible_text(category)
        Select(self.el("#goal-kind")).select_by_value(kind)
        self.fill("#goal-hours", hours)
        self.fill("#goal-minutes", minutes)
        Select(self.el("#goal-per")).select_by_value(per)
        # The form keeps the days of the goal before: each is ticked or not as this one wants.
        for day in ("mon", "tue", "wed", "thu", "fri", "sat", "sun"):
            box = self.el(f".goal-day[value={day}]")
            if box.is_selected() == (day in unticked):
                box.click()
        return self.status(self.el("#add-goal"))

    def test_goals_added_in_settings_show_in_activity_and_trends(self):
        self.b.get(self.server.url("/#/settings"))
        wait(self.b, READY.replace("&& document.querySelectorAll('#week-comparison tr').length > 1", ""))
        for goal in GOALS:
            with self.subTest(goal=goal):
                self.assertEqual(self.add(*goal), "Goal added.")
        stored = self.server.json("GET", "/api/0/settings")["goals"]
        self.assertEqual(
            [(g["category"], g["kind"], g["seconds"], g["per"], g.get("days")) for g in stored],
            [(["Work", "Programming"], "at_least", 3600, "day", ["mon", "tue", "wed", "thu", "fri"]),
             (None, "at_most", 9000, "day", None), (["Media"], "at_most", 72000, "week", None),
             (["Communication"], "at_least", 32400, "day", None)])
        self.assertEqual(len(self.b.d.find_elements("css selector", "#goal-list .goal-row")), 4)

        # A goal the server refuses (no time at all) is not added, and its reason is shown.
        refused = self.server.request("POST", "/api/0/settings/goals",
                                      stored + [{"category": None, "kind": "at_least", "seconds": 0, "per": "day"}])
        self.assertEqual(refused[0], 400)
        self.assertEqual(self.add("All active time", "at_least", 0, 0, "day", []),
                         "Not saved: " + json.loads(refused[1])["message"])
        self.assertEqual(len(self.server.json("GET", "/api/0/settings")["goals"]), 4)
        self.assertTrue(all("400" in p for p in self.b.problems()))  # the refusal, logged by the browser

        # Activity: each goal of a Tuesday as the progress route has it, with its state.
        self.b.get(self.server.url("/#/activity?date=2026-03-24&host=laptop"))
        wait(self.b, "document.getElementById('main').dataset.state === 'ready'")
        progress = self.server.json("GET", "/api/0/goals/progress?date=2026-03-24&host=laptop")["goals"]
        shown = self.b.js("[...document.querySelectorAll('#goal-progress li')].map((li) => [Number(li.dataset.index),"
                          " li.dataset.state, li.querySelector('.goal-state').textContent,"
                          " li.querySelector('.goal-text').textContent])")
        words = {"met": "met", "not_yet": "not yet", "over": "over", "within": "within"}
        self.assertEqual(shown, [[g["index"], g["state"], words[g["state"]], g["text"]] for g in progress if g["applies"]])
        self.assertGreaterEqual(len({g["state"] for g in progress}), 3, progress)  # a meaningful mix

        # The week shows its weekly goals only.
        self.b.get(self.server.url("/#/activity?range=week&date=2026-03-24&host=laptop"))
        wait(self.b, "document.getElementById('main').dataset.state === 'ready'")
        shown = self.b.js("[...document.querySelectorAll('#goal-progress li')].map((li) =>"
                          " [Number(li.dataset.index), li.querySelector('.goal-text').textContent])")
        self.assertEqual(shown, [[g["index"], g["text"]] for g in progress if g["goal"]["per"] == "week"])

        # Trends: the daily goals as levels, the Programming one on weekdays only; the weekly
        # one is no level.
        self.b.get(self.server.url("/#/trends?date=2026-04-02"))
        wait(self.b, READY)
        levels = self.b.js("[...document.querySelectorAll('#trends-chart line.goal-line')]"
                           ".map((l) => [l.dataset.day, Number(l.dataset.seconds)])")
        days = [(dt.date(2026, 3, 9) + dt.timedelta(days=n)) for n in range(28)]
        expected = sorted([(d.isoformat(), 3600) for d in days if d.weekday() < 5] +
                          [(d.isoformat(), 9000) for d in days] + [(d.isoformat(), 32400) for d in days])
        self.assertEqual(sorted(map(tuple, levels)), expected)

        # Removing one in Settings leaves the others.
        self.b.get(self.server.url("/#/settings"))
        wait(self.b, "document.querySelectorAll('#goal-list .goal-row').length === 4")
        self.assertEqual(self.status(self.el("#goal-list .goal-row:nth-child(2) .goal-remove")), "Removed.")
        self.assertEqual([g["category"] for g in self.server.json("GET", "/api/0/settings")["goals"]],
                         [["Work", "Programming"], ["Media"], ["Communication"]])
        self.assertEqual(self.b.problems(), [])


if __name__ == "__main__":
    SERVER_EXE, BROWSER = sys.argv[1], sys.argv[2]
    SHOTS = sys.argv[3] if len(sys.argv) > 3 else None
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
