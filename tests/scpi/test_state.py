"""What the instrument reports is what the generator plays, tried on the real
server and the emulated generator: message sequences with their replies, the
state after them and the frames on the wire; a sweep's dwell, its last point's
too, before it is called done; its return to the frequency set."""
import time

import scpirig

BREAK = "B 0370DC"
STARTED = len(scpirig.STARTUP)


def hz(opcode, f):
    return "%s %06X" % (opcode, round(f * 45))


def wire(frames):
    return ["%s %06X" % (f.opcode, f.tuning) for f in frames]


TRI_2500 = "FUNC TRI;FREQ 2500;OUTP ON;*OPC?"
SWEEP_5 = "FREQ:STAR 100;STOP 1000;:SWE:POIN 5;DWEL 0.05"
POINTS_5 = [hz("T", f) for f in (100, 325, 550, 775, 1000)]
# Printable bytes, so that the message is text.
TABLE = "".join(chr(32 + i % 90) for i in range(128))
ENDLESS = "FREQ:STAR 100;STOP 300;:SWE:POIN 3;DWEL 0.1;COUN INF;STAT ON"
ENDLESS_POINTS = {hz("T", f) for f in (100, 200, 300)}

# name, messages (each sent once the reply to the one before came), their
# replies, and the frames on the wire after the server's start: exactly, or
# (first frames, last frames) when the count of sweep points played varies.
# The output is stopped since the server's handshake, whose break's pause is
# over: the first start is its frame alone; a sweep started while the output
# plays begins with a break.
ROWS = [
    ("a sweep that ends returns to the frequency set with one retune",
     [TRI_2500, SWEEP_5 + ";STAT ON;*OPC?;:FREQ?;FUNC?;OUTP?;SWE:STAT?"],
     ["1", "1;2.500000000E+03;TRI;1;0"],
     [hz("T", 2500), BREAK] + POINTS_5 + [hz("T", 2500)]),
    ("a sweep that ends on the frequency set sends nothing more",
     ["FREQ 1000;OUTP ON;*OPC?", SWEEP_5 + ";STAT ON;*OPC?;:FREQ?"],
     ["1", "1;1.000000000E+03"],
     [hz("S", 1000), BREAK] + [hz("S", f) for f in (100, 325, 550, 775, 1000)]),
    ("SWE:STAT OFF returns to the frequency set",
     [TRI_2500, ENDLESS + ";*OPC", "SWE:STAT OFF;*OPC?;:FREQ?;OUTP?"],
     ["1", None, "1;2.500000000E+03;1"],
     ([hz("T", 2500), BREAK, hz("T", 100)], [hz("T", 2500)])),
    ("OUTP OFF ends a sweep with its break alone",
     [TRI_2500, ENDLESS + ";*OPC", "OUTP OFF;*OPC?;:FREQ?;OUTP?"],
     ["1", None, "1;2.500000000E+03;0"],
     ([hz("T", 2500), BREAK, hz("T", 100)], [BREAK])),
    ("*RST ends a sweep with its break alone",
     [TRI_2500, ENDLESS + ";*OPC", "*RST;*OPC?;:FREQ?;OUTP?"],
     ["1", None, "1;1.000000000E+03;0"],
     ([hz("T", 2500), BREAK, hz("T", 100)], [BREAK])),
    ("a new frequency during a sweep is one retune, not two",
     [TRI_2500, ENDLESS + ";*OPC", "FREQ 4000;*OPC?;:FREQ?;SWE:STAT?"],
     ["1", None, "1;4.000000000E+03;0"],
     ([hz("T", 2500), BREAK, hz("T", 100)], [hz("T", 4000)])),
    ("SWE:STAT OFF before the sweep began (behind an upload) leaves the output as it was",
     ["FREQ 2500;*OPC?", "DATA:ARB VOLATILE,#3128" + TABLE + ";:" + ENDLESS + ";STAT OFF;*OPC?;:OUTP?;FREQ?"],
     ["1", "1;0;2.500000000E+03"],
     [BREAK, "L 0370DC"]),
]


class Rows(scpirig.RigTest):
    def setUp(self):
        pass  # a fresh emulator and server per row

    def tearDown(self):
        pass

    def test_rows(self):
        for name, messages, replies, frames in ROWS:
            with self.subTest(name):
                scpirig.RigTest.setUp(self)
                try:
                    c = scpirig.Client(self.server.port, timeout=20)
                    got = []
                    for message, reply in zip(messages, replies):
                        if reply is None:
                            c.send(message)
                            time.sleep(0.45)  # a few points play
                            got.append(None)
                        else:
                            got.append(c.ask(message))
                    self.assertEqual(got, replies)
                    c.close()
                    time.sleep(0.3)  # nothing more comes
                    sent = wire(self.emulator.frames())[STARTED:]
                    if isinstance(frames, tuple):
                        first, last = frames
                        self.assertEqual(sent[:len(first)], first, sent)
                        self.assertEqual(sent[-len(last):], last, sent)
                        between = sent[len(first):-len(last)]
                        self.assertTrue(set(between) <= ENDLESS_POINTS, sent)
                    else:
                        self.assertEqual(sent, frames)
                finally:
                    scpirig.RigTest.tearDown(self)


class Sweeping(scpirig.RigTest):
    def test_freq_answers_the_point_playing(self):
        c = self.client()
        self.assertEqual(c.ask(TRI_2500), "1")
        c.send("FREQ:STAR 100;STOP 300;:SWE:POIN 3;DWEL 0.3;COUN INF;STAT ON")
        seen = set()
        for _ in range(12):
            time.sleep(0.1)
            seen.add(c.ask("FREQ?"))
        points = {"1.000000000E+02", "2.000000000E+02", "3.000000000E+02"}
        self.assertTrue(seen <= points, seen)
        self.assertGreaterEqual(len(seen), 2, "FREQ? follows the points")
        self.assertEqual(c.ask("SWE:STAT OFF;*OPC?;:FREQ?"), "1;2.500000000E+03")

    def test_opc_waits_for_the_last_dwell(self):
        c = self.client()
        start = time.monotonic()
        self.assertEqual(c.ask("SWE:POIN 1;DWEL 1;STAT ON;*OPC?"), "1")
        took = time.monotonic() - start
        # The output stopped since the handshake: the point's frame leaves at once.
        self.assertGreaterEqual(took, 1.0, "answered before the point's dwell was over")
        self.assertLess(took, 5)

    def test_every_point_plays_its_dwell_the_last_too(self):
        c = self.client()
        self.assertEqual(c.ask("FREQ 2000;:" + SWEEP_5.replace("0.05", "0.2") + ";STAT ON;*WAI;:OUTP OFF;*OPC?"),
                         "1")
        frames = self.emulator.wait_for(lambda f: len(f) >= STARTED + 7)[STARTED:]
        self.assertEqual(wire(frames), [hz("S", f) for f in (100, 325, 550, 775, 1000)] + [hz("S", 2000), BREAK])
        points = frames[0:6]  # five points, then the return
        for a, b in zip(points, points[1:]):
            # The log's times are when the emulator read each frame, a few ms late at
            # times: a dwell of 200 ms, less that; the fault was 0.3 ms for the last.
            self.assertGreaterEqual(b.ms - a.ms, 190, (a, b))


if __name__ == "__main__":
    scpirig.main()
