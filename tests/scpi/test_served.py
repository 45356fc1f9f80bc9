"""ddsctl's device commands through a running `ddsctl serve`: each command
run on a port of its own (direct) and on a port serve holds (served), the
output, the exit code and the frames on the wire compared; the local
socket's permissions and another user refused; --direct; serve stopping
under a command; `ports` and `serve --status`."""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import scpirig

HANDSHAKE = 2  # a direct command's own handshake: a break, an identify
TABLE = "".join("%d\n" % (i * 2) for i in range(128))


def wire(frames):
    return ["%s %06X" % (f.opcode, f.tuning) for f in frames]


def without_times(out):
    """A sweep's JSON lines without t_ms, which no two runs share."""
    lines = []
    for line in out.splitlines():
        try:
            obj = json.loads(line)
        except ValueError:
            lines.append(line)
            continue
        obj.pop("t_ms", None)
        lines.append(json.dumps(obj, sort_keys=True))
    return lines


# name, arguments, the frames after the handshake (direct) or after serve's
# start (served): the same unless a third list says what serve sends.
ROWS = [
    ("run from stopped: the frame alone", ["run", "sine", "1k"], ["S 00AFC8"]),
    ("run, JSON", ["--json", "run", "tri", "2.5k"], ["T 01B774"]),
    ("run arb: the upload, then the frame", ["run", "arb", "300", "--table", "TABLE"], ["B 0370DC", "L 0370DC", "A 0034BC"]),
    ("load", ["load", "TABLE"], ["B 0370DC", "L 0370DC"]),
    ("load, JSON", ["--json", "load", "TABLE"], ["B 0370DC", "L 0370DC"]),
    ("stop", ["stop"], ["B 0370DC"]),
    ("identify: nothing more", ["--json", "identify"], []),
    ("calibrate set", ["calibrate", "set", "12.5"], ["C 0004E2"]),
    ("calibrate clear, JSON", ["--json", "calibrate", "clear"], ["C 800000"]),
    # serve read the board's correction when it started: nothing to send.
    ("calibrate show", ["calibrate", "show"], ["Q 0370DC"], []),
    ("sweep", ["sweep", "100", "300", "--steps", "3", "--dwell", "40"], ["S 001194", "S 002328", "S 0034BC"]),
    ("sweep --json --stop", ["--json", "sweep", "1k", "2k", "--steps", "2", "--dwell", "40", "--stop"],
     ["S 00AFC8", "S 015F90", "B 0370DC"]),
    ("run: an unknown wave is refused before anything", ["run", "square", "1k"], []),
]


class Served(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.env = dict(os.environ)
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.dir.name, "config")
        # Not root: the socket goes to this runtime folder of the test's own.
        self.env["XDG_RUNTIME_DIR"] = os.path.join(self.dir.name, "run")
        os.mkdir(self.env["XDG_RUNTIME_DIR"], 0o700)
        self.env.pop("DDS_PORT", None)
        self.table = os.path.join(self.dir.name, "t.table")
        with open(self.table, "w") as f:
            f.write(TABLE)
        self.serial = 0

    def emulator(self):
        self.serial += 1
        link = os.path.join(self.dir.name, "tty%d" % self.serial)
        emulator = scpirig.Emulator(link)
        self.addCleanup(emulator.stop)
        return emulator

    def serve(self, emulator, port=None):
        server = scpirig.Server(port or emulator.link, environment=self.env)
        self.addCleanup(server.stop)
        return server

    def ddsctl(self, port, arguments, env=None, timeout=30, wait=True):
        args = [scpirig.ARGS.server, "--port", port] + [self.table if a == "TABLE" else a for a in arguments]
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=env or self.env)
        if not wait:
            return process
        out, err = process.communicate(timeout=timeout)
        return process.returncode, out, err

    def socket_of(self, server):
        folder = "/run/qofonwex" if os.geteuid() == 0 else os.path.join(self.env["XDG_RUNTIME_DIR"], "qofonwex")
        notes = [n for n in os.listdir(folder) if n.endswith(".serve")]
        for note in notes:
            text = open(os.path.join(folder, note)).read()
            if "pid=%d\n" % server.process.pid in text:
                return re.search(r"^socket=(.*)$", text, re.M).group(1)
        self.fail("no note of pid %d in %s" % (server.process.pid, folder))

    def test_direct_and_served_alike(self):
        for row in ROWS:
            name, arguments, direct_wire = row[:3]
            served_wire = row[3] if len(row) > 3 else direct_wire
            with self.subTest(name):
                alone = self.emulator()
                direct = self.ddsctl(alone.link, arguments)
                direct_frames = wire(alone.wait_for(lambda f: len(f) >= HANDSHAKE + len(direct_wire), 2))
                held = self.emulator()
                self.serve(held)
                started = len(scpirig.STARTUP)
                served = self.ddsctl(held.link, arguments)
                served_frames = wire(held.wait_for(lambda f: len(f) >= started + len(served_wire), 2))
                self.assertEqual(served[0], direct[0], "exit codes: %s | %s" % (direct[2], served[2]))
                self.assertEqual(without_times(served[1].replace(held.link, "PORT")),
                                 without_times(direct[1].replace(alone.link, "PORT")))
                self.assertEqual(direct_frames[HANDSHAKE:], direct_wire, direct[2])
                self.assertEqual(served_frames[started:], served_wire, served[2])
                self.assertNotIn("busy", served[2])

    def test_served_semantics(self):
        held = self.emulator()
        self.serve(held)
        started = len(scpirig.STARTUP)
        for arguments in (["run", "sine", "1k"], ["run", "sine", "2k"], ["run", "tri", "2k"],
                          ["load", "TABLE"], ["load", "TABLE"], ["run", "arb", "2k", "--table", "TABLE"]):
            code, out, err = self.ddsctl(held.link, arguments)
            self.assertEqual(code, 0, err)
        # The start without a break (stopped since serve's handshake), then
        # retunes while it plays: the waveform alone when only it changes. The
        # table once: stopping the output first, as an upload does; then
        # not again, and arb a retune.
        self.assertEqual(wire(held.wait_for(lambda f: len(f) >= started + 7))[started:],
                         ["S 00AFC8", "S 015F90", "T 015F90", "B 0370DC", "B 0370DC", "L 0370DC", "A 015F90"])

    def test_verbose_shows_the_scpi_lines(self):
        held = self.emulator()
        server = self.serve(held)
        code, out, err = self.ddsctl(held.link, ["-v", "run", "sine", "1k"])
        self.assertEqual((code, out), (0, "Sine 1000.00 Hz\n"), err)
        socket = re.escape(self.socket_of(server))
        self.assertRegex(err, r'ddsctl: +[0-9.]+ %s > "\*IDN\?"' % socket)
        self.assertRegex(err, r'ddsctl: +[0-9.]+ %s > "FREQ 1000\.0\d+;:OUTP ON;\*OPC\?;:DIAG:REPL\?;:SYST:ERR\?"'
                         % socket)
        self.assertRegex(err, r'ddsctl: +[0-9.]+ %s < "1;#217Sine 1000\.00 Hz\\r\\n;\+0,\\"No error\\""' % socket)

    def test_direct_on_a_served_port(self):
        held = self.emulator()
        server = self.serve(held)
        code, out, err = self.ddsctl(held.link, ["--direct", "run", "sine", "1k"])
        self.assertEqual((code, out), (3, ""))
        self.assertIn("busy: in use by another program (pid %d" % server.process.pid, err)
        self.assertEqual(wire(held.frames()), scpirig.STARTUP, "nothing reached the generator")

    def test_ports_and_status(self):
        held = self.emulator()
        server = self.serve(held)
        socket = self.socket_of(server)
        env = dict(self.env, QOFONWEX_EXTRA_PORTS=held.link)
        code, out, err = self.ddsctl(held.link, ["ports"], env=env)
        self.assertEqual(code, 0, err)
        self.assertIn("%s\tserved: pid %d, %s\n" % (held.link, server.process.pid, socket), out)
        code, out, err = self.ddsctl(held.link, ["--json", "ports", "--probe"], env=env)
        mine = [json.loads(line) for line in out.splitlines() if json.loads(line)["port"] == held.link]
        self.assertEqual(mine, [{"port": held.link, "served": {"pid": server.process.pid, "socket": socket,
                                                               "listen": "127.0.0.1:%d" % server.port}}])
        code, out, err = self.ddsctl(held.link, ["--json", "serve", "--status"])
        self.assertEqual(code, 0, err)
        status = [json.loads(line) for line in out.splitlines()]
        self.assertIn({"port": held.link, "pid": server.process.pid, "socket": socket,
                       "listen": "127.0.0.1:%d" % server.port, "http": None}, status)
        # Once serve has gone, its port is a port again.
        server.stop()
        code, out, err = self.ddsctl(held.link, ["serve", "--status"])
        self.assertNotIn(held.link, out)
        self.assertFalse(os.path.exists(socket))

    def test_auto_finds_the_remembered_generator_served(self):
        held = self.emulator()
        env = dict(self.env, QOFONWEX_EXTRA_PORTS=held.link)
        self.assertEqual(self.ddsctl("auto", ["identify"], env=env)[0], 0)  # remembered
        self.serve(held)
        code, out, err = self.ddsctl("auto", ["--json", "run", "sine", "1k"], env=env)
        self.assertEqual(code, 0, err)
        self.assertEqual(json.loads(out)["port"], held.link)

    def test_serve_stopping_under_a_sweep(self):
        held = self.emulator()
        server = self.serve(held)
        sweep = self.ddsctl(held.link, ["sweep", "100", "1k", "--steps", "10", "--dwell", "200"], wait=False)
        held.wait_for(lambda f: len(f) >= len(scpirig.STARTUP) + 2)
        server.stop()
        out, err = sweep.communicate(timeout=30)
        self.assertEqual(sweep.returncode, 3, err)
        self.assertRegex(err.strip(), r"^ddsctl: %s: the instrument went away at point \d+ \(\d+ Hz\) "
                                      r"\(ddsctl serve, pid \d+, closed its socket\)$" % re.escape(held.link))

    def test_a_board_sweep_is_the_instruments_own(self):
        """sweep --time on a served port: refused with how to start it through serve, nothing sent."""
        held = self.emulator()
        self.serve(held)
        code, out, err = self.ddsctl(held.link, ["sweep", "20", "20k", "--time", "1", "--log"])
        self.assertEqual((code, out), (2, ""), err)
        self.assertIn("SWE:GEN CONT", err)
        time.sleep(0.2)
        self.assertEqual(wire(held.frames()), scpirig.STARTUP, "nothing reached the generator")

    def serve_that_lost_its_port(self):
        """A serve whose generator went (its pty with it), and a new generator
        given the same pty number: (that serve, the new generator)."""
        gone = self.emulator()
        server = self.serve(gone)
        number = os.path.realpath(gone.link)
        gone.kill()
        # Its next job finds the device gone and closes the port: the number is free.
        client = scpirig.Client(server.port)
        self.addCleanup(client.close)
        self.assertEqual(client.ask("OUTP ON;*OPC?;:SYST:ERR?"), '1;-240,"Hardware error"')
        for _ in range(5):
            fresh = self.emulator()
            if os.path.realpath(fresh.link) == number:
                return server, fresh
        self.skipTest("the system gave the new pty another number than %s" % number)

    def test_a_serve_that_lost_its_port_holds_nothing(self):
        """It keeps its socket; the new generator is not that serve's to drive."""
        _, fresh = self.serve_that_lost_its_port()
        code, out, err = self.ddsctl(fresh.link, ["identify"])
        self.assertEqual((code, out), (0, "DDS-AUDIO emulator 1.0\n"), err)
        self.assertIn("I", [f.opcode for f in fresh.frames()], "identified on its own port, not through serve")

    def test_a_new_serve_of_a_port_that_came_back(self):
        """A new serve of the generator that came back takes the note with a
        socket of its own, and the old serve's end leaves that note alone."""
        old, back = self.serve_that_lost_its_port()
        new = self.serve(back)
        socket = self.socket_of(new)
        self.assertTrue(socket.endswith(".%d.sock" % new.process.pid), socket)
        for step in ("both running", "the old serve stopped"):
            code, out, err = self.ddsctl(back.link, ["run", "sine", "1k"])
            self.assertEqual((code, out), (0, "Sine 1000.00 Hz\n"), "%s: %s" % (step, err))
            self.assertNotIn("busy", err)
            old.stop()
        self.assertEqual(self.socket_of(new), socket)

    def test_socket_permissions_and_another_user(self):
        held = self.emulator()
        server = self.serve(held)
        socket = self.socket_of(server)
        self.assertEqual(stat.S_IMODE(os.stat(socket).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(socket)).st_mode), 0o700)
        self.assertEqual(os.stat(socket).st_uid, os.geteuid())
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("another user needs root and setpriv")
        as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
        probe = ("import socket, sys\ns = socket.socket(socket.AF_UNIX)\n"
                 "try:\n    s.connect(sys.argv[1])\nexcept PermissionError:\n    sys.exit(13)\n")
        self.assertEqual(subprocess.run(as_nobody + [sys.executable, "-c", probe, socket], timeout=10).returncode,
                         13, "another user reaches the socket")
        env = {"PATH": os.environ["PATH"], "XDG_CONFIG_HOME": "/nonexistent"}
        run = subprocess.run(as_nobody + [scpirig.ARGS.server, "--port", held.link, "run", "sine", "1k"],
                             capture_output=True, text=True, env=env, timeout=30)
        self.assertEqual((run.returncode, run.stdout), (3, ""), run.stderr)
        self.assertEqual(wire(held.frames()), scpirig.STARTUP, "nothing of another user's reached the generator")


if __name__ == "__main__":
    scpirig.main()
