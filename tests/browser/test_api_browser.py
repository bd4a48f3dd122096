"""The API page (/api, the tray's "Open API Browser") in headless Chromium against the real
ov-server: it lists every endpoint of the description, tries reads at once and writes only after
a confirmation, and loads without console errors in light and dark.

Usage: /usr/bin/python3 test_api_browser.py <ov-server executable> [screenshot folder]
"""
import json
import os
import sys
import time
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402
from test_dashboard import start_browser  # noqa: E402

SERVER_EXE = None
SHOTS = None
BUCKET = "ov-watcher-window_laptop"


class ApiPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = fixture.Server(SERVER_EXE)
        cls.server.json("POST", f"/api/0/buckets/{BUCKET}",
                        {"client": "ov-watcher-window", "hostname": "laptop", "type": "currentwindow"})
        cls.server.json("POST", f"/api/0/buckets/{BUCKET}/events", [
            fixture.event(fixture.dt.datetime(2026, 3, 4, 10, tzinfo=fixture.dt.timezone.utc), 42,
                          {"app": "Firefox", "title": "Docs"}),
            fixture.event(fixture.dt.datetime(2026, 3, 4, 11, tzinfo=fixture.dt.timezone.utc), 18,
                          {"app": "Code", "title": "main.cpp"})])
        cls.doc = cls.server.json("GET", "/api/openapi.json")
        cls.d = start_browser(cls.server.home)

    @classmethod
    def tearDownClass(cls):
        cls.d.quit()
        code = cls.server.stop()
        assert code == 0, f"ov-server ended with {code}"

    def open(self, server=None, path="/api/"):
        self.d.get((server or self.server).url(path))

        def done(d):
            state = d.find_element(By.ID, "main").get_attribute("data-state")
            if state == "error":
                raise AssertionError("page failed: " + d.find_element(By.ID, "banner").text)
            return state == "ready"
        WebDriverWait(self.d, 20).until(done)

    def card(self, operation_id):
        return self.d.find_element(By.ID, "op-" + operation_id)

    def send(self, operation_id, fields=None, body=None):
        card = self.card(operation_id)
        for name, value in (fields or {}).items():
            field = card.find_element(By.CSS_SELECTOR, f'input[data-param="{name}"]')
            field.clear()
            field.send_keys(value)
        if body is not None:
            area = card.find_element(By.CSS_SELECTOR, "textarea.body")
            self.d.execute_script("arguments[0].value = arguments[1]", area, body)
        status = card.find_element(By.CSS_SELECTOR, ".result-status")
        self.d.execute_script("arguments[0].removeAttribute('data-status')", status)
        button = card.find_element(By.CSS_SELECTOR, "button.send")
        self.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", button)
        button.click()
        return card

    def result(self, card, timeout=10):
        status = card.find_element(By.CSS_SELECTOR, ".result-status")
        WebDriverWait(self.d, timeout).until(lambda d: status.get_attribute("data-status"))
        return status.get_attribute("data-status"), card.find_element(By.CSS_SELECTOR, "pre.answer").get_attribute("textContent")

    def severe(self):
        return [e for e in self.d.get_log("browser") if e["level"] == "SEVERE"]

    def test_the_page_lists_every_endpoint_under_its_resource(self):
        expected = sorted((m.upper(), p, op["tags"][0]) for p, item in self.doc["paths"].items()
                          for m, op in item.items() if isinstance(op, dict) and "operationId" in op)
        self.assertGreaterEqual(len(expected), 21)
        for path in ("/api", "/api/"):  # the tray opens the first
            with self.subTest(path=path):
                self.open(path=path)
                shown = sorted((c.get_attribute("data-method"), c.get_attribute("data-path"),
                                c.find_element(By.XPATH, "ancestor::section[@data-tag]").get_attribute("data-tag"))
                               for c in self.d.find_elements(By.CSS_SELECTOR, "article.op"))
                self.assertEqual(shown, expected)
                self.assertEqual(len(self.d.find_elements(By.CSS_SELECTOR, ".toc a")), len(expected))
        # Each endpoint shows its parameters, schemas and example.
        card = self.card("getEvents")
        names = [e.text for e in card.find_elements(By.CSS_SELECTOR, "table.params td.id:first-child")]
        self.assertEqual(names, ["bucket_id", "limit", "start", "end"])
        self.assertIn("StoredEvent", card.find_element(By.CSS_SELECTOR, ".response[data-status='200'] summary").text)
        heartbeat = self.card("heartbeat")
        self.assertIn('"timestamp"', heartbeat.find_element(By.CSS_SELECTOR, ".example pre").get_attribute("textContent"))
        # The event schema is the core library's, shown among the schemas.
        event = self.d.find_element(By.ID, "schema-Event").text
        self.assertIn("When the observation began", event)

    def test_every_example_is_shown_as_it_goes_over_the_wire(self):
        self.open()
        shown = self.d.find_elements(By.CSS_SELECTOR, ".example")
        self.assertGreater(len(shown), 20)
        for example in shown:
            kind = example.get_attribute("data-type")
            text = example.find_element(By.CSS_SELECTOR, "pre").get_attribute("textContent")
            with self.subTest(type=kind, text=text[:60]):
                if "json" in kind:
                    json.loads(text)  # pastes as a valid body
                else:
                    self.assertEqual(kind, "text/plain")
                    self.assertFalse(text.startswith('"'), text)
        # A setting's example is a JSON string, shown in its quotes; sent as shown, it is stored.
        body = self.card("setSetting").find_element(By.CSS_SELECTOR, "section .example pre").get_attribute("textContent")
        self.assertEqual(json.loads(body), "04:00")
        try:
            self.assertEqual(self.server.request("POST", "/api/0/settings/start_of_day", body)[0], 200)
        finally:
            self.server.request("DELETE", "/api/0/settings/start_of_day")

    def test_a_get_and_a_query_show_the_servers_status_and_answer(self):
        self.open()
        status, answer = self.result(self.send("getInfo"))
        self.assertEqual(status, "200")
        self.assertEqual(json.loads(answer), self.server.json("GET", "/api/0/info"))
        self.assertIn("testing mode", self.d.find_element(By.ID, "server-about").text)

        status, answer = self.result(self.send("getEvents", {"limit": "1", "start": "", "end": ""}))
        self.assertEqual(status, "200")
        self.assertEqual(json.loads(answer), self.server.json("GET", f"/api/0/buckets/{BUCKET}/events?limit=1"))

        # The query goes without a confirmation: it only reads.
        status, answer = self.result(self.send("query", {"name": "", "cache": ""}))
        self.assertEqual(status, "200")
        example = self.doc["paths"]["/api/0/query/"]["post"]["requestBody"]["content"]["application/json"]["example"]
        self.assertEqual(json.loads(answer), self.server.json("POST", "/api/0/query/", example))
        self.assertEqual(json.loads(answer)[0]["total"], 60.0)

        # A refusal shows its status and message.
        status, answer = self.result(self.send("getBucket", {"bucket_id": "no-such-bucket"}))
        self.assertEqual(status, "404")
        self.assertIn("no-such-bucket", json.loads(answer)["message"])
        card = self.send("getBucket", {"bucket_id": ""})
        self.assertEqual(self.result(card)[0], "error")
        self.assertIn("Fill in bucket_id", card.find_element(By.CSS_SELECTOR, ".result-status").text)
        self.d.get_log("browser")  # the browser logs the 404 itself

    def confirm_dialog(self):
        dialog = self.d.find_element(By.ID, "confirm")
        WebDriverWait(self.d, 5).until(lambda d: dialog.is_displayed())
        return dialog

    def try_create(self, server, bucket, where):
        self.open(server)
        card = self.send("createBucket", {"bucket_id": bucket})
        self.assertIn(where, self.confirm_dialog().find_element(By.ID, "confirm-text").text)
        self.assertIn(f"/api/0/buckets/{bucket}", self.d.find_element(By.ID, "confirm-text").text)
        self.d.find_element(By.ID, "confirm-cancel").click()
        self.assertEqual(self.result(card), ("cancelled", ""))
        time.sleep(0.2)
        self.assertNotIn(bucket, server.json("GET", "/api/0/buckets/"))
        return card

    def test_writes_are_sent_only_after_a_confirmation(self):
        bucket = "tried-from-the-page"
        card = self.try_create(self.server, bucket, "testing server")
        self.send("createBucket", {"bucket_id": bucket})
        self.confirm_dialog()
        self.d.find_element(By.ID, "confirm-ok").click()
        status, answer = self.result(card)
        self.assertEqual(status, "200")
        self.assertEqual(json.loads(answer)["id"], bucket)
        self.assertIn(bucket, self.server.json("GET", "/api/0/buckets/"))
        # A delete asks too.
        card = self.send("deleteBucket", {"bucket_id": bucket})
        self.confirm_dialog()
        self.d.find_element(By.ID, "confirm-ok").click()
        self.assertEqual(self.result(card)[0], "200")
        self.assertNotIn(bucket, self.server.json("GET", "/api/0/buckets/"))

        # A server outside testing mode: the page says it is the real data, and asks the same.
        real = fixture.Server(SERVER_EXE, testing=False)
        try:
            card = self.try_create(real, bucket, "your real data")
            self.assertIn("real data", card.find_element(By.CSS_SELECTOR, ".try .note").text)
        finally:
            self.assertEqual(real.stop(), 0)

    def test_the_dashboard_links_here_and_both_schemes_load_cleanly(self):
        self.d.get(self.server.url("/"))
        link = WebDriverWait(self.d, 10).until(lambda d: d.find_element(By.CSS_SELECTOR, "footer a#api-link"))
        link.click()
        WebDriverWait(self.d, 10).until(lambda d: d.current_url == self.server.url("/api/"))
        self.d.get_log("browser")
        for scheme in ("light", "dark"):
            self.d.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                   {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
            self.open()
            background = self.d.execute_script("return getComputedStyle(document.body).backgroundColor")
            with self.subTest(scheme=scheme):
                self.assertEqual(background, "rgb(245, 246, 244)" if scheme == "light" else "rgb(21, 25, 23)")
                self.assertEqual(self.severe(), [])
            if SHOTS:
                self.d.save_screenshot(os.path.join(SHOTS, f"api-{scheme}.png"))
        self.d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        # Nothing but this server was asked for.
        hosts = self.d.execute_script(
            "return performance.getEntriesByType('resource').map(e => new URL(e.name).host)")
        self.assertEqual(set(hosts), {f"127.0.0.1:{self.server.port}"})


if __name__ == "__main__":
    SERVER_EXE = sys.argv[1]
    SHOTS = sys.argv[2] if len(sys.argv) > 2 else None
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
