"""`ddsctl serve` under load and faults: many clients at once, a device that
vanishes and comes back, clients that misbehave. The server never crashes,
answers everyone in order and keeps its memory bounded."""
import os
import socket
import threading
import time

import scpirig

CLIENTS = int(os.environ.get("SCPI_CLIENTS", 32))
COMMANDS = 200
RSS_BOUND_KIB = 200 * 1024  # generous: the server holds a few buffers of 64 KiB per client
LONG_LINE = 64 << 20
GROWTH_BOUND_KIB = 32 * 1024  # half the long line: it is never held whole


def frequency(client, k):
    """A frequency no other message uses: its tuning on the wire names the sender."""
    return 100 + client * 1000 + k


class ManyClients(scpirig.RigTest):
    server_args = ("--max-clients", str(CLIENTS + 1))

    def test_many_clients_mixed_commands(self):
        setup = self.client()
        setup.send("OUTP ON")
        self.assertEqual(setup.ask("*OPC?"), "1")
        # The server's start, then OUTP ON's B S.
        start = len(self.emulator.wait_for(lambda f: len(f) >= len(scpirig.STARTUP) + 2))
        results = [None] * CLIENTS

        def run(c):
            client = scpirig.Client(self.server.port, timeout=120)
            expected, messages = [], []
            for k in range(COMMANDS):
                kind = k % 10
                if kind == 0:  # a retune on the device
                    hz = frequency(c, k)
                    messages.append("FREQ %d;FREQ?" % hz)
                    expected.append(("freq", hz))
                elif kind == 5:
                    messages.append("*OPC?")
                    expected.append(("=", "1"))
                elif kind in (1, 6):
                    messages.append("*ESE %d;*ESE?" % (c * 7 % 256))
                    expected.append(("=", str(c * 7 % 256)))
                elif kind in (2, 7):
                    messages.append("*IDN?")
                    expected.append(("idn", None))
                elif kind == 3:
                    messages.append("NOPE%d" % c)  # an error of this client's own
                    expected.append(None)
                elif kind == 4:
                    messages.append("SYST:ERR?;SYST:ERR?")
                    expected.append(("=", '-113,"Undefined header";+0,"No error"'))
                else:
                    messages.append("SYST:VERS?;OUTP?")
                    expected.append(("=", "1999.0;1"))
            # All at once: the server must keep them apart and in order.
            client.send("".join(m + "\n" for m in messages).encode())
            got = []
            for e in expected:
                if e is not None:
                    got.append(client.line())
            client.close()
            results[c] = (expected, got)

        threads = [threading.Thread(target=run, args=(c,)) for c in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(180)
        sent_order = {}
        for c, result in enumerate(results):
            self.assertIsNotNone(result, "client %d got no replies" % c)
            expected, got = result
            expected = [e for e in expected if e is not None]
            self.assertEqual(len(got), len(expected))
            for (kind, value), reply in zip(expected, got):
                if kind == "=":
                    self.assertEqual(reply, value, "client %d" % c)
                elif kind == "idn":
                    self.assertEqual(len(reply.split(",")), 4, reply)
                else:
                    # Its own frequency, as played (tuning / 45), never another client's.
                    self.assertAlmostEqual(float(reply), value, delta=1 / 45.0, msg="client %d" % c)
            sent_order[c] = [frequency(c, k) * 45 for k in range(0, COMMANDS, 10)]
        frames = self.emulator.wait_for(lambda f: len(f) >= start + CLIENTS * COMMANDS // 10, timeout=30)
        retunes = [f for f in frames[start:] if f.opcode == "S"]
        self.assertEqual(len(retunes), CLIENTS * COMMANDS // 10)
        # Every frame whole, each client's in the order it sent them.
        by_client = {}
        for f in retunes:
            by_client.setdefault((f.tuning // 45 - 100) // 1000, []).append(f.tuning)
        self.assertEqual(by_client, sent_order)
        self.assertTrue(self.server.alive())
        rss = self.server.peak_rss_kib()
        print("peak RSS after %d clients x %d commands: %d KiB" % (CLIENTS, COMMANDS, rss))
        self.assertLess(rss, RSS_BOUND_KIB)


class Load(scpirig.RigTest):
    def test_queries_do_not_wait_for_a_break(self):
        busy = self.client()
        quick = self.client()
        busy.send("OUTP ON;OUTP OFF;OUTP ON")  # three jobs, two 250 ms pauses
        time.sleep(0.05)
        t = time.monotonic()
        self.assertEqual(quick.ask("FREQ?"), "1.000000000E+03")
        self.assertLess(time.monotonic() - t, 0.2, "a query waited on another client's pause")
        self.assertEqual(busy.ask("*OPC?"), "1")

    def test_default_limit_is_16(self):
        clients = [self.client() for _ in range(16)]
        for c in clients:
            self.assertIn("DDS-AUDIO", c.ask("*IDN?"))
        extra = scpirig.Client(self.server.port, timeout=5)
        t = time.monotonic()
        with self.assertRaises((ConnectionError, OSError)):
            extra.ask("*IDN?")
        self.assertLess(time.monotonic() - t, 2, "the 17th is closed at once")
        extra.close()
        clients[0].close()
        time.sleep(0.2)
        again = self.client()
        self.assertIn("DDS-AUDIO", again.ask("*IDN?"))

    def test_long_line_and_junk(self):
        c = self.client()
        self.assertIn("DDS-AUDIO", c.ask("*IDN?"))
        before = self.server.rss_kib()
        line = b"FREQ " + b"9" * (LONG_LINE - 6) + b"\n"  # 64 MiB
        self.assertEqual(c.send_for(line, 30), len(line))
        self.assertEqual(c.ask("SYST:ERR?;SYST:ERR?"), '-363,"Input buffer overrun";+0,"No error"')
        junk = bytes((i * 131 + 7) % 256 for i in range(1 << 20)) * 8
        self.assertEqual(c.send_for(junk + b"\n", 30), len(junk) + 1)
        c.send(b"*CLS\n")
        self.assertIn("DDS-AUDIO", c.ask("*IDN?"))
        self.assertEqual(c.ask("FREQ?"), "1.000000000E+03")
        grown = self.server.peak_rss_kib() - before
        print("peak RSS growth over a 64 MiB line and 8 MiB of junk: %d KiB" % grown)
        self.assertLess(grown, GROWTH_BOUND_KIB)

    def test_client_that_never_reads(self):
        greedy = self.client()
        self.assertIn("DDS-AUDIO", greedy.ask("*IDN?"))
        before = self.server.rss_kib()
        # 5 million queries: 350 MB of replies, if the server kept them.
        taken = greedy.send_for(b"*IDN?\n" * 5000000, 3)
        other = self.client()
        t = time.monotonic()
        self.assertIn("DDS-AUDIO", other.ask("*IDN?"))
        self.assertLess(time.monotonic() - t, 1)
        grown = self.server.peak_rss_kib() - before
        print("peak RSS growth with a client that never reads (%d bytes of queries taken): %d KiB" % (taken, grown))
        self.assertLess(grown, GROWTH_BOUND_KIB)

    def test_client_gone_mid_block(self):
        c = scpirig.Client(self.server.port)
        c.send(b"DATA VOLATILE,#3128" + bytes(60))  # 68 bytes short
        c.close()
        other = self.client()
        self.assertEqual(other.ask("DATA:ARB?;SYST:ERR?"), '#10;+0,"No error"')
        self.assertNotIn("L", [f.opcode for f in self.emulator.frames()])
        self.assertTrue(self.server.alive())

    def test_idle_clients_cost_no_cpu(self):
        clients = [self.client() for _ in range(8)]
        for c in clients:
            c.ask("*IDN?")
        before = self.server.cpu_seconds()
        time.sleep(2)
        used = self.server.cpu_seconds() - before
        print("CPU over 2 s with 8 idle clients: %.3f s" % used)
        self.assertLess(used, 0.05)


class DeviceLost(scpirig.RigTest):
    def test_vanishes_and_comes_back(self):
        c = self.client()
        # A start right after *RST's break waits out its pause: the device goes inside it.
        c.send("*RST;OUTP ON")
        time.sleep(0.1)
        self.emulator.kill()
        self.assertEqual(c.ask("*OPC?"), "1")
        self.assertEqual(c.ask("SYST:ERR?"), '-240,"Hardware error"')
        # The output never came on, and the state does not claim it did.
        self.assertEqual(c.ask("OUTP?"), "0")
        # Gone: the next command that needs it fails too, state queries still answer.
        c.send("FREQ 2000;:OUTP ON")
        self.assertEqual(c.ask("*OPC?"), "1")  # the error is queued once the job is done
        self.assertEqual(c.ask("SYST:ERR?;FREQ?;OUTP?"), '-240,"Hardware error";2.000000000E+03;0')
        self.assertIn(",", c.ask("*IDN?"))
        self.assertEqual(c.ask("*TST?"), "1")
        # Back on the same path: identified again, and the command carried out.
        self.emulator = scpirig.Emulator(self.link)
        c.send("FREQ 3000;:OUTP ON")
        self.assertEqual(c.ask("*OPC?"), "1")
        self.assertEqual(c.ask("SYST:ERR?"), '+0,"No error"')
        # Identified again, its calibration read again (it may be another board), then the command.
        # The start then needs no break of its own: the identification's stopped the output.
        frames = self.emulator.wait_for(lambda f: len(f) >= 4)
        self.assertEqual([(f.opcode, f.tuning) for f in frames],
                         [("B", 0x0370DC), ("I", 0x0370DC), ("Q", 0x0370DC), ("S", 135000)])
        self.assertEqual(c.ask("*TST?"), "0")
        self.assertTrue(self.server.alive())


class Interrupt(scpirig.RigTest):
    def test_sigterm_stops_output_and_closes_clients(self):
        c = self.client()
        c.send("OUTP ON")
        self.assertEqual(c.ask("*OPC?"), "1")
        code = self.server.stop()
        self.assertEqual(code, 0)
        self.assertIn("output off", self.server.stderr)
        frames = self.emulator.wait_for(lambda f: f[-1].opcode == "B")
        self.assertEqual(frames[-1].opcode, "B")
        self.assertEqual(c.sock.recv(10), b"", "the client is closed")


if __name__ == "__main__":
    scpirig.main()
