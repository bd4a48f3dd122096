"""Headless Firefox driven over WebDriver BiDi, the protocol Firefox speaks natively (no
geckodriver): Debian's firefox-esr and python3-websockets.

Only what the dashboard's tests need: navigate, reload, evaluate a script, screenshots, and the
console errors, failed requests and CSP violations of the page.
"""
import asyncio
import base64
import itertools
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

import websockets

FIREFOX = "/usr/bin/firefox-esr"

# A quiet test profile: no first-run pages, updates, telemetry or background connections, and
# the colour scheme the page sees fixed ("layout.css.prefers-color-scheme.content-override":
# 0 dark, 1 light).
PREFS = {
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.startup.page": 0,
    "browser.aboutwelcome.enabled": False,
    "startup.homepage_welcome_url": "about:blank",
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "app.update.disabledForTesting": True,
    "app.normandy.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "browser.newtabpage.enabled": False,
    "browser.topsites.contile.enabled": False,
    "services.settings.server": "http://127.0.0.1:1/",
    "remote.prefs.recommended": True,
}

# Records the page's CSP violations, which no console API reports to the protocol.
CSP_WATCH = """() => {
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation",
    (e) => window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
}"""


class BiDiError(Exception):
    pass


class Firefox:
    """One headless Firefox with a temporary profile, HOME and XDG folders under `base`; `prefs`
    are added to the profile's."""

    def __init__(self, base, scheme="light", timezone="Europe/Berlin", size=(1400, 1000), prefs=None):
        self.home = tempfile.mkdtemp(prefix="ov-firefox-", dir=base)
        profile = os.path.join(self.home, "profile")
        os.makedirs(profile)
        prefs = dict(PREFS, **{"layout.css.prefers-color-scheme.content-override": 0 if scheme == "dark" else 1},
                     **(prefs or {}))
        with open(os.path.join(profile, "user.js"), "w") as f:
            for key, value in prefs.items():
                f.write(f"user_pref({json.dumps(key)}, {json.dumps(value)});\n")
        env = dict(os.environ, HOME=self.home, TZ=timezone, MOZ_HEADLESS="1")
        for var in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"):
            env[var] = os.path.join(self.home, var.lower())
            os.makedirs(env[var], mode=0o700)
        self.log = open(os.path.join(self.home, "firefox.log"), "w+")
        self.process = subprocess.Popen(
            [FIREFOX, "--headless", "--no-remote", "--profile", profile, "--remote-debugging-port=0",
             "--width", str(size[0]), "--height", str(size[1]), "about:blank"],
            env=env, stdout=self.log, stderr=self.log)
        self.events = []
        self._ids = itertools.count(1)
        self._pending = {}
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        try:
            self._call(self._connect(self._endpoint()), 30)
            self.command("session.new", {"capabilities": {}})
            self.context = self.command("browsingContext.getTree", {})["contexts"][0]["context"]
            self.command("session.subscribe", {"events": ["log.entryAdded", "network.responseCompleted",
                                                          "network.fetchError"]})
            self.command("script.addPreloadScript", {"functionDeclaration": CSP_WATCH})
        except BaseException:
            self.quit()
            raise

    def _endpoint(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with open(self.log.name) as f:
                found = re.search(r"WebDriver BiDi listening on (ws://\S+)", f.read())
            if found:
                return found.group(1)
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        with open(self.log.name) as f:
            raise RuntimeError("Firefox did not start its WebDriver BiDi server:\n" + f.read()[-2000:])

    async def _connect(self, url):
        # Pings would need the loop between commands; the connection is local.
        self._ws = await websockets.connect(url + "/session", max_size=None, ping_interval=None)
        self._reader = asyncio.ensure_future(self._read())

    async def _read(self):
        try:
            async for text in self._ws:
                message = json.loads(text)
                if "id" in message and message["id"] in self._pending:
                    self._pending.pop(message["id"]).set_result(message)
                elif message.get("type") == "event":
                    self.events.append(message)
        except websockets.ConnectionClosed:
            pass
        for future in self._pending.values():
            future.set_exception(BiDiError("connection closed"))

    def _call(self, coroutine, timeout):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    async def _send(self, message):
        future = self._loop.create_future()
        self._pending[message["id"]] = future
        await self._ws.send(json.dumps(message))
        return await future

    def command(self, method, params, timeout=60):
        reply = self._call(self._send({"id": next(self._ids), "method": method, "params": params}), timeout)
        if reply.get("type") == "error":
            raise BiDiError(f"{method}: {reply.get('error')}: {reply.get('message')}")
        return reply["result"]

    def get(self, url):
        self.command("browsingContext.navigate", {"context": self.context, "url": url, "wait": "complete"})

    def reload(self):
        self.command("browsingContext.reload", {"context": self.context, "wait": "complete"})

    def js(self, expression):
        """The JSON value of an expression (awaited when it is a promise) in the page."""
        result = self.command("script.evaluate", {
            "expression": f"(async () => JSON.stringify(await ({expression})))()",
            "target": {"context": self.context}, "awaitPromise": True})
        if result["type"] == "exception":
            raise BiDiError(result["exceptionDetails"]["text"])
        value = result["result"].get("value")
        return None if value is None else json.loads(value)

    def wait(self, expression, timeout=20):
        """Waits until the expression is true in the page; returns its value."""
        deadline = time.time() + timeout
        while True:
            value = self.js(expression)
            if value:
                return value
            if time.time() > deadline:
                raise TimeoutError(f"still false after {timeout} s: {expression}")
            time.sleep(0.05)

    def screenshot(self, path):
        data = self.command("browsingContext.captureScreenshot", {"context": self.context})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def problems(self):
        """Console errors, failed requests and CSP violations since the last call."""
        found = []
        events, self.events = self.events, []
        for e in events:
            p = e["params"]
            if e["method"] == "log.entryAdded" and p.get("level") == "error":
                found.append(f"console: {p.get('text')}")
            elif e["method"] == "network.responseCompleted" and p["response"]["status"] >= 400:
                found.append(f"HTTP {p['response']['status']}: {p['request']['url']}")
            elif e["method"] == "network.fetchError":
                found.append(f"request failed: {p['request']['url']}: {p.get('errorText')}")
        found += [f"CSP: {v}" for v in (self.js("window.__cspViolations || []") or [])]
        return found

    def quit(self):
        try:
            if getattr(self, "_ws", None) is not None:
                self.command("browser.close", {}, timeout=15)
        except Exception:
            pass
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)
