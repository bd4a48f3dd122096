"""The API's description as the real ov-server serves it: a well-formed OpenAPI 3.1 document,
every example fits its schema, and every example request, sent to the server, gets the answer
that the description gives for it.

Usage: /usr/bin/python3 test_openapi.py <ov-server executable>
"""
import datetime as dt
import json
import os
import re
import sys
import unittest
import urllib.parse

import jsonschema

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

SERVER_EXE = None
METHODS = ("get", "put", "post", "delete", "patch", "head", "options", "trace")
PARAMETER_PLACES = ("query", "path", "header", "cookie")

FORMATS = jsonschema.FormatChecker()


@FORMATS.checks("date-time", raises=ValueError)
def _date_time(value):
    # RFC 3339 wants the offset; fromisoformat alone would take a time without one.
    if not isinstance(value, str):
        return True
    return dt.datetime.fromisoformat(value.replace("Z", "+00:00")).tzinfo is not None


def walk(value, where="#"):
    """Every (location, object) in a JSON value."""
    if isinstance(value, dict):
        yield where, value
        for k, v in value.items():
            yield from walk(v, f"{where}/{k}")
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from walk(v, f"{where}/{i}")


class Description(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = fixture.Server(SERVER_EXE)
        cls.doc = cls.server.json("GET", "/api/openapi.json")
        cls.resolver = jsonschema.RefResolver.from_schema(cls.doc)

    @classmethod
    def tearDownClass(cls):
        assert cls.server.stop() == 0

    def deref(self, value):
        for _ in range(32):
            if not (isinstance(value, dict) and "$ref" in value):
                return value
            value = self.resolver.resolve(value["$ref"])[1]
        self.fail("references in a circle")

    def operations(self):
        for path, item in self.doc["paths"].items():
            for method in METHODS:
                if method in item:
                    yield method, path, item[method]

    def parameters(self, op):
        return [self.deref(p) for p in op.get("parameters", [])]

    def media(self, holder):
        """(type, media type object) of a request body or response, after references."""
        return list(self.deref(holder).get("content", {}).items())

    def validator(self, schema):
        return jsonschema.Draft202012Validator(schema, resolver=self.resolver, format_checker=FORMATS)

    def check(self, value, schema, where):
        errors = [f"{where}: {e.message} at {list(e.absolute_path)}" for e in self.validator(schema).iter_errors(value)]
        self.assertEqual(errors, [])

    def test_the_document_is_well_formed_openapi_3_1(self):
        d = self.doc
        self.assertRegex(d["openapi"], r"^3\.1\.\d+$")
        self.assertIsInstance(d["info"]["title"], str)
        self.assertIsInstance(d["info"]["version"], str)
        tags = [t["name"] for t in d["tags"]]
        self.assertEqual(len(tags), len(set(tags)))
        # Every reference stays inside the document and leads somewhere.
        for where, obj in walk(d):
            if "$ref" in obj and isinstance(obj["$ref"], str):
                with self.subTest(ref=where):
                    self.assertTrue(obj["$ref"].startswith("#/"), obj["$ref"])
                    self.resolver.resolve(obj["$ref"])
        ids = []
        for method, path, op in self.operations():
            with self.subTest(operation=f"{method} {path}"):
                self.assertTrue(path.startswith("/"))
                ids.append(op["operationId"])
                self.assertTrue(op.get("summary"))
                self.assertTrue(op["tags"] and set(op["tags"]) <= set(tags), op.get("tags"))
                params = self.parameters(op)
                for p in params:
                    self.assertIn(p["in"], PARAMETER_PLACES)
                    self.assertIn("schema", p)
                    self.assertIn("example", p, p["name"])
                    if p["in"] == "path":
                        self.assertIs(p.get("required"), True, p["name"])
                self.assertEqual(len({(p["name"], p["in"]) for p in params}), len(params))
                # The path's "{name}" parts and its path parameters are the same names.
                self.assertEqual(sorted(re.findall(r"\{([^}]+)\}", path)),
                                 sorted(p["name"] for p in params if p["in"] == "path"))
                if "requestBody" in op:
                    bodies = self.media(op["requestBody"])
                    self.assertTrue(bodies)
                    for _, m in bodies:
                        self.assertIn("schema", m)
                        self.assertTrue("example" in m or "examples" in m)
                self.assertTrue(op["responses"])
                self.assertTrue(any(s.startswith("2") for s in op["responses"]))
                for status, raw in op["responses"].items():
                    self.assertRegex(status, r"^[1-5]\d\d$")
                    r = self.deref(raw)
                    self.assertIsInstance(r["description"], str)
                    for _, m in self.media(raw):
                        self.assertIn("schema", m)
                        self.assertTrue("example" in m or "examples" in m, status)
                        if status[0] in "45":
                            self.assertEqual(m["schema"], {"$ref": "#/components/schemas/Error"}, status)
        self.assertEqual(len(ids), len(set(ids)), "operationIds must be unique")
        # Every schema is a valid JSON Schema of the document's dialect (2020-12).
        schemas = list(d["components"]["schemas"].items())
        schemas += [(w, o["schema"]) for w, o in walk(d["paths"]) if isinstance(o.get("schema"), dict)]
        schemas += [(w, o["schema"]) for w, o in walk(d["components"]["parameters"]) if "schema" in o]
        for where, schema in schemas:
            with self.subTest(schema=where):
                jsonschema.Draft202012Validator.check_schema(schema)

    def examples(self):
        """(where, value, schema) for every example of the document."""
        for method, path, op in self.operations():
            name = f"{method} {path}"
            for p in self.parameters(op):
                yield f"{name} parameter {p['name']}", p["example"], p["schema"]
            if "requestBody" in op:
                for type_, m in self.media(op["requestBody"]):
                    for value in self.media_examples(m):
                        yield f"{name} request {type_}", value, m["schema"]
            for status, raw in op["responses"].items():
                for type_, m in self.media(raw):
                    for value in self.media_examples(m):
                        yield f"{name} {status} {type_}", value, m["schema"]

    def media_examples(self, m):
        if "example" in m:
            yield m["example"]
        for e in m.get("examples", {}).values():
            yield self.deref(e)["value"]

    def test_every_example_fits_its_schema(self):
        count = 0
        for where, value, schema in self.examples():
            count += 1
            with self.subTest(example=where):
                self.check(value, schema, where)
        self.assertGreater(count, 60)
        # The check can fail: a stored event without its id, a bucket with a bad time.
        ref = lambda name: {"$ref": f"#/components/schemas/{name}"}
        event = {"timestamp": "2026-03-04T10:00:00+00:00", "duration": 1.0, "data": {}}
        self.assertFalse(self.validator(ref("StoredEvent")).is_valid(event))
        self.assertTrue(self.validator(ref("StoredEvent")).is_valid(dict(event, id=1)))
        self.assertFalse(self.validator(ref("Event")).is_valid(dict(event, timestamp="10:00")))

    def request_for(self, path, op, overrides=None, body=None):
        """The example request of an operation: (URL, body text)."""
        overrides = overrides or {}
        query = []
        for p in self.parameters(op):
            value = overrides.get(p["name"], p["example"])
            if p["in"] == "path":
                path = path.replace("{" + p["name"] + "}", urllib.parse.quote(str(value), safe=""))
            elif p["in"] == "query":
                query.append((p["name"], str(value)))
        if query:
            path += "?" + urllib.parse.urlencode(query)
        if body is None and "requestBody" in op:
            _, m = self.media(op["requestBody"])[0]
            body = json.dumps(next(self.media_examples(m)))
        return path, body

    def answer_fits(self, op, status, data, where):
        self.assertIn(str(status), op["responses"], f"{where}: undocumented status {status}: {data[:300]!r}")
        for type_, m in self.media(op["responses"][str(status)]):
            value = json.loads(data) if "json" in type_ else data.decode()
            self.check(value, m["schema"], where)

    def test_every_example_request_gets_its_documented_answer(self):
        # Writes in the description's order (a bucket before its events), then reads, then
        # deletes, deepest first, so that each example finds what the ones before it made.
        def order(entry):
            method, path, op = entry
            if method == "delete":
                return 2, -path.count("/")
            return (1 if method == "get" or op.get("x-read-only") else 0), 0

        ops = sorted(self.operations(), key=order)  # stable: the description's order within
        self.assertEqual({m for m, _, _ in ops} - {"get", "post", "delete"}, set())
        for method, path, op in ops:
            where = f"{method.upper()} {path}"
            url, body = self.request_for(path, op)
            status, data = self.server.request(method.upper(), url, body)
            with self.subTest(request=where):
                self.assertEqual(status, 200, f"{url}: {data[:300]!r}")
                self.answer_fits(op, status, data, where)

        # The documented refusals, where a bad id or a bad body makes them.
        for method, path, op in self.operations():
            where = f"{method.upper()} {path}"
            names = {p["name"] for p in self.parameters(op)}
            cases = []
            if "404" in op["responses"] and "bucket_id" in names:
                cases.append((404, self.request_for(path, op, {"bucket_id": "no-such-bucket"})))
            if "400" in op["responses"] and "requestBody" in op:
                cases.append((400, self.request_for(path, op, body="{not json")))
            for expected, (url, body) in cases:
                status, data = self.server.request(method.upper(), url, body)
                with self.subTest(request=where, expected=expected):
                    self.assertEqual(status, expected, f"{url}: {data[:300]!r}")
                    self.answer_fits(op, status, data, where)


if __name__ == "__main__":
    SERVER_EXE = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
