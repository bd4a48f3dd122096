"""What the browser watcher's tests share: pages to visit on a loopback server under made-up
domains, a copy of the built extension that reports to the test's server, and the check of a
web bucket against the visits the test made."""
import datetime as dt
import http.server
import json
import os
import shutil
import tempfile
import threading
import time

# The domains the pages are served under; each browser maps them to 127.0.0.1. The last one is
# hidden by an exclusion rule where a test sets one.
DOMAINS = ("news.example", "docs.example", "hidden.example")


class Pages:
    """A loopback HTTP server: /<name> is a page titled "Page <name>"."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path == "/favicon.ico":
                    body, kind = b"", "image/x-icon"
                else:
                    name = self.path.strip("/")
                    body = f"<!doctype html><title>Page {name}</title><p>{name}".encode()
                    kind = "text/html; charset=utf-8"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, domain, name):
        return f"http://{domain}:{self.port}/{name}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def extension_copy(built, variant, port, base):
    """The built extension for `variant`, copied into a temporary folder with the test server's
    port as its default: it never reaches a real server on 5600."""
    target = os.path.join(tempfile.mkdtemp(prefix="ov-extension-", dir=base), variant)
    shutil.copytree(os.path.join(built, variant), target)
    with open(os.path.join(target, "defaults.json"), "w") as f:
        json.dump({"port": port}, f)
    return target


class Visits:
    """The pages the test shows, each from the moment the switch to it was made to the next
    switch: a switch's time is the middle of the call that makes it, and its uncertainty half
    the call's length."""

    def __init__(self):
        self.segments = []  # [url, title, start, end, slack]

    def switch(self, action, url=None, title=None):
        """Runs `action` (the switch); from then on the browser shows `url` (None: nothing
        recorded, a private window or no page)."""
        before = time.time()
        action()
        after = time.time()
        at, slack = (before + after) / 2, (after - before) / 2
        if self.segments and self.segments[-1][3] is None:
            self.segments[-1][3] = at
            self.segments[-1][4] += slack
        if url is not None:
            self.segments.append([url, title, at, None, slack])
        return at

    def expected(self):
        """The visits as the bucket should hold them: consecutive equal pages are one event."""
        out = []
        for url, title, start, end, slack in self.segments:
            if out and out[-1][0] == url and out[-1][1] == title and abs(out[-1][3] - start) < 0.01:
                out[-1][3] = end
            else:
                out.append([url, title, start, end, slack])
        return out


def parse_time(text):
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def bucket_events(server, bucket):
    """The bucket's events, oldest first, as (url, title, start, end, data)."""
    events = server.json("GET", f"/api/0/buckets/{bucket}/events")
    out = []
    for e in sorted(events, key=lambda e: e["timestamp"]):
        start = parse_time(e["timestamp"])
        out.append((e["data"]["url"], e["data"]["title"], start, start + e["duration"], e["data"]))
    return out


def wait_for(condition, what, timeout=30):
    deadline = time.time() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError(f"timed out waiting for {what} (last seen: {value!r})")
        time.sleep(0.1)


def compare(events, expected, tolerance=1.0):
    """The problems of the bucket's events against the visits: the same pages in the same order,
    each starting and ending within `tolerance` seconds (plus the switch's own uncertainty) of
    the switches; a visit still under way (no end) is checked for its start only."""
    problems = []
    got = [(u, t) for u, t, *_ in events]
    want = [(u, t) for u, t, *_ in expected]
    if got != want:
        return [f"pages {got} != visits {want}"]
    for (url, _title, start, end, _data), (_u, _t, w_start, w_end, slack) in zip(events, expected):
        if abs(start - w_start) > tolerance + slack:
            problems.append(f"{url}: starts {start - w_start:+.2f} s from its switch")
        if w_end is not None and abs(end - w_end) > tolerance + slack:
            problems.append(f"{url}: ends {end - w_end:+.2f} s from its switch")
        if w_end is not None and abs((end - start) - (w_end - w_start)) > tolerance + slack:
            problems.append(f"{url}: {end - start:.2f} s recorded, {w_end - w_start:.2f} s spent")
    for *_, data in events:
        if data.get("incognito") is not False or set(data) != {"url", "title", "audible", "incognito"}:
            problems.append(f"event data {data}")
    return problems
