"""The dashboard in headless Firefox (Debian's firefox-esr over WebDriver BiDi) against the real
ov-server holding the fixture database: the same figures as the query API, every view drawn with
real data, nothing failing, in light and dark.

Usage: /usr/bin/python3 test_firefox.py <ov-server executable> [screenshot folder]
"""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import firefox  # noqa: E402
import fixture  # noqa: E402
from test_dashboard import ACTIVE_BY_APP, FIGURES, day_period, expected_figures, for_host  # noqa: E402

SERVER_EXE = None
SHOTS = None

# Per view, a condition that holds once it shows the fixture's data, not just its frame.
VIEWS = {
    "activity?date=2026-03-03&host=laptop":
        "document.querySelectorAll('#activity-timeline rect.band').length > 10"
        " && document.querySelectorAll('#top-apps li, #top-titles li, #top-categories li, #top-domains li').length > 10",
    "timeline?date=2026-03-03":
        "document.querySelectorAll('#timeline-labels .lane-label').length === 5"
        " && document.querySelectorAll('#timeline-area rect.band').length > 50",
    "categories?date=2026-03-03&host=laptop":
        "document.querySelectorAll('#category-tree li').length >= 5 && document.querySelectorAll('#uncategorized li').length > 0",
    "buckets":
        "document.querySelectorAll('#buckets-table tbody tr').length === 5"
        " && [...document.querySelectorAll('#buckets-table td.num')].every((td) => /^[0-9]+$/.test(td.textContent))",
    "settings": "document.getElementById('start_of_day').value === '00:00'",
}
READY = ("(() => { const s = document.getElementById('main').dataset.state;"
         " if (s === 'error') throw new Error(document.getElementById('banner').textContent); return s === 'ready'; })()")


def text_of(css):
    return f"document.querySelector({json.dumps(css)})?.textContent ?? null"


class Firefox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = fixture.Server(SERVER_EXE)
        cls.server.json("POST", "/api/0/import", fixture.buckets())
        cls.browser = None
        cls.browser = firefox.Firefox(cls.server.home, scheme="light")

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.quit()
        code = cls.server.stop()
        assert code == 0, f"ov-server ended with {code}"

    def open(self, browser, route):
        # A fresh page: a new hash alone would not reload the page state, and a reload would
        # abort the requests the first load started.
        browser.get("about:blank")
        browser.get(self.server.url("/#/" + route))
        browser.wait(READY)

    def test_activity_shows_the_query_api_figures_by_day_month_and_computer(self):
        b = self.browser
        for route, period in [
                ("activity?date=2026-03-03&host=laptop", day_period("2026-03-03")),
                ("activity?date=2026-03-03&host=laptop&range=month",
                 fixture.period(fixture.dt.date(2026, 3, 1), fixture.dt.date(2026, 4, 1)))]:
            self.open(b, route)
            with self.subTest(route=route):
                expected = expected_figures(self.server, period)
                self.assertEqual({css: b.js(text_of(css)) for css in FIGURES}, expected)
                # The timeline draws the AFK and window bands.
                self.assertGreater(b.js("document.querySelectorAll('#activity-timeline rect.band').length"), 10)
                self.assertEqual(b.problems(), [])
        # All computers: each host's active time, added up.
        self.open(b, "activity?date=2026-03-03&host=all")
        total = sum(self.server.query(day_period("2026-03-03"), for_host(ACTIVE_BY_APP, h))["total"]
                    for h in ("laptop", "desktop"))
        self.assertEqual(b.js(text_of("#active-time")), fixture.duration(total))
        self.assertEqual(b.problems(), [])

    def check_views(self, browser, scheme):
        for route, shows_data in VIEWS.items():
            view = route.split("?")[0]
            with self.subTest(view=view, scheme=scheme):
                self.open(browser, route)
                browser.wait(shows_data)
                if SHOTS:
                    browser.screenshot(os.path.join(SHOTS, f"firefox-{view}-{scheme}.png"))
                self.assertEqual(browser.problems(), [])
                # Everything comes from the server itself.
                self.assertEqual(browser.js("performance.getEntriesByType('resource').map((r) => r.name)"
                                            ".filter((n) => !n.startsWith(location.origin + '/'))"), [])
                # The page follows the colour scheme: dark page, light text, or the reverse.
                background, text = browser.js("[getComputedStyle(document.body).backgroundColor,"
                                              " getComputedStyle(document.querySelector('h1, h2, label')).color]")
                dark = lightness(background) < 0.2 and lightness(text) > 0.6
                light = lightness(background) > 0.8 and lightness(text) < 0.4
                self.assertTrue(dark if scheme == "dark" else light, (background, text))

    def test_every_view_renders_its_data_without_errors_in_light_and_dark(self):
        self.check_views(self.browser, "light")
        dark = firefox.Firefox(self.server.home, scheme="dark")
        try:
            self.assertTrue(dark.js("matchMedia('(prefers-color-scheme: dark)').matches"))
            self.check_views(dark, "dark")
        finally:
            dark.quit()


def lightness(css_color):
    """How light (0 black .. 1 white) an "rgb(r, g, b)" colour looks."""
    r, g, b = (int(v) / 255 for v in css_color[css_color.index("(") + 1:-1].split(",")[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


if __name__ == "__main__":
    SERVER_EXE = sys.argv[1]
    SHOTS = sys.argv[2] if len(sys.argv) > 2 else None
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
