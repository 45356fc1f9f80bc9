"""`ddsctl serve` driven by the clients lab software uses: PyVISA (pyvisa-py,
raw socket) and lxi-tools, with dds-emulator as the device."""
import struct
import subprocess
import time
import unittest
import wave

import pyvisa

import scpirig


STARTED = len(scpirig.STARTUP)


def tuning_hex(opcode, tuning):
    return "%s %06X" % (opcode, tuning)


class PyVisaClient(scpirig.RigTest):
    wav = True

    def setUp(self):
        super().setUp()
        self.rm = pyvisa.ResourceManager("@py")
        self.inst = self.rm.open_resource(
            "TCPIP::127.0.0.1::%d::SOCKET" % self.server.port, read_termination="\n", write_termination="\n"
        )
        self.inst.timeout = 10000

    def tearDown(self):
        self.inst.close()
        self.rm.close()
        super().tearDown()

    def wire(self, at_least=len(scpirig.STARTUP)):
        """The frames the emulator logged, once there are at_least: its log
        reaches us a moment after the reply that the server waited for."""
        frames = self.emulator.wait_for(lambda f: len(f) >= at_least)
        return [tuning_hex(f.opcode, f.tuning) for f in frames]

    def test_identify(self):
        fields = self.inst.query("*IDN?").split(",")
        self.assertEqual(len(fields), 4, fields)
        self.assertEqual(fields[2], "0", "a pseudo-terminal has no USB serial number")
        self.assertIn("DDS-AUDIO", fields[3])
        # The server identified the device once; a query costs no frame.
        self.assertEqual(self.wire(), scpirig.STARTUP)

    def test_function_frequency_output(self):
        self.inst.write("FUNC TRI")
        self.inst.write("FREQ 440.5")
        self.assertEqual(self.inst.query("FUNC?"), "TRI")
        # 440.5 Hz is tuning 19822 (440.5 * 45, truncated), played as 19822 / 45 Hz.
        self.assertEqual(self.inst.query("FREQ?"), "4.404888889E+02")
        self.assertEqual(self.inst.query("OUTP?"), "0")
        self.assertEqual(self.wire(), scpirig.STARTUP, "nothing is sent while the output is off")
        self.inst.write("OUTP ON")
        self.assertEqual(self.inst.query("*OPC?"), "1")
        self.assertEqual(self.inst.query("OUTP?"), "1")
        self.inst.write("FREQ 1kHz")   # while on: a retune, no break
        self.inst.write("FUNC NRAMP")
        self.inst.write("OUTP OFF")
        self.assertEqual(self.inst.query("*OPC?"), "1")
        # Stopped since the server's handshake, whose break's pause is long
        # over: the start is its frame alone.
        self.assertEqual(self.wire(STARTED + 4)[STARTED:], ["T 004D6E", "T 00AFC8", "D 00AFC8", "B 0370DC"])
        frames = self.emulator.frames()
        self.assertGreater(frames[STARTED].ms - frames[0].ms, 240, "the start comes after the break's pause")
        self.assertEqual(self.inst.query("SYST:ERR?"), '+0,"No error"')

    def test_table_plays(self):
        # A pulse a quarter of the period long, low elsewhere: no built-in wave looks like it.
        table = [255 if i < 32 else 0 for i in range(128)]
        table[100] = 10  # an LF inside the block
        self.inst.write_binary_values("DATA:ARB VOLATILE,", table, datatype="B")
        self.assertEqual(self.inst.query("SYST:ERR?"), '+0,"No error"')
        self.assertEqual(self.inst.query_binary_values("DATA:ARB?", datatype="B"), table)
        self.inst.write("FUNC USER;FREQ 100;OUTP ON")
        self.assertEqual(self.inst.query("*OPC?"), "1")
        frames = self.emulator.wait_for(lambda f: f[-1].opcode == "A")  # RUN's frame, logged a moment later
        self.assertEqual(tuning_hex(frames[-1].opcode, frames[-1].tuning), "A 001194")  # 100 Hz = tuning 4500
        self.assertIn("table loaded (128 bytes)", "\n".join(self.emulator.log()))
        time.sleep(0.3)
        self.emulator.stop()
        with wave.open(self.wav_path, "rb") as w:
            rate, width = w.getframerate(), w.getsampwidth()
            raw = w.readframes(w.getnframes())
        self.assertEqual(width, 2)
        samples = struct.unpack("<%dh" % (len(raw) // 2), raw)
        last = samples[-int(rate * 0.1):]  # the last 10 periods
        middle = (max(last) + min(last)) / 2
        high = sum(1 for v in last if v > middle) / len(last)
        self.assertAlmostEqual(high, 0.25, delta=0.05, msg="the pulse plays a quarter of each period")

    def test_sweep_on_the_wire(self):
        self.inst.write("FREQ:STAR 100;STOP 1000;:SWE:POIN 4;DWEL 0.05;SPAC LIN")
        self.assertEqual(self.inst.query("SWE:POIN?;DWEL?;:FREQ:STAR?;STOP?"),
                         "4;5.000000000E-02;1.000000000E+02;1.000000000E+03")
        self.inst.write("SWE:STAT ON")
        self.assertEqual(self.inst.query("SWE:STAT?"), "1")
        self.assertEqual(self.inst.query("*OPC?"), "1")
        self.assertEqual(self.inst.query("SWE:STAT?"), "0")
        frames = self.emulator.wait_for(lambda f: len(f) >= STARTED + 4)[STARTED:]
        # The first point starts the stopped output (no break: the handshake's
        # pause is over), the others are retunes 50 ms apart: 100, 400, 700,
        # 1000 Hz are 4500, 18000, 31500, 45000.
        self.assertEqual([tuning_hex(f.opcode, f.tuning) for f in frames],
                         ["S 001194", "S 004650", "S 007B0C", "S 00AFC8"])
        gaps = [b.ms - a.ms for a, b in zip(frames, frames[1:])]
        for gap in gaps:
            self.assertAlmostEqual(gap, 50, delta=15)

    def test_sweep_stops_at_the_next_point(self):
        self.inst.write("FREQ:STAR 100;STOP 200;:SWE:POIN 2;DWEL 0.1;COUN INF;STAT ON")
        time.sleep(0.85)  # within a dwell, not at a point's deadline
        self.inst.write("SWE:STAT OFF")
        stopped = len(self.emulator.frames())
        self.assertEqual(self.inst.query("SWE:STAT?;COUN?"), "0;9.9E+37")
        time.sleep(0.4)
        self.assertLessEqual(len(self.emulator.frames()), stopped + 1)
        self.assertEqual(self.inst.query("*OPC?"), "1")

    def test_errors_after_bad_commands(self):
        bad = [
            ("FREQ 60000", -222), ("FREQ -5", -222), ("FREQ 1 V", -131), ("SWE:POIN 10V", -138), ("FUNC SQUARE", -141),
            ("VOLT 1", -113), ("FREQ", -109), ("FREQ 1,2", -108), ("FREQ 'x'", -104),
            ("FREQ 1.2.3", -102), ("*IDN", -113), ("*RST?", -113), ("SOUR2:FREQ 1000", -114), ("DATA VOLATILE,#3127" + "a" * 127, -161),
            ("DATA VOLATILE," + ",".join(["1"] * 129), -223), ("DATA VOLATILE," + ",".join(["1"] * 5), -109),
            ("DATA VOLATILE,300," + ",".join(["1"] * 127), -222),
        ]
        for message, code in bad:
            with self.subTest(message=message[:30]):
                self.inst.write(message)
                error = self.inst.query("SYST:ERR?")
                self.assertTrue(error.startswith("%d," % code), error)
                self.assertEqual(self.inst.query("SYST:ERR?"), '+0,"No error"')
        # None of them changed anything.
        self.assertEqual(self.inst.query("FREQ?;FUNC?;DATA:ARB?"), "1.000000000E+03;SIN;#10")
        self.assertEqual([tuning_hex(f.opcode, f.tuning) for f in self.emulator.frames()], scpirig.STARTUP)

    def test_driver_start_up_leaves_no_error(self):
        """What instrument drivers send first, one write each: all known, nothing queued."""
        for message in ("*CLS", "*RST", "STAT:PRES", "*ESE 61", "*SRE 48"):
            self.inst.write(message)
        self.assertEqual(self.inst.query("SYST:ERR?"), '+0,"No error"')
        self.assertEqual(self.inst.query("*ESE?;*SRE?;:STAT:OPER:ENAB?;:STAT:QUES:ENAB?"), "61;48;0;0")
        # *STB? and the status registers as PyVISA's helpers read them.
        self.assertEqual(int(self.inst.query("*STB?")), 0)
        self.inst.write("STAT:OPER:ENAB 8;:SWE:POIN 2;DWEL 0.05;STAT ON")
        self.assertEqual(self.inst.query("*OPC?"), "1")
        self.assertEqual(int(self.inst.query("*STB?")), 128, "the sweep's start latched and enabled: the OPER summary")
        self.assertEqual(self.inst.query("STAT:OPER?"), "8")

    def test_reset(self):
        self.inst.write("FUNC TRI;FREQ 5000;OUTP ON")
        self.inst.write("*RST")
        self.assertEqual(self.inst.query("FUNC?;FREQ?;OUTP?;SWE:STAT?"), "SIN;1.000000000E+03;0;0")
        self.assertEqual(self.inst.query("*OPC?"), "1")
        # A break has no reply to wait for: the emulator logs it a moment later.
        frames = self.emulator.wait_for(lambda f: len(f) >= STARTED + 2)
        self.assertEqual([tuning_hex(f.opcode, f.tuning) for f in frames][STARTED:], ["T 036EE8", "B 0370DC"])

    def test_self_test_keeps_output(self):
        self.inst.write("FREQ 2000;OUTP ON")
        self.assertEqual(self.inst.query("*TST?"), "0")
        # The identify pass breaks the output; it is started again, the
        # break's pause over by then.
        self.assertEqual(self.wire(STARTED + 4)[-4:], ["S 015F90", "B 0370DC", "I 0370DC", "S 015F90"])


class LxiClient(scpirig.RigTest):
    def test_idn_raw(self):
        out = subprocess.run(
            ["lxi", "scpi", "-r", "-a", "127.0.0.1", "-p", str(self.server.port), "*IDN?"],
            capture_output=True, text=True, timeout=20,
        )
        self.assertEqual(out.returncode, 0, out.stderr)
        fields = out.stdout.strip().split(",")
        self.assertEqual(len(fields), 4, out.stdout)
        self.assertIn("DDS-AUDIO", fields[3])

    def test_set_and_query_raw(self):
        def lxi(command):
            return subprocess.run(
                ["lxi", "scpi", "-r", "-a", "127.0.0.1", "-p", str(self.server.port), command],
                capture_output=True, text=True, timeout=20,
            )
        self.assertEqual(lxi("FREQ 2.5kHz").returncode, 0)
        self.assertEqual(lxi("FREQ?").stdout.strip(), "2.500000000E+03")
        # One instrument: an error is still there for the next one-shot connection.
        self.assertEqual(lxi("FREQ 60000").returncode, 0)
        self.assertEqual(lxi("SYST:ERR?").stdout.strip(), '-222,"Data out of range"')
        self.assertEqual(lxi("FREQ?").stdout.strip(), "2.500000000E+03")


if __name__ == "__main__":
    scpirig.main()
