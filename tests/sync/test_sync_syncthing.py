"""Two computers' data shared through two real Syncthing instances.

Computer A records a day (a window bucket, an AFK bucket, heartbeats), computer B a bucket of its
own; each ov-server exports to its Syncthing folder and imports what the other's Syncthing brings.
Each side must end up with the other's buckets, event for event, read-only and labelled with the
recording device, and must follow later changes (an extended heartbeat, a deleted event, a deleted
bucket). The servers scan the folder every second, so the waits measure Syncthing.

Usage: test_sync_syncthing.py OV_SERVER. Exit code 77 (skipped) when Syncthing cannot run here.
"""
import datetime as dt
import http.client
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "browser"))

from fixture import DAYS, TZ, Server, event, iso, workday  # noqa: E402
from syncthing import SyncthingPair, SyncthingUnavailable  # noqa: E402

SKIPPED = 77
WAIT = 30  # seconds for one change to travel from one server to the other


def bucket_meta(bucket_id, kind, client, host):
    return {"id": bucket_id, "type": kind, "client": client, "hostname": host}


def create_bucket(server, meta):
    server.json("POST", f"/api/0/buckets/{meta['id']}",
                {k: v for k, v in meta.items() if k != "id"})


def post_events(server, bucket_id, events):
    server.json("POST", f"/api/0/buckets/{bucket_id}/events", events)


def heartbeat(server, bucket_id, at, data, pulsetime=120):
    return server.json("POST", f"/api/0/buckets/{bucket_id}/heartbeat?pulsetime={pulsetime}",
                       event(at, 0, data))


def events_of(server, bucket_id):
    """Events as comparable tuples, newest first. Without their ids: a copy numbers the events
    it stores itself."""
    return [(e["timestamp"], e["duration"], json.dumps(e["data"], sort_keys=True))
            for e in server.json("GET", f"/api/0/buckets/{bucket_id}/events")]


def summary(events):
    return f"{len(events)} events, {sum(e[1] for e in events):.3f} s"


def differences(source, target, bucket_ids):
    """What `target` still lacks of `source`'s buckets (empty once it has them all, equal)."""
    have = target.json("GET", "/api/0/buckets/")
    out = []
    for b in bucket_ids:
        if b not in have:
            out.append(f"{b}: missing")
            continue
        want, got = events_of(source, b), events_of(target, b)
        if got != want:
            first = next(((g, w) for g, w in zip(got, want) if g != w), None)
            out.append(f"{b}: {summary(got)}, wanted {summary(want)}"
                       + (f", first difference {first[0]} instead of {first[1]}" if first else ""))
    return out


def wait_until_copied(source, target, bucket_ids, gone=(), what=""):
    """Waits until `target` holds `source`'s buckets with equal events and none of `gone`;
    returns the seconds it took."""
    start = time.monotonic()
    while True:
        missing = differences(source, target, bucket_ids)
        present = set(target.json("GET", "/api/0/buckets/"))
        missing += [f"{b}: still there" for b in gone if b in present]
        if not missing:
            return time.monotonic() - start
        if time.monotonic() - start > WAIT:
            raise AssertionError(f"{what}: not copied within {WAIT} s: " + "; ".join(missing))
        time.sleep(0.2)


def expect_status(server, method, path, body, status, fragment):
    got, data = server.request(method, path, body)
    text = data.decode(errors="replace")
    assert got == status and fragment in text, \
        f"{method} {path}: wanted {status} mentioning {fragment!r}, got {got} {text[:300]}"


def check(pair, exe):
    a = b = None
    codes = {}
    try:
        a = Server(exe, args=["--sync-dir", pair.folders[0], "--sync-scan-interval", "1"])
        b = Server(exe, args=["--sync-dir", pair.folders[1], "--sync-scan-interval", "1"])
        a_id = a.json("GET", "/api/0/info")["device_id"]
        b_id = b.json("GET", "/api/0/info")["device_id"]
        assert a_id != b_id, "both servers report the same device id"

        # A: a workday of window and AFK events, then two heartbeats that merge into one event.
        window = bucket_meta("ov-watcher-window_laptop", "currentwindow", "ov-watcher-window", "laptop")
        afk = bucket_meta("ov-watcher-afk_laptop", "afkstatus", "ov-watcher-afk", "laptop")
        day_window, day_afk, _ = workday(DAYS[0], seed=7)
        for meta, events in [(window, day_window), (afk, day_afk)]:
            create_bucket(a, meta)
            post_events(a, meta["id"], events)
        evening = dt.datetime.combine(DAYS[0], dt.time(19), TZ)
        heartbeat(a, window["id"], evening, {"app": "Terminal", "title": "bash"})
        merged = heartbeat(a, window["id"], evening + dt.timedelta(seconds=50),
                           {"app": "Terminal", "title": "bash"})
        assert merged["duration"] == 50, f"the heartbeats did not merge: {merged}"
        # B: a bucket of its own, which travels the other way through the same folder.
        desk = bucket_meta("ov-watcher-window_desktop", "currentwindow", "ov-watcher-window", "desktop")
        create_bucket(b, desk)
        post_events(b, desk["id"], workday(DAYS[0], seed=8, start_hour=9, end_hour=12)[0])

        took = wait_until_copied(a, b, [window["id"], afk["id"]], what="A's day on B")
        print(f"A's day ({summary(events_of(a, window['id']))} of windows) on B after {took:.1f} s")
        took = wait_until_copied(b, a, [desk["id"]], what="B's bucket on A")
        print(f"B's bucket on A after {took:.1f} s more")

        # Each side: its own buckets writable and its id, the other's read-only with the other's.
        for server, own_id, other_id, own, other in [(a, a_id, b_id, [window, afk], [desk]),
                                                     (b, b_id, a_id, [desk], [window, afk])]:
            listed = server.json("GET", "/api/0/buckets/")
            for meta, device, readonly in ([(m, own_id, False) for m in own] +
                                           [(m, other_id, True) for m in other]):
                got = listed[meta["id"]]
                wanted = dict(meta, device_id=device, readonly=readonly)
                assert {k: got.get(k) for k in wanted} == wanted, f"{meta['id']}: {got}, wanted {wanted}"
        for method, path, body in [
                ("POST", f"/api/0/buckets/{window['id']}/events", [event(evening, 5, {"app": "x"})]),
                ("POST", f"/api/0/buckets/{window['id']}/heartbeat?pulsetime=60", event(evening, 0, {})),
                ("DELETE", f"/api/0/buckets/{window['id']}", None)]:
            expect_status(b, method, path, body, 403, a_id)
        assert differences(a, b, [window["id"]]) == [], "a refused write changed B's copy"
        status = b.json("GET", "/api/0/sync")
        peers = {d["device_id"]: d for d in status["devices"]}
        assert status["enabled"] and a_id in peers and peers[a_id]["error"] is None, status
        assert peers[a_id]["buckets"] == 2, status

        # Later changes on A: the heartbeat goes on, an event is deleted, the AFK bucket too.
        heartbeat(a, window["id"], evening + dt.timedelta(seconds=110), {"app": "Terminal", "title": "bash"})
        first = a.json("GET", f"/api/0/buckets/{window['id']}/events")[-1]
        a.json("DELETE", f"/api/0/buckets/{window['id']}/events/{first['id']}")
        a.json("DELETE", f"/api/0/buckets/{afk['id']}")
        took = wait_until_copied(a, b, [window["id"]], gone=[afk["id"]], what="A's changes on B")
        print(f"A's changes on B after {took:.1f} s")
    except BaseException:
        for name, server in [("A", a), ("B", b)]:
            if server is not None:
                try:
                    print(f"--- ov-server {name} /api/0/sync: {server.request('GET', '/api/0/sync')[1]!r}")
                except OSError as e:
                    print(f"--- ov-server {name}: {e}")
                with open(os.path.join(server.home, "stderr.txt"), errors="replace") as f:
                    print(f"--- ov-server {name} stderr\n" + f.read()[-3000:])
        for folder in pair.folders:
            for root, _, files in os.walk(folder):
                for f in sorted(files):
                    p = os.path.join(root, f)
                    print(f"--- {p}: {os.path.getsize(p)} bytes")
        print(pair.logs())
        raise
    finally:
        for name, server in [("A", a), ("B", b)]:
            if server is not None:
                codes[name] = server.stop()
    assert set(codes.values()) == {0}, f"ov-server exit codes: {codes}"


def main():
    exe = sys.argv[1]
    base = os.environ.get("OV_TEST_TMP")
    if base:
        os.makedirs(base, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="ov-sync-", dir=base)
    folders = (os.path.join(tmp, "computer-a"), os.path.join(tmp, "computer-b"))
    start = time.monotonic()
    try:
        with SyncthingPair(tmp, *folders) as pair:
            print(f"Syncthing pair connected after {time.monotonic() - start:.1f} s")
            check(pair, exe)
    except SyncthingUnavailable as e:
        print(f"SKIP: Syncthing cannot run here: {e}")
        shutil.rmtree(tmp, ignore_errors=True)
        return SKIPPED
    print(f"passed in {time.monotonic() - start:.1f} s")
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
