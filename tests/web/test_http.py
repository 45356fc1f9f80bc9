"""The web panel's HTTP API without a browser (http.client), against the real
`ddsctl serve` and the emulated generator: every API row with its reply and
what reached the device, the Host, Origin and token rules, and the bounds."""
import json
import os
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from xml.etree import ElementTree

import webrig
from webrig import Events, Http, WebTest  # noqa: F401

HANDSHAKE = 2  # the break and identify of the server's start
HARDWARE_ERROR = '-240,"Hardware error"'


def table_file(values, end="\n"):
    return "".join("%d%s" % (v, end) for v in values)


PULSE = [255 if i < 32 else 0 for i in range(128)]
RAMP = [2 * i for i in range(128)]
# Two levels in the first column: the lower becomes 0, the higher 255.
CSV_SQUARE = "volts,amps\n" + "".join("%s,9\n" % ("0.7" if i % 2 else "0.5") for i in range(128))
SQUARE = [255 if i % 2 else 0 for i in range(128)]


class Api(WebTest):
    def reset(self):
        """Back to sine 1000 Hz, output off, through SCPI; the frames from here on are the row's."""
        self.assertEqual(self.scpi_client.ask("*RST;*OPC?"), "1")
        self.wire()
        return len(self.emulator.frames())

    def setUp(self):
        super().setUp()
        self.scpi_client = self.scpi()

    def frames_since(self, start):
        self.wire(since=start)
        return self.emulator.frames()[start:]

    def test_state(self):
        status, headers, body = self.http.call("GET", "/api/state")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        state = json.loads(body)
        self.assertEqual(
            set(state),
            {"port", "identification", "connected", "reply", "function", "frequency", "tuning", "output", "sweep",
             "table", "calibration", "errors"})
        self.assertEqual(state["port"], self.link)
        self.assertIn("DDS-AUDIO", state["identification"])
        self.assertEqual(
            (state["connected"], state["function"], state["frequency"], state["tuning"], state["output"]),
            (True, "sine", 1000, 45000, False))
        self.assertEqual(
            state["sweep"], {"running": False, "start": 100, "stop": 10000, "points": 50, "spacing": "lin",
                             "dwell_ms": 500, "shape": "up", "count": 1, "generation": "stepped", "time_s": 1})
        self.assertIsNone(state["table"])
        self.assertIsNone(state["calibration"], "the emulated board starts with no correction")
        self.assertEqual(state["errors"], [])
        # SCPI sees what the API set, and the API what SCPI set: one instrument.
        self.assertEqual(self.http.json("PATCH", "/api/state", {"function": "ramp-down"})[0], 200)
        self.assertEqual(self.scpi_client.ask("FUNC?"), "NRAM")
        self.scpi_client.send("FREQ 440.5")
        self.assertEqual(self.scpi_client.ask("*OPC?"), "1")
        self.assertEqual((self.http.state()["tuning"], self.http.state()["frequency"]), (19822, 19822 / 45))
        # One error queue: a SCPI client's error is in the state, and gone from it once read.
        events = self.events()
        self.scpi_client.send("FREQ 60000")
        self.assertIsNotNone(events.wait_for(lambda s: s["errors"] == ['-222,"Data out of range"']))
        self.assertEqual(self.scpi_client.ask("SYST:ERR?"), '-222,"Data out of range"')
        self.assertIsNotNone(events.wait_for(lambda s: s["errors"] == []))
        # The board's correction as the board answered it, pushed; then cleared again.
        self.scpi_client.send("CAL:FREQ -300.126")
        self.assertEqual(self.scpi_client.ask("*OPC?"), "1")
        self.assertIsNotNone(events.wait_for(lambda s: s["calibration"] == -300.13))
        self.scpi_client.send("CAL:FREQ DEF")
        self.assertEqual(self.scpi_client.ask("*OPC?"), "1")
        self.assertIsNotNone(events.wait_for(lambda s: s["calibration"] is None))

    # name, SCPI set-up, PATCH body, status, frames on the wire, state afterwards
    PATCH_ROWS = [
        ("function and frequency while off send nothing", None, {"function": "triangle", "frequency": 440.5}, 200,
         [], {"function": "triangle", "tuning": 19822, "output": False}),
        ("output on from off: the frame once the reset's break has had its pause", None, {"output": True}, 200,
         ["S 00AFC8"],
         {"output": True, "reply": "Sine 1000.00 Hz"}),
        ("all three at once: one run with the new frame", None,
         {"function": "ramp-up", "frequency": 100, "output": True}, 200, ["U 001194"],
         {"function": "ramp-up", "tuning": 4500, "output": True}),
        ("frequency while on: a retune, no break", "OUTP ON", {"frequency": 2000}, 200, ["S 015F90"],
         {"tuning": 90000, "output": True}),
        ("function while on: a retune", "OUTP ON", {"function": "arb"}, 200, ["A 00AFC8"], {"function": "arb"}),
        ("output off: a break", "OUTP ON", {"output": False}, 200, ["B 0370DC"], {"output": False}),
        ("off and a new frequency: the break, then nothing", "OUTP ON", {"output": False, "frequency": 5000},
         200, ["B 0370DC"], {"output": False, "tuning": 225000}),
        ("output on when on: nothing sent", "OUTP ON", {"output": True}, 200, [], {"output": True}),
        ("the frequency it has: nothing sent", "OUTP ON", {"frequency": 1000}, 200, [], {"tuning": 45000}),
        ("empty object: nothing sent", None, {}, 200, [], {"output": False}),
        ("50000 Hz is the top", None, {"frequency": 50000}, 200, [], {"tuning": 2250000}),
        ("0 Hz is allowed", None, {"frequency": 0}, 200, [], {"tuning": 0}),
        ("above 50000 Hz", "OUTP ON", {"frequency": 50000.5}, 400, [], {"tuning": 45000}),
        ("negative frequency", None, {"frequency": -1}, 400, [], {"tuning": 45000}),
        ("frequency as text", None, {"frequency": "1k"}, 400, [], {"tuning": 45000}),
        ("unknown function", "OUTP ON", {"function": "square"}, 400, [], {"function": "sine"}),
        ("SCPI's name is not the API's", None, {"function": "TRI"}, 400, [], {"function": "sine"}),
        ("output as a number", None, {"output": 1}, 400, [], {"output": False}),
        ("a good field beside a bad one: nothing applied", "OUTP ON", {"frequency": 2000, "output": "on"}, 400,
         [], {"tuning": 45000, "output": True}),
        ("unknown field", None, {"amplitude": 1}, 400, [], {}),
    ]

    def test_patch(self):
        for name, setup, body, status, wire, after in self.PATCH_ROWS:
            with self.subTest(name):
                self.reset()
                if setup:
                    self.assertEqual(self.scpi_client.ask(setup + ";*OPC?"), "1")
                start = len(self.emulator.frames())
                got_status, reply = self.http.json("PATCH", "/api/state", body)
                self.assertEqual(got_status, status, reply)
                frames = self.frames_since(start)
                self.assertEqual(["%s %06X" % (f.opcode, f.tuning) for f in frames], wire)
                if setup is None and len(wire) == 1 and wire[0][0] in "SU":
                    reset_break = self.emulator.frames()[start - 1]
                    self.assertEqual(reset_break.opcode, "B")
                    self.assertGreater(frames[0].ms - reset_break.ms, 240, "the start waits out the break's pause")
                if status == 200:
                    self.assertEqual(reply, self.http.state())
                else:
                    self.assertEqual(set(reply), {"error"})
                state = self.http.state()
                for key, value in after.items():
                    self.assertEqual(state[key], value, key)

    # name, content type, body: each refused with its status, nothing sent.
    BAD_BODY_ROWS = [
        ("not JSON", "application/json", b"{frequency: 1}", 400),
        ("a JSON array", "application/json", b"[1, 2]", 400),
        ("no content type", None, b'{"frequency": 2000}', 415),
        ("form data", "application/x-www-form-urlencoded", b"frequency=2000", 415),
        ("JSON sent as text", "text/plain", b'{"frequency": 2000}', 415),
    ]

    def test_patch_bodies(self):
        for name, content_type, body, status in self.BAD_BODY_ROWS:
            with self.subTest(name):
                start = self.reset()
                got, _, reply = self.http.call("PATCH", "/api/state", body, content_type=content_type)
                self.assertEqual(got, status)
                self.assertIn("error", json.loads(reply))
                self.assertEqual(self.frames_since(start), [])
                self.assertEqual(self.http.state()["tuning"], 45000)

    # name, content type, body, status, the table that reaches the device
    TABLE_ROWS = [
        ("a table file", "text/plain", table_file(PULSE), 200, PULSE),
        ("a table file with CR LF", "text/plain; charset=utf-8", table_file(RAMP, "\r\n"), 200, RAMP),
        ("a CSV's first column, scaled", "text/csv", CSV_SQUARE, 200, SQUARE),
        ("JSON values", "application/json", {"values": RAMP}, 200, RAMP),
        ("a table file one line short", "text/plain", table_file(PULSE[:127]), 400, None),
        ("a value over 255", "text/plain", table_file([256] + PULSE[1:]), 400, None),
        ("a CSV with a word in it", "text/csv", "1\n2\nthree\n", 400, None),
        ("JSON with 129 values", "application/json", {"values": RAMP + [0]}, 400, None),
        ("JSON with a fraction", "application/json", {"values": [0.5] + RAMP[1:]}, 400, None),
        ("a picture", "image/png", b"\x89PNG\r\n\x1a\n", 415, None),
        ("no content type", None, table_file(PULSE), 415, None),
    ]

    def test_table(self):
        self.assertEqual(self.http.json("PUT", "/api/table", {"values": PULSE})[0], 200)
        loaded = PULSE
        for name, content_type, body, status, table in self.TABLE_ROWS:
            with self.subTest(name):
                self.reset()
                loads = len(webrig.table_loads(self.emulator))
                start = len(self.emulator.frames())
                got, reply = self.http.json("PUT", "/api/table", body, content_type=content_type)
                self.assertEqual(got, status, reply)
                frames = ["%s %06X" % (f.opcode, f.tuning) for f in self.frames_since(start)]
                if status == 200:
                    loaded = table
                    # With the output off: a break, the load frame and the bytes, nothing else.
                    self.assertEqual(frames, ["B 0370DC", "L 0370DC"])
                    self.assertEqual(webrig.table_loads(self.emulator)[loads:], [table])
                else:
                    self.assertEqual(frames, [])
                    self.assertEqual(len(webrig.table_loads(self.emulator)), loads)
                    self.assertIn("error", reply)
                self.assertEqual(self.http.state()["table"], loaded, "the table is the last one loaded")
        # While on, the table restarts the output so that it plays: the
        # upload's break had its pause, the frame follows the table at once.
        self.assertEqual(self.scpi_client.ask("FUNC USER;:OUTP ON;*OPC?"), "1")
        start = len(self.emulator.frames())
        self.assertEqual(self.http.json("PUT", "/api/table", table_file(RAMP), content_type="text/plain")[0], 200)
        self.assertEqual(["%s %06X" % (f.opcode, f.tuning) for f in self.frames_since(start)],
                         ["B 0370DC", "L 0370DC", "A 00AFC8"])
        self.scpi_client.send("DATA:ARB?")
        block = b""
        while len(block) < 5 + 128 + 1:
            block += self.scpi_client.sock.recv(4096)
        self.assertEqual(block, b"#3128" + bytes(RAMP) + b"\n", "SCPI reads the table the API loaded")

    def test_sweep(self):
        start = self.reset()
        events = self.events()
        status, state = self.http.json(
            "POST", "/api/sweep", {"start": 100, "stop": 400, "points": 4, "dwell_ms": 100, "count": 1})
        self.assertEqual(status, 202, state)
        self.assertTrue(state["sweep"]["running"])
        self.assertEqual((state["sweep"]["start"], state["sweep"]["points"], state["sweep"]["dwell_ms"]),
                         (100, 4, 100))
        self.assertIsNotNone(events.wait_for(lambda s: not s["sweep"]["running"], 10), "the sweep's end is pushed")
        self.assertEqual(["%s %06X" % (f.opcode, f.tuning) for f in self.frames_since(start)],
                         ["S 001194", "S 002328", "S 0034BC", "S 004650", "S 00AFC8"],
                         "the points, then back to the frequency set")
        # An endless log sweep, then stopped: the points stop coming.
        status, state = self.http.json(
            "POST", "/api/sweep", {"start": 20, "stop": 20000, "points": 31, "spacing": "log", "dwell_ms": 50,
                                   "shape": "up-down", "count": 0})
        self.assertEqual(status, 202, state)
        self.assertEqual((state["sweep"]["spacing"], state["sweep"]["shape"], state["sweep"]["count"]),
                         ("log", "up-down", 0))
        self.emulator.wait_for(lambda f: len(f) >= start + 10)
        status, state = self.http.json("DELETE", "/api/sweep")
        self.assertEqual(status, 200)
        self.assertFalse(state["sweep"]["running"])
        stopped = len(self.wire(since=0, settle=0.3))
        time.sleep(0.3)
        self.assertEqual(len(self.emulator.frames()), stopped, "no point after the stop")

    def test_continuous_sweep(self):
        """generation continuous: the board sweeps by itself in time_s, its end pushed, then the frequency set."""
        start = self.reset()
        events = self.events()
        status, state = self.http.json(
            "POST", "/api/sweep", {"start": 100, "stop": 300, "spacing": "log", "generation": "continuous",
                                   "time_s": 0.3})
        self.assertEqual(status, 202, state)
        self.assertTrue(state["sweep"]["running"])
        self.assertEqual((state["sweep"]["generation"], state["sweep"]["time_s"]), ("continuous", 0.3))
        self.assertIsNotNone(events.wait_for(lambda s: not s["sweep"]["running"], 10), "the sweep's end is pushed")
        self.assertEqual(["%s %06X" % (f.opcode, f.tuning) for f in self.frames_since(start)],
                         ["B 0370DC", "F 001194", "G 0034BC", "s 40012C", "S 00AFC8"],
                         "the board's sweep, then back to the frequency set")
        self.assertEqual(self.scpi_client.ask("SWE:GEN?;TIME?"), "CONT;3.000000000E-01")

    SWEEP_ROWS = [
        ("log from 0 Hz", {"start": 0, "stop": 1000, "spacing": "log"}),
        ("no points", {"points": 0}),
        ("points not whole", {"points": 2.5}),
        ("dwell under 1 ms", {"dwell_ms": 0.5}),
        ("stop above 50000", {"stop": 60000}),
        ("unknown spacing", {"spacing": "exp"}),
        ("unknown shape", {"shape": "down"}),
        ("negative count", {"count": -1}),
        ("unknown field", {"steps": 3}),
        ("unknown generation", {"generation": "fast"}),
        ("no time", {"time_s": 0}),
        ("over an hour", {"time_s": 3601}),
        ("continuous up and down", {"generation": "continuous", "shape": "up-down"}),
    ]

    def test_sweep_refused(self):
        for name, body in self.SWEEP_ROWS:
            with self.subTest(name):
                start = self.reset()
                status, reply = self.http.json("POST", "/api/sweep", body)
                self.assertEqual(status, 400, reply)
                self.assertEqual(self.frames_since(start), [])
                self.assertFalse(self.http.state()["sweep"]["running"])
                self.assertEqual(self.scpi_client.ask("SWE:POIN?;SPAC?"), "50;LIN", "settings unchanged")

    ROUTE_ROWS = [
        ("the panel", "GET", "/", 200, "text/html; charset=utf-8"),
        ("its style", "GET", "/panel.css", 200, "text/css; charset=utf-8"),
        ("its script", "GET", "/panel.js", 200, "text/javascript; charset=utf-8"),
        ("its presets", "GET", "/presets.json", 200, "application/json"),
        ("HEAD of the state", "HEAD", "/api/state", 200, "application/json"),
        ("nothing there", "GET", "/admin", 404, "application/json"),
        ("the state is not deleted", "DELETE", "/api/state", 405, "application/json"),
        ("no CORS preflight", "OPTIONS", "/api/state", 405, "application/json"),
        ("the table is put, not posted", "POST", "/api/table", 405, "application/json"),
        ("the identification is only read", "PUT", "/lxi/identification", 405, "application/json"),
        ("a method HTTP does not define", "BREW", "/api/state", 501, "application/json"),
    ]
    # What a 405 names in its Allow header.
    ALLOWED = {"/api/state": "GET, HEAD, PATCH", "/api/table": "PUT", "/lxi/identification": "GET, HEAD"}

    def test_routes(self):
        size = 0
        for name, method, path, status, content_type in self.ROUTE_ROWS:
            with self.subTest(name):
                got, headers, body = self.http.call(method, path)
                self.assertEqual(got, status)
                self.assertEqual(headers["content-type"], content_type)
                self.assertEqual(headers["content-security-policy"], "default-src 'self'")
                self.assertEqual(headers["x-content-type-options"], "nosniff")
                self.assertFalse([h for h in headers if h.startswith("access-control-")])
                if status == 405:
                    self.assertEqual(headers.get("allow"), self.ALLOWED[path])
                if path in ("/", "/panel.css", "/panel.js"):
                    size += len(body)
        self.assertLess(size, 50 * 1024, "the panel's HTML, CSS and JavaScript")
        status, presets = self.http.json("GET", "/presets.json")
        self.assertIn("square", [p["name"] for p in presets])
        square = [p for p in presets if p["name"] == "square"][0]["values"]
        self.assertEqual(square, [255] * 64 + [0] * 64, "the preset is what `ddsctl table make` makes")

    def test_lost_device(self):
        events = self.events()
        self.emulator.kill()
        status, reply = self.http.json("PATCH", "/api/state", {"output": True})
        self.assertEqual((status, reply), (503, {"error": HARDWARE_ERROR}))
        state = self.http.state()
        self.assertFalse(state["connected"])
        self.assertEqual(state["errors"], [HARDWARE_ERROR], "the same error is queued")
        self.assertIsNotNone(events.wait_for(lambda s: not s["connected"]), "the loss is pushed")
        status, reply = self.http.json("PUT", "/api/table", {"values": RAMP})
        self.assertEqual((status, reply), (503, {"error": HARDWARE_ERROR}))
        # What the device never did is not claimed: the output stays off, and
        # turning it on needs the device again.
        self.assertFalse(self.http.state()["output"])
        self.assertEqual(self.http.json("PATCH", "/api/state", {"output": True})[0], 503)
        # A setting that sends nothing needs none.
        self.assertEqual(self.http.json("PATCH", "/api/state", {"frequency": 3000})[0], 200)

    def test_events(self):
        """Changes from SCPI and from another HTTP client reach every stream."""
        one, two = self.events(), self.events()
        self.assertIsNotNone(one.wait_for(lambda s: s["tuning"] == 45000), "a stream starts with the state")
        sent = time.monotonic()
        self.scpi_client.send("FREQ 1234")
        for stream in (one, two):
            got = stream.wait_for(lambda s: s["tuning"] == 1234 * 45)
            self.assertIsNotNone(got, "SCPI's FREQ 1234 pushed")
            print("FREQ 1234 -> event %.1f ms" % ((got[0] - sent) * 1000))
        other = Http(self.server.http_port)
        self.addCleanup(other.close)
        self.assertEqual(other.json("PATCH", "/api/state", {"function": "triangle"})[0], 200)
        for stream in (one, two):
            self.assertIsNotNone(stream.wait_for(lambda s: s["function"] == "triangle"))
        # One event for each change, none for nothing.
        count = len(one.states())
        self.assertEqual(self.scpi_client.ask("FREQ?"), "1.234000000E+03")
        time.sleep(0.3)
        self.assertEqual(len(one.states()), count, "a query changes nothing")

    def test_event_ids_and_reconnect(self):
        """Each event has an id, the same on every stream; a client that
        reconnects with Last-Event-ID gets the current state at once."""
        one = self.events()
        self.assertIsNotNone(one.wait_for(lambda s: s["tuning"] == 45000))
        for hz in (1100, 1200, 1300):
            self.scpi_client.send("FREQ %d" % hz)
            self.assertIsNotNone(one.wait_for(lambda s: s["tuning"] == hz * 45))
        ids = [int(i) for i in one.ids]
        self.assertEqual(len(ids), len(one.ids), "every event has an id: %r" % one.ids)
        self.assertEqual(ids, sorted(set(ids)), "ids grow with each state")
        last = one.ids[-1]
        one.close()
        self.scpi_client.send("FREQ 1400")  # missed while away
        self.assertEqual(self.scpi_client.ask("FREQ?"), "1.400000000E+03")
        again = Events(self.server.http_port, last_event_id=last)
        self.addCleanup(again.close)
        got = again.wait_for(lambda s: True)
        self.assertIsNotNone(got, "a state at once")
        self.assertEqual(got[1]["tuning"], 1400 * 45, "the current one")
        self.assertGreater(int(again.ids[0]), int(last), "with a newer id")
        # A stream opened now names the same id for the same state as the old streams got.
        self.scpi_client.send("FREQ 1500")
        self.assertIsNotNone(again.wait_for(lambda s: s["tuning"] == 1500 * 45))
        fresh = Events(self.server.http_port)
        self.addCleanup(fresh.close)
        self.assertIsNotNone(fresh.wait_for(lambda s: s["tuning"] == 1500 * 45))
        self.assertEqual(fresh.ids[0], again.ids[-1])


class Order(WebTest):
    """Requests from several clients that overlap: each takes effect in the
    order it came, is judged against the state the ones before it left, and
    is answered with the state after its own effect."""

    def setUp(self):
        super().setUp()
        self.scpi_client = self.scpi()

    def overlapping(self, requests, gap=0.05):
        """Sends each (method, path, body) from a client of its own, gap apart,
        without waiting for the answers; returns them in the order sent."""
        answers = [None] * len(requests)

        def call(i, request):
            with Http(self.server.http_port, self.server.token, timeout=30) as http:
                answers[i] = http.json(*request)

        threads = []
        for i, request in enumerate(requests):
            thread = threading.Thread(target=call, args=(i, request))
            thread.start()
            threads.append(thread)
            time.sleep(gap)
        for thread in threads:
            thread.join(30)
        return answers

    def test_in_the_order_received(self):
        table, on, off = self.overlapping([
            ("PUT", "/api/table", {"values": RAMP}),
            ("PATCH", "/api/state", {"output": True}),
            ("PATCH", "/api/state", {"output": False}),
        ])
        self.assertEqual((table[0], on[0], off[0]), (200, 200, 200))
        self.assertEqual(table[1]["table"], RAMP)
        self.assertEqual((table[1]["output"], on[1]["output"], off[1]["output"]), (False, True, False),
                         "each answer carries the state after its own request")
        self.assertFalse(self.http.state()["output"], "the last request's state")
        self.assertEqual(self.wire(since=3), ["B 0370DC", "L 0370DC", "S 00AFC8", "B 0370DC"])

    def test_each_answer_its_own(self):
        frequencies = [1100, 1200, 1300, 1400, 1500, 1600]
        answers = self.overlapping([("PATCH", "/api/state", {"frequency": f, "output": True}) for f in frequencies],
                                   gap=0.03)
        self.assertEqual([a[0] for a in answers], [200] * len(frequencies))
        self.assertEqual([a[1]["frequency"] for a in answers], frequencies)
        self.assertEqual(self.http.state()["frequency"], frequencies[-1])
        self.assertEqual(self.scpi_client.ask("FREQ?"), "1.600000000E+03")

    def test_judged_against_what_plays(self):
        self.assertEqual(self.scpi_client.ask("FUNC TRI;FREQ 2500;OUTP ON;*OPC?"), "1")
        self.scpi_client.send("FREQ:STAR 100;STOP 300;:SWE:POIN 3;DWEL 0.2;COUN INF;STAT ON")
        start = len(self.emulator.wait_for(lambda f: any(x.tuning == 4500 for x in f)))
        # The sweep plays other frequencies: 2500 Hz is not already so.
        status, state = self.http.json("PATCH", "/api/state", {"frequency": 2500})
        self.assertEqual(status, 200)
        self.assertEqual((state["frequency"], state["sweep"]["running"]), (2500, False))
        self.assertEqual(self.wire(since=start)[-1], "T 01B774", "the retune went out")
        # Back on 2500 Hz, it is: nothing is sent.
        sent = len(self.emulator.frames())
        self.assertEqual(self.http.json("PATCH", "/api/state", {"frequency": 2500})[0], 200)
        self.assertEqual(len(self.wire(since=0)), sent)

    def test_sweep_state_while_it_plays(self):
        self.assertEqual(self.scpi_client.ask("FREQ 2500;OUTP ON;*OPC?"), "1")
        events = self.events()
        status, state = self.http.json("POST", "/api/sweep",
                                       {"start": 100, "stop": 300, "points": 3, "dwell_ms": 200, "count": 1})
        self.assertEqual(status, 202)
        for f in (100, 200, 300):
            self.assertIsNotNone(events.wait_for(lambda s: s["sweep"]["running"] and s["frequency"] == f, 5),
                                 "the state carries the point playing: %d Hz" % f)
        seen = events.wait_for(lambda s: not s["sweep"]["running"], 5)
        self.assertIsNotNone(seen)
        self.assertEqual(seen[1]["frequency"], 2500, "back to the frequency set")
        self.assertEqual(self.wire()[-1], "S 01B774")


class WritesTimeOut(WebTest):
    hold_line = True

    def test_a_change_the_device_does_not_take(self):
        """A device that stops reading: the change is answered 503 with the
        error it queued, and the state keeps what the device plays."""
        self.assertEqual(self.http.json("PUT", "/api/table", {"values": RAMP})[0], 200)
        self.assertEqual(self.http.json("PATCH", "/api/state", {"output": True})[0], 200)
        self.emulator.reading(False)
        status, reply = self.http.json("PATCH", "/api/state", {"output": False})
        self.assertEqual((status, reply), (503, {"error": HARDWARE_ERROR}))
        status, reply = self.http.json("PUT", "/api/table", {"values": [7] * 128})
        self.assertEqual((status, reply), (503, {"error": HARDWARE_ERROR}))
        state = self.http.state()
        self.assertEqual((state["output"], state["table"], state["errors"]),
                         (True, RAMP, [HARDWARE_ERROR, HARDWARE_ERROR]))
        # Reading again: the next change goes out, and nothing of the failed ones with it.
        start = len(self.emulator.frames())
        self.emulator.reading(True)
        status, reply = self.http.json("PATCH", "/api/state", {"output": False})
        self.assertEqual((status, reply["output"], reply["connected"]), (200, False, True))
        self.assertEqual(self.wire(since=start), ["B 0370DC"])
        self.assertEqual(webrig.table_loads(self.emulator), [RAMP])


class Guard(WebTest):
    HOST_ROWS = [
        ("127.0.0.1 and the port", "127.0.0.1:{port}", 200),
        ("localhost", "localhost:{port}", 200),
        ("IPv6 loopback", "[::1]:{port}", 200),
        ("the machine's name", "{hostname}:{port}", 200),
        ("a rebinding name", "attacker.example:{port}", 421),
        ("another port", "127.0.0.1:{other}", 421),
        ("an address not the machine's", "203.0.113.9:{port}", 421),
        ("garbage", "[nope", 421),
    ]

    def test_host(self):
        fields = {"port": self.server.http_port, "other": self.server.http_port + 1,
                  "hostname": socket.gethostname()}
        for name, host, status in self.HOST_ROWS:
            with self.subTest(name):
                for method, path, body in (("GET", "/api/state", None), ("GET", "/", None),
                                           ("PATCH", "/api/state", {"output": True})):
                    got, _, _ = self.http.call(method, path, body, headers={"Host": host.format(**fields)})
                    if method == "PATCH" and status == 200:
                        self.assertEqual(self.http.json("PATCH", "/api/state", {"output": False})[0], 200)
                    self.assertEqual(got, status, (method, path))
        self.assertFalse(self.http.state()["output"])

    def test_two_hosts(self):
        s = socket.create_connection(("127.0.0.1", self.server.http_port), timeout=5)
        s.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nHost: attacker.example\r\n\r\n"
                  % self.server.http_port)
        reply = s.recv(4096)
        s.close()
        self.assertFalse(reply.startswith(b"HTTP/1.1 200"), reply[:40])

    ORIGIN_ROWS = [
        ("the page's own origin", "http://127.0.0.1:{port}", 200),
        ("no Origin (a script)", None, 200),
        ("another site", "http://attacker.example", 403),
        ("the same host by another name", "http://localhost:{port}", 403),
        ("another port", "http://127.0.0.1:{other}", 403),
        ("https", "https://127.0.0.1:{port}", 403),
        ("an opaque origin", "null", 403),
    ]

    def test_origin(self):
        fields = {"port": self.server.http_port, "other": self.server.http_port + 1}
        start = len(self.emulator.frames())
        for name, origin, status in self.ORIGIN_ROWS:
            with self.subTest(name):
                headers = {"Origin": origin.format(**fields)} if origin else {}
                for method, path, body in (("PATCH", "/api/state", {"frequency": 2000}),
                                           ("PUT", "/api/table", {"values": RAMP}),
                                           ("POST", "/api/sweep", {"points": 2, "dwell_ms": 10}),
                                           ("DELETE", "/api/sweep", None)):
                    got, _ = self.http.json(method, path, body, headers=headers)
                    self.assertEqual(got, 202 if status == 200 and method == "POST" else status, (method, path))
                # Reading is not a change: another origin may not read it (no CORS), but is not refused.
                self.assertEqual(self.http.json("GET", "/api/state", headers=headers)[0], 200)
        self.assertEqual(len(webrig.table_loads(self.emulator)), 2, "one load for each admitted origin")
        self.assertGreater(len(self.emulator.frames()), start)

    def test_loopback_without_token(self):
        self.assertIsNone(self.server.token)
        self.assertEqual(self.server.url, "http://127.0.0.1:%d/" % self.server.http_port)
        self.assertEqual(self.http.call("GET", "/")[0], 200)


class Token(WebTest):
    server_args = ("--http-token", "s3cret-token")

    TOKEN_ROWS = [
        ("no token", {}, 401),
        ("the bearer token", {"Authorization": "Bearer s3cret-token"}, 200),
        ("a wrong token", {"Authorization": "Bearer s3cret-tokem"}, 401),
        ("a prefix of it", {"Authorization": "Bearer s3cret"}, 401),
        ("basic authentication", {"Authorization": "Basic czNjcmV0LXRva2Vu"}, 401),
        ("the session cookie", {"Cookie": "ddsctl_token_{port}=s3cret-token"}, 200),
        ("a wrong cookie", {"Cookie": "ddsctl_token_{port}=nope"}, 401),
        # Cookies are not scoped by port: another server's on this host is not this one's.
        ("another port's cookie", {"Cookie": "ddsctl_token_{other}=s3cret-token"}, 401),
        ("the name without a port", {"Cookie": "ddsctl_token=s3cret-token"}, 401),
    ]

    def test_token(self):
        self.assertEqual(self.server.token, "s3cret-token", "the printed URL carries it")
        port = self.server.http_port
        for name, headers, status in self.TOKEN_ROWS:
            headers = {k: v.format(port=port, other=port + 1) for k, v in headers.items()}
            with self.subTest(name):
                for method, path, body in (("GET", "/", None), ("GET", "/api/state", None),
                                           ("GET", "/panel.js", None), ("PATCH", "/api/state", {}),
                                           ("GET", "/api/events", None)):
                    if path == "/api/events" and status == 200:
                        continue  # a stream does not end; its admission is shown below
                    got, reply_headers, _ = self.http.call(method, path, body, headers=headers, token=False)
                    self.assertEqual(got, status, (method, path))
                    if status == 401:
                        self.assertIn("www-authenticate", reply_headers)
        stream = Events(self.server.http_port, "s3cret-token")
        self.addCleanup(stream.close)
        self.assertIsNotNone(stream.wait_for(lambda s: True))

    def test_printed_url(self):
        """Opening the printed URL sets the session cookie and leaves the token out of the address bar."""
        status, headers, _ = self.http.call("GET", "/?token=s3cret-token", token=False)
        self.assertEqual(status, 303)
        self.assertEqual(headers["location"], "/")
        cookie = headers["set-cookie"]
        self.assertTrue(cookie.startswith("ddsctl_token_%d=s3cret-token;" % self.server.http_port), cookie)
        for attribute in ("HttpOnly", "SameSite=Strict", "Path=/"):
            self.assertIn(attribute, cookie)
        self.assertEqual(self.http.call("GET", "/?token=wrong", token=False)[0], 401)
        self.assertEqual(self.http.call("GET", "/api/state?token=s3cret-token", token=False)[0], 401,
                         "the address form is for the page only")


    def test_identification(self):
        """LXI's identification document is served without the token, for the interface reached."""
        status, headers, body = self.http.call("GET", "/lxi/identification", token=False)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/xml; charset=utf-8")
        root = ElementTree.fromstring(body)
        lxi = "{http://www.lxistandard.org/InstrumentIdentification/1.0}"
        self.assertEqual(root.tag, lxi + "LXIDevice")
        self.assertEqual(root.findtext(lxi + "Manufacturer"), "Qofonwex")
        self.assertEqual(root.findtext(lxi + "HomepageURL"), "http://127.0.0.1:%d/" % self.server.http_port)
        self.assertEqual(root.findtext("%sInterface/%sIPAddress" % (lxi, lxi)), "127.0.0.1")
        # The serial number *IDN? gives, over SCPI: 0 for a pseudo-terminal; the port is the state's.
        self.assertEqual(root.findtext(lxi + "SerialNumber"), self.scpi().ask("*IDN?").split(",")[2])
        self.assertEqual(root.findtext(lxi + "SerialNumber"), "0")
        self.assertEqual(self.http.state()["port"], self.link)
        # Only GET, and only the document.
        status, headers, _ = self.http.call("POST", "/lxi/identification", token=False)
        self.assertEqual((status, headers.get("allow")), (405, "GET, HEAD"))
        self.assertEqual(self.http.call("GET", "/lxi/other", token=False)[0], 401)
        self.assertEqual(self.http.call("GET", "/lxi/identification", token=False,
                                        headers={"Host": "attacker.example"})[0], 421)

    def test_identification_validates(self):
        """The document served validates against the LXI Consortium's identification schema."""
        schema = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "standards",
                              "lxi-identification-1.0.xsd")
        if not os.path.exists(schema):
            self.skipTest("the LXI identification schema is not beside the source tree (../shared/standards)")
        status, _, body = self.http.call("GET", "/lxi/identification", token=False)
        self.assertEqual(status, 200)
        try:
            check = subprocess.run(["xmllint", "--noout", "--schema", schema, "-"], input=body,
                                   capture_output=True, timeout=30)
        except FileNotFoundError:
            self.skipTest("xmllint is not installed (libxml2-utils)")
        self.assertEqual(check.returncode, 0, check.stderr.decode() + body.decode())


class LanAddress(WebTest):
    """Any other address than loopback: a token is made and asked for (here 0.0.0.0, reached by loopback)."""
    server_http = "0.0.0.0:0"

    def test_generated_token(self):
        token = self.server.token
        self.assertRegex(token or "", r"^[0-9a-f]{32}$")
        self.assertEqual(self.server.url, "http://%s:%d/?token=%s"
                         % (socket.gethostname(), self.server.http_port, token))
        self.assertEqual(self.http.call("GET", "/api/state", token=False)[0], 401)
        self.assertEqual(self.http.call("GET", "/api/state")[0], 200)
        self.assertEqual(self.http.call("GET", "/?token=" + token, token=False)[0], 303)


class Bounds(WebTest):
    def connect(self, source="127.0.0.1", timeout=5):
        """A new connection from one of loopback's addresses: the bounds count them apart."""
        return socket.create_connection(("127.0.0.1", self.server.http_port), timeout=timeout,
                                        source_address=(source, 0))

    def raw(self, data, wait=5, source="127.0.0.1"):
        """Sends data on a new connection; what came back before the server closed it or wait passed."""
        s = self.connect(source, wait)
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before it was all sent: the reply may be there
        reply = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
                if b"\r\n\r\n" in reply and b"Connection: close" not in reply:
                    break
        except (socket.timeout, ConnectionResetError):
            pass
        s.close()
        return reply

    def request(self, headers=b"", body=b"", method=b"GET", path=b"/api/state"):
        return (b"%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n%s"
                % (method, path, self.server.http_port, headers, body))

    def test_sizes(self):
        line_and_host = len(self.request())
        def arguments(n, each=b"a%d=%d"):
            return b"/api/state?" + b"&".join(each % (i, i) if b"%" in each else each for i in range(n))
        rows = [
            ("headers of 16 KiB", b"X-Pad: %s\r\n" % (b"a" * (16 * 1024 - line_and_host - 10)), b"/api/state",
             b"200"),
            ("headers over 16 KiB", b"X-Pad: %s\r\n" % (b"a" * (16 * 1024)), b"/api/state", b"431"),
            ("headers of 1 MiB", b"X-Pad: %s\r\n" % (b"a" * (1 << 20)), b"/api/state", b"431"),
            ("100 query arguments", b"", arguments(100), b"200"),
            # Each argument costs the HTTP library a record: these once left the client unanswered.
            ("1000 query arguments", b"", arguments(1000), b"414"),
            ("8000 one-letter query arguments", b"", arguments(8000, b"a"), b"414"),
        ]
        for name, headers, path, status in rows:
            with self.subTest(name):
                started = time.monotonic()
                reply = self.raw(self.request(headers, path=path), wait=15)
                self.assertTrue(reply.startswith(b"HTTP/1.1 " + status), (reply[:40], time.monotonic() - started))
        big = json.dumps({"values": [0] * 128}).encode() + b" " * (1 << 20)
        with self.subTest("a body over 1 MiB"):
            reply = self.raw(self.request(b"Content-Type: application/json\r\nContent-Length: %d\r\n" % len(big),
                                          big, b"PUT", b"/api/table"))
            self.assertTrue(reply.startswith(b"HTTP/1.1 413"), reply[:40])
        with self.subTest("a chunked body over 1 MiB"):
            chunks = b"".join(b"%x\r\n%s\r\n" % (len(big[i:i + 65536]), big[i:i + 65536])
                              for i in range(0, len(big), 65536)) + b"0\r\n\r\n"
            reply = self.raw(self.request(b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
                                          chunks, b"PUT", b"/api/table"))
            self.assertTrue(reply.startswith(b"HTTP/1.1 413"), reply[:40])
        with self.subTest("a body of 1 MiB"):
            body = big[:1 << 20]
            with Http(self.server.http_port) as fresh:
                status, _ = fresh.json("PUT", "/api/table", body, content_type="application/json")
            self.assertEqual(status, 200)
        self.assertEqual(len(webrig.table_loads(self.emulator)), 1)

    def test_expect_continue(self):
        """Expect: 100-continue with a body the route does not take: 415 at once,
        no 100 (the body is never sent); with one it takes, 100 and then 200."""
        rows = [
            ("a table as HTML", b"PUT", b"/api/table", b"text/html", b"HTTP/1.1 415"),
            ("a state change as a form", b"PATCH", b"/api/state", b"application/x-www-form-urlencoded",
             b"HTTP/1.1 415"),
            ("a sweep as text", b"POST", b"/api/sweep", b"text/plain", b"HTTP/1.1 415"),
            ("a state change as JSON", b"PATCH", b"/api/state", b"application/json", b"HTTP/1.1 100"),
        ]
        body = b'{"frequency": 1500}'
        for name, method, path, content_type, first in rows:
            with self.subTest(name):
                s = socket.create_connection(("127.0.0.1", self.server.http_port), timeout=5)
                self.addCleanup(s.close)
                s.sendall(self.request(b"Content-Type: %s\r\nContent-Length: %d\r\nExpect: 100-continue\r\n"
                                       % (content_type, len(body)), b"", method, path))
                reply = b""
                while b"\r\n\r\n" not in reply:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
                self.assertTrue(reply.startswith(first), reply[:60])
                if first.endswith(b"100"):
                    s.sendall(body)
                    while b"HTTP/1.1 200" not in reply:
                        chunk = s.recv(65536)
                        self.assertTrue(chunk, reply)
                        reply += chunk
        self.assertEqual(self.http.state()["tuning"], 1500 * 45)

    def closed(self, s, wait=5):
        """True when the server closes s within wait seconds (having sent nothing)."""
        s.settimeout(wait)
        try:
            return s.recv(4096) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def served(self, s):
        s.sendall(self.request())
        return s.recv(4096).startswith(b"HTTP/1.1 200")

    def test_connections(self):
        """64 connections, 16 from one address. A newcomer over a bound takes the slot of the connection whose
        request head has waited longest (of its address, or of all): a silent one, an idle keep-alive; a
        connection busy with a request is never taken, and with every slot busy a newcomer is closed at once."""
        self.http.close()
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        first = [self.connect("127.0.0.2") for _ in range(16)]
        held += first
        time.sleep(0.2)
        self.assertTrue(self.served(first[1]), "answered: its next head waits from now")
        time.sleep(0.2)
        held.append(self.connect("127.0.0.2"))
        self.assertTrue(self.closed(first[0]), "the 17th of one address takes its oldest silent slot")
        self.assertTrue(self.served(held[-1]))
        self.assertFalse(self.closed(first[2], wait=0.3), "one slot for one newcomer")
        # The other addresses fill the server.
        for source in ("127.0.0.3", "127.0.0.4", "127.0.0.5"):
            held += [self.connect(source) for _ in range(16)]
        time.sleep(0.2)
        newcomer = self.connect("127.0.0.6")
        held.append(newcomer)
        self.assertTrue(self.closed(first[2]), "the 65th takes the slot waited on longest of all")
        self.assertTrue(self.served(newcomer))
        self.assertFalse(self.closed(first[1], wait=0.3), "an answered keep-alive waits from its answer")
        for s in held:
            s.close()
        held.clear()
        time.sleep(0.3)
        # Every slot busy with a request (event streams): a newcomer is closed unanswered.
        for source in ("127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"):
            for _ in range(16):
                s = self.connect(source)
                held.append(s)
                s.sendall(self.request(path=b"/api/events"))
                self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200"))
        for source in ("127.0.0.2", "127.0.0.6"):
            with self.subTest("busy, from " + source):
                extra = self.connect(source)
                try:
                    extra.sendall(self.request())
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.assertTrue(self.closed(extra), "closed at once, unanswered")
                extra.close()
        held.pop().close()
        time.sleep(0.3)
        self.assertTrue(self.raw(self.request(), source="127.0.0.5").startswith(b"HTTP/1.1 200"),
                        "a freed slot is taken again")

    def test_slow_loris(self):
        """64 clients on four addresses that send their request heads a byte every 4 s, and come back when
        closed: the panel answers everyone else meanwhile, on the attackers' own address too, and SCPI too."""
        self.http.close()
        stop = threading.Event()
        opened = []
        lock = threading.Lock()

        def trickle(source):
            head = self.request()
            while not stop.is_set():
                try:
                    s = self.connect(source)
                except OSError:
                    stop.wait(0.5)
                    continue
                with lock:
                    opened.append(time.monotonic())
                try:
                    for byte in head:
                        s.sendall(bytes([byte]))
                        if stop.wait(4):
                            break
                except OSError:
                    pass  # closed by the server: come back
                s.close()
        sources = ["127.0.0.%d" % (2 + i % 4) for i in range(64)]
        threads = [threading.Thread(target=trickle, args=(source,), daemon=True) for source in sources]
        for t in threads:
            t.start()
        self.addCleanup(lambda: [t.join(10) for t in threads])
        self.addCleanup(stop.set)
        time.sleep(1)  # every slot taken
        scpi = self.scpi()
        answers, slowest = [], 0.0
        ends = time.monotonic() + 14  # past the 10 s head deadline of the first round
        while time.monotonic() < ends:
            for source in ("127.0.0.1", "127.0.0.2"):
                started = time.monotonic()
                try:
                    reply = self.raw(self.request(), wait=10, source=source)
                except OSError as error:
                    reply = repr(error).encode()
                slowest = max(slowest, time.monotonic() - started)
                answers.append((source, reply[:12]))
            time.sleep(0.3)
        self.assertEqual(scpi.ask("FREQ?"), "1.000000000E+03", "SCPI is not touched")
        stop.set()
        print("%d requests, the slowest answered in %.3f s; %d attacking connections opened"
              % (len(answers), slowest, len(opened)))
        self.assertEqual([a for a in answers if a[1] != b"HTTP/1.1 200"], [])
        self.assertGreaterEqual(len(opened), 64)

    def test_clients_that_left(self):
        """60 PUT /api/table whose clients left before the server read them: none reaches the device (as a
        leaving SCPI client's jobs go with it), and the next change is answered at once."""
        body = json.dumps({"values": RAMP}).encode()
        put = self.request(b"Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body), body, b"PUT",
                           b"/api/table")
        self.assertEqual(self.http.state()["tuning"], 45000)
        # Stopped, the server reads nothing: each request and its client's leaving wait together.
        os.kill(self.server.process.pid, signal.SIGSTOP)
        try:
            for i in range(60):
                s = self.connect("127.0.0.%d" % (2 + i % 4))
                s.sendall(put)
                s.close()
        finally:
            os.kill(self.server.process.pid, signal.SIGCONT)
        started = time.monotonic()
        status, state = self.http.json("PATCH", "/api/state", {"frequency": 2000})
        print("the next PATCH answered in %.2f s" % (time.monotonic() - started))
        self.assertEqual((status, state["tuning"]), (200, 90000))
        self.wire()  # until frames stop coming
        self.assertEqual(webrig.table_loads(self.emulator), [])

    def test_silent_clients(self):
        """A client that sends nothing, stops within its request, or trickles it a byte every 2 s (never idle)
        is closed after 10 s."""
        silent = socket.create_connection(("127.0.0.1", self.server.http_port), timeout=30)
        halfway = socket.create_connection(("127.0.0.1", self.server.http_port), timeout=30)
        trickling = socket.create_connection(("127.0.0.1", self.server.http_port), timeout=30)
        self.addCleanup(silent.close)
        self.addCleanup(halfway.close)
        self.addCleanup(trickling.close)
        halfway.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0")
        started = time.monotonic()
        trickled = []

        def trickle():
            for byte in self.request(headers=b"X-Pad: %s\r\n" % (b"a" * 40)):
                try:
                    trickling.sendall(bytes([byte]))
                except OSError:
                    return
                trickled.append(time.monotonic())
                if select.select([trickling], [], [], 2)[0]:
                    return  # the server closed it
        trickler = threading.Thread(target=trickle, daemon=True)
        trickler.start()
        self.addCleanup(trickler.join, 30)
        # A client that talks now and then keeps its connection.
        self.assertEqual(self.http.call("GET", "/api/state")[0], 200)
        kept = self.http.connection.sock
        time.sleep(6)
        self.assertEqual(self.http.call("GET", "/api/state")[0], 200)
        for s in (silent, halfway, trickling):
            self.assertEqual(s.recv(4096), b"")
            closed = time.monotonic() - started
            self.assertGreater(closed, 8)
            self.assertLess(closed, 25)
        print("closed after %.1f s" % closed)
        self.assertEqual(self.http.call("GET", "/api/state")[0], 200)
        self.assertIs(self.http.connection.sock, kept)

    def test_event_streams(self):
        """200 event-stream clients on three addresses, half of which never read: 16 connections for each
        address at most, those that do not read are dropped once they would hold over 1 MiB, the others get
        every state, and the server's memory stays bounded."""
        control = self.http
        self.assertEqual(control.json("PUT", "/api/table", {"values": RAMP})[0], 200)  # longer events
        before = self.server.rss_kib()
        streams, refused = [], 0
        for i in range(200):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.bind(("127.0.0.%d" % (2 + i % 3), 0))
            s.connect(("127.0.0.1", self.server.http_port))
            s.sendall(self.request(path=b"/api/events"))
            streams.append((s, i % 2 == 0))
        time.sleep(0.5)
        readers, sleepers = [], []
        for s, reads in streams:
            try:
                s.settimeout(0.5 if reads else 0.05)
                first = s.recv(4096) if reads else s.recv(1, socket.MSG_PEEK)
            except socket.timeout:
                first = b"..."  # a sleeper that was admitted: its reply waits unread
            except ConnectionResetError:
                first = b""
            if not first:
                refused += 1
                s.close()
            elif reads:
                readers.append(s)
            else:
                sleepers.append(s)
        self.assertEqual(len(readers) + len(sleepers), 48, "16 from each address")
        self.assertEqual(refused, 152)
        got = {s: b"" for s in readers}
        done = threading.Event()

        def read(s):
            while not done.is_set():
                try:
                    chunk = s.recv(65536)
                except OSError:
                    return
                if not chunk:
                    return
                got[s] = (got[s] + chunk)[-8192:]
        threads = [threading.Thread(target=read, args=(s,), daemon=True) for s in readers]
        for t in threads:
            t.start()
        # Each change is an event of about 900 bytes to each stream: 3.6 MB for each sleeper.
        for i in range(4000):
            self.assertEqual(control.call("PATCH", "/api/state", {"frequency": 1000 + i})[0], 200)
        time.sleep(1)
        grown = self.server.peak_rss_kib() - before
        print("peak RSS %d KiB over the %d KiB before, %d readers, %d sleepers"
              % (grown, before, len(readers), len(sleepers)))
        self.assertLess(grown, 64 * 1024, "at most 1 MiB for each connection")
        last = b'"tuning":%d' % (4999 * 45)
        self.assertEqual([s for s in readers if last not in got[s]], [], "every reader has the last state")
        # The sleepers were dropped: what they find is the kernel's backlog, then the end.
        for s in sleepers:
            s.settimeout(10)
            received = 0
            while True:
                try:
                    chunk = s.recv(1 << 20)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                received += len(chunk)
            self.assertLess(received, 2 << 20, "dropped, not sent every event")
        done.set()
        # Their slots are free again.
        again = Events(self.server.http_port)
        self.addCleanup(again.close)
        self.assertIsNotNone(again.wait_for(lambda s: s["tuning"] == 4999 * 45))
        for s in readers + sleepers:
            s.close()


class Start(unittest.TestCase):
    """How serve starts with --http: busy ports, bad options, off."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.link = os.path.join(self.dir.name, "ttyDDS")
        self.emulator = webrig.Emulator(self.link)

    def tearDown(self):
        self.emulator.stop()
        self.dir.cleanup()

    def run_serve(self, *arguments, timeout=15):
        return subprocess.run([webrig.scpirig.ARGS.server, "--port", self.link, "serve", "--listen",
                               "127.0.0.1:0", "--no-vxi11"] + list(arguments),
                              capture_output=True, text=True, timeout=timeout)

    def test_refused_options(self):
        token_file = os.path.join(self.dir.name, "token")
        with open(token_file, "w") as f:
            f.write("has space\n")
        rows = [
            ("not an address", ["--http", "8080"], "--http takes ADDR:PORT or off"),
            ("both token options", ["--http", "127.0.0.1:0", "--http-token", "a", "--http-token-file", token_file],
             "one of the two"),
            ("a token with a space", ["--http", "127.0.0.1:0", "--http-token", "a b"], "printable"),
            ("a token file's bad first line", ["--http", "127.0.0.1:0", "--http-token-file", token_file],
             "is no token"),
            ("a token file not there", ["--http", "127.0.0.1:0", "--http-token-file", token_file + ".none"],
             "No such file"),
        ]
        for name, arguments, message in rows:
            with self.subTest(name):
                result = self.run_serve(*arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)

    def test_busy_port(self):
        """An explicit --http that cannot listen ends serve with 2."""
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        port = held.getsockname()[1]
        try:
            result = self.run_serve("--http", "127.0.0.1:%d" % port)
        finally:
            held.close()
        self.assertEqual(result.returncode, 2)
        self.assertIn("cannot listen on 127.0.0.1:%d for the web panel: Address already in use" % port,
                      result.stderr)

    def test_token_file_and_off(self):
        token_file = os.path.join(self.dir.name, "token")
        with open(token_file, "w") as f:
            f.write("from-a-file\nignored\n")
        server = webrig.Server(self.link, "127.0.0.1:0", ["--http-token-file", token_file])
        try:
            self.assertEqual(server.token, "from-a-file")
            with Http(server.http_port, "from-a-file") as client:
                self.assertEqual(client.call("GET", "/api/state")[0], 200)
            with Http(server.http_port) as client:
                self.assertEqual(client.call("GET", "/api/state")[0], 401)
        finally:
            self.assertEqual(server.stop(), 0)
        process = subprocess.Popen([webrig.scpirig.ARGS.server, "--json", "--port", self.link, "serve", "--listen",
                                    "127.0.0.1:0", "--no-vxi11", "--http", "off"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = json.loads(process.stdout.readline())
        process.terminate()
        _, errors = process.communicate(timeout=10)
        self.assertEqual((line["http"], line["http_port"]), (None, None))
        self.assertNotIn("web panel", errors)

    def test_default_port_busy(self):
        """The default 127.0.0.1:8080, taken: one warning, SCPI serves on. In a network namespace of
        its own, so that no one else's port 8080 is touched."""
        script = r"""
ip link set lo up || exit 77
python3 - "$@" <<'EOF'
import socket, subprocess, sys, json
held = socket.socket(); held.bind(("127.0.0.1", 8080)); held.listen(1)
p = subprocess.Popen([sys.argv[1], "--json", "--port", sys.argv[2], "serve", "--listen", "127.0.0.1:0",
                      "--no-vxi11"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
line = json.loads(p.stdout.readline())
c = socket.create_connection(("127.0.0.1", line["tcp_port"]), timeout=5)
c.sendall(b"*IDN?\n"); idn = c.recv(4096); c.close()
p.terminate(); out, err = p.communicate(10)
print(json.dumps({"code": p.returncode, "err": err, "http": line["http"], "idn": idn.decode()}))
EOF
"""
        try:
            result = subprocess.run(["unshare", "--net", "sh", "-c", script, "sh", webrig.scpirig.ARGS.server,
                                     self.link], capture_output=True, text=True, timeout=30)
        except FileNotFoundError:
            self.skipTest("no unshare")
        if result.returncode != 0 and not result.stdout:
            self.skipTest("no network namespace here: " + result.stderr.strip())
        outcome = json.loads(result.stdout)
        self.assertEqual(outcome["code"], 0, outcome["err"])
        self.assertIsNone(outcome["http"])
        self.assertIn("Qofonwex", outcome["idn"])
        warnings = [line for line in outcome["err"].splitlines() if "web panel" in line]
        self.assertEqual(len(warnings), 1, outcome["err"])
        self.assertIn("cannot listen on 127.0.0.1:8080 for the web panel", warnings[0])
        self.assertIn("serving without it", warnings[0])


if __name__ == "__main__":
    webrig.main()
