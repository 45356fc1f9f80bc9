#!/usr/bin/python3
"""ddsctl serve over VXI-11, with real clients: PyVISA (pyvisa-py) on
TCPIP::127.0.0.1::inst0::INSTR, lxi-tools without -r, hand-made RPC records
for the faults. The device is the emulator on a pty; loopback only.

usage: test_vxi11.py DDS_EMULATOR SERVER_COMMAND...
SERVER_COMMAND may hold {port} (the emulator's pty), {listen} (127.0.0.1:P), {http} (the web panel's),
{max_clients} and {idle_evict}. Exit 0 all passed, 1 a case failed, 77 skipped.
"""
import http.client
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

try:
    import pyvisa
except ImportError:
    print("SKIP: PyVISA is not installed (python3-pyvisa, python3-pyvisa-py)")
    sys.exit(77)

SKIP = 77
MAX_CLIENTS = 8
LINKS_PER_CONNECTION = 4
IDLE_EVICT = 2  # s

DEVICE_CORE, DEVICE_ASYNC = 0x0607AF, 0x0607B0
CREATE_LINK, DEVICE_WRITE, DEVICE_READ, DEVICE_CLEAR, DESTROY_LINK = 10, 11, 12, 15, 23
DEVICE_READSTB, DEVICE_TRIGGER, DEVICE_REMOTE, DEVICE_LOCAL, DEVICE_LOCK, DEVICE_UNLOCK = 13, 14, 16, 17, 18, 19
DEVICE_ABORT = 1
FLAG_WAITLOCK, FLAG_END = 1, 8
# VXI-11 error codes.
DEVICE_LOCKED, NO_LOCK_HELD = 11, 12
# RPC accept_stat values.
SUCCESS, PROG_MISMATCH, PROC_UNAVAIL, GARBAGE_ARGS = 0, 2, 3, 4


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


# --- ONC RPC records by hand, so that the faults can be made on purpose ---

def uint(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def opaque(data):
    return uint(len(data)) + data + b"\0" * (-len(data) % 4)


def call_record(xid, prog, vers, proc, args):
    body = b"".join(uint(v) for v in (xid, 0, 2, prog, vers, proc, 0, 0, 0, 0)) + args
    return uint(0x80000000 | len(body)) + body


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            raise Failure("connection closed by the server")
        data += part
    return data


def recv_record(sock):
    record = b""
    while True:
        (mark,) = struct.unpack(">I", recv_exact(sock, 4))
        record += recv_exact(sock, mark & 0x7FFFFFFF)
        if mark & 0x80000000:
            return record


class RpcChannel:
    """One TCP connection that sends calls and reads accepted replies."""

    def __init__(self, port, prog):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.prog = prog
        self.xid = 1

    def call(self, proc, args, vers=1):
        self.xid += 1
        self.sock.sendall(call_record(self.xid, self.prog, vers, proc, args))
        return self.reply(self.xid)

    def reply(self, xid):
        record = recv_record(self.sock)
        rxid, direction, stat = struct.unpack(">III", record[:12])
        check(rxid == xid and direction == 1 and stat == 0, "an accepted reply to call %d" % xid)
        (verf_len,) = struct.unpack(">I", record[16:20])
        at = 20 + verf_len
        (accept,) = struct.unpack(">I", record[at:at + 4])
        return accept, record[at + 4:]

    def close(self):
        self.sock.close()


def words(data, n):
    return struct.unpack(">%di" % n, data[:4 * n])


def core_port():
    """The core channel's port, as the portmapper tells it (PMAPPROC_GETPORT)."""
    pm = RpcChannel(111, 100000)
    try:
        accept, result = pm.call(3, uint(DEVICE_CORE) + uint(1) + uint(6) + uint(0), vers=2)
        check(accept == SUCCESS, "portmapper answers")
        return struct.unpack(">I", result[:4])[0]
    finally:
        pm.close()


def create_link(channel, device=b"inst0", lock_device=False, lock_timeout_ms=0):
    accept, result = channel.call(CREATE_LINK, uint(7) + uint(lock_device) + uint(lock_timeout_ms) + opaque(device))
    check(accept == SUCCESS, "create_link accepted")
    error, lid, abort_port, max_recv = struct.unpack(">iiII", result[:16])
    return error, lid, abort_port, max_recv


def write_record(xid, lid, data, flags=FLAG_END, timeout_ms=1000, lock_timeout_ms=0):
    return call_record(xid, DEVICE_CORE, 1, DEVICE_WRITE, uint(lid) + uint(timeout_ms) + uint(lock_timeout_ms)
                       + uint(flags) + opaque(data))


def device_write(channel, lid, data, flags=FLAG_END, timeout_ms=1000, lock_timeout_ms=0):
    accept, result = channel.call(DEVICE_WRITE, uint(lid) + uint(timeout_ms) + uint(lock_timeout_ms) + uint(flags)
                                  + opaque(data))
    check(accept == SUCCESS, "device_write accepted")
    return words(result, 2)


def generic_call(channel, proc, lid, flags=0, lock_timeout_ms=0, io_timeout_ms=1000):
    """device_trigger, _remote, _local (and _readstb's first word): the error code."""
    accept, result = channel.call(proc, uint(lid) + uint(flags) + uint(lock_timeout_ms) + uint(io_timeout_ms))
    check(accept == SUCCESS, "procedure %d accepted" % proc)
    return words(result, 1)[0]


def device_lock(channel, lid, flags=0, lock_timeout_ms=0):
    accept, result = channel.call(DEVICE_LOCK, uint(lid) + uint(flags) + uint(lock_timeout_ms))
    check(accept == SUCCESS, "device_lock accepted")
    return words(result, 1)[0]


def device_unlock(channel, lid):
    accept, result = channel.call(DEVICE_UNLOCK, uint(lid))
    check(accept == SUCCESS, "device_unlock accepted")
    return words(result, 1)[0]


def device_read(channel, lid, timeout_ms=2000, size=4096):
    accept, result = channel.call(DEVICE_READ, uint(lid) + uint(size) + uint(timeout_ms) + uint(0) + uint(0)
                                  + uint(0))
    check(accept == SUCCESS, "device_read accepted")
    error, reason, length = struct.unpack(">iiI", result[:12])
    return error, reason, result[12:12 + length]


# --- the fixture: rpcbind, the emulator and the server ---

class Processes:
    def __init__(self):
        self.started = []

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.started.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.started):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ensure_rpcbind(processes):
    """The portmapper: the running one, else our own for the length of the test."""
    if accepts(111):
        return True
    rpcbind = shutil.which("rpcbind") or "/usr/sbin/rpcbind"
    if os.geteuid() != 0 or not os.path.exists(rpcbind):
        return False
    print("no portmapper runs: starting rpcbind for this test")
    processes.start([rpcbind, "-f"])  # -f: in the foreground, so that it is ours to stop
    wait_until(lambda: accepts(111), 10, "rpcbind")
    return True


class Emulator:
    def __init__(self, processes, path):
        self.process = processes.start([path], stdout=subprocess.PIPE, text=True, bufsize=1)
        first = self.process.stdout.readline()
        check(first.startswith("DDS emulator on "), "the emulator's pty: " + first)
        self.port = first.split()[3]
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def seen(self, text):
        with self.lock:
            return any(text in line for line in self.lines)

    def saw(self, text, seconds=5):
        try:
            wait_until(lambda: self.seen(text), seconds, text)
            return True
        except Failure:
            return False


# --- the cases ---

def instr(rm):
    resource = rm.open_resource("TCPIP::127.0.0.1::inst0::INSTR")
    resource.timeout = 5000
    resource.read_termination = "\n"
    return resource


def query_once(rm, message):
    """One query on a link of its own, closed afterwards."""
    inst = instr(rm)
    try:
        return inst.query(message)
    finally:
        inst.close()


def case_pyvisa(rm, emulator, raw_port):
    inst = instr(rm)
    idn = inst.query("*IDN?")
    check(len(idn.split(",")) == 4, "*IDN? has four fields: " + idn)
    check(idn.split(",")[2] == "0", "*IDN?: no USB serial number on a pseudo-terminal, so 0: " + idn)
    inst.write("FUNC TRI")
    check(inst.query("FUNC?") == "TRI", "FUNC? after FUNC TRI")
    inst.write("FREQ 440.5")
    check(inst.query("FREQ?") == "4.404888889E+02", "FREQ? plays tuning/45")
    inst.write("OUTP ON")
    check(inst.query("OUTP?") == "1", "OUTP? after OUTP ON")
    # 440.5 Hz is tuning value 19822 (0x004D6E): 19822 / 45 = 440.4888889 Hz, as FREQ? said.
    check(emulator.saw("T 00 4D 6E"), "the triangle frame at 440.5 Hz on the wire")
    table = [(i * 2) % 256 for i in range(128)]
    inst.write_binary_values("DATA VOLATILE,", table, datatype="B")
    check(inst.query_binary_values("DATA:ARB?", datatype="B") == table, "DATA:ARB? returns the block")
    check(emulator.saw("table loaded"), "the table uploaded to the device")
    check(inst.query("SYST:ERR?") == '+0,"No error"', "no error after good commands")
    inst.write("FREQ 60000")
    check(inst.query("SYST:ERR?").startswith("-222,"), "out of range queues -222")
    inst.write("BOGUS:HEADER")
    check(inst.query("SYST:ERR?").startswith("-113,"), "unknown header queues -113")
    inst.write("OUTP OFF")
    # clear(): the link's input and unread reply go; the error queue is the
    # instrument's, as IEEE 488.2 has it, and keeps the error (*CLS empties it).
    inst.write("BOGUS")
    inst.write("*IDN?")
    inst.clear()
    check(inst.query("SYST:ERR?").startswith("-113,"), "clear() leaves the instrument's error queue")
    check(inst.query("SYST:ERR?") == '+0,"No error"', "nothing else was queued (no -410 for the dropped reply)")
    check(inst.query("FUNC?") == "TRI", "after clear() a query gets its own reply")
    inst.close()


def case_lxi(expected_idn):
    lxi = shutil.which("lxi")
    if not lxi:
        raise Failure("lxi-tools not installed")
    out = subprocess.run([lxi, "scpi", "-a", "127.0.0.1", "*IDN?"], capture_output=True, text=True, timeout=30)
    check(out.returncode == 0, "lxi scpi exit code %d: %s" % (out.returncode, out.stderr))
    check(out.stdout.strip() == expected_idn, "lxi scpi *IDN?: " + out.stdout)


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def readme_block(marker):
    """The code block after the README's <!-- marker line."""
    with open(README) as f:
        lines = f.read().split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith("<!-- " + marker))
    opening = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("```"))
    closing = next(i for i in range(opening + 1, len(lines)) if lines[i] == "```")
    return lines[opening + 1:closing]


def case_readme_example(device_port):
    """The README's PyVISA example prints what its comments say, line for line
    (its generator on /dev/ttyUSB0 is the emulator here): a comment ending in
    ... is the start of the line."""
    block = readme_block("vxi11-example")
    wanted = [line.split("# ", 1)[1].strip() for line in block if line.startswith("print(") and "# " in line]
    check(wanted, "the example has print lines with comments")
    done = subprocess.run(["/usr/bin/python3", "-W", "ignore", "-c", "\n".join(block)], capture_output=True,
                          text=True, timeout=30)
    check(done.returncode == 0, "the example runs: " + done.stderr.strip()[-300:])
    printed = done.stdout.replace(device_port, "/dev/ttyUSB0").split("\n")[:-1]
    check(len(printed) == len(wanted), "one line for each print, no empty ones: %r" % printed)
    for got, want in zip(printed, wanted):
        ok = got.startswith(want[:-3]) if want.endswith("...") else got == want
        check(ok, "printed %r where the README says %r" % (got, want))


def case_both_transports(rm, raw_port):
    """Raw-socket and VXI-11 clients at once: one device, each its own replies."""
    errors = []

    def raw_client():
        try:
            with socket.create_connection(("127.0.0.1", raw_port), timeout=10) as s:
                f = s.makefile("rwb")
                for i in range(100):
                    f.write(b"FREQ %d\nFREQ?\n" % (1000 + i))
                    f.flush()
                    reply = f.readline().strip()
                    if not reply.endswith(b"E+03"):
                        errors.append("raw reply %r" % reply)
                    f.write(b"*OPC?\n")
                    f.flush()
                    if f.readline().strip() != b"1":
                        errors.append("raw *OPC?")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append("raw client: %r" % e)

    def vxi_client():
        try:
            inst = instr(rm)
            for _ in range(100):
                if inst.query("FUNC?") not in ("SIN", "TRI", "RAMP", "NRAM", "USER"):
                    errors.append("vxi FUNC?")
                if inst.query("*OPC?") != "1":
                    errors.append("vxi *OPC?")
            inst.close()
        except Exception as e:  # noqa: BLE001
            errors.append("vxi client: %r" % e)

    threads = [threading.Thread(target=t) for t in (raw_client, vxi_client, vxi_client)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    check(not errors, "; ".join(errors[:5]))
    inst = instr(rm)
    with socket.create_connection(("127.0.0.1", raw_port), timeout=10) as s:
        s.sendall(b"FREQ 2000\n*OPC?\n")
        check(s.makefile("rb").readline() == b"1\n", "raw *OPC?")
    check(inst.query("FREQ?") == "2.000000000E+03", "VXI-11 sees what the raw client set")
    inst.close()


def case_vanishing_clients(rm):
    """Clients that leave mid-call or hold a link without destroy_link free it."""
    port = core_port()
    stalled = RpcChannel(port, DEVICE_CORE)
    error, lid, _, _ = create_link(stalled)
    check(error == 0, "create_link")
    record = call_record(99, DEVICE_CORE, 1, DEVICE_WRITE, uint(lid) + uint(0) * 3 + opaque(b"*IDN?\n"))
    stalled.sock.sendall(record[:len(record) // 2])  # half a call, then silence
    check(query_once(rm, "*OPC?") == "1", "others are served while a call hangs half-sent")
    for _ in range(MAX_CLIENTS * 2):
        c = RpcChannel(port, DEVICE_CORE)
        error, lid, _, _ = create_link(c)
        check(error == 0, "create_link after earlier clients left (error %d)" % error)
        device_write(c, lid, b"*IDN?")
        c.sock.sendall(record[:10])  # then gone, mid-call, its reply unread
        c.close()
    # Gone while its read waits for a reply that needs the device (a break, 250 ms).
    c = RpcChannel(port, DEVICE_CORE)
    error, lid, _, _ = create_link(c)
    device_write(c, lid, b"OUTP ON;*OPC?")
    c.sock.sendall(call_record(100, DEVICE_CORE, 1, DEVICE_READ, uint(lid) + uint(4096) + uint(5000) + uint(0) * 3))
    c.close()
    stalled.close()
    links = []

    def all_links_open():  # once the server's thread has seen the connections close
        try:
            while len(links) < MAX_CLIENTS:
                links.append(instr(rm))
            return True
        except pyvisa.errors.VisaIOError:
            return False
    wait_until(all_links_open, 10, "all %d links free again" % MAX_CLIENTS)
    check(all(link.query("*OPC?") == "1" for link in links), "all links serve")
    for link in links:
        link.close()


def case_rpc_faults(rm):
    """Unknown procedures, versions and bad lengths: an RPC error, then serving goes on."""
    port = core_port()
    c = RpcChannel(port, DEVICE_CORE)
    accept, _ = c.call(99, b"")
    check(accept == PROC_UNAVAIL, "unknown procedure: PROC_UNAVAIL (%d)" % accept)
    accept, result = c.call(CREATE_LINK, b"", vers=7)
    check(accept == PROG_MISMATCH and words(result, 2) == (1, 1), "version 7: PROG_MISMATCH 1..1")
    accept, _ = c.call(CREATE_LINK, uint(1) + uint(0) + uint(0) + uint(1000) + b"inst")
    check(accept == GARBAGE_ARGS, "a string longer than its record: GARBAGE_ARGS (%d)" % accept)
    accept, _ = c.call(CREATE_LINK, uint(1) + uint(0) + uint(0) + opaque(b"i" * 300))
    check(accept == GARBAGE_ARGS, "a device name beyond 256 bytes: GARBAGE_ARGS (%d)" % accept)
    error, lid, _, max_recv = create_link(c)
    check(error == 0 and max_recv == 65536, "create_link on the same connection after errors")
    accept, _ = c.call(DEVICE_WRITE, uint(lid) + uint(0) * 3 + uint(65537) + b"\0" * 65540)
    check(accept == GARBAGE_ARGS, "a write beyond maxRecvSize: GARBAGE_ARGS (%d)" % accept)
    check(device_write(c, lid, b"*IDN?") == (0, 5), "device_write after the refused one")
    error, reason, data = device_read(c, lid)
    check(error == 0 and reason & 4 and data.endswith(b"\n") and data.count(b",") == 3,
          "device_read: END and an LF-terminated *IDN? reply")
    error, _, _ = device_read(c, lid, timeout_ms=200)
    check(error == 15, "a read with no query: io_timeout (%d)" % error)
    device_write(c, lid, b"SYST:ERR?")
    check(device_read(c, lid)[2].startswith(b"-420,"), "the read with no query queued -420")
    device_write(c, lid, b"*OPC?")  # the device idle: FUNC?'s reply is then ready at once
    check(device_read(c, lid)[2] == b"1\n", "*OPC?")
    device_write(c, lid, b"FUNC?")
    # One byte of the reply read: the rest surely lies unread on the link.
    error, reason, data = device_read(c, lid, size=1)
    check(error == 0 and data == b"T" and reason == 1, "a read of one byte: REQCNT, no END (%r)" % data)
    # The next message drops it, before its write returns: the read after
    # it gets the new reply, not the rest of the old one.
    device_write(c, lid, b"SYST:ERR?")
    data = device_read(c, lid)[2]
    check(data.startswith(b"-410,"), "a query before the last reply was read: -410 (%r)" % data)
    check(create_link(c, b"inst1")[0] == 3, "device inst1: not accessible")
    check(device_write(c, 9999, b"*IDN?")[0] == 4, "unknown link: invalid link identifier")
    c.close()

    bad = socket.create_connection(("127.0.0.1", port), timeout=10)
    bad.sendall(uint(0x7FFFFFF0) + b"\0" * 64)  # a record mark far beyond any call
    bad.settimeout(5)
    try:
        check(bad.recv(100) == b"", "a record too long: connection closed")
    except ConnectionResetError:
        pass
    bad.close()
    check(query_once(rm, "*OPC?") == "1", "serving goes on after the faults")


def case_links_per_connection(raw_port):
    """300 create_link on one RPC connection: 4 links, then out of resources (9) for
    each of the others, and the instrument's other slots stay for other clients."""
    c = RpcChannel(core_port(), DEVICE_CORE)
    errors = [create_link(c)[:2] for _ in range(300)]
    lids = [lid for error, lid in errors if error == 0]
    check(len(lids) == LINKS_PER_CONNECTION, "%d links on one connection" % len(lids))
    check(all(error == 9 for error, _ in errors[LINKS_PER_CONNECTION:]), "the others: out of resources")
    raws = []
    try:
        def raw_served():  # once the server has seen the earlier cases' connections close
            s = socket.create_connection(("127.0.0.1", raw_port), timeout=10)
            raws.append(s)
            s.sendall(b"*OPC?\n")
            if s.makefile("rb").readline() == b"1\n":
                return True
            raws.pop().close()
            return False
        for lid in lids:  # busy: none of them idle to give its slot
            device_write(c, lid, b"*OPC?")
            check(device_read(c, lid)[2] == b"1\n", "each link serves")
        for _ in range(MAX_CLIENTS - LINKS_PER_CONNECTION):
            wait_until(raw_served, 10, "a raw client served beside the links")
        c.call(DESTROY_LINK, uint(lids[0]))
        error, lid, _, _ = create_link(c)
        check(error == 0, "a destroyed link's place on the connection is free again (%d)" % error)
    finally:
        for s in raws:
            s.close()
        c.close()


def start_read(channel, lid, timeout_ms):
    """Sends a device_read and returns without its reply."""
    channel.xid += 1
    channel.sock.sendall(call_record(channel.xid, DEVICE_CORE, 1, DEVICE_READ,
                                     uint(lid) + uint(4096) + uint(timeout_ms) + uint(0) * 3))
    return channel.xid


def read_result(channel, xid):
    accept, result = channel.reply(xid)
    check(accept == SUCCESS, "device_read accepted")
    error, reason, length = struct.unpack(">iiI", result[:12])
    return error, result[12:12 + length]


def has_data(sock):
    return bool(select.select([sock], [], [], 0)[0])


def case_waiting_reads(rm):
    """A read waiting for a slow reply (a sweep's *OPC?) holds up no other link;
    device_abort ends such a read."""
    port = core_port()
    sweep = b"FREQ:STAR 100;FREQ:STOP 200;SWE:POIN 4;SWE:DWEL 0.5;SWE:COUN 1;SWE:STAT ON;*OPC?"
    a = RpcChannel(port, DEVICE_CORE)
    error, lid, abort_port, _ = create_link(a)
    check(error == 0, "create_link")
    device_write(a, lid, sweep)
    xid = start_read(a, lid, 20000)
    other = instr(rm)
    check(other.query("FREQ:STAR?") == "1.000000000E+02", "another link answers meanwhile")
    check(not has_data(a.sock), "while the sweep's *OPC? is still to come")
    error, data = read_result(a, xid)
    check(error == 0 and data == b"1\n", "the waiting read gets *OPC?'s 1 (%d %r)" % (error, data))

    device_write(a, lid, sweep)
    xid = start_read(a, lid, 20000)
    abort = RpcChannel(abort_port, DEVICE_ASYNC)
    check(words(abort.call(DEVICE_ABORT, uint(lid))[1], 1) == (0,), "device_abort")
    error, _ = read_result(a, xid)
    check(error == 23, "the waiting read ends aborted (%d)" % error)
    device_write(a, lid, b"SWE:STAT OFF")
    check(other.query("*OPC?") == "1", "the sweep stopped")
    abort.close()
    a.close()
    other.close()


def case_abort_channel():
    c = RpcChannel(core_port(), DEVICE_CORE)
    error, lid, abort_port, _ = create_link(c)
    check(error == 0, "create_link")
    abort = RpcChannel(abort_port, DEVICE_ASYNC)
    accept, result = abort.call(DEVICE_ABORT, uint(lid))
    check(accept == SUCCESS and words(result, 1) == (0,), "device_abort on a link")
    accept, result = abort.call(DEVICE_ABORT, uint(lid + 1000))
    check(words(result, 1) == (4,), "device_abort on an unknown link")
    accept, result = c.call(DESTROY_LINK, uint(lid))
    check(words(result, 1) == (0,), "destroy_link")
    accept, result = c.call(DESTROY_LINK, uint(lid))
    check(words(result, 1) == (4,), "destroy_link twice")
    abort.close()
    c.close()


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def case_table_ending_in_lf():
    """END ends a message inside a block: a table whose last byte is LF loads."""
    c = RpcChannel(core_port(), DEVICE_CORE)
    error, lid, _, _ = create_link(c)
    check(error == 0, "create_link")
    table = bytes(range(1, 128)) + b"\n"
    message = b"DATA VOLATILE,#3128" + table
    check(device_write(c, lid, message) == (0, len(message)), "the table written with END")
    device_write(c, lid, b"SYST:ERR?;DATA:ARB?")
    error, reason, data = device_read(c, lid)
    check(error == 0 and data == b'+0,"No error";#3128' + table + b"\n", "the table loaded: %r" % data[:40])
    c.call(DESTROY_LINK, uint(lid))
    c.close()


GROWTH_BOUND_KIB = 64 * 1024


def case_flood_during_endless_sweep(rm, pid):
    """device_write of *OPC? x 10900 in a loop: answered at once while another
    client's sweep plays, waiting for room (io_timeout) behind the link's own
    endless sweep. Memory stays bounded and the other links are served."""
    a = RpcChannel(core_port(), DEVICE_CORE)
    error, lid, _, _ = create_link(a)
    check(error == 0, "create_link")
    other = instr(rm)
    other.write("FREQ:STAR 100;FREQ:STOP 200;SWE:POIN 2;SWE:DWEL 0.2;SWE:COUN INF;SWE:STAT ON")
    before = proc_status(pid, "VmHWM")
    flood = b"*OPC?;" * 10900
    writes = 0
    end = time.monotonic() + 3
    while time.monotonic() < end:
        check(device_write(a, lid, flood)[0] == 0, "a write answered while another's sweep plays")
        writes += 1
    # Its own endless sweep: its *OPC? waits, so its writes wait for room.
    device_write(a, lid, b"SWE:STAT ON")
    timeouts = 0
    slowest = 0
    end = time.monotonic() + 3
    while time.monotonic() < end:
        error, _ = device_write(a, lid, flood, timeout_ms=200)
        timeouts += error == 15
        t = time.monotonic()
        check(other.query("SWE:STAT?") == "1", "another link answers meanwhile")
        slowest = max(slowest, time.monotonic() - t)
    grown = proc_status(pid, "VmHWM") - before
    print("VXI-11 flood of *OPC? x 10900: %d writes answered, then %d timed out behind the link's own sweep; "
          "peak RSS growth %d KiB; another link's slowest query %.3f s" % (writes, timeouts, grown, slowest))
    check(timeouts > 0, "writes behind an endless *OPC? wait for room and time out")
    check(grown < GROWTH_BOUND_KIB, "memory bounded (%d KiB)" % grown)
    other.write("SWE:STAT OFF")
    error, _, data = device_read(a, lid, timeout_ms=5000, size=1 << 20)
    check(error == 0 and data.startswith(b"1;1;"), "the waiting *OPC? answers once the sweep is stopped")
    other.close()
    a.close()


def case_client_that_never_reads(rm, pid):
    """A client that pipelines writes and never reads their replies: once its
    socket is full, its connection waits (no spinning on it) until the client
    reads; other links go on meanwhile, and it is not reset."""
    port = core_port()
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)  # its replies back up soon
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    c = RpcChannel.__new__(RpcChannel)
    c.sock, c.prog, c.xid = sock, DEVICE_CORE, 1
    error, lid, _, _ = create_link(c)
    check(error == 0, "create_link")
    data = write_record(7, lid, b"FREQ 1000") * 180000
    other = instr(rm)
    sock.setblocking(False)
    sent, last_progress = 0, time.monotonic()
    end = time.monotonic() + 20
    while time.monotonic() < end and time.monotonic() - last_progress < 1 and sent < len(data):
        try:
            sent += sock.send(data[sent:sent + 65536])
            last_progress = time.monotonic()
        except BlockingIOError:
            time.sleep(0.01)
    check(sent < len(data), "the server stopped taking writes whose replies are not read")
    # The server stopped reading it: it must not spin on it meanwhile.
    before = cpu_seconds(pid)
    slowest = 0
    end = time.monotonic() + 2
    while time.monotonic() < end:
        t = time.monotonic()
        check(other.query("*OPC?") == "1", "another link answers")
        slowest = max(slowest, time.monotonic() - t)
        time.sleep(0.05)
    used = cpu_seconds(pid) - before
    print("a VXI-11 client that never reads (%d of %d bytes of writes taken): server CPU %.3f s over 2 s, "
          "another link's slowest query %.3f s" % (sent, len(data), used, slowest))
    check(used < 0.5, "the server does not spin on the full socket (%.3f s CPU)" % used)
    # Not reset: once its client reads, its replies come and it is served again.
    sock.setblocking(True)
    sock.settimeout(10)
    record = recv_record(sock)
    check(struct.unpack(">I", record[:4])[0] == 7, "its replies come once it reads")
    sock.close()
    other.close()


def fails(call):
    """True when call raises: pyvisa-py reports a refused link as a bare Exception."""
    try:
        call()
        return False
    except Exception:  # noqa: BLE001
        return True


def raw_ask(raw_port, message):
    """One raw-socket message and its reply line."""
    with socket.create_connection(("127.0.0.1", raw_port), timeout=10) as s:
        s.sendall(message.encode() + b"\n")
        return s.makefile("rb").readline().decode().rstrip("\n")


def case_status_byte(rm):
    """device_readstb answers *STB?'s bits: the link's own MAV, and the
    OPERation summary once enabled; PyVISA's read_stb() reads it."""
    inst = instr(rm)
    other = instr(rm)
    inst.write("*CLS;*SRE 0;:STAT:PRES")
    check(inst.read_stb() == 0, "nothing to report: 0")
    inst.write("*IDN?")
    check(inst.read_stb() == 16, "a reply lies unread on this link: MAV")
    check(other.read_stb() == 0, "not on another link")
    inst.read()
    check(inst.read_stb() == 0, "read: MAV gone")
    inst.write("STAT:OPER:ENAB 8;*SRE 128;:FREQ:STAR 100;STOP 300;:SWE:POIN 3;DWEL 0.05;STAT ON")
    check(inst.query("*OPC?") == "1", "the sweep done")
    check(inst.read_stb() == 128 + 64, "the sweep latched, enabled: the OPER summary and RQS")
    check(other.read_stb() == 128 + 64, "the same for every link")
    check(inst.query("STAT:OPER?") == "8", "the event: SWEeping")
    check(inst.read_stb() == 0, "read, the summary is gone")
    c = RpcChannel(core_port(), DEVICE_CORE)
    accept, result = c.call(DEVICE_READSTB, uint(9999) + uint(0) * 3)
    check(accept == SUCCESS and words(result, 1)[0] == 4, "an unknown link: invalid link identifier")
    c.close()
    inst.write("*SRE 0;:STAT:PRES")
    inst.close()
    other.close()


def web_patch(http_port, body):
    connection = http.client.HTTPConnection("127.0.0.1", http_port, timeout=10)
    try:
        connection.request("PATCH", "/api/state", body=json.dumps(body), headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


def case_locks(rm, raw_port, http_port):
    """device_lock: while one link holds it, another link's writes and locks
    get error 11 (waitlock: after its lock_timeout), a raw-socket or web change
    is refused (-200, 423) and changes nothing, their queries answer; the
    lock goes with device_unlock or with its link."""
    a = instr(rm)
    b = instr(rm)
    a.write("*CLS;FREQ 1000")
    a.lock_excl()
    try:
        b.lock_excl()
        check(False, "a second session's lock_excl while the first holds it fails")
    except pyvisa.errors.VisaIOError as e:
        check(e.error_code == pyvisa.constants.StatusCode.error_resource_locked,
              "the second session: resource locked (VXI-11 error 11), got %s" % e)
    check(fails(lambda: b.write("FREQ 1234")), "the second session's write is refused")
    b.close()  # within --max-clients: the web side and a raw client come too
    c = RpcChannel(core_port(), DEVICE_CORE)
    error, lid, _, _ = create_link(c)
    check(device_write(c, lid, b"FREQ 1234") == (DEVICE_LOCKED, 0), "a write without waitlock: 11 at once")
    t = time.monotonic()
    check(device_lock(c, lid, FLAG_WAITLOCK, 600) == DEVICE_LOCKED, "device_lock with waitlock: 11")
    waited = time.monotonic() - t
    check(waited >= 0.5, "it waited for its lock_timeout (%.3f s)" % waited)
    t = time.monotonic()
    check(generic_call(c, DEVICE_TRIGGER, lid, FLAG_WAITLOCK, 300) == DEVICE_LOCKED, "a trigger: 11 too")
    check(time.monotonic() - t >= 0.25, "after its lock_timeout")
    check(device_unlock(c, lid) == NO_LOCK_HELD, "unlocking a lock this link does not hold: 12")
    check(raw_ask(raw_port, "FREQ 1234;:SYST:ERR?") == '-200,"Execution error;locked by another client"',
          "a raw-socket change is refused")
    check(raw_ask(raw_port, "FREQ?") == "1.000000000E+03", "and changed nothing; its query answers")
    status, text = web_patch(http_port, {"frequency": 1234})
    check(status == 423 and "locked by another client" in text, "a web change: 423 (%d %s)" % (status, text))
    check(generic_call(c, DEVICE_REMOTE, lid) == 0 and generic_call(c, DEVICE_LOCAL, lid) == 0,
          "device_remote and device_local are accepted")
    a.write("FREQ 2000")
    check(a.query("FREQ?") == "2.000000000E+03", "the holder's own changes go through")

    # A write that waits with waitlock goes through once the lock is let go.
    releaser = threading.Timer(0.3, a.unlock)
    releaser.start()
    t = time.monotonic()
    result = device_write(c, lid, b"FREQ 3000", flags=FLAG_END | FLAG_WAITLOCK, lock_timeout_ms=5000)
    releaser.join()
    check(result == (0, 9), "the waiting write taken once unlocked: %r" % (result,))
    check(time.monotonic() - t < 4, "before its lock_timeout")
    check(raw_ask(raw_port, "FREQ?") == "3.000000000E+03", "the waiting write carried out")

    # The lock goes with its link.
    a.lock_excl()
    a.close()
    check(device_lock(c, lid) == 0, "the lock of a link destroyed is free")
    # create_link with lockDevice, while another link holds it: waits, then 11, no link.
    d = RpcChannel(core_port(), DEVICE_CORE)
    t = time.monotonic()
    error, other_lid, _, _ = create_link(d, lock_device=True, lock_timeout_ms=500)
    check(error == DEVICE_LOCKED and other_lid == 0, "create_link with lockDevice: 11 (%d)" % error)
    check(time.monotonic() - t >= 0.45, "after its lock_timeout")
    c.call(DESTROY_LINK, uint(lid))
    error, locker, _, _ = create_link(d, lock_device=True, lock_timeout_ms=500)
    check(error == 0 and locker != 0, "create_link with lockDevice once free: the link, holding the lock")
    check(raw_ask(raw_port, "FREQ 1234;:SYST:ERR?").startswith("-200,"), "its lock refuses others' changes")
    d.call(DESTROY_LINK, uint(locker))
    check(raw_ask(raw_port, "FREQ 1000;:SYST:ERR?") == '+0,"No error"', "free again with its link")
    c.close()
    d.close()


def case_triggers(rm, raw_port, emulator):
    """TRIG:SOUR BUS: SWE:STAT ON arms the sweep (OPER bit 5), PyVISA's
    assert_trigger() (device_trigger) or *TRG starts it; IMMediate starts it
    at once, and a trigger then is ignored (-211)."""
    inst = instr(rm)
    inst.write("*RST;*CLS;:TRIG:SOUR BUS;:FREQ:STAR 100;STOP 310;:SWE:POIN 3;DWEL 0.05;STAT ON")
    check(inst.query("SWE:STAT?;:TRIG:SOUR?;:STAT:OPER:COND?") == "1;BUS;32", "armed, waiting for its trigger")
    time.sleep(0.3)
    check(not emulator.seen("sine 310.00 Hz"), "nothing played before the trigger")
    inst.assert_trigger()
    check(inst.query("*OPC?") == "1", "the sweep ran")
    check(emulator.saw("sine 310.00 Hz"), "its last point played")
    check(inst.query("SWE:STAT?;:STAT:OPER:COND?") == "0;0", "done, no longer armed")
    check(inst.query("SYST:ERR?") == '+0,"No error"', "no error")
    # *TRG from a raw-socket client starts the sweep another client armed.
    inst.write("FREQ:STOP 410;:SWE:STAT ON")
    check(raw_ask(raw_port, "*TRG;*OPC?") == "1", "*TRG then *OPC? on the raw socket")
    check(inst.query("*OPC?;:SWE:STAT?") == "1;0", "its sweep done")
    check(emulator.saw("sine 410.00 Hz"), "its last point played")
    inst.write("TRIG:SOUR IMM;*TRG")
    check(inst.query("SYST:ERR?") == '-211,"Trigger ignored"', "a trigger with nothing armed: -211")
    inst.write("*RST")
    inst.close()


def case_idle_eviction(rm, raw_port):
    """All slots taken: a newcomer of either transport gets the slot of the
    connection idle longest, once that has been idle --idle-evict seconds."""
    raw = socket.create_connection(("127.0.0.1", raw_port), timeout=10)
    raw.sendall(b"*IDN?\n")
    check(b"DDS-AUDIO" in raw.makefile("rb").readline(), "a raw client")
    links = []

    def slots_free():  # once the server has seen the earlier cases' connections close
        try:
            while len(links) < MAX_CLIENTS - 1:
                links.append(instr(rm))
            return True
        except Exception:  # noqa: BLE001 - pyvisa-py's refusal
            return False
    wait_until(slots_free, 10, "the other slots free")
    for link in links:
        check(link.query("*OPC?") == "1", "a link")
    check(fails(lambda: instr(rm).close()), "a newcomer while none has been idle long enough is refused")
    time.sleep(IDLE_EVICT + 0.5)
    for link in links:
        link.query("*OPC?")  # busy again: the raw client is idle longest
    newcomer = instr(rm)
    check(newcomer.query("*OPC?") == "1", "a VXI-11 newcomer got a slot")
    check(raw.recv(10) == b"", "the raw client idle longest gave it")
    raw.close()
    time.sleep(IDLE_EVICT + 0.5)
    for link in links[1:] + [newcomer]:
        link.query("*OPC?")  # the first link is idle longest
    with socket.create_connection(("127.0.0.1", raw_port), timeout=10) as s:
        s.sendall(b"*IDN?\n")
        check(b"DDS-AUDIO" in s.makefile("rb").readline(), "a raw newcomer got a slot")
        check(fails(lambda: links[0].query("*OPC?")), "the link idle longest gave it")
    for link in links + [newcomer]:
        fails(link.close)  # the evicted link is unknown to the server


def case_sigterm_under_flood(pid, server):
    """SIGTERM while a link floods behind its own endless sweep: the server ends
    within a second or so, with its output off."""
    a = RpcChannel(core_port(), DEVICE_CORE)
    error, lid, _, _ = create_link(a)
    device_write(a, lid, b"FREQ:STAR 100;FREQ:STOP 200;SWE:POIN 2;SWE:DWEL 0.2;SWE:COUN INF;SWE:STAT ON;*OPC?")
    flood = write_record(9, lid, b"*OPC?;" * 10900)

    def pour():
        try:
            while True:
                a.sock.sendall(flood)
        except OSError:
            pass

    threading.Thread(target=pour, daemon=True).start()
    time.sleep(1)
    t = time.monotonic()
    server.send_signal(signal.SIGTERM)
    code = server.wait(30)
    took = time.monotonic() - t
    print("SIGTERM under a VXI-11 flood: exit %d after %.3f s" % (code, took))
    a.close()
    check(code == 0, "exit 0")
    check(took < 5, "ended promptly (%.3f s)" % took)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    processes = Processes()
    failed = []
    try:
        if not ensure_rpcbind(processes):
            print("SKIP: no portmapper runs and this user cannot start rpcbind")
            return SKIP
        emulator = Emulator(processes, sys.argv[1])
        raw_port = free_port()
        http_port = free_port()
        fields = {"port": emulator.port, "listen": "127.0.0.1:%d" % raw_port, "max_clients": MAX_CLIENTS,
                  "idle_evict": IDLE_EVICT, "http": "127.0.0.1:%d" % http_port}
        # In a sanitizer build freed memory is held back for checks; a small
        # quarantine keeps the peak RSS about the server's own buffers.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=4"]))
        server = processes.start([a.format(**fields) for a in sys.argv[2:]], stderr=subprocess.PIPE, text=True,
                                 env=env)
        wait_until(lambda: accepts(raw_port) or server.poll() is not None, 20, "the server")
        check(server.poll() is None, "the server runs")
        rm = pyvisa.ResourceManager("@py")
        wait_until(lambda: core_port() != 0, 10, "the VXI-11 registration")
        idn = query_once(rm, "*IDN?")
        cases = [
            ("pyvisa INSTR", lambda: case_pyvisa(rm, emulator, raw_port)),
            ("lxi scpi without -r", lambda: case_lxi(idn)),
            ("the README's PyVISA example", lambda: case_readme_example(emulator.port)),
            ("raw socket and VXI-11 at once", lambda: case_both_transports(rm, raw_port)),
            ("clients that vanish", lambda: case_vanishing_clients(rm)),
            ("RPC faults", lambda: case_rpc_faults(rm)),
            ("links per connection", lambda: case_links_per_connection(raw_port)),
            ("abort channel", case_abort_channel),
            ("reads that wait", lambda: case_waiting_reads(rm)),
            ("table ending in LF, with END", case_table_ending_in_lf),
            ("device_readstb", lambda: case_status_byte(rm)),
            ("locks", lambda: case_locks(rm, raw_port, http_port)),
            ("triggers", lambda: case_triggers(rm, raw_port, emulator)),
            ("flood during an endless sweep", lambda: case_flood_during_endless_sweep(rm, server.pid)),
            ("a client that never reads", lambda: case_client_that_never_reads(rm, server.pid)),
            ("idle connections give their slots", lambda: case_idle_eviction(rm, raw_port)),
            ("SIGTERM under a flood", lambda: case_sigterm_under_flood(server.pid, server)),
        ]
        for name, run in cases:
            started = time.monotonic()
            try:
                run()
                print("PASS %-32s %.2f s" % (name, time.monotonic() - started))
            except Exception as e:  # noqa: BLE001 - every case is reported
                failed.append(name)
                print("FAIL %-32s %s: %s" % (name, type(e).__name__, e))
            if run is not cases[-1][1]:  # the last one ends it
                check(server.poll() is None, "the server still runs after " + name)
    except Failure as e:
        failed.append(str(e))
        print("FAIL fixture: %s" % e)
    finally:
        processes.stop_all()
        for process in processes.started:
            if process.stderr:
                err = process.stderr.read()
                if err:
                    print("server stderr:", err.strip())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
