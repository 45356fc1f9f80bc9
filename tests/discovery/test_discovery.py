#!/usr/bin/python3
"""ddsctl serve and ddsctl discover on a network of their own.

Two hosts made of namespaces (network, mount with a private /run, UTS):
"gen" (10.0.0.7) holds the generators, "lab" (10.0.0.8) looks for them, joined
by a veth pair with multicast on. Each has its own D-Bus system bus and
avahi-daemon, gen its own rpcbind; a third host, "bare", has a network but no
daemons. Multicast and broadcast never reach the machine's own interfaces, and
its own daemons are never contacted.

usage: test_discovery.py --ddsctl PATH --emulator PATH --fixture PATH
Exit 0 all passed, 1 a case failed, 77 namespaces cannot be made here.

The same file runs inside the hosts as a helper:
  test_discovery.py --visa RESOURCE            *IDN? through PyVISA
  test_discovery.py --instrument ADDR PORT IDN a raw-socket instrument that answers *IDN?
  test_discovery.py --hostile ADDR PORT KIND   one that answers as no instrument does (HOSTILE)
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

SKIP = 77
GEN, LAB = "10.0.0.7", "10.0.0.8"
IDENT = "DDS-AUDIO emulator 1.0"
MODEL = "DDS audio generator"
# A pseudo-terminal has no USB serial number: 0, as *IDN? says; the port in a record of its own.
DEVICE_TXT = {"txtvers=1", "Manufacturer=Qofonwex", "Model=DDS audio generator", "SerialNumber=0",
              "SerialPort=ttyDDS0", "FirmwareVersion=1.0"}
LXI = "{http://www.lxistandard.org/InstrumentIdentification/1.0}"

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

# Only the veth end: the host's loopback and anything else stay unannounced.
AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


class Processes:
    def __init__(self):
        self.started = []

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.started.append(process)
        return process

    def stop(self, process, sig=signal.SIGTERM):
        if process.poll() is None:
            process.send_signal(sig)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        return process.returncode

    def stop_all(self):
        for process in reversed(self.started):
            self.stop(process)


class Lines:
    """A stream's lines as they come, read by a thread, with the time each arrived."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append((time.monotonic(), line.rstrip("\n")))

    def all(self):
        with self.lock:
            return [line for _, line in self.lines]

    def first(self, pattern, since=0.0):
        """(time, match) of the first line from since on that matches, else None."""
        with self.lock:
            for at, line in self.lines:
                m = re.search(pattern, line)
                if at >= since and m:
                    return at, m
        return None

    def wait(self, pattern, seconds, since=0.0):
        return wait_until(lambda: self.first(pattern, since), seconds, repr(pattern))

    def wait_for(self, predicate, seconds, since, what):
        """The time of the first line from since on for which predicate holds."""
        def seen():
            with self.lock:
                return next((at for at, line in self.lines if at >= since and predicate(line)), None)
        return wait_until(seen, seconds, what)


class Host:
    """A machine of its own, held by a sleeping process: its network, a
    private /run (D-Bus, Avahi and rpcbind keep their sockets there) and its
    own host name."""

    def __init__(self, name, processes):
        self.name = name
        self.processes = processes
        self.holder = processes.start(["unshare", "--net", "--mount", "--uts", "--propagation", "private",
                                       "sleep", "infinity"], stderr=subprocess.PIPE)
        own = os.readlink("/proc/self/ns/net")

        def made():
            if self.holder.poll() is not None:
                raise OSError(self.holder.stderr.read().decode().strip())
            try:
                return os.readlink("/proc/%d/ns/net" % self.holder.pid) != own
            except OSError:
                return False
        wait_until(made, 10, "the namespaces of " + name)
        self.run(["mount", "-t", "tmpfs", "tmpfs", "/run"])
        self.run(["mkdir", "-p", "/run/dbus", "/run/avahi-daemon", "/run/dds"])
        # Serial lock files stay on this host, not in the /tmp every host shares,
        # where another run's /run/dds/a/ttyDDS0 would hold ours.
        self.run(["mkdir", "-m", "1777", "/run/lock"])
        self.run(["hostname", name])
        self.run(["ip", "link", "set", "lo", "up"])
        self.avahi = None

    def argv(self, argv):
        return ["nsenter", "-t", str(self.holder.pid), "-n", "-m", "-u", "--"] + list(argv)

    def run(self, argv, timeout=60, check_rc=True):
        done = subprocess.run(self.argv(argv), capture_output=True, text=True, timeout=timeout)
        if check_rc and done.returncode != 0:
            raise Failure("%s on %s: exit %d: %s" % (" ".join(argv), self.name, done.returncode,
                                                       done.stderr.strip()))
        return done

    def start(self, argv, **kwargs):
        return self.processes.start(self.argv(argv), **kwargs)

    def start_bus(self, workdir):
        conf = os.path.join(workdir, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONF)
        # Its complaint that it cannot raise its file limit as root would is noise here.
        self.start(["dbus-daemon", "--nofork", "--config-file=" + conf], stderr=subprocess.DEVNULL)
        wait_until(lambda: self.run(["test", "-S", "/run/dbus/system_bus_socket"], check_rc=False).returncode == 0,
                   10, "D-Bus on " + self.name)

    def start_avahi(self, workdir):
        conf = os.path.join(workdir, "avahi.conf")
        with open(conf, "w") as f:
            f.write(AVAHI_CONF)
        self.avahi = self.start(["avahi-daemon", "--no-drop-root", "--no-chroot", "--no-proc-title", "-f", conf],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.avahi_log = Lines(self.avahi.stderr)
        self.avahi_log.wait(r"Server startup complete", 20)

    def stop_avahi(self):
        self.processes.stop(self.avahi)


def make_network(processes, workdir):
    gen, lab, bare = Host("gen", processes), Host("lab", processes), Host("bare", processes)
    gen.run(["ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", str(lab.holder.pid)])
    for host, address in ((gen, GEN), (lab, LAB)):
        host.run(["ip", "addr", "add", address + "/24", "brd", "+", "dev", "eth0"])
        host.run(["ip", "link", "set", "eth0", "up", "multicast", "on"])
    gen.run(["ip", "route", "add", "default", "via", "10.0.0.1"])
    # A network that leads nowhere: bare broadcasts into it and hears nothing.
    bare.run(["ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth1"])
    bare.run(["ip", "addr", "add", "10.0.9.9/24", "brd", "+", "dev", "eth0"])
    bare.run(["ip", "link", "set", "eth0", "up"])
    bare.run(["ip", "link", "set", "eth1", "up"])
    for host in (gen, lab):
        hostdir = os.path.join(workdir, host.name)
        os.mkdir(hostdir)
        host.start_bus(hostdir)
        host.start_avahi(hostdir)
    start_rpcbind(gen)
    return gen, lab, bare


def start_rpcbind(host):
    host.rpcbind = host.start(["rpcbind", "-f"])
    wait_until(lambda: host.run(["rpcinfo", "-p", "127.0.0.1"], check_rc=False).returncode == 0, 10, "rpcbind")


class Emulator:
    def __init__(self, host, path, link=None):
        args = [path] + (["--link", link] if link else [])
        self.process = host.start(args, stdout=subprocess.PIPE, text=True)
        banner = self.process.stdout.readline()
        check(banner.startswith("DDS emulator on "), "the emulator started: %r" % banner)
        self.port = link or banner.split()[3]
        self.log = Lines(self.process.stdout)


class Serve:
    """ddsctl serve; its result line and its messages as they come."""

    def __init__(self, host, ddsctl, port, *args, wait=True):
        self.process = host.start([ddsctl, "--port", port, "serve"] + list(args),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out, self.err = Lines(self.process.stdout), Lines(self.process.stderr)
        if wait:
            wait_until(lambda: self.out.first(r"^serving ") or self.process.poll() is not None, 20, "serve")
            check(self.process.poll() is None, "serve runs: %s" % "; ".join(self.err.all()))

    def announced(self, seconds=20, since=0.0):
        return self.err.wait(r'announced by DNS-SD as "(.*)"', seconds, since)[1].group(1)

    def exit(self, seconds=20):
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            raise Failure("serve did not exit")


def unescape(name):
    return re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), name)


class Browser:
    """avahi-browse -p on a host, left running: services as they come and go."""

    def __init__(self, host, service_type):
        self.host = host
        self.process = host.start(["avahi-browse", "-p", service_type], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.lines = Lines(self.process.stdout)

    def wait(self, sign, name, seconds, since=0.0):
        """The time the browser said sign ("+" new, "-" gone) for name."""
        def event(line):
            fields = line.split(";")
            return len(fields) > 3 and fields[0] == sign and fields[2] == "IPv4" and unescape(fields[3]) == name
        return self.lines.wait_for(event, seconds, since, "%s %s on %s" % (sign, name, self.host.name))

    def stop(self):
        self.host.processes.stop(self.process)


def browse(host, service_type):
    """avahi-browse -rpt: {name: (address, port, TXT set)} of the resolved IPv4 services."""
    out = host.run(["avahi-browse", "-rpt", service_type], timeout=30).stdout
    found = {}
    for line in out.splitlines():
        fields = line.split(";")
        if fields[0] == "=" and fields[2] == "IPv4" and len(fields) >= 10:
            txt = set(re.findall(r'"((?:[^"\\]|\\.)*)"', ";".join(fields[9:])))
            found[unescape(fields[3])] = (fields[7], int(fields[8]), txt)
    return found


def browse_until(host, service_type, condition, seconds=20):
    """Browses until condition(found) holds (the lab's cache fills as announcements arrive)."""
    last = {}

    def seen():
        last.clear()
        last.update(browse(host, service_type))
        return condition(last)
    try:
        wait_until(seen, seconds, "%s on %s" % (service_type, host.name))
    except Failure:
        raise Failure("%s on %s: %r" % (service_type, host.name, last))
    return dict(last)


def visa_idn(host, resource):
    done = host.run([sys.executable, "-W", "ignore", os.path.abspath(__file__), "--visa", resource],
                    check_rc=False)
    check(done.returncode == 0, "PyVISA opens %s: %s" % (resource, done.stderr.strip()[-300:]))
    return done.stdout.strip()


# --- the cases ---

class Network:
    """Everything the cases share: the hosts, the programs, the serves."""

    def __init__(self, args, processes, workdir):
        self.args, self.processes, self.workdir = args, processes, workdir
        self.gen, self.lab, self.bare = make_network(processes, workdir)
        self.gen.run(["mkdir", "-p", "/run/dds/a", "/run/dds/b", "/run/dds/c"])
        # Two generators whose ports have one name: their instance names collide.
        self.emulator_a = Emulator(self.gen, args.emulator, "/run/dds/a/ttyDDS0")
        self.emulator_b = Emulator(self.gen, args.emulator, "/run/dds/b/ttyDDS0")
        self.serve_a = Serve(self.gen, args.ddsctl, self.emulator_a.port, "--listen", GEN + ":5025")
        self.name_a = self.serve_a.announced()
        self.serve_b = Serve(self.gen, args.ddsctl, self.emulator_b.port, "--listen", GEN + ":5026")
        self.name_b = self.serve_b.announced()
        self.idn_a = "Qofonwex,%s,0,%s" % (MODEL, IDENT)  # a pseudo-terminal: no USB serial number
        # Another maker's instrument, and a generator with a web panel.
        self.processes.start(self.gen.argv([sys.executable, os.path.abspath(__file__), "--instrument", GEN,
                                            "5099", "ACME,Meter 1,42,1.0"]))
        self.processes.start(self.gen.argv(["avahi-publish", "-s", "Bench meter", "_scpi-raw._tcp", "5099",
                                            "txtvers=1"]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.idn_web = "Qofonwex,%s,ttyWEB0,%s" % (MODEL, IDENT)
        self.processes.start(self.gen.argv([sys.executable, os.path.abspath(__file__), "--instrument", GEN,
                                            "5098", self.idn_web]))
        self.web = self.processes.start(self.gen.argv([args.fixture, "announce", "--listen", GEN, "--port", "ttyWEB0",
                                                       "--ident", IDENT, "--scpi-port", "5098", "--web-port", "8080"]),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.web_name = wait_until(lambda: self.web.stdout.readline().strip(), 20, "the web announcement")
        check(self.web_name == "announced DDS audio generator on gen (ttyWEB0)", self.web_name)


def case_names(net):
    """Two serves of ports with the same name: Avahi's rule renames the second;
    so it does when another host holds the name on the network."""
    check(net.name_a == "DDS audio generator on gen (ttyDDS0)", "first name: " + net.name_a)
    check(net.name_b == "DDS audio generator on gen (ttyDDS0) #2", "second name: " + net.name_b)
    taken = "DDS audio generator on gen (ttyNET0)"
    holder = net.lab.start(["avahi-publish", "-s", taken, "_scpi-raw._tcp", "5097"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    Lines(holder.stderr).wait(r"^Established under name", 20)
    announcer = net.processes.start(net.gen.argv([net.args.fixture, "announce", "--listen", GEN, "--port", "ttyNET0",
                                                  "--ident", IDENT, "--scpi-port", "5097"]),
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    said = Lines(announcer.stdout).wait(r"^announced (.*)", 20)[1].group(1)
    found = browse_until(net.lab, "_scpi-raw._tcp", lambda f: taken in f and taken + " #2" in f)
    check(said == taken + " #2", "renamed on the network's collision: " + said)
    check(found[taken + " #2"][0] == GEN and found[taken][0] == LAB, "each at its host: %r" % found)
    announcer.stdin.close()
    announcer.wait(10)
    net.processes.stop(holder)


def case_avahi_browse(net):
    """The lab sees every service with its port and TXT records."""
    scpi = browse_until(net.lab, "_scpi-raw._tcp", lambda f: net.name_a in f and net.name_b in f)
    check(scpi[net.name_a] == (GEN, 5025, DEVICE_TXT), "_scpi-raw._tcp of A: %r" % (scpi[net.name_a],))
    check(scpi[net.name_b] == (GEN, 5026, DEVICE_TXT), "_scpi-raw._tcp of B: %r" % (scpi[net.name_b],))
    vxi = browse_until(net.lab, "_vxi-11._tcp", lambda f: net.name_a in f)
    check(vxi[net.name_a] == (GEN, 111, DEVICE_TXT), "_vxi-11._tcp of A: %r" % (vxi[net.name_a],))
    # One portmapper, one VXI-11 registration: B serves the raw socket alone.
    check(net.name_b not in vxi, "B announces no VXI-11: %r" % vxi)
    web_txt = (DEVICE_TXT - {"SerialPort=ttyDDS0"}) | {"SerialPort=ttyWEB0", "path=/"}
    name = "DDS audio generator on gen (ttyWEB0)"
    for service_type in ("_http._tcp", "_lxi._tcp"):
        web = browse_until(net.lab, service_type, lambda f: name in f)
        check(web[name] == (GEN, 8080, web_txt), "%s: %r" % (service_type, web[name]))


def case_lxi_mdns(net):
    """lxi discover -m lists the instruments' DNS-SD services with their ports."""
    out = net.lab.run(["lxi", "discover", "-m"], timeout=60).stdout
    services = set(re.findall(r'Found "([^"]*)" on address (\S+)\n\s+(\S+) service on port (\d+)', out))
    for want in ((net.name_a, GEN, "scpi-raw", "5025"), (net.name_a, GEN, "vxi-11", "111"),
                 (net.name_b, GEN, "scpi-raw", "5026")):
        check(want in services, "lxi discover -m lists %r: %s" % (want, out))


def case_lxi_vxi11(net):
    """lxi discover (VXI-11 broadcast) finds serve A through gen's rpcbind."""
    out = net.lab.run(["lxi", "discover"], timeout=60).stdout
    check('Found "%s" on address %s' % (net.idn_a, GEN) in out, "lxi discover: " + out)


def discover(host, ddsctl, *args):
    done = host.run([ddsctl, "discover"] + list(args), timeout=60, check_rc=False)
    return done.returncode, done.stdout.splitlines(), done.stderr


def case_ddsctl_discover(net):
    """ddsctl discover in the lab: both ways, every instrument, resources that PyVISA opens."""
    rc, lines, err = discover(net.lab, net.args.ddsctl, "--json")
    check(rc == 0, "exit 0: %d %s" % (rc, err))
    found = {}
    for line in lines:
        item = json.loads(line)
        found[item["name"]] = item
    a = found.get(net.name_a)
    check(a is not None, "A found: %s" % lines)
    check(a["generator"] and a["idn"] == net.idn_a, "A identified: %r" % a)
    check(a["instr"] == "TCPIP::%s::inst0::INSTR" % GEN and a["socket"] == "TCPIP::%s::5025::SOCKET" % GEN,
          "A's resources: %r" % a)
    check(a["found_by"] == ["dns-sd", "vxi-11"], "A found both ways: %r" % a["found_by"])
    b = found.get(net.name_b)
    check(b is not None and b["generator"] and b["instr"] is None and b["socket"] == "TCPIP::%s::5026::SOCKET" % GEN,
          "B: %r" % b)
    meter = found.get("Bench meter")
    check(meter is not None and not meter["generator"] and meter["idn"] == "ACME,Meter 1,42,1.0",
          "another maker's instrument, not a generator: %r" % meter)
    web = found.get("DDS audio generator on gen (ttyWEB0)")
    check(web is not None and web["web"] == "http://%s:8080/" % GEN and web["generator"], "web panel: %r" % web)
    check(len(found) == 4, "four instruments: %s" % lines)
    for item in (a, b):
        for resource in filter(None, (item["instr"], item["socket"])):
            check(visa_idn(net.lab, resource) == item["idn"], "PyVISA *IDN? on " + resource)
    rc, lines, _ = discover(net.lab, net.args.ddsctl)
    want = "generator TCPIP::%s::inst0::INSTR TCPIP::%s::5025::SOCKET - %s" % (GEN, GEN, net.idn_a)
    check(rc == 0 and want in lines, "the plain line of A: %s" % lines)
    check(any(line.startswith("other - TCPIP::%s::5099::SOCKET - ACME," % GEN) for line in lines),
          "the plain line of the meter: %s" % lines)


# What a hostile instrument answers *IDN? with: bytes without end, a line of 1 MB,
# and a generator's identification full of terminal commands, 3 KB long (within
# the bound, so answered).
GENERATOR_IDN = "Qofonwex,DDS audio generator,"
HOSTILE = {
    "endless": None,
    "long-line": (GENERATOR_IDN + "x" * 1000000 + "\n").encode(),
    "controls": (GENERATOR_IDN + "tty\x1b[2J\x07\r," + "y" * 3000 + "\n").encode(),
}


def case_hostile_instruments(net):
    """Instruments that announce themselves as generators and answer *IDN? with a
    stream, a huge line or control characters: the read stops at 4 KiB ("reply too
    long", listed as other), what is printed is cut and escaped."""
    port = {"endless": 5097, "long-line": 5096, "controls": 5095}
    started, helpers = [], {}
    for kind, number in port.items():
        helper = net.processes.start(net.gen.argv([sys.executable, os.path.abspath(__file__), "--hostile", GEN,
                                                   str(number), kind]), stdout=subprocess.PIPE, text=True)
        helpers[kind] = Lines(helper.stdout)
        started.append(helper)
        started.append(net.processes.start(net.gen.argv(
            ["avahi-publish", "-s", "Hostile " + kind, "_scpi-raw._tcp", str(number), "txtvers=1",
             "Manufacturer=Qofonwex", "Model=DDS audio generator"]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    try:
        browse_until(net.lab, "_scpi-raw._tcp", lambda f: all("Hostile " + k in f for k in port))
        for kind in port:
            helpers[kind].wait(r"^listening", 10)
        begun = time.monotonic()
        rc, lines, err = discover(net.lab, net.args.ddsctl, "--json", "--timeout", "2")
        took = time.monotonic() - begun
        check(rc == 0, "exit 0: %d %s" % (rc, err))
        found = {item["name"]: item for item in map(json.loads, lines)}
        failed = []
        for kind in ("endless", "long-line"):
            item = found.get("Hostile " + kind)
            sent = helpers[kind].wait(r"^sent (\d+)", 10)[1].group(1)
            print("     %s: %s bytes sent before ddsctl left, discover took %.2f s" % (kind, sent, took))
            if item is None or item["generator"] or item["idn"] is not None \
                    or "reply too long" not in item.get("failure", ""):
                failed.append("%s: %r" % (kind, item))
            # Read to 4 KiB: what more was sent sits in the two sides' socket buffers.
            if int(sent) > 16 * 1024 * 1024:
                failed.append("%s: %s bytes sent, not a bounded read" % (kind, sent))
        item = found.get("Hostile controls")
        want = (GENERATOR_IDN + "tty\x1b[2J\x07\r," + "y" * 3000)[:256] + "..."
        if item is None or not item["generator"] or item["idn"] != want:
            failed.append("controls, JSON: %r" % item)
        rc, lines, _ = discover(net.lab, net.args.ddsctl, "--timeout", "2")
        plain = [line for line in lines if "::5095::" in line]
        shown = (GENERATOR_IDN + "tty\\x1b[2J\\x07\\x0d," + "y" * 3000)[:256] + "..."
        want = "generator - TCPIP::%s::5095::SOCKET - %s" % (GEN, shown)
        if plain != [want]:
            failed.append("controls, plain: %r" % plain)
        if any(c in "\n".join(lines) for c in "\x1b\x07\r"):
            failed.append("a control character printed: %r" % lines)
        check(not failed, "; ".join(failed))
    finally:
        for process in reversed(started):
            net.processes.stop(process)


def case_nothing_found(net):
    """On a network with no instruments and no daemon: both reasons said, exit 1."""
    rc, lines, err = discover(net.bare, net.args.ddsctl, "--timeout", "0.5")
    check(rc == 1 and not lines, "exit 1 and no line: %d %s" % (rc, lines))
    check("DNS-SD not browsed: no Avahi daemon" in err and "nothing found" in err, "the reasons: " + err)


def case_mdns_options(net):
    """--mdns, --no-mdns and the default, on bare (no daemon) and on loopback."""
    emulator = Emulator(net.bare, net.args.emulator, "/run/dds/ttyDDS9")
    rows = [
        # (what it shows, arguments, exit code (None: serves until stopped), "mdns" in its result line,
        #  a message it must say, a word it must not say)
        ("default, no daemon: serves, and waits for one", ["--listen", "10.0.9.9:5025"], None, True,
         "no Avahi daemon answers", None),
        ("--mdns, no daemon: exit 2 with the reason", ["--listen", "10.0.9.9:5025", "--mdns"], 2, None,
         "--mdns: no Avahi daemon answers", None),
        ("--no-mdns: the daemon is never asked", ["--listen", "10.0.9.9:5025", "--no-mdns"], None, False,
         None, "Avahi"),
        ("loopback: nothing to announce", ["--listen", "127.0.0.1:5025"], None, False, None, "Avahi"),
        ("--mdns on loopback: exit 2 with the reason", ["--listen", "127.0.0.1:5025", "--mdns"], 2, None,
         "127.0.0.1 is loopback", None),
    ]
    failed = []
    for what, args, code, mdns, wanted, unwanted in rows:
        serve = Serve(net.bare, net.args.ddsctl, emulator.port, "--json", "--no-vxi11", *args, wait=False)
        wait_until(lambda: serve.out.first(r'"listen"') or serve.process.poll() is not None, 20, what)
        if code is None:
            result = json.loads(serve.out.all()[0])
            got = net.processes.stop(serve.process)
            ok = got == 0 and result["mdns"] == mdns
        else:
            got = serve.exit()
            ok = got == code
        serve.err.thread.join(5)
        messages = "\n".join(serve.err.all())
        ok = ok and (wanted is None or wanted in messages) and (unwanted is None or unwanted not in messages)
        if not ok:
            failed.append("%s: exit %s, %s" % (what, got, messages))
    net.processes.stop(emulator.process)
    check(not failed, "; ".join(failed))


def case_wildcard_resources(net):
    """serve on 0.0.0.0 names a resource for each address it is reachable at,
    none with the wildcard in it, and PyVISA opens the LAN's from the lab."""
    emulator = Emulator(net.gen, net.args.emulator, "/run/dds/c/ttyDDS0")
    serve = Serve(net.gen, net.args.ddsctl, emulator.port, "--listen", "0.0.0.0:5027", "--no-mdns", "--http", "off")
    try:
        line = serve.err.wait(r"^ddsctl: raw socket: (.*)$", 10)[1].group(1)
        resources = line.split()
        want = ["TCPIP::127.0.0.1::5027::SOCKET", "TCPIP::%s::5027::SOCKET" % GEN]
        check(sorted(resources) == sorted(want), "raw socket resources %s, not %s" % (resources, want))
        check(not any("0.0.0.0" in message for message in serve.err.all()), "a wildcard named: %s" % serve.err.all())
        check(visa_idn(net.lab, "TCPIP::%s::5027::SOCKET" % GEN).startswith("Qofonwex,"), "PyVISA from the lab")
    finally:
        net.processes.stop(serve.process)
        net.processes.stop(emulator.process)


def case_withdrawn(net):
    """An announcer that ends: the lab's browser sees its services go within 2 s."""
    rows = [
        # (what it shows, the process, how it ends, its instance name, its exit code or None)
        ("serve B at SIGTERM withdraws its own", net.serve_b.process, signal.SIGTERM, net.name_b, 0),
        ("a killed announcer's go with its D-Bus client", net.web, signal.SIGKILL,
         "DDS audio generator on gen (ttyWEB0)", None),
    ]
    browser = Browser(net.lab, "_scpi-raw._tcp")
    failed = []
    for what, process, how, name, code in rows:
        browser.wait("+", name, 20)
        stopped = time.monotonic()
        process.send_signal(how)
        gone = browser.wait("-", name, 10, since=stopped) - stopped
        got = process.wait(10)
        print("     %s: gone %.2f s after the signal" % (what, gone))
        if gone > 2.0 or (code is not None and got != code):
            failed.append("%s: %.2f s, exit %d" % (what, gone, got))
    browser.stop()
    check(not failed, "; ".join(failed))


def case_daemon_restart(net):
    """gen's avahi-daemon stops and starts again: serve A announces itself anew."""
    browser = Browser(net.lab, "_scpi-raw._tcp")
    browser.wait("+", net.name_a, 20)
    stopped = time.monotonic()
    net.gen.stop_avahi()
    net.serve_a.err.wait(r"Avahi daemon went away", 10, since=stopped)
    browser.wait("-", net.name_a, 10, since=stopped)
    started = time.monotonic()
    net.gen.start_avahi(os.path.join(net.workdir, "gen"))
    name = net.serve_a.announced(30, since=started)
    back = browser.wait("+", net.name_a, 30, since=started)
    browser.stop()
    print("     announced again %.2f s after the daemon started" % (back - started))
    check(name == net.name_a, "the same name again: " + name)
    check(net.serve_a.process.poll() is None, "serve A runs on")
    check(visa_idn(net.lab, "TCPIP::%s::inst0::INSTR" % GEN) == net.idn_a, "A still answers")


def case_rpcbind_restart(net):
    """gen's rpcbind restarts, forgetting every registration: serve A registers its VXI-11 core
    channel again within a few seconds, and the lab opens it as before."""
    def registered():
        return "395183" in net.gen.run(["rpcinfo", "-p", "127.0.0.1"], check_rc=False).stdout
    check(registered(), "registered before")
    net.processes.stop(net.gen.rpcbind)
    start_rpcbind(net.gen)
    started = time.monotonic()
    wait_until(registered, 15, "serve A's registration again")
    print("     registered again %.2f s after rpcbind started" % (time.monotonic() - started))
    check(visa_idn(net.lab, "TCPIP::%s::inst0::INSTR" % GEN) == net.idn_a, "A answers over VXI-11 again")


def identification(net, listen):
    """The document for a client that reached listen, checked by xmllint; its root."""
    done = net.gen.run([net.args.fixture, "xml", "--listen", listen, "--port", net.emulator_a.port, "--ident", IDENT,
                        "--scpi-port", "5025", "--vxi11", "--web-port", "8080"])
    lint = subprocess.run(["xmllint", "--noout", "-"], input=done.stdout, capture_output=True, text=True)
    check(lint.returncode == 0, "xmllint: " + lint.stderr)
    return ET.fromstring(done.stdout)


def case_identification(net):
    """The LXI document on gen: every element in its namespace, the interface's
    facts as the system has them, address strings that PyVISA opens from the lab."""
    # Two more addresses on an interface of their own (kept out of Avahi's
    # way): one with a lease's lifetime, one link-local.
    net.gen.run(["ip", "link", "add", "lease0", "type", "veth", "peer", "name", "lease1"])
    net.gen.run(["ip", "addr", "add", "10.0.1.7/24", "dev", "lease0", "valid_lft", "600", "preferred_lft", "600"])
    net.gen.run(["ip", "addr", "add", "169.254.7.7/16", "dev", "lease0"])
    net.gen.run(["ip", "link", "set", "lease0", "up"])
    mac = json.loads(net.gen.run(["ip", "-j", "link", "show", "eth0"]).stdout)[0]["address"].upper()
    rows = [
        ("eth0, set by hand", GEN, {"IPAddress": GEN, "SubnetMask": "255.255.255.0", "Gateway": "10.0.0.1",
                                    "MACAddress": mac, "DHCPEnabled": "false", "AutoIPEnabled": "false"}),
        ("an address with a lease's lifetime", "10.0.1.7", {"IPAddress": "10.0.1.7", "DHCPEnabled": "true",
                                                            "AutoIPEnabled": "false", "Gateway": ""}),
        ("a link-local address", "169.254.7.7", {"SubnetMask": "255.255.0.0", "AutoIPEnabled": "true"}),
    ]
    every = ["Manufacturer", "Model", "SerialNumber", "FirmwareRevision", "ManufacturerDescription", "HomepageURL",
             "DriverURL", "UserDescription", "IdentificationURL", "Interface", "Domain", "LXIVersion"]
    network = ["InstrumentAddressString", "Hostname", "IPAddress", "SubnetMask", "MACAddress", "Gateway",
               "DHCPEnabled", "AutoIPEnabled"]
    failed = []
    for what, listen, facts in rows:
        root = identification(net, listen)
        problems = []
        if root.tag != LXI + "LXIDevice":
            problems.append("root " + root.tag)
        children = [child.tag for child in root]
        if children != [LXI + name for name in every]:
            problems.append("elements %s" % children)
        interface = root.find(LXI + "Interface")
        if interface is None or interface.get("InterfaceType") != "LXI":
            problems.append("no LXI Interface")
        else:
            tags = [child.tag[len(LXI):] for child in interface]
            if [t for t in tags if t != "InstrumentAddressString"] != network[1:] or tags.count(network[0]) != 2:
                problems.append("Interface elements %s" % tags)
            for name, value in list(facts.items()) + [("Hostname", "gen")]:
                got = interface.findtext(LXI + name) or ""
                if got != value:
                    problems.append("%s %r, not %r" % (name, got, value))
        if root.findtext(LXI + "Domain") != "0" or root.findtext(LXI + "SerialNumber") != "0":
            problems.append("Domain or SerialNumber")
        if problems:
            failed.append("%s: %s" % (what, "; ".join(problems)))
    check(not failed, " | ".join(failed))
    root = identification(net, GEN)
    strings = [e.text for e in root.iter(LXI + "InstrumentAddressString")]
    check(strings == ["TCPIP::%s::inst0::INSTR" % GEN, "TCPIP::%s::5025::SOCKET" % GEN], "address strings %s" % strings)
    for resource in strings:
        check(visa_idn(net.lab, resource) == net.idn_a, "PyVISA *IDN? on " + resource)


CASES = [
    ("two names, renamed when taken", case_names),
    ("avahi-browse: ports and TXT", case_avahi_browse),
    ("lxi discover -m", case_lxi_mdns),
    ("lxi discover (VXI-11)", case_lxi_vxi11),
    ("ddsctl discover", case_ddsctl_discover),
    ("hostile instruments", case_hostile_instruments),
    ("nothing found", case_nothing_found),
    ("--mdns and --no-mdns", case_mdns_options),
    ("0.0.0.0: where it is reachable", case_wildcard_resources),
    ("LXI identification", case_identification),
    ("withdrawn at exit", case_withdrawn),
    ("avahi-daemon restarts", case_daemon_restart),
    ("rpcbind restarts", case_rpcbind_restart),
]


# --- helpers run inside the hosts ---

def visa(resource):
    import pyvisa
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource(resource, read_termination="\n", write_termination="\n")
    inst.timeout = 5000
    print(inst.query("*IDN?"))
    inst.close()
    return 0


def instrument(address, port, idn):
    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            for line in self.rfile:
                if line.strip().upper() == b"*IDN?":
                    self.wfile.write(idn.encode() + b"\n")

    socketserver.ThreadingTCPServer.allow_reuse_address = True
    with socketserver.ThreadingTCPServer((address, int(port)), Handler) as server:
        server.serve_forever()


def hostile(address, port, kind):
    """Answers *IDN? as HOSTILE[kind] says; prints "sent N" when a client goes."""
    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            self.rfile.readline()
            reply = HOSTILE[kind]
            sent = 0
            try:
                while reply is None or sent < len(reply):
                    piece = b"A" * 65536 if reply is None else reply[sent:sent + 65536]
                    self.request.sendall(piece)
                    sent += len(piece)
                self.rfile.read()  # until the client closes
            except OSError:
                pass
            print("sent %d" % sent, flush=True)

    socketserver.ThreadingTCPServer.allow_reuse_address = True
    with socketserver.ThreadingTCPServer((address, int(port)), Handler) as server:
        print("listening", flush=True)
        server.serve_forever()


def main():
    if len(sys.argv) > 4 and sys.argv[1] == "--hostile":
        return hostile(*sys.argv[2:5])
    if len(sys.argv) > 2 and sys.argv[1] == "--visa":
        return visa(sys.argv[2])
    if len(sys.argv) > 4 and sys.argv[1] == "--instrument":
        return instrument(*sys.argv[2:5])
    parser = argparse.ArgumentParser()
    parser.add_argument("--ddsctl", required=True)
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--fixture", required=True)
    args = parser.parse_args()
    for tool in ("unshare", "nsenter", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse", "avahi-publish",
                 "rpcbind", "rpcinfo", "lxi", "xmllint"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            print("FAIL fixture: %s is not installed (make deps)" % tool)
            return 1
    try:
        import pyvisa  # noqa: F401 - the lab's client
    except ImportError:
        print("FAIL fixture: PyVISA is not installed (python3-pyvisa, python3-pyvisa-py)")
        return 1
    if os.geteuid() != 0:
        print("SKIP: network namespaces need root")
        return SKIP
    processes = Processes()
    failed = []
    workdir = tempfile.mkdtemp(prefix="ddsctl-discovery-")
    try:
        try:
            net = Network(args, processes, workdir)
        except OSError as e:
            print("SKIP: namespaces cannot be made here: %s" % e)
            return SKIP
        for name, run in CASES:
            started = time.monotonic()
            try:
                run(net)
                print("PASS %-30s %.2f s" % (name, time.monotonic() - started))
            except Exception as e:  # noqa: BLE001 - every case is reported
                failed.append(name)
                print("FAIL %-30s %s: %s" % (name, type(e).__name__, e))
    except Failure as e:
        failed.append("fixture")
        print("FAIL fixture: %s" % e)
    finally:
        processes.stop_all()
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
