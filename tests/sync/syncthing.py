"""Two real Syncthing instances on loopback, paired and sharing one folder, for the sync tests.

Each instance lives in its own temporary home (config, keys, database) and talks to nothing but
the other one: discovery, relays, NAT traversal, usage and crash reporting and upgrades are off,
and each knows the other only by its static tcp://127.0.0.1 address. Standard library only.

    with SyncthingPair(base_dir, folder_a, folder_b) as pair:
        ... files written to folder_a show up in folder_b and the other way round ...
"""
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET

FOLDER_ID = "orvalis-sync"


class SyncthingUnavailable(Exception):
    """Syncthing is missing or does not come up here; the caller skips rather than fails."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Start-up takes seconds on a busy machine (keys, certificate, database, a hashing benchmark), so
# starting and connecting get a minute; how fast changes travel afterwards is the caller's measure.
START_TIMEOUT = 60

# Options written into the generated config before the first start, so that nothing is tried
# on the network even for a moment. A short reconnection interval matters: the first dial of
# each side may come before the other side knows it, and the default retry is a minute away.
OPTIONS = {
    "globalAnnounceEnabled": "false",
    "localAnnounceEnabled": "false",
    "relaysEnabled": "false",
    "natEnabled": "false",
    "stunKeepaliveStartS": "0",
    "stunKeepaliveMinS": "0",
    "crashReportingEnabled": "false",
    "urAccepted": "-1",  # usage reporting declined
    "autoUpgradeIntervalH": "0",
    "startBrowser": "false",
    "reconnectionIntervalS": "1",
    "setLowPriority": "false",
}


class Syncthing:
    """One instance: `syncthing generate`, then the config edited, then `syncthing serve`."""

    def __init__(self, home, name):
        self.home = home
        self.name = name
        self.gui_port = free_port()
        self.listen_port = free_port()
        self.api_key = "ov-test-" + os.urandom(12).hex()
        self.process = None
        self.log_path = os.path.join(home, "syncthing.log")
        self.device_id = None

    def _environment(self):
        env = dict(os.environ)
        env["HOME"] = self.home
        for var in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            env[var] = os.path.join(self.home, var.lower())
        # STHASHING skips the start-up benchmark that picks a SHA-256 implementation.
        env.update(STNOUPGRADE="1", STNORESTART="1", STNODEFAULTFOLDER="1", STHASHING="standard")
        env.pop("STTRACE", None)
        return env

    def launch(self):
        """Starts the process; `wait_ready` waits for its API (two instances start side by side)."""
        exe = shutil.which("syncthing")
        if exe is None:
            raise SyncthingUnavailable("syncthing is not installed (Debian package syncthing)")
        env = self._environment()
        config_dir = os.path.join(self.home, "config")
        generated = subprocess.run([exe, "generate", f"--home={config_dir}", "--no-default-folder"],
                                   env=env, capture_output=True, text=True, timeout=60)
        config_file = os.path.join(config_dir, "config.xml")
        if generated.returncode != 0 or not os.path.exists(config_file):
            raise SyncthingUnavailable(f"syncthing generate failed: {generated.stderr.strip()[-500:]}")
        tree = ET.parse(config_file)
        options = tree.getroot().find("options")
        for key, value in OPTIONS.items():
            element = options.find(key)
            if element is None:
                element = ET.SubElement(options, key)
            element.text = value
        for element in options.findall("listenAddress"):
            options.remove(element)
        ET.SubElement(options, "listenAddress").text = f"tcp://127.0.0.1:{self.listen_port}"
        tree.write(config_file)

        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [exe, "serve", f"--home={config_dir}", "--no-browser", "--no-restart", "--no-upgrade",
             f"--gui-address=127.0.0.1:{self.gui_port}", f"--gui-apikey={self.api_key}", "--logflags=3"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                self.device_id = self.api("GET", "/rest/system/status")["myID"]
                return
            except (OSError, RuntimeError):
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SyncthingUnavailable(f"syncthing {self.name} did not start:\n{self.log_tail()}")
            time.sleep(0.1)

    def api(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.gui_port, timeout=30)
        try:
            c.request(method, path, body=None if body is None else json.dumps(body),
                      headers={"X-API-Key": self.api_key, "Content-Type": "application/json"})
            r = c.getresponse()
            data = r.read()
        finally:
            c.close()
        if r.status != 200:
            raise RuntimeError(f"syncthing {self.name}: {method} {path}: {r.status} {data[:300]!r}")
        return json.loads(data) if data.strip() else None

    def add_device(self, other):
        self.api("POST", "/rest/config/devices",
                 {"deviceID": other.device_id, "name": other.name,
                  "addresses": [f"tcp://127.0.0.1:{other.listen_port}"]})

    def share_folder(self, path, others, folder_id=FOLDER_ID):
        # Changes are noticed by the watcher within a second; the rescan is the fallback.
        self.api("POST", "/rest/config/folders",
                 {"id": folder_id, "label": folder_id, "path": path, "type": "sendreceive",
                  "devices": [{"deviceID": d.device_id} for d in [self] + others],
                  "fsWatcherEnabled": True, "fsWatcherDelayS": 1, "rescanIntervalS": 5})

    def connected(self, other):
        connections = self.api("GET", "/rest/system/connections")["connections"]
        return connections.get(other.device_id, {}).get("connected", False)

    def log_tail(self, lines=30):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        self.process = None


class SyncthingPair:
    """Two instances sharing FOLDER_ID, at folder_a and folder_b; connected on entry, both
    stopped on exit (also when entering fails half-way). Their homes go under base_dir."""

    def __init__(self, base_dir, folder_a, folder_b):
        self.base = tempfile.mkdtemp(prefix="syncthing-", dir=base_dir)
        self.folders = (folder_a, folder_b)
        self.a = Syncthing(os.path.join(self.base, "a"), "computer-a")
        self.b = Syncthing(os.path.join(self.base, "b"), "computer-b")

    def __enter__(self):
        try:
            for st in (self.a, self.b):
                os.makedirs(st.home)
                st.launch()
            for st in (self.a, self.b):
                st.wait_ready()
            self.a.add_device(self.b)
            self.b.add_device(self.a)
            self.a.share_folder(self.folders[0], [self.b])
            self.b.share_folder(self.folders[1], [self.a])
            deadline = time.monotonic() + START_TIMEOUT
            while not (self.a.connected(self.b) and self.b.connected(self.a)):
                if time.monotonic() > deadline:
                    raise SyncthingUnavailable("the two Syncthing instances did not connect:\n"
                                               f"A:\n{self.a.log_tail()}\nB:\n{self.b.log_tail()}")
                time.sleep(0.1)
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def stop(self):
        for st in (self.a, self.b):
            st.stop()

    def logs(self):
        return f"--- syncthing A\n{self.a.log_tail()}--- syncthing B\n{self.b.log_tail()}"
