"""One rig for the SCPI tests: dds-emulator on a pty and `ddsctl serve` on a
loopback port chosen by the system, with the emulator's frame log as the wire.

Run a test as: python3 test_x.py --server 'PATH/ddsctl' --emulator PATH/dds-emulator
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

ARGS = None

# What the server sends once it has opened the device: the identify pass (a
# break, an identify), then the read of the board's calibration.
STARTUP = ["B 0370DC", "I 0370DC", "Q 0370DC"]

FRAME_LINE = re.compile(r"^\s*([0-9.]+)\s+(.) ([0-9A-F]{2}) ([0-9A-F]{2}) ([0-9A-F]{2})\s+(.*)$")


def parse_args():
    """Takes the rig's options off sys.argv; unittest gets the rest."""
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True, help="the ddsctl binary (its serve command)")
    parser.add_argument("--emulator", required=True)
    ARGS, rest = parser.parse_known_args()
    sys.argv[1:] = rest


def end(process):
    """SIGTERM, and SIGKILL after 10 s; returns the exit code."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    return process.returncode


class Frame:
    def __init__(self, ms, opcode, tuning, meaning):
        self.ms, self.opcode, self.tuning, self.meaning = ms, opcode, tuning, meaning

    def __repr__(self):
        return "%s %06X @%.1f" % (self.opcode, self.tuning, self.ms)


class Emulator:
    """dds-emulator with --link PATH; frames() is what reached the device.
    With hold_line, the program's side of the pty is held open too (before a
    server opens it exclusively), so that reading(False) can stop the line."""

    def __init__(self, link, wav=None, extra=(), hold_line=False):
        self.link = link
        args = [ARGS.emulator, "--link", link] + (["--wav", wav] if wav else []) + list(extra)
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        banner = self.process.stdout.readline()
        if not banner.startswith("DDS emulator on"):
            raise RuntimeError("emulator did not start: %r" % banner)
        self.line = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK) if hold_line else None
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def frames(self):
        with self.lock:
            lines = list(self.lines)
        out = []
        for line in lines:
            m = FRAME_LINE.match(line)
            if m:
                tuning = int(m.group(3), 16) << 16 | int(m.group(4), 16) << 8 | int(m.group(5), 16)
                out.append(Frame(float(m.group(1)), m.group(2), tuning, m.group(6)))
        return out

    def log(self):
        with self.lock:
            return list(self.lines)

    def reading(self, on):
        """The device takes the program's bytes, or (False) takes none: the
        pty's output is suspended, so the program's writes wait and time out."""
        termios.tcflow(self.line, termios.TCOON if on else termios.TCOOFF)

    def _release_line(self):
        if self.line is not None:
            os.close(self.line)
            self.line = None

    def wait_for(self, predicate, timeout=5.0):
        """Waits until predicate(frames) holds; returns the frames."""
        end = time.monotonic() + timeout
        while True:
            frames = self.frames()
            if predicate(frames) or time.monotonic() > end:
                return frames
            time.sleep(0.02)

    def kill(self):
        """The device vanishes as if unplugged: its node goes with it. A link
        left behind would point at a pty number the system hands out again,
        to another test's emulator, which the server would then reopen."""
        self._release_line()
        self.process.kill()
        self.process.wait()
        self.reader.join(2)
        try:
            os.unlink(self.link)
        except FileNotFoundError:
            pass

    def stop(self):
        self._release_line()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(5)
        self.reader.join(2)
        self.process.stdout.close()


class Server:
    """`ddsctl --port LINK serve --listen 127.0.0.1:0`; port is what it printed.
    environment: variables to set for it (QOFONWEX_EXTRA_PORTS with --port auto)."""

    def __init__(self, link, extra=(), environment=None):
        # The raw socket alone: the VXI-11 suite holds the portmapper for
        # itself, and the web panel's default port is no test's to take.
        args = [ARGS.server, "--port", link, "serve", "--listen", "127.0.0.1:0", "--no-vxi11", "--http", "off"]
        args += list(extra)
        # In a sanitizer build, freed memory is held back for checks; a small
        # quarantine keeps the peak RSS about the server's own buffers.
        env = dict(os.environ)
        env.update(environment or {})
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=4"]))
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        line = self.process.stdout.readline()
        m = re.search(r" on 127\.0\.0\.1:(\d+) ", line)
        if not m:
            raise RuntimeError("server did not start: %r %s" % (line, self.process.stderr.read()))
        self.port = int(m.group(1))

    def _status(self, key):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return -1

    def peak_rss_kib(self):
        return self._status("VmHWM")

    def rss_kib(self):
        return self._status("VmRSS")

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.process.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        """SIGTERM; returns the exit code."""
        if self.process.stdout.closed:
            return self.process.returncode
        end(self.process)
        self.stderr = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode


class Client:
    """A raw-socket SCPI client: ask() sends a message and reads one reply line."""

    def __init__(self, port, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode() + b"\n")

    def send_for(self, data, seconds):
        """Sends as much of data as the server takes within seconds; returns the count."""
        self.sock.setblocking(False)
        sent, end = 0, time.monotonic() + seconds
        while sent < len(data) and time.monotonic() < end:
            try:
                sent += self.sock.send(data[sent:sent + (1 << 20)])
            except BlockingIOError:
                time.sleep(0.005)
        self.sock.setblocking(True)
        return sent

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed by the server")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("latin-1")

    def ask(self, message):
        self.send(message)
        return self.line()

    def close(self):
        self.sock.close()


class RigTest(unittest.TestCase):
    """A fresh emulator and server for each test; hold_line as Emulator's."""

    server_args = ()
    emulator_args = ()
    wav = False
    hold_line = False

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.link = os.path.join(self.dir.name, "ttyDDS")
        self.wav_path = os.path.join(self.dir.name, "out.wav") if self.wav else None
        self.emulator = Emulator(self.link, self.wav_path, self.emulator_args, self.hold_line)
        self.server = Server(self.link, self.server_args)

    def tearDown(self):
        code = self.server.stop()
        self.emulator.stop()
        self.dir.cleanup()
        self.assertEqual(code, 0, self.server.stderr)

    def client(self):
        c = Client(self.server.port)
        self.addCleanup(c.close)
        return c


def main():
    parse_args()
    unittest.main(verbosity=2)
