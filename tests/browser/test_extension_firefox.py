"""The browser watcher in headless Firefox (firefox-esr), installed through WebDriver BiDi's
webExtension.install, against the real ov-server: the same visits as in Chromium, recorded with
the time spent on each.

Usage: test_extension_firefox.py OV_SERVER BUILT_EXTENSIONS_DIR
"""
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from extension import DOMAINS, Pages, Visits, bucket_events, compare, extension_copy, wait_for  # noqa: E402
from firefox import Firefox  # noqa: E402
from fixture import Server  # noqa: E402

ADDON_ID = "browser-watcher@orvalis.org"
# Firefox gives each installation a random origin; the test's profile pins it, so that a
# failure names the same origin every time.
UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
DWELL = 3


def main():
    exe, built = sys.argv[1], sys.argv[2]
    base = os.environ.get("OV_TEST_TMP")
    if base:
        os.makedirs(base, exist_ok=True)
    work = tempfile.mkdtemp(prefix="ov-web-watcher-", dir=base)
    server = Server(exe, db=os.path.join(work, "ov.sqlite"))
    pages = Pages()
    news, docs = (lambda n: pages.url(DOMAINS[0], n)), (lambda n: pages.url(DOMAINS[1], n))
    extension = extension_copy(built, "firefox", server.port, work)
    ff = Firefox(work, prefs={"network.dns.localDomains": ",".join(DOMAINS),
                              "extensions.webextensions.uuids": json.dumps({ADDON_ID: UUID})})
    failures = []
    try:
        hostname = server.json("GET", "/api/0/info")["hostname"]
        bucket = f"ov-watcher-web-firefox_{hostname}"
        ff.command("webExtension.install", {"extensionData": {"type": "path", "path": extension}})
        visits = Visits()
        tab1 = ff.context

        def go(context, url):
            def action():
                ff.command("browsingContext.navigate", {"context": context, "url": url, "wait": "complete"})
            return action

        def activate(context):
            return lambda: ff.command("browsingContext.activate", {"context": context})

        visits.switch(go(tab1, news("a")), news("a"), "Page a")
        wait_for(lambda: server.request("GET", f"/api/0/buckets/{bucket}")[0] == 200, "the bucket")
        time.sleep(DWELL)
        tab2 = ff.command("browsingContext.create", {"type": "tab"})["context"]
        visits.switch(activate(tab2))
        visits.switch(go(tab2, docs("b")), docs("b"), "Page b")
        time.sleep(DWELL)
        visits.switch(activate(tab1), news("a"), "Page a")
        time.sleep(DWELL)
        visits.switch(go(tab1, news("c")), news("c"), "Page c")
        time.sleep(DWELL)
        last = visits.switch(activate(tab2), docs("b"), "Page b")
        time.sleep(DWELL)

        events = wait_for(lambda: (lambda e: e if e and e[-1][3] > last + DWELL - 1.5 else None)(
            bucket_events(server, bucket)), "the last visit's heartbeats")
        failures += [f"visits: {p}" for p in compare(events, visits.expected())]

        # The bucket is this computer's, of the type the web building block reads.
        meta = server.json("GET", f"/api/0/buckets/{bucket}")
        if (meta["type"], meta["hostname"]) != ("web.tab.current", hostname):
            failures.append(f"bucket {meta}")
    except Exception as e:
        failures.append(f"{type(e).__name__}: {e}")
    finally:
        ff.quit()
        pages.stop()
        if server.stop() != 0:
            failures.append("ov-server did not exit cleanly")
    for f in failures:
        print("FAIL:", f)
    print("browser watcher in Firefox:", "FAILED" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
