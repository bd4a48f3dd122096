"""How long the dashboard's Activity view takes to complete in headless Chromium, for a day of
86,400 window events (one a second) and for 7 such days; how much of it is the server's query and
how much the browser; and the size of everything the page loads.

Usage: /usr/bin/python3 bench/dashboard_bench.py build/bin/ov-server [repeats]
"""
import datetime as dt
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "browser"))
import fixture  # noqa: E402
from test_dashboard import start_browser  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

FIRST = dt.date(2026, 3, 2)
APPS = [(a, titles) for a, titles in fixture.APPS]


def day_events(day):
    start = dt.datetime.combine(day, dt.time(0), fixture.TZ)
    window, afk, web = [], [], []
    for i in range(86400):
        app, titles = APPS[(i // 37) % len(APPS)]
        e = fixture.event(start + dt.timedelta(seconds=i), 1, {"app": app, "title": titles[(i // 11) % len(titles)]})
        window.append(e)
        if app == "Firefox":
            web.append(fixture.event(start + dt.timedelta(seconds=i), 1,
                                     {"url": fixture.URLS[(i // 53) % len(fixture.URLS)], "title": "t"}))
    for h in range(24):  # 50 minutes present, 10 away, every hour
        t = start + dt.timedelta(hours=h)
        afk.append(fixture.event(t, 3000, {"status": "not-afk"}))
        afk.append(fixture.event(t + dt.timedelta(seconds=3000), 600, {"status": "afk"}))
    return window, afk, web


def load(server, days):
    for bucket, kind in [("ov-watcher-window_bench", "currentwindow"), ("ov-watcher-afk_bench", "afkstatus"),
                         ("ov-watcher-web-firefox_bench", "web.tab.current")]:
        server.json("POST", f"/api/0/buckets/{bucket}", {"type": kind, "client": "bench", "hostname": "bench"})
    for d in range(days):
        window, afk, web = day_events(FIRST + dt.timedelta(days=d))
        for bucket, events in [("ov-watcher-window_bench", window), ("ov-watcher-afk_bench", afk),
                               ("ov-watcher-web-firefox_bench", web)]:
            for k in range(0, len(events), 40000):
                server.json("POST", f"/api/0/buckets/{bucket}/events", events[k:k + 40000])


def busy_ms(driver):
    """The page's main thread time so far, in its own CPU time: what a loaded machine does not
    inflate."""
    metrics = driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
    return 1000 * next(m["value"] for m in metrics if m["name"] == "TaskDuration")


def measure(driver, server, route):
    driver.get("about:blank")  # a fresh page each time, not a change of the hash
    before = busy_ms(driver)
    driver.get(server.url("/#/" + route))
    WebDriverWait(driver, 300).until(lambda d: d.execute_script(
        "return performance.getEntriesByType('mark').length > 0 || document.getElementById('main').dataset.state === 'error'"))
    if driver.execute_script("return document.getElementById('main').dataset.state") == "error":
        return {"error": driver.execute_script("return document.getElementById('banner').textContent")}
    busy = busy_ms(driver) - before
    return {"busy": busy, **driver.execute_script("""
        const ready = performance.getEntriesByType('mark')[0].startTime;
        const api = performance.getEntriesByType('resource').filter((r) => r.name.includes('/api/0/'));
        const query = api.filter((r) => r.name.includes('/api/0/query/'))
                         .reduce((a, r) => a + (r.responseEnd - r.startTime), 0);
        const assets = performance.getEntriesByType('resource').filter((r) => !r.name.includes('/api/0/'));
        const q = api.find((r) => r.name.includes('/api/0/query/'));
        const modules = Math.max(...assets.filter((r) => r.name.endsWith('.js')).map((r) => r.responseEnd));
        return {ready, query, assets: assets.length, modules, sent: q.startTime, answered: q.responseEnd};""")}


def query_alone(server, period):
    program = [
        'afk = query_bucket("ov-watcher-afk_bench")', 'not_afk = filter_keyvals(afk, "status", ["not-afk"])',
        'window = query_bucket("ov-watcher-window_bench")', 'active = filter_period_intersect(window, not_afk)',
        'return sum_durations(active)']
    t = time.perf_counter()
    server.query(period, program)
    return (time.perf_counter() - t) * 1000


def main():
    exe = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    dashboard = os.path.join(HERE, "..", "dashboard")
    total_bytes = sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(dashboard) for f in fs)
    print(f"all dashboard files (every view): {total_bytes} bytes")
    server = fixture.Server(exe)
    driver = start_browser(server.home)
    driver.execute_cdp_cmd("Performance.enable", {"timeDomain": "threadTicks"})
    try:
        t = time.perf_counter()
        load(server, 7)
        print(f"loaded 7 days x 86,400 window events in {time.perf_counter() - t:.1f} s")
        for label, route in [("1 day", "activity?date=2026-03-04&range=day&host=bench"),
                             ("7 days", "activity?date=2026-03-04&range=week&host=bench")]:
            # The first view of a past period runs the query; a repeat is answered from the
            # server's cache of named queries.
            for kind, runs in [("first view", [measure(driver, server, route)]),
                               ("repeat", [measure(driver, server, route) for _ in range(repeats)])]:
                if any("error" in r for r in runs):
                    print(f"{label}, {kind}: failed: {[r['error'] for r in runs if 'error' in r][0]}")
                    continue
                ready = statistics.median(r["ready"] for r in runs)
                query = statistics.median(r["query"] for r in runs)
                print(f"{label}, {kind}: complete {ready:.0f} ms, of which the query request {query:.0f} ms "
                      f"({100 * query / ready:.0f}%), the rest (page, other requests, drawing) "
                      f"{ready - query:.0f} ms ({100 * (ready - query) / ready:.0f}%); {runs[0]['assets']} files loaded")
                # Where the time goes, from the start of the navigation.
                at = {k: statistics.median(r[k] for r in runs) for k in ("modules", "sent", "answered", "busy")}
                print(f"    modules loaded at {at['modules']:.0f} ms, query sent at {at['sent']:.0f} ms, "
                      f"answered at {at['answered']:.0f} ms, view complete at {ready:.0f} ms; "
                      f"the page's main thread busy {at['busy']:.0f} ms of its own CPU time")
        period = "2026-03-04T00:00:00+01:00/2026-03-05T00:00:00+01:00"
        alone = statistics.median(query_alone(server, period) for _ in range(repeats))
        print(f"1 day: the active-time query alone over HTTP: {alone:.0f} ms")
    finally:
        driver.quit()
        server.stop()


if __name__ == "__main__":
    main()
