"""The web panel in Debian's chromium (headless, through chromium-driver and
Selenium) against the real `ddsctl serve` and the emulated generator: what
its controls put on the wire, that it follows changes from SCPI, tables from
a file, a preset and a drawing, the table's empty state, the slider's value
and marks and the switch's words, errors and a lost device in its status
line, the keyboard alone, phone and desktop layouts with nothing cut (the
README's screenshots) and axe-core's accessibility rules.

Run as: python3 test_browser.py --server PATH/ddsctl --emulator PATH/dds-emulator
        --axe PATH/axe.min.js --shots DIR
"""
import argparse
import http.server
import math
import os
import statistics
import sys
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

import webrig
from webrig import WebTest

OPTIONS = None
PHONE = (390, 844)
DESKTOP = (1280, 800)
# Waveform names on the panel, the opcode each plays.
WAVEFORMS = [("Sine", "S"), ("Triangle", "T"), ("Ramp up", "U"), ("Ramp down", "D"), ("Arbitrary", "A")]
HARDWARE_ERROR = '-240,"Hardware error"'

# What is cut on the page as shown: an element whose content is wider than its
# box, and a list box narrower than it would be to fit its longest entry (its
# width when left to size itself).
CUT_SCRIPT = """
const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden'
  && getComputedStyle(e).opacity !== '0';
const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + ' ' + JSON.stringify(
  (e.value || e.textContent || '').trim().slice(0, 40));
const cut = [];
for (const e of document.body.querySelectorAll('*')) {
  if (!shown(e) || e.closest('svg, canvas, datalist')) continue;
  if (e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 1)
    cut.push(name(e) + ': ' + e.scrollWidth + ' px in ' + e.clientWidth);
}
for (const select of document.querySelectorAll('select')) {
  const probe = select.cloneNode(true);
  probe.removeAttribute('id');
  probe.style.cssText = 'width: auto; min-width: 0; max-width: none; position: absolute; visibility: hidden';
  select.after(probe);
  const needed = probe.getBoundingClientRect().width;
  probe.remove();
  const width = select.getBoundingClientRect().width;
  if (width + 0.5 < needed) cut.push(name(select) + ': ' + width + ' px for ' + needed);
}
return cut;
"""


def parse_args():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--axe", required=True, help="axe-core's axe.min.js")
    parser.add_argument("--shots", required=True, help="where the screenshots go")
    OPTIONS, rest = parser.parse_known_args()
    sys.argv[1:] = rest
    webrig.parse_args()


def until(condition, timeout):
    """Whether condition() came true within timeout seconds."""
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


class Browser:
    """A headless chromium showing the panel at a viewport of width x height."""

    def __init__(self, url, size, ready=True):
        self.profile = tempfile.TemporaryDirectory()
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--no-first-run", "--disable-extensions", "--user-data-dir=" + self.profile.name,
                         # Offline, as a lab is: any name but loopback fails to resolve.
                         "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"):
            options.add_argument(argument)
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": size[0], "height": size[1], "deviceScaleFactor": 1, "mobile": size[0] < 600})
        if size[0] < 600:
            self.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True})
        self.driver.get(url)
        if ready:
            self.wait(lambda: self.value("frequency") != "", "the first state")

    def element(self, id_):
        return self.driver.find_element(By.ID, id_)

    def value(self, id_):
        return self.driver.execute_script("return document.getElementById(arguments[0]).value", id_)

    def status(self):
        return self.element("status").text

    def cut(self):
        return self.driver.execute_script(CUT_SCRIPT)

    def shown(self, id_):
        return self.element(id_).is_displayed()

    def wait(self, condition, what, timeout=5.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if condition():
                return
            time.sleep(0.01)
        raise AssertionError("not within %.0f s: %s (status: %r)" % (timeout, what, self.status()))

    def focused(self):
        return self.driver.execute_script("return document.activeElement.id")

    def type_frequency(self, text, end=Keys.ENTER):
        field = self.element("frequency")
        field.click()
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(text)
        field.send_keys(end)

    def press(self, *keys, shift=False, control=False):
        """Keys to whatever has the focus, as a keyboard sends them."""
        actions = ActionChains(self.driver)
        for held, key in ((shift, Keys.SHIFT), (control, Keys.CONTROL)):
            if held:
                actions.key_down(key)
        actions.send_keys(*keys)
        for held, key in ((shift, Keys.SHIFT), (control, Keys.CONTROL)):
            if held:
                actions.key_up(key)
        actions.perform()

    def close(self):
        self.driver.quit()
        self.profile.cleanup()


class BrowserTest(WebTest):
    """The rig with browsers that go with each test."""

    def setUp(self):
        super().setUp()
        self.browsers = []

    def tearDown(self):
        for browser in self.browsers:
            browser.close()
        super().tearDown()

    def open(self, size=PHONE, url=None, ready=True):
        browser = Browser(url or self.server.url, size, ready)
        self.browsers.append(browser)
        return browser

    def new_frames(self, start):
        return ["%s %06X" % (f.opcode, f.tuning) for f in self.emulator.frames()[start:]]

    def wait_wire(self, start, count, timeout=5.0):
        frames = self.emulator.wait_for(lambda f: len(f) >= start + count, timeout)
        self.assertGreaterEqual(len(frames), start + count, self.new_frames(start))
        return frames[start:]


class Panel(BrowserTest):
    def test_waveforms(self):
        """Each waveform at a frequency, the output toggled: a break, the pause and the frame; off: a break."""
        b = self.open()
        for i, (name, opcode) in enumerate(WAVEFORMS):
            with self.subTest(name):
                hz = 200 * (i + 1)
                Select(b.element("waveform")).select_by_visible_text(name)
                b.type_frequency(str(hz))
                b.wait(lambda: b.status() and self.http.state()["tuning"] == hz * 45, "the frequency applied")
                start = len(self.emulator.frames())
                self.assertEqual(self.http.state()["output"], False)
                b.element("output").click()
                # Stopped since a break: the frame alone, once that break has had its pause.
                frames = self.wait_wire(start, 1)
                self.assertEqual(self.new_frames(start), ["%s %06X" % (opcode, hz * 45)])
                last_break = [f for f in self.emulator.frames()[:start] if f.opcode == "B"][-1]
                self.assertGreater(frames[0].ms - last_break.ms, 240, "the pause after the break")
                b.wait(lambda: b.status().endswith("%d.00 Hz" % hz), "the device's reply")
                start = len(self.emulator.frames())
                b.element("output").click()
                self.wait_wire(start, 1)
                b.wait(lambda: b.status().startswith("Output off"), "off")
                self.assertEqual(self.new_frames(start), ["B 0370DC"])
        # While on, the slider and the field retune: the frame alone.
        start = len(self.emulator.frames())
        b.element("output").click()
        self.wait_wire(start, 1)
        start = len(self.emulator.frames())
        b.element("slider").send_keys(Keys.END)
        self.wait_wire(start, 1)
        self.assertEqual(self.new_frames(start), ["A 225510"], "the slider's top: 50 kHz")
        start = len(self.emulator.frames())
        b.type_frequency("2.5k", Keys.TAB)
        self.wait_wire(start, 1)
        self.assertEqual(self.new_frames(start), ["A 01B774"], "2.5k, applied when the field loses focus")

    def test_continuous_sweep(self):
        """Continuous and a sweep time: the board's own sweep, its frames on the wire; points and dwell
        are then left aside."""
        b = self.open()
        self.assertFalse(b.element("sweep-time").is_enabled(), "a stepped sweep has no time")
        b.element("continuous").click()
        self.assertFalse(b.element("points").is_enabled())
        for id_, value in (("start", "1000"), ("stop", "2000"), ("sweep-time", "0.25")):
            b.element(id_).clear()
            b.element(id_).send_keys(value)
        start = len(self.emulator.frames())
        b.element("sweep-start").click()
        self.wait_wire(start, 5)
        self.assertEqual(self.new_frames(start), ["B 0370DC", "F 00AFC8", "G 015F90", "s 0000FA", "S 00AFC8"])
        self.assertEqual(self.http.state()["sweep"]["generation"], "continuous")

    def test_follows_scpi(self):
        """A SCPI client's FREQ shows in the panel at once; two browsers stay in step; nothing is polled."""
        phone, desktop = self.open(), self.open(DESKTOP)
        scpi = self.scpi()
        latencies = []
        for hz in (1234, 2345, 3456, 4567, 5678):
            sent = time.monotonic()
            scpi.send("FREQ %d" % hz)
            for b in (phone, desktop):
                b.wait(lambda: b.value("frequency") == str(hz), "FREQ %d in the panel" % hz, timeout=2)
            latencies.append((time.monotonic() - sent) * 1000)
        print("SCPI FREQ -> both panels: %s ms, median %.1f"
              % (" ".join("%.1f" % t for t in latencies), statistics.median(latencies)))
        # The best of five, so that a loaded machine's stall is not the panel's.
        self.assertLess(min(latencies), 200)
        for b in (phone, desktop):
            fetched = b.driver.execute_script(
                "return performance.getEntriesByType('resource').map(e => e.name)")
            self.assertEqual([u for u in fetched if "/api/state" in u], [], "pushed, not polled")
            self.assertEqual([u for u in fetched if not u.startswith("http://127.0.0.1:%d/" % self.server.http_port)],
                             [], "nothing from another server")
        Select(phone.element("waveform")).select_by_visible_text("Ramp down")
        desktop.wait(lambda: desktop.value("waveform") == "ramp-down", "the other browser follows")
        self.assertEqual(scpi.ask("FUNC?"), "NRAM")

    def test_tables(self):
        """A table file, a CSV, a preset, a drawing and the keys: each arrives as the load frame and its 128 bytes."""
        b = self.open(DESKTOP)
        pulse = [255 if i < 32 else 0 for i in range(128)]
        path = os.path.join(self.dir.name, "pulse.table")
        with open(path, "w") as f:
            f.write("".join("%d\n" % v for v in pulse))
        csv = os.path.join(self.dir.name, "scope.csv")
        with open(csv, "w") as f:
            f.write("volts;time\n" + "".join("%s;%d\n" % ("1,5" if i < 64 else "-1,5", i) for i in range(128)))
        # The last column: the line under the file input, the file's name while its table is loaded.
        rows = [
            ("a table file", lambda: b.element("table-file").send_keys(path), pulse, "Loaded from pulse.table"),
            ("a CSV file", lambda: b.element("table-file").send_keys(csv), [255] * 64 + [0] * 64,
             "Loaded from scope.csv"),
            ("a preset", lambda: Select(b.element("preset")).select_by_visible_text("square"), [255] * 64 + [0] * 64,
             "128 lines of 0 to 255, or a CSV (its first column)"),
        ]
        for name, act, table, file_line in rows:
            with self.subTest(name):
                loads = len(webrig.table_loads(self.emulator))
                act()
                self.emulator.wait_for(lambda f: len(webrig.table_loads(self.emulator)) > loads)
                self.assertEqual(webrig.table_loads(self.emulator)[loads:], [table])
                b.wait(lambda: "from %d to %d" % (min(table), max(table)) in b.element("picture-caption").text,
                       "the table's picture")
                b.wait(lambda: b.element("table-file-name").text == file_line, "the file's name")
        with self.subTest("drawn"):
            # A stroke across the whole canvas a quarter of the way down: every value about 3/4 of 255.
            canvas = b.element("draw")
            width, height = canvas.size["width"], canvas.size["height"]
            loads = len(webrig.table_loads(self.emulator))
            actions = ActionChains(b.driver)
            actions.move_to_element_with_offset(canvas, -width // 2 + 1, -height // 4).click_and_hold()
            for x in range(-width // 2 + 1, width // 2, 37):
                actions.move_to_element_with_offset(canvas, x, -height // 4)
            actions.move_to_element_with_offset(canvas, width // 2 - 1, -height // 4).release().perform()
            self.emulator.wait_for(lambda f: len(webrig.table_loads(self.emulator)) > loads)
            drawn = webrig.table_loads(self.emulator)[loads:]
            self.assertEqual(len(drawn), 1, "one load when the stroke ends")
            self.assertEqual(len(set(drawn[0])), 1, "a level stroke: one value, every point")
            self.assertLessEqual(abs(drawn[0][0] - 191), 4, drawn[0][0])
            self.assertEqual(self.http.state()["table"], drawn[0])
            b.wait(lambda: "from %d to %d" % (min(drawn[0]), max(drawn[0])) in b.element("picture-caption").text,
                   "the drawn table's picture")
        with self.subTest("by keys"):
            loads = len(webrig.table_loads(self.emulator))
            before = self.http.state()["table"]
            canvas.send_keys(Keys.HOME, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_UP, Keys.ARROW_UP)
            canvas.send_keys(Keys.SHIFT, Keys.ARROW_DOWN)
            canvas.send_keys(Keys.ENTER)
            self.emulator.wait_for(lambda f: len(webrig.table_loads(self.emulator)) > loads)
            expected = list(before)
            expected[2] = before[2] + 2 - 16
            self.assertEqual(webrig.table_loads(self.emulator)[loads:], [expected])

    def test_empty_table(self):
        """Before any table the empty state says so, in place of a drawing and a picture of nothing, at both
        widths; its button, by keyboard, loads the first preset, which the drawing then shows."""
        first = self.http.json("GET", "/presets.json")[1][0]
        pages = [self.open(), self.open(DESKTOP)]
        for b in pages:
            with self.subTest("empty, %d px" % b.driver.execute_script("return innerWidth")):
                self.assertTrue(b.shown("table-empty"))
                self.assertIn("No table loaded yet", b.element("table-empty").text)
                self.assertFalse(b.shown("draw"), "no drawing of 128 mid-level values")
                self.assertFalse(b.shown("picture"), "no empty picture")
                b.wait(lambda: b.element("table-start").is_enabled(), "the presets listed")
                self.assertIn("\u201c%s\u201d" % first["name"], b.element("table-start-hint").text)
                self.assertEqual(b.cut(), [])
        phone, desktop = pages
        loads = len(webrig.table_loads(self.emulator))
        phone.driver.execute_script("document.getElementById('preset').focus()")
        phone.press(Keys.TAB)
        self.assertEqual(phone.focused(), "table-start")
        phone.press(Keys.ENTER)
        self.emulator.wait_for(lambda f: len(webrig.table_loads(self.emulator)) > loads)
        self.assertEqual(webrig.table_loads(self.emulator)[loads:], [first["values"]])
        caption = "128 values from %d to %d" % (min(first["values"]), max(first["values"]))
        for b in pages:
            b.wait(lambda: b.shown("draw") and not b.shown("table-empty"), "the drawing in its place")
            b.wait(lambda: caption in b.element("picture-caption").text, "the picture's caption")
        self.assertEqual(phone.focused(), "draw", "the focus goes on to the drawing, not to the page")
        # Each bar of the drawing reaches its value: the top of its column of colour.
        tops = desktop.driver.execute_script("""
            const c = document.getElementById('draw');
            const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            const tops = [];
            for (let i = 0; i < 128; ++i) {
              const x = i * c.width / 128 + 1;
              let y = 0;
              const blue = (y) => pixels[(y * c.width + x) * 4] < 60 && pixels[(y * c.width + x) * 4 + 2] > 150;
              while (y < c.height && !blue(y)) ++y;
              tops.push(Math.round((c.height - y) / c.height * 256) - 1);
            }
            return tops;""")
        misses = [(i, t, v) for i, (t, v) in enumerate(zip(tops, first["values"])) if abs(t - v) > 2]
        self.assertEqual(misses, [], "bars whose top is not their value")

    def test_slider_and_switch(self):
        """At both widths: the slider shows its value, and a click on the slider at each decade mark plays
        that frequency; the switch says On and Off as the output is, whoever changed it."""
        scpi = self.scpi()
        hz_of = {"1 Hz": 1, "10": 10, "100": 100, "1k": 1000, "10k": 10000, "50k": 50000}
        for size in (PHONE, DESKTOP):
            with self.subTest("%dx%d" % size):
                b = self.open(size)
                self.assertEqual(b.element("slider-value").text, b.value("frequency") + " Hz")
                slider = b.element("slider")
                marks = b.driver.execute_script("""
                    return [...document.querySelectorAll('.scale span')].map((s) => {
                      const r = s.getBoundingClientRect();
                      return {text: s.textContent, at: s.offsetParent.getBoundingClientRect().left + s.offsetLeft,
                              left: r.left, right: r.right};
                    });""")
                self.assertEqual([m["text"] for m in marks], list(hz_of))
                box = b.driver.execute_script("return arguments[0].getBoundingClientRect().toJSON()", slider)
                for mark in marks:
                    hz = hz_of[mark["text"]]
                    self.assertTrue(mark["left"] - 1 <= mark["at"] <= mark["right"] + 1, mark)
                    ActionChains(b.driver).move_to_element_with_offset(
                        slider, round(mark["at"] - box["x"] - box["width"] / 2), 0).click().perform()
                    b.wait(lambda: abs(self.http.state()["frequency"] - hz) <= 0.05 * hz,
                           "%s Hz at the mark %r (now %s)" % (hz, mark["text"], self.http.state()["frequency"]))
                    b.wait(lambda: b.element("slider-value").text == b.value("frequency") + " Hz",
                           "the value beside the slider")
                self.assertEqual(b.element("output-state").text, "Off")
                b.element("output").click()
                b.wait(lambda: self.http.state()["output"] and b.element("output-state").text == "On", "On")
                scpi.send("OUTP OFF")
                b.wait(lambda: b.element("output-state").text == "Off", "Off, from SCPI")

    def test_errors(self):
        """A bad frequency and a lost device show in the status line; a bad value sends nothing."""
        b = self.open()
        start = len(self.emulator.frames())
        for text, shown in (("60000", '"frequency" is a number 0 to 50000'), ("fast", 'Not a frequency: "fast"')):
            with self.subTest(text):
                b.type_frequency(text)
                b.wait(lambda: shown in b.status(), "the error")
                self.assertIn("error", b.element("status").get_attribute("class"))
        self.assertEqual(self.new_frames(start), [])
        self.assertEqual(self.http.state()["tuning"], 45000)
        self.emulator.kill()
        b.element("output").click()
        lost = ("The generator on %s stopped answering \u2014 check the cable; the instrument retries on the next "
                "command." % self.link)
        b.wait(lambda: b.status() == lost + " " + HARDWARE_ERROR, "the device's loss")
        self.assertEqual(b.element("status").find_element(By.TAG_NAME, "code").text, HARDWARE_ERROR,
                         "the SCPI error beside the words")
        self.assertIn("error", b.element("status").get_attribute("class"))
        b.wait(lambda: b.element("device").text.startswith("Lost: "), "the device line")
        # A page opened now says the same, from the state alone.
        late = self.open(DESKTOP)
        late.wait(lambda: late.status() == lost + " " + HARDWARE_ERROR, "the loss in a new page")
        # What it advises holds: the generator back on its port, the next command finds it.
        self.emulator = webrig.Emulator(self.link)
        b.element("output").click()
        for page in (b, late):
            page.wait(lambda: self.http.state()["connected"] and "error" not in page.element("status")
                      .get_attribute("class"), "the device found again", timeout=10)
            self.assertFalse(page.element("device").text.startswith("Lost: "))
        frames = self.wire(since=0)  # the new generator's
        # The click while lost did not turn it on, and the state never said it did: this one does.
        self.assertEqual(frames[-1], "S 00AFC8", "the output turned on")
        self.assertIn("I", [f[0] for f in frames[:-1]], "identified first: %s" % frames)

    def test_keyboard(self):
        """Tab, arrows, typing, Enter and Space alone: a triangle at 300 Hz, started."""
        b = self.open()
        b.driver.find_element(By.TAG_NAME, "h1").click()
        order = []
        for _ in range(13):
            b.press(Keys.TAB)
            order.append(b.focused())
        # Stop sweep is left out while no sweep runs, the sweep time while the sweep is stepped.
        self.assertEqual(order, ["waveform", "frequency", "slider", "output", "start", "stop", "points", "dwell",
                                 "log", "continuous", "sweep-start", "table-file", "preset"])
        for _ in range(12):
            b.press(Keys.TAB, shift=True)
        self.assertEqual(b.focused(), "waveform")
        b.press(Keys.ARROW_DOWN)
        b.wait(lambda: self.http.state()["function"] == "triangle", "the waveform by arrow")
        b.press(Keys.TAB)
        b.press("a", control=True)
        b.press("300", Keys.ENTER)
        b.wait(lambda: self.http.state()["tuning"] == 300 * 45, "the frequency by Enter")
        start = len(self.emulator.frames())
        b.press(Keys.TAB, Keys.TAB)
        self.assertEqual(b.focused(), "output")
        b.press(Keys.SPACE)
        self.wait_wire(start, 1)
        self.assertEqual(self.new_frames(start), ["T 0034BC"])

    def test_names(self):
        """Each control's accessible name and role, as chromium's accessibility tree gives them to a
        screen reader, and the waveforms' names."""
        b = self.open(DESKTOP)

        def names():
            tree = b.driver.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
            return {(n.get("role", {}).get("value"), n.get("name", {}).get("value")) for n in tree
                    if not n.get("ignored")}

        found = names()
        expected = [("combobox", "Waveform"), ("textbox", "Frequency (Hz)"), ("slider", "Frequency slider"),
                    ("switch", "Output"), ("spinbutton", "Start (Hz)"), ("spinbutton", "Stop (Hz)"),
                    ("spinbutton", "Points"), ("spinbutton", "Dwell (ms)"), ("checkbox", "Logarithmic"),
                    ("checkbox", "Continuous"), ("spinbutton", "Sweep time (s)"),
                    ("button", "Start sweep"), ("button", "Stop sweep"), ("button", "Table file"),
                    ("combobox", "Preset"), ("button", "Start from a preset"), ("status", None)]
        for role, name in expected:
            with self.subTest(name or role):
                self.assertTrue(any(r == role and (name is None or n == name) for r, n in found),
                                sorted(x for x in found if x[0] == role))
        # The drawing takes the empty state's place once there is a table.
        self.assertNotIn(("application", "Draw table"), found)
        self.assertEqual(self.http.json("PUT", "/api/table", {"values": list(range(0, 256, 2))})[0], 200)
        b.wait(lambda: ("application", "Draw table") in names(), "the drawing's name")
        options = [o.text for o in Select(b.element("waveform")).options]
        self.assertEqual(options, [name for name, _ in WAVEFORMS])

    def test_layouts(self):
        """At 390 x 844 and 1280 x 800: nothing wider than the screen, nothing cut (the longest preset
        name whole), no serious or critical axe violation, and the README's screenshots."""
        wobble = [round(127.5 + 100 * math.sin(2 * math.pi * i / 128)) + (20 if i % 16 < 8 else -20)
                  for i in range(128)]
        self.assertEqual(self.http.json("PUT", "/api/table", {"values": wobble})[0], 200)
        self.assertEqual(self.http.json("PATCH", "/api/state", {"function": "arb", "frequency": 440,
                                                                "output": True})[0], 200)
        with open(OPTIONS.axe) as f:
            axe = f.read()
        for size in (PHONE, DESKTOP):
            with self.subTest("%dx%d" % size):
                b = self.open(size)
                b.wait(lambda: b.status() == "Arb 440.00 Hz", "the state shown")
                overflow = b.driver.execute_script("return document.documentElement.scrollWidth")
                self.assertLessEqual(overflow, size[0], "no sideways scrolling")
                self.assertEqual(b.cut(), [])
                self.assertEqual((b.element("slider-value").text, b.element("output-state").text),
                                 ("440 Hz", "On"))
                b.driver.execute_script(axe)
                result = b.driver.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "axe.run(document, {resultTypes: ['violations']}).then(r => done(r.violations));")
                bad = [(v["id"], v["impact"], [n["target"] for n in v["nodes"]]) for v in result
                       if v["impact"] in ("serious", "critical")]
                self.assertEqual(bad, [])
                others = [(v["id"], v["impact"]) for v in result]
                print("axe at %dx%d: %d violations below serious %s" % (size + (len(others), others)))
                b.driver.execute_script("document.activeElement.blur()")
                os.makedirs(OPTIONS.shots, exist_ok=True)
                b.driver.save_screenshot(os.path.join(OPTIONS.shots, "web-panel-%dx%d.png" % size))


class TokenPanel(BrowserTest):
    server_args = ("--http-token", "s3cret-token")

    def test_printed_address(self):
        """The printed address with its token: the panel works on the cookie it sets, the token leaves the
        address bar; without it the page says what to open."""
        b = self.open()
        self.assertEqual(b.driver.current_url, "http://127.0.0.1:%d/" % self.server.http_port)
        start = len(self.emulator.frames())
        b.element("output").click()
        self.wait_wire(start, 1)
        self.assertEqual(self.new_frames(start), ["S 00AFC8"])
        self.scpi().send("FREQ 777")
        b.wait(lambda: b.value("frequency") == "777", "the event stream, on the cookie too")
        stranger = self.open(url="http://127.0.0.1:%d/" % self.server.http_port, ready=False)
        self.assertIn("asks for its token", stranger.driver.find_element(By.TAG_NAME, "h1").text)


class CrossSite(BrowserTest):
    """A page of another site (another loopback port) posts SCPI to the raw socket, as it may."""

    PAGE = """<!doctype html><title>loading</title><script>
fetch("http://127.0.0.1:%d/", {method: "POST", mode: "no-cors", body: "FREQ 4321;OUTP ON;*OPC?\\n"})
  .then(() => { document.title = "answered"; }, e => { document.title = "failed: " + e; });
</script>"""

    def site(self, page):
        """http://127.0.0.1:PORT/ answering page, for the test's length."""
        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return "http://127.0.0.1:%d/" % server.server_address[1]

    def test_fetch_to_the_scpi_port(self):
        """fetch() with mode no-cors to the SCPI port: refused at its request line, nothing carried out."""
        start = len(self.emulator.frames())
        b = self.open(url=self.site(self.PAGE % self.server.scpi_port), ready=False)
        settled = until(lambda: b.driver.title != "loading", 10)
        logged = until(lambda: any("closed the SCPI connection" in m for m in self.server.messages), 5)
        print("the page's fetch: %s" % b.driver.title)
        self.assertEqual(self.scpi().ask("FREQ?;OUTP?;:SYST:ERR?"), '1.000000000E+03;0;+0,"No error"')
        self.assertEqual(self.new_frames(start), [], "nothing on the wire")
        self.assertEqual(self.http.state()["frequency"], 1000)
        self.assertTrue(settled, "the fetch ends at once: the connection is closed")
        self.assertTrue(logged, self.server.messages)
        refused = [m for m in self.server.messages if "closed the SCPI connection" in m]
        self.assertIn("it sent an HTTP request line", refused[0])

if __name__ == "__main__":
    parse_args()
    unittest.main(verbosity=2)
