"""The browser watcher in headless Chromium against the real ov-server: the pages visited, with
the time spent on each; the user's exclusion rules; nothing from a private window; heartbeats kept while the server is down
and sent, in order and once, when it is back; and the server's Origin rule seen from a browser:
the extension's origin is let in, a web page's is refused; and the domain-only option.

Usage: test_extension_chromium.py OV_SERVER BUILT_EXTENSIONS_DIR
"""
import datetime as dt
import os
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from extension import DOMAINS, Pages, Visits, bucket_events, compare, extension_copy, wait_for  # noqa: E402
from fixture import Server  # noqa: E402

EXTENSION_ID = "pemhfdpdnnibggjiikihibbaokhodebe"
OPTIONS = f"chrome-extension://{EXTENSION_ID}/options.html"
OPTIONS_TITLE = "Orvalis browser watcher"
# Set before the browser starts, so the watcher has them from its first contact: a whole domain
# hidden, and a title (whatever its case).
EXCLUDE_RULES = [{"app": "//hidden\\.example[:/]", "hide": "app_and_title"}, {"title": "SECRET"}]
# Seconds on each page: long enough that a lost poll (one second) would show.
DWELL = 3


def chromium(extension, home):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1280,900",
              f"--load-extension={extension}", f"--disable-extensions-except={extension}",
              "--host-resolver-rules=" + ", ".join(f"MAP {d} 127.0.0.1" for d in DOMAINS)):
        opts.add_argument(a)
    env = dict(os.environ, HOME=home)
    for var in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
        env[var] = os.path.join(home, var.lower())
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=env), options=opts)


def run(d, fn):
    """Runs `fn`'s body (with `done` to call) in the extension's page, awaited."""
    return d.execute_async_script(f"const done = arguments[0]; ({fn})().then(done, (e) => done(String(e)))")


def main():
    exe, built = sys.argv[1], sys.argv[2]
    base = os.environ.get("OV_TEST_TMP")
    if base:
        os.makedirs(base, exist_ok=True)
    work = tempfile.mkdtemp(prefix="ov-web-watcher-", dir=base)
    db = os.path.join(work, "ov.sqlite")
    server = Server(exe, db=db)
    server.json("POST", "/api/0/settings/exclude_rules", EXCLUDE_RULES)
    pages = Pages()
    news, docs = (lambda n: pages.url(DOMAINS[0], n)), (lambda n: pages.url(DOMAINS[1], n))
    hidden = lambda n: pages.url(DOMAINS[2], n)
    extension = extension_copy(built, "chromium", server.port, work)
    d = chromium(extension, work)
    failures = []
    try:
        bucket = f"ov-watcher-web-chromium_{server.json('GET', '/api/0/info')['hostname']}"
        visits = Visits()

        # Two pages in two tabs, switched between, and a navigation.
        visits.switch(lambda: d.get(news("a")), news("a"), "Page a")
        tab1 = d.current_window_handle
        wait_for(lambda: server.request("GET", f"/api/0/buckets/{bucket}")[0] == 200, "the bucket")
        time.sleep(DWELL)
        visits.switch(lambda: d.switch_to.new_window("tab"))
        visits.switch(lambda: d.get(docs("b")), docs("b"), "Page b")
        tab2 = d.current_window_handle
        time.sleep(DWELL)
        visits.switch(lambda: d.switch_to.window(tab1), news("a"), "Page a")
        time.sleep(DWELL)
        visits.switch(lambda: d.get(news("c")), news("c"), "Page c")
        time.sleep(DWELL)
        visits.switch(lambda: d.switch_to.window(tab2), docs("b"), "Page b")
        time.sleep(DWELL)

        # What the exclusion rules hide is never sent; the time still counts.
        visits.switch(lambda: d.get(hidden("x")), "excluded", "excluded")
        time.sleep(DWELL)
        visits.switch(lambda: d.get(news("secret")), news("secret"), "excluded")
        time.sleep(DWELL)

        # A private window takes the focus: nothing is recorded until a normal one has it again.
        visits.switch(lambda: d.switch_to.new_window("tab"))
        visits.switch(lambda: d.get(OPTIONS), OPTIONS, OPTIONS_TITLE)
        wait_for(lambda: d.find_element(By.ID, "status").text.startswith("Recording into " + bucket),
                 "the options page to name the bucket")
        time.sleep(DWELL)
        private = news("private")
        visits.switch(lambda: run(d, f"() => chrome.windows.create({{incognito: true, url: '{private}'}})"))
        time.sleep(DWELL)
        # (Headless Chromium tells of no focus coming back to a window; a new one takes it.)
        visits.switch(lambda: d.switch_to.new_window("window"))
        resumed = visits.switch(lambda: d.get(news("d")), news("d"), "Page d")
        time.sleep(DWELL)

        events = wait_for(lambda: (lambda e: e if e and e[-1][3] > resumed + DWELL - 1.5 else None)(
            bucket_events(server, bucket)), "the last visit's heartbeats")
        failures += [f"visits: {p}" for p in compare(events, visits.expected())]
        if any("private" in e[0] for e in events):
            failures.append("the private window's page was recorded")

        # The web building block sees the domains, as the dashboard's card shows them.
        utc = lambda t: dt.datetime.fromtimestamp(t, dt.timezone.utc).isoformat()
        period = f"{utc(events[0][2] - 60)}/{utc(time.time() + 60)}"
        domains = server.query(period, ['return merge_events_by_keys(split_url_events(web), ["$domain"])'])
        seen = {e["data"]["$domain"]: e["duration"] for e in domains}
        for domain in DOMAINS[:2]:
            site = f"{domain}:{pages.port}"
            spent = sum(e[3] - e[2] for e in events if f"//{site}/" in e[0])
            if spent < DWELL or abs(seen.get(site, 0) - spent) > 0.01:
                failures.append(f"web time of {site}: {seen.get(site)} != {spent}")

        # The Origin rule from a browser: a page's request to the server is refused and stores
        # nothing, while the extension's went through (the bucket above).
        offline = Visits()
        offline.switch(lambda: d.get(news("origin")), news("origin"), "Page origin")
        answer = d.execute_async_script(
            "const done = arguments[0];"
            f"fetch('http://127.0.0.1:{server.port}/api/0/buckets/ov-watcher-web-page_x', "
            "{method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'},"
            " body: JSON.stringify({client: 'x', hostname: 'x', type: 'web.tab.current'})})"
            ".then(() => done('sent'), (e) => done(String(e)))")
        if answer != "sent" or server.request("GET", "/api/0/buckets/ov-watcher-web-page_x")[0] != 404:
            failures.append(f"a page's request was not refused ({answer})")

        # Offline: the server goes away, the visits go on; once it is back, every heartbeat
        # arrives in order and once.
        offline.switch(lambda: d.get(docs("before")), docs("before"), "Page before")
        time.sleep(DWELL)
        server.stop()
        offline.switch(lambda: d.get(docs("while-down")), docs("while-down"), "Page while-down")
        time.sleep(DWELL)
        offline.switch(lambda: d.get(OPTIONS), OPTIONS, OPTIONS_TITLE)
        wait_for(lambda: "Cannot reach ov-server" in d.find_element(By.ID, "status").text,
                 "the options page to say the server is away")
        offline.switch(lambda: d.get(news("also-down")), news("also-down"), "Page also-down")
        time.sleep(DWELL)
        server = Server(exe, db=db, port=server.port)
        back = offline.switch(lambda: d.get(news("back")), news("back"), "Page back")
        time.sleep(DWELL)
        events = wait_for(lambda: (lambda e: e if e and e[-1][3] > back + DWELL - 1.5 else None)(
            [e for e in bucket_events(server, bucket) if e[2] > offline.segments[0][2] - 0.5]),
            "the heartbeats kept while the server was down")
        failures += [f"offline: {p}" for p in compare(events, offline.expected())]

        # Domains only: once the user turns whole addresses off on the options page, a page's
        # path, query and fragment are no longer sent; its title still is. In a browser of its
        # own: after the private window, headless Chromium may call no window focused at all.
        d.quit()
        d = chromium(extension, tempfile.mkdtemp(prefix="home-", dir=work))
        d.get(news("shallow"))
        wait_for(lambda: any(e[0] == news("shallow") for e in bucket_events(server, bucket)),
                 "the page recorded whole")
        d.get(OPTIONS)
        box = d.find_element(By.ID, "paths")
        if not box.is_selected():
            failures.append("whole addresses are not recorded by default")
        box.click()
        d.find_element(By.ID, "save").click()
        wait_for(lambda: d.find_element(By.ID, "saved").text == "Saved.", "the options to be saved")
        d.get(news("deep?q=private#part"))
        site = f"http://{DOMAINS[0]}:{pages.port}/"
        wait_for(lambda: any(e[0] == site and e[1] == "Page deep?q=private"
                             for e in bucket_events(server, bucket)), "the page recorded as its site")
        leaked = [e[0] for e in bucket_events(server, bucket) if "deep" in e[0]]
        if leaked:
            failures.append(f"domain only, yet the path was sent: {leaked}")

        # The dashboard's card lists the sites the watcher recorded, as the web block counts them.
        d.get(f"http://127.0.0.1:{server.port}/")
        names = wait_for(lambda: [e.text for e in d.find_elements(By.CSS_SELECTOR, "#top-domains li .name")],
                         "the dashboard's domains")
        for domain in DOMAINS[:2]:
            if f"{domain}:{pages.port}" not in names:
                failures.append(f"the dashboard's domains {names} lack {domain}")
    finally:
        d.quit()
        pages.stop()
        code = server.stop()
        if code != 0:
            failures.append(f"ov-server exited with {code}")
    # Nothing a rule hid reached the database, in any of its files.
    for name in os.listdir(work):
        if name.startswith("ov.sqlite"):
            with open(os.path.join(work, name), "rb") as f:
                data = f.read()
            for text in (b"hidden.example", b"Page secret", b"Page x"):
                if text in data:
                    failures.append(f"{text!r} is in {name}")
    for f in failures:
        print("FAIL:", f)
    print("browser watcher in Chromium:", "FAILED" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
