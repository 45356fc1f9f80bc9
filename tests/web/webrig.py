"""The web panel's rig: dds-emulator on a pty and `ddsctl serve` with its
SCPI socket and its web panel on loopback ports the system chooses, beside
the SCPI rig's emulator (its frame log is the wire) and raw-socket client.

Run a test as: python3 test_x.py --server PATH/ddsctl --emulator PATH/dds-emulator
"""
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scpi"))
import scpirig  # noqa: E402
from scpirig import Client, Emulator  # noqa: E402,F401

TABLE_LINE = re.compile(r"table loaded \(128 bytes\):((?: [0-9A-F]{2}){128})")


def parse_args():
    scpirig.parse_args()


def table_loads(emulator):
    """The tables that reached the device, each a list of 128 values."""
    loads = []
    for line in emulator.log():
        m = TABLE_LINE.search(line)
        if m:
            loads.append([int(h, 16) for h in m.group(1).split()])
    return loads


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


class Server:
    """`ddsctl --port LINK serve --listen 127.0.0.1:0 --no-vxi11 --http HTTP ...`;
    http_port, url and token are what it printed."""

    def __init__(self, link, http="127.0.0.1:0", extra=()):
        args = [scpirig.ARGS.server, "--port", link, "serve", "--listen", "127.0.0.1:0", "--no-vxi11",
                "--http", http] + list(extra)
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=4"]))
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        line = self.process.stdout.readline()
        m = re.search(r" on 127\.0\.0\.1:(\d+) ", line)
        self.messages = []
        if not m:
            raise RuntimeError("server did not start: %r %s" % (line, self.process.stderr.read()))
        self.scpi_port = int(m.group(1))
        # The panel's line comes before the serving line: it is in the pipe.
        while True:
            message = self.process.stderr.readline()
            if not message:
                raise RuntimeError("no web panel line: %r" % self.messages)
            self.messages.append(message.rstrip("\n"))
            m = re.search(r"web panel: (http://([^/]+):(\d+)/(?:\?token=(\S+))?)", message)
            if m:
                self.url, self.http_port, self.token = m.group(1), int(m.group(3)), m.group(4)
                break
        self.drain = threading.Thread(target=self._drain, daemon=True)
        self.drain.start()

    def _drain(self):
        for message in self.process.stderr:
            self.messages.append(message.rstrip("\n"))

    def rss_kib(self):
        return proc_status(self.process.pid, "VmRSS")

    def peak_rss_kib(self):
        return proc_status(self.process.pid, "VmHWM")

    def stop(self):
        scpirig.end(self.process)
        self.drain.join(5)
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode


class Http:
    """One keep-alive connection to the panel; call() answers (status, headers, body)."""

    def __init__(self, port, token=None, timeout=15):
        self.port, self.token = port, token
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)

    def call(self, method, path, body=None, content_type=None, headers=None, token=True):
        sent = dict(headers or {})
        if content_type:
            sent["Content-Type"] = content_type
        if token and self.token:
            sent.setdefault("Authorization", "Bearer " + self.token)
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            sent.setdefault("Content-Type", "application/json")
        if isinstance(body, str):
            body = body.encode()
        self.connection.request(method, path, body=body, headers=sent)
        response = self.connection.getresponse()
        data = response.read()
        if response.getheader("Connection", "").lower() == "close":
            self.connection.close()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, data

    def json(self, method, path, body=None, **kwargs):
        status, headers, data = self.call(method, path, body, **kwargs)
        return status, (json.loads(data) if data else None)

    def state(self):
        status, state = self.json("GET", "/api/state")
        assert status == 200, status
        return state

    def close(self):
        self.connection.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()


class Events:
    """An /api/events stream read in a thread: states() is every state event so far."""

    def __init__(self, port, token=None, last_event_id=None):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        headers = {"Authorization": "Bearer " + token} if token else {}
        if last_event_id is not None:
            headers["Last-Event-ID"] = last_event_id
        self.connection.request("GET", "/api/events", headers=headers)
        self.response = self.connection.getresponse()
        self.lock = threading.Lock()
        self.events = []  # (time received, state)
        self.ids = []  # each state event's id, None for one without
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        kind = event_id = None
        try:
            for raw in self.response:
                line = raw.decode().rstrip("\n")
                if line.startswith("event: "):
                    kind = line[7:]
                elif line.startswith("id: "):
                    event_id = line[4:]
                elif line.startswith("data: ") and kind == "state":
                    with self.lock:
                        self.events.append((time.monotonic(), json.loads(line[6:])))
                        self.ids.append(event_id)
                elif not line:
                    kind = event_id = None
        except (OSError, ValueError):
            pass

    def states(self):
        with self.lock:
            return [state for _, state in self.events]

    def wait_for(self, predicate, timeout=5.0):
        """The first state event matching predicate, with the time it came; None on timeout."""
        end = time.monotonic() + timeout
        seen = 0
        while time.monotonic() < end:
            with self.lock:
                events = self.events[seen:]
            for at, state in events:
                if predicate(state):
                    return at, state
            seen += len(events)
            time.sleep(0.005)
        return None

    def close(self):
        self.connection.close()


class WebTest(unittest.TestCase):
    """A fresh emulator and server for each test."""

    server_http = "127.0.0.1:0"
    server_args = ()
    hold_line = False  # as Emulator's

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.link = os.path.join(self.dir.name, "ttyDDS")
        self.emulator = Emulator(self.link, hold_line=self.hold_line)
        self.server = Server(self.link, self.server_http, self.server_args)
        self.http = Http(self.server.http_port, self.server.token)
        # The handshake's break and identify.
        self.emulator.wait_for(lambda f: len(f) >= 2)

    def tearDown(self):
        self.http.close()
        code = self.server.stop()
        self.emulator.stop()
        self.dir.cleanup()
        self.assertEqual(code, 0, "\n".join(self.server.messages))

    def events(self):
        stream = Events(self.server.http_port, self.server.token)
        self.addCleanup(stream.close)
        return stream

    def scpi(self):
        client = Client(self.server.scpi_port)
        self.addCleanup(client.close)
        return client

    def wire(self, since=2, settle=0.3):
        """The frames after the handshake as "B 0370DC", once they stop coming."""
        frames = self.emulator.frames()
        while True:
            time.sleep(settle)
            later = self.emulator.frames()
            if len(later) == len(frames):
                return ["%s %06X" % (f.opcode, f.tuning) for f in later[since:]]
            frames = later


def main():
    parse_args()
    unittest.main(verbosity=2)
