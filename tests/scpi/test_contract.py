"""What a lab script trusts of `ddsctl serve`, tried on the real server and
the emulated generator: a query answers the state when its turn comes, *WAI
and *OPC? wait for what came before them, and another client's traffic (a
flood, a client that leaves or stays idle) neither stalls nor grows it."""
import os
import subprocess
import tempfile
import threading
import time

import scpirig

BREAK = "B 0370DC"
STARTED = len(scpirig.STARTUP)
# 100, 200, 300 Hz are tuning values 4500, 9000, 13500.
SWEEP = "FREQ:STAR 100;STOP 300;:SWE:POIN 3;DWEL 0.05"
SWEEP_POINTS = ["S 001194", "S 002328", "S 0034BC"]
# Then the output returns to the frequency set, 1000 Hz.
RETURN = ["S 00AFC8"]
# The same range swept by the board itself in 0.2 s: from, to, the start (200 ms).
CONTINUOUS = "FREQ:STAR 100;STOP 300;:SWE:GEN CONT;TIME 0.2"
CONTINUOUS_FRAMES = [BREAK, "F 001194", "G 0034BC", "s 0000C8"]
GROWTH_BOUND_KIB = 32 * 1024
# 16 clients that never read, each allowed 1 MiB of replies and a message of
# input waiting: far below what one of them cost when replies were bounded
# by count (612 MB).
MANY_GROWTH_BOUND_KIB = 96 * 1024


def wire(frames):
    return ["%s %06X" % (f.opcode, f.tuning) for f in frames]


# name, messages (sent at once, in order), the replies, the frames on the wire
# after the server's own identification, and whether the device is unplugged first.
TURNS = [
    ("*WAI: the query after it answers once the sweep is done",
     [SWEEP, "SWE:STAT ON;*WAI;:SWE:STAT?"], ["0"], SWEEP_POINTS + RETURN, False),
    ("*WAI: a break sent after it waits for every point",
     [SWEEP, "SWE:STAT ON;*WAI", "OUTP OFF;*OPC?"], ["1"], SWEEP_POINTS + RETURN + [BREAK], False),
    ("*OPC?: the query after it sees the sweep ended",
     [SWEEP, "SWE:STAT ON;*OPC?;SWE:STAT?"], ["1;0"], SWEEP_POINTS + RETURN, False),
    ("a query is answered in its turn, not when parsed",
     [SWEEP, "SWE:STAT ON;SWE:STAT?;*OPC?;SWE:STAT?"], ["1;1;0"], SWEEP_POINTS + RETURN, False),
    ("unplugged: the -240 is queued before the query after *OPC?",
     ["OUTP ON;*OPC?;:SYST:ERR?"], ['1;-240,"Hardware error"'], None, True),
    ("a table whose last byte is 13 loads",
     [b"DATA:ARB VOLATILE,#3128" + bytes(range(1, 128)) + b"\r", "*OPC?;:SYST:ERR?"],
     ['1;+0,"No error"'], [BREAK, "L 0370DC"], False),
    ("an indefinite block ends at the LF: a #2 with digits in it is data, and a CR its last byte",
     [b"DATA:ARB VOLATILE,#0" + bytes(range(11, 132)) + b"#299;\r\r", "*OPC?;:SYST:ERR?"],
     ['1;+0,"No error"'], [BREAK, "L 0370DC"], False),
    ("a block cut short is one error",
     [b"DATA:ARB VOLATILE,#0" + bytes(range(11, 60)) + b";FREQ 5", "*OPC?;:SYST:ERR?;SYST:ERR?"],
     ['1;-161,"Invalid block data";+0,"No error"'], [], False),
    ("IEEE 488.2's bounds on a program: each fault its own error",
     ["SWE:POIN 10V", "F" * 300 + " 1", "FREQUENCYXXXX 5", "FREQ 1E40000", "FREQ (1+2)",
      ":SYST:ERR?;SYST:ERR?;SYST:ERR?;SYST:ERR?;SYST:ERR?;SYST:ERR?"],
     ['-138,"Suffix not allowed";-112,"Program mnemonic too long";-112,"Program mnemonic too long";'
      '-123,"Exponent too large";-178,"Expression data not allowed";+0,"No error"'], [], False),
    ("*IDN?'s answer waits in the output queue when *STB? is read; *SRE cannot enable bit 6",
     ["*IDN?;*STB?", "*SRE #HFF;*SRE?"], ["Qofonwex,DDS audio generator,0,DDS-AUDIO emulator 1.0;16", "191"],
     [], False),
    ("-113: a query form the header does not have",
     ["*RST?;:SYST:ERR?"], ['-113,"Undefined header"'], [], False),
    ("-113: a setting form the header does not have",
     ["*IDN;:SYST:ERR?"], ['-113,"Undefined header"'], [], False),
    ("-114: a source that does not exist",
     ["SOUR2:FREQ 1000;:SYST:ERR?;:FREQ?"], ['-114,"Header suffix out of range";1.000000000E+03'], [], False),
    ("-221: a log sweep from 0 Hz",
     ["SWE:SPAC LOG;:FREQ:STAR 0;:SWE:STAT ON;:SYST:ERR?;:SWE:STAT?"], ['-221,"Settings conflict";0'], [], False),
    ("*RST puts the sweep settings back",
     ["SWE:COUN INF;POIN 3;DWEL 0.05;SPAC LOG;SHAP TRI", "*RST;:SWE:COUN?;POIN?;DWEL?;SPAC?;SHAP?"],
     ["1;50;5.000000000E-01;LIN;SAWT"], [BREAK], False),
    ("*CLS cancels a pending *OPC",
     ["OUTP ON;*OPC;*CLS;*OPC?;*ESR?"], ["1;0"], ["S 00AFC8"], False),
    ("a # inside a quoted string starts no block: the next message is read",
     ['SYST:ERR? "#19"', "FREQ?;:SYST:ERR?"], ['1.000000000E+03;-108,"Parameter not allowed"'], [], False),
    ("continuous: *WAI waits for the board's end, then the frequency set plays",
     [CONTINUOUS, "SWE:STAT ON;*WAI;:SWE:STAT?;FREQ?"], ["0;1.000000000E+03"], CONTINUOUS_FRAMES + RETURN, False),
    ("continuous: *OPC? answers at the board's end",
     [CONTINUOUS, "SWE:STAT ON;SWE:STAT?;*OPC?;SWE:STAT?"], ["1;1;0"], CONTINUOUS_FRAMES + RETURN, False),
    ("continuous, logarithmic, two passes: the second starts where the first ended",
     [CONTINUOUS + ";SPAC LOG;COUN 2", "SWE:STAT ON;*OPC?"], ["1"],
     [BREAK, "F 001194", "G 0034BC", "s 4000C8", "F 001194", "G 0034BC", "s 4000C8"] + RETURN, False),
    ("-221: a continuous sweep goes one way",
     ["SWE:GEN CONT;SHAP TRI;STAT ON;:SYST:ERR?;:SWE:STAT?"], ['-221,"Settings conflict";0'], [], False),
    ("*RST: stepped sweeps of 1 s",
     ["SWE:GEN CONT;TIME 5", "*RST;:SWE:GEN?;TIME?"], ["STEP;1.000000000E+00"], [BREAK], False),
    ("*STB? bit 4 is not set for a reply still to come",
     [SWEEP, "SWE:STAT ON;*OPC?", "*STB?"], ["1", "0"], SWEEP_POINTS + RETURN, False),
]


def values(byte):
    return ",".join([str(byte)] * 128)


# A device job whose writes time out (the device stopped reading): name, the
# set-up (taken whole), the message whose job fails, and the reply to
# "*OPC?;:SYST:ERR?;:OUTP?;FUNC?;FREQ?;:DATA:ARB?" after it.
WRITE_TIMEOUTS = [
    ("OUTP OFF: the output stays on, playing what it played",
     "FUNC TRI;FREQ 2500;DATA VOLATILE,%s;OUTP ON" % values(65), "OUTP OFF",
     '1;-240,"Hardware error";1;TRI;2.500000000E+03;#3128' + "A" * 128),
    ("*RST: the output stays on, playing what it played",
     "FUNC TRI;FREQ 2500;DATA VOLATILE,%s;OUTP ON" % values(65), "*RST",
     '1;-240,"Hardware error";1;TRI;2.500000000E+03;#3128' + "A" * 128),
    ("DATA: the old table stays, the output on",
     "FUNC USER;FREQ 2500;DATA VOLATILE,%s;OUTP ON" % values(65), "DATA VOLATILE,%s" % values(66),
     '1;-240,"Hardware error";1;USER;2.500000000E+03;#3128' + "A" * 128),
    ("DATA: the old table stays, the output off",
     "DATA VOLATILE,%s" % values(65), "DATA VOLATILE,%s" % values(66),
     '1;-240,"Hardware error";0;SIN;1.000000000E+03;#3128' + "A" * 128),
    ("OUTP ON: the output stays off",
     "FREQ 2500", "OUTP ON", '1;-240,"Hardware error";0;SIN;2.500000000E+03;#10'),
]


class WritesTimeOut(scpirig.RigTest):
    hold_line = True

    def setUp(self):
        pass  # a fresh emulator and server per row

    def tearDown(self):
        pass

    def test_rows(self):
        for name, setup, failing, state in WRITE_TIMEOUTS:
            with self.subTest(name):
                scpirig.RigTest.setUp(self)
                try:
                    c = scpirig.Client(self.server.port, timeout=20)
                    self.assertEqual(c.ask(setup + ";*OPC?;:SYST:ERR?"), '1;+0,"No error"')
                    time.sleep(0.2)
                    before = len(self.emulator.frames())
                    self.emulator.reading(False)
                    c.send(failing)
                    self.assertEqual(c.ask("*OPC?;:SYST:ERR?;:OUTP?;FUNC?;FREQ?;:DATA:ARB?"), state)
                    # The line reads again: the next command goes out alone,
                    # nothing of the failed job's bytes with it.
                    self.emulator.reading(True)
                    self.assertEqual(c.ask("OUTP OFF;*OPC?;:SYST:ERR?;:OUTP?"), '1;+0,"No error";0')
                    c.close()
                    self.emulator.wait_for(lambda f: len(f) >= before + 1)
                    time.sleep(0.3)  # nothing more comes
                    self.assertEqual(wire(self.emulator.frames())[before:], [BREAK])
                finally:
                    scpirig.RigTest.tearDown(self)


class Turns(scpirig.RigTest):
    def setUp(self):
        pass  # a fresh emulator and server per row

    def tearDown(self):
        pass

    def test_turns(self):
        for name, messages, replies, frames, unplugged in TURNS:
            with self.subTest(name):
                scpirig.RigTest.setUp(self)
                try:
                    if unplugged:
                        self.emulator.kill()
                    c = scpirig.Client(self.server.port, timeout=20)
                    c.send(b"".join((m if isinstance(m, bytes) else m.encode()) + b"\n" for m in messages))
                    self.assertEqual([c.line() for _ in replies], replies)
                    c.close()
                    if frames is not None:
                        self.emulator.wait_for(lambda f: len(f) >= STARTED + len(frames))
                        time.sleep(0.2)  # nothing more comes
                        self.assertEqual(wire(self.emulator.frames())[STARTED:], frames)
                finally:
                    scpirig.RigTest.tearDown(self)


# The board's calibration: name, the emulator's options, one message, its
# reply, and the frames on the wire after the server's start. The correction
# travels in hundredths of a ppm, 24-bit two's complement; 800000 clears it.
CALIBRATION = [
    ("a set goes out to 0.01 ppm and is answered as the board holds it",
     (), "CAL:FREQ -300.126;*OPC?;CAL:FREQ?;:SYST:ERR?", '1;-3.001300000E+02;+0,"No error"', ["C FF8AC3"]),
    ("DEF clears it, as calibrate clear does: not a number",
     (), "CAL:FREQ 12.5;CAL:FREQ DEF;*OPC?;CAL:FREQ?", "1;9.91E+37", ["C 0004E2", "C 800000"]),
    ("0 stores a clock found exact",
     (), "CAL:FREQ 0 PPM;*OPC?;CAL:FREQ?", "1;0.000000000E+00", ["C 000000"]),
    ("-222 beyond 5 %, nothing sent",
     (), "CAL:FREQ 50000.01;*OPC?;:SYST:ERR?;:CAL:FREQ?", '1;-222,"Data out of range";9.91E+37', []),
    ("-241 from a firmware without calibration, nothing sent",
     ("--no-calibration",), "CAL:FREQ 5;*OPC?;:SYST:ERR?;:CAL:FREQ?;:SYST:ERR?",
     '1;-241,"Hardware missing";9.91E+37;-241,"Hardware missing"', []),
]


class Calibration(scpirig.RigTest):
    def setUp(self):
        pass  # a fresh emulator and server per row

    def tearDown(self):
        pass

    def test_rows(self):
        for name, emulator_args, message, reply, frames in CALIBRATION:
            with self.subTest(name):
                self.emulator_args = emulator_args
                scpirig.RigTest.setUp(self)
                try:
                    c = scpirig.Client(self.server.port, timeout=20)
                    t = time.monotonic()
                    self.assertEqual(c.ask(message), reply)
                    print("%s: answered in %.3f s" % (name, time.monotonic() - t))
                    c.close()
                    self.emulator.wait_for(lambda f: len(f) >= STARTED + len(frames))
                    time.sleep(0.3)  # nothing more comes
                    self.assertEqual(wire(self.emulator.frames()), scpirig.STARTUP + frames)
                finally:
                    scpirig.RigTest.tearDown(self)

    def test_read_from_the_board_when_served(self):
        """The correction is the board's: a server started later reads it."""
        scpirig.RigTest.setUp(self)
        try:
            self.assertEqual(self.client().ask("CAL:FREQ 1234.56;*OPC?"), "1")
            self.assertEqual(self.server.stop(), 0, self.server.stderr)
            self.server = scpirig.Server(self.link)
            self.assertEqual(self.client().ask("CAL:FREQ?;*RST;CAL:FREQ?"), "1.234560000E+03;1.234560000E+03")
            frames = wire(self.emulator.frames())
            self.assertEqual(frames.count("Q 0370DC"), 2, frames)
        finally:
            scpirig.RigTest.tearDown(self)


class ContinuousSweep(scpirig.RigTest):
    def test_repeated_until_stopped(self):
        """SWE:COUN INF: the board repeats its sweep until SWE:STAT OFF, FREQ? follows
        its curve, and the output returns to the frequency set."""
        c = self.client()
        self.assertEqual(c.ask("FREQ:STAR 100;STOP 300;:SWE:GEN CONT;TIME 0.2;COUN INF;STAT ON;*OPC;:SWE:STAT?"), "1")
        time.sleep(0.5)
        playing = c.ask("SWE:STAT?;FREQ?").split(";")
        self.assertEqual(playing[0], "1")
        self.assertTrue(100 <= float(playing[1]) <= 300, playing)
        self.assertEqual(c.ask("SWE:STAT OFF;*OPC?;:SWE:STAT?;FREQ?;:SYST:ERR?"), '1;0;1.000000000E+03;+0,"No error"')
        self.emulator.wait_for(lambda f: len(f) >= STARTED + 5)
        self.assertEqual(wire(self.emulator.frames())[STARTED:], [BREAK, "F 001194", "G 0034BC", "s 8000C8"] + RETURN)

    def test_older_firmware(self):
        """A firmware that cannot sweep by itself: -241, and the frequency set plays."""
        self.tearDown()
        self.emulator_args = ("--no-sweep",)
        self.setUp()
        c = self.client()
        self.assertEqual(c.ask("SWE:GEN CONT;TIME 0.2;STAT ON;*OPC?;:SYST:ERR?;:SWE:STAT?;OUTP?;FREQ?"),
                         '1;-241,"Hardware missing";0;1;1.000000000E+03')
        self.emulator.wait_for(lambda f: len(f) >= STARTED + 3)
        self.assertEqual(wire(self.emulator.frames())[STARTED:], [BREAK, "F 001194"] + RETURN)


class Flood(scpirig.RigTest):
    server_args = ("--max-clients", "20")

    def test_flood_of_retunes_does_not_stall_others(self):
        setup = self.client()
        setup.send("OUTP ON")
        self.assertEqual(setup.ask("*OPC?"), "1")
        before = self.server.peak_rss_kib()
        flooder = scpirig.Client(self.server.port)
        data = b"FREQ 1000\n" * 300000
        sent = []
        flood = threading.Thread(target=lambda: sent.append(flooder.send_for(data, 60)))
        flood.start()
        time.sleep(0.3)  # under way
        other = self.client()
        t = time.monotonic()
        self.assertEqual(other.ask("OUTP OFF;*OPC?"), "1")
        took = time.monotonic() - t
        stopped = len(self.emulator.wait_for(lambda f: f[-1].opcode == "B"))
        flood.join(90)
        flooder.send(b"*OPC?\n")
        self.assertEqual(flooder.line(), "1")  # every command of the flood was taken
        grown = self.server.peak_rss_kib() - before
        print("300000 x FREQ 1000 (%d bytes taken): another client's OUTP OFF;*OPC? in %.3f s, "
              "peak RSS growth %d KiB" % (sent[0], took, grown))
        self.assertEqual(sent[0], len(data))
        self.assertLess(took, 5, "another client's commands waited behind the flood")
        self.assertLess(grown, GROWTH_BOUND_KIB)
        time.sleep(0.3)
        self.assertEqual(len(self.emulator.frames()), stopped, "the output is off: the flood sends nothing")
        self.assertEqual(other.ask("OUTP?;FREQ?"), "0;1.000000000E+03")
        flooder.close()

    def flood_behind(self, first, clients, seconds):
        """Each client sends first (which waits on the device), then 64 KiB
        messages of 8000 queries (about 0.6 MB of replies each) for seconds,
        reading nothing. Returns the bytes taken and the peak RSS growth."""
        self.client().ask("*IDN?")
        before = self.server.peak_rss_kib()
        message = b";".join([b"*IDN?"] * 8000) + b"\n"
        greedy = [scpirig.Client(self.server.port) for _ in range(clients)]
        taken = [0] * clients

        def flood(k):
            greedy[k].send(first)
            taken[k] = greedy[k].send_for(message * 400, seconds)

        threads = [threading.Thread(target=flood, args=(k,)) for k in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(seconds + 30)
        grown = self.server.peak_rss_kib() - before
        for c in greedy:
            c.close()
        return sum(taken), grown

    def test_replies_behind_a_sweep_are_bounded_in_bytes(self):
        taken, grown = self.flood_behind("FREQ:STAR 100;STOP 200;:SWE:POIN 2;DWEL 4;STAT ON;*OPC?", 1, 3)
        print("a client's queries behind its sweep's *OPC? (%d bytes taken): peak RSS growth %d KiB"
              % (taken, grown))
        self.assertLess(grown, GROWTH_BOUND_KIB)

    def test_replies_of_many_clients_are_bounded_in_bytes(self):
        # *TST? takes the device for two identify passes: the clients' tests
        # queue one behind the other, and their queries behind their tests.
        taken, grown = self.flood_behind("*TST?", 16, 4)
        other = self.client()
        self.assertIn("DDS-AUDIO", other.ask("*IDN?"))
        print("16 clients' queries behind their *TST? (%d bytes taken in all): peak RSS growth %d KiB"
              % (taken, grown))
        self.assertLess(grown, MANY_GROWTH_BOUND_KIB)


# A web page on another site makes a browser send this (fetch, mode
# "no-cors", a text body); the rows send it, or its parts, as raw bytes.
def browser_post(port, body=b"FREQ 4321;OUTP ON;*OPC?\n"):
    return (b"POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: keep-alive\r\nContent-Length: %d\r\n"
            b"Origin: http://127.0.0.1:8000\r\nContent-Type: text/plain;charset=UTF-8\r\n\r\n"
            % (port, len(body)) + body)


# name, the writes (each a read of its own: the next goes once the server has
# taken the one before), and the frequency a write before the refused one set.
CROSS_PROTOCOL = [
    ("a browser's POST in one write", lambda port: [browser_post(port)], "1.000000000E+03"),
    ("the request line alone: closed without waiting for the rest",
     lambda port: [b"POST / HTTP/1.1\r\n"], "1.000000000E+03"),
    ("SCPI before a Host line in the same write", lambda port: [b"FREQ 4321;OUTP ON\nHost: 127.0.0.1\n"],
     "1.000000000E+03"),
    ("an Origin line after SCPI that ran: what follows it does not",
     lambda port: [b"FREQ 1234\n", b"origin: null\r\nFREQ 4321;OUTP ON\n"], "1.234000000E+03"),
]


class CrossProtocol(scpirig.RigTest):
    def test_http_is_refused(self):
        other = self.client()
        start = len(self.emulator.frames())
        for name, writes, frequency in CROSS_PROTOCOL:
            with self.subTest(name):
                c = self.client()
                parts = writes(self.server.port)
                for i, part in enumerate(parts):
                    c.sock.sendall(part)
                    if i + 1 < len(parts):
                        # Taken before the next is sent: the frequency it set shows.
                        deadline = time.monotonic() + 5
                        while other.ask("FREQ?") != frequency and time.monotonic() < deadline:
                            time.sleep(0.02)
                c.sock.settimeout(5)
                try:
                    self.assertEqual(c.sock.recv(100), b"", "closed, nothing answered")
                except ConnectionResetError:
                    pass  # closed with input unread: a reset
                # Nothing of it ran: not even the request line's -113.
                self.assertEqual(other.ask("FREQ?;OUTP?;:SYST:ERR?"), frequency + ';0;+0,"No error"')
                self.assertEqual(wire(self.emulator.frames()[start:]), [], "nothing on the wire")
                other.send("FREQ 1000")
        self.assertEqual(self.server.stop(), 0)
        refused = [line for line in self.server.stderr.splitlines() if "closed the SCPI connection" in line]
        self.assertEqual(len(refused), len(CROSS_PROTOCOL), self.server.stderr)
        for line, sign in zip(refused, ["request line", "request line", "Host: header", "Origin: header"]):
            self.assertRegex(line, r"^ddsctl: closed the SCPI connection from 127\.0\.0\.1:\d+ at once: it sent an "
                                   r"HTTP %s, not SCPI .*nothing of it was carried out$" % sign)


class Interrupted(scpirig.RigTest):
    def test_sigterm_under_a_flood(self):
        jobs, queries = scpirig.Client(self.server.port), scpirig.Client(self.server.port)
        pours = [threading.Thread(target=lambda: jobs.send_for(b"OUTP ON;FREQ 2000;OUTP OFF\n" * 100000, 5)),
                 threading.Thread(target=lambda: queries.send_for(b"*IDN?;" * 10000 + b"\n", 5))]
        for t in pours:
            t.start()
        time.sleep(1)
        t = time.monotonic()
        code = self.server.stop()
        took = time.monotonic() - t
        print("SIGTERM under a flood of device jobs and queries: exit %d after %.3f s" % (code, took))
        self.assertEqual(code, 0, self.server.stderr)
        self.assertLess(took, 5)
        for t in pours:
            t.join(10)
        jobs.close()
        queries.close()
        frames = self.emulator.wait_for(lambda f: f[-1].opcode == "B")
        self.assertEqual(frames[-1].opcode, "B", "the output is off")


class Leaving(scpirig.RigTest):
    def test_half_close_gets_every_reply_owed(self):
        out = subprocess.run(["socat", "-t", "5", "-", "TCP:127.0.0.1:%d" % self.server.port],
                             input=b"*RST;OUTP ON;*OPC?\n", capture_output=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, b"1\n")
        # *RST's break, then the start waits out its pause: no second break.
        self.assertEqual(wire(self.emulator.wait_for(lambda f: len(f) >= STARTED + 2))[STARTED:], [BREAK, "S 00AFC8"])

    def test_half_close_with_nothing_owed_closes_at_once(self):
        c = self.client()
        c.send("FREQ 2000")
        c.sock.shutdown(1)  # SHUT_WR
        self.assertEqual(c.sock.recv(10), b"", "closed once nothing is owed")
        self.assertEqual(self.client().ask("FREQ?"), "2.000000000E+03")

    def test_client_leaving_takes_its_waiting_jobs(self):
        start = len(self.emulator.frames())
        c = scpirig.Client(self.server.port)
        # The first starts the stopped output at once; each later one is a
        # break with its 250 ms pause: 10 s of device time.
        c.send(b"OUTP ON\n" * 40)
        c.close()
        time.sleep(2.5)
        runs = [f for f in self.emulator.frames()[start:] if f.opcode == "S"]
        print("runs played of the 40 a client left behind: %d" % len(runs))
        # The first, done at once, then at most the job under way and the two waiting when it left.
        self.assertGreaterEqual(len(runs), 1)
        self.assertLessEqual(len(runs), 4)
        other = self.client()
        t = time.monotonic()
        self.assertEqual(other.ask("OUTP OFF;*OPC?;OUTP?"), "1;0")
        self.assertLess(time.monotonic() - t, 2)


class Eviction(scpirig.RigTest):
    server_args = ("--max-clients", "2", "--idle-evict", "1")

    def test_idle_longest_gives_its_slot(self):
        first, second = self.client(), self.client()
        self.assertIn("DDS-AUDIO", first.ask("*IDN?"))
        time.sleep(0.3)
        self.assertIn("DDS-AUDIO", second.ask("*IDN?"))
        refused = scpirig.Client(self.server.port)
        with self.assertRaises((ConnectionError, OSError)):
            refused.ask("*IDN?")  # neither has been idle a second yet
        refused.close()
        time.sleep(1.2)
        newcomer = self.client()
        self.assertIn("DDS-AUDIO", newcomer.ask("*IDN?"))
        self.assertEqual(first.sock.recv(10), b"", "the one idle longest was closed")
        self.assertIn("DDS-AUDIO", second.ask("*IDN?"))

    def test_a_client_owed_a_reply_is_not_idle(self):
        first, second = self.client(), self.client()
        first.send("FREQ:STAR 100;STOP 200;:SWE:POIN 2;DWEL 1.5;STAT ON;*OPC?")
        self.assertIn("DDS-AUDIO", second.ask("*IDN?"))
        time.sleep(1.2)
        newcomer = self.client()
        self.assertIn("DDS-AUDIO", newcomer.ask("*IDN?"))
        with self.assertRaises((ConnectionError, OSError)):
            second.ask("*IDN?")  # idle, so it went
        self.assertEqual(first.line(), "1", "the sweep's client kept its slot")


class NeverEvict(scpirig.RigTest):
    server_args = ("--max-clients", "1", "--idle-evict", "0")

    def test_zero_never_evicts(self):
        first = self.client()
        self.assertIn("DDS-AUDIO", first.ask("*IDN?"))
        time.sleep(1.2)
        refused = scpirig.Client(self.server.port)
        with self.assertRaises((ConnectionError, OSError)):
            refused.ask("*IDN?")
        refused.close()
        self.assertIn("DDS-AUDIO", first.ask("*IDN?"))


class AutoFindsNothing(scpirig.RigTest):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.link = os.path.join(self.dir.name, "ttyDDS")
        # A pty that swallows everything: a port, but no generator on it.
        self.mute = os.path.join(self.dir.name, "ttyMute")
        self.socat = subprocess.Popen(["socat", "PTY,link=%s,rawer" % self.mute, "SYSTEM:cat >/dev/null"])
        end = time.monotonic() + 5
        while not os.path.exists(self.mute) and time.monotonic() < end:
            time.sleep(0.02)
        self.emulator = None
        self.server = scpirig.Server("auto", ("--wait", "0"),
                                     {"QOFONWEX_EXTRA_PORTS": "%s:%s" % (self.mute, self.link)})

    def tearDown(self):
        code = self.server.stop()
        if self.emulator:
            self.emulator.stop()
        self.socat.terminate()
        self.socat.wait(5)
        self.dir.cleanup()
        self.assertEqual(code, 0, self.server.stderr)

    def test_serves_and_looks_again(self):
        c = self.client()
        self.assertEqual(c.ask("*IDN?"), "Qofonwex,DDS audio generator,0,0")
        self.assertEqual(c.ask("FREQ 2000;FREQ?"), "2.000000000E+03")
        self.assertEqual(c.ask("OUTP ON;*OPC?;:SYST:ERR?"), '1;-240,"Hardware error"')
        self.emulator = scpirig.Emulator(self.link)  # plugged in
        self.assertEqual(c.ask("OUTP ON;*OPC?;:SYST:ERR?"), '1;+0,"No error"')
        fields = c.ask("*IDN?").split(",")
        self.assertEqual(fields[2], "0", "a pseudo-terminal has no USB serial number")
        self.assertIn("DDS-AUDIO", fields[3])
        frames = self.emulator.wait_for(lambda f: len(f) >= 5)  # B I Q on the new device, then B S
        self.assertEqual(wire(frames)[-2:], [BREAK, "S 015F90"])  # 2000 Hz, set while there was none
        self.assertTrue(self.server.alive())


if __name__ == "__main__":
    scpirig.main()
