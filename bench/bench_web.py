"""The web panel's first load on loopback, in Debian's headless chromium:
from navigation start to DOMContentLoaded and to the first state shown,
for a browser's very first load and over repeated fresh loads (the server
sends no-store, so each load fetches the page, its CSS and script again).

Run as: python3 bench_web.py --server PATH/ddsctl --emulator PATH/dds-emulator
"""
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import webrig  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402

LOADS = 30
TIMING = """
const n = performance.getEntriesByType('navigation')[0];
return [n.domContentLoadedEventEnd - n.startTime, n.transferSize, n.responseEnd - n.requestStart];
"""


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                     "--disable-extensions", "--user-data-dir=" + profile, "--window-size=1280,800"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def load(driver, url):
    driver.get(url)
    content_loaded, _, _ = driver.execute_script(TIMING)
    # The first state event filled the frequency field.
    end = time.monotonic() + 5
    while not driver.execute_script("return document.getElementById('frequency').value") and time.monotonic() < end:
        time.sleep(0.002)
    shown = driver.execute_script("return performance.now()")
    return content_loaded, shown


def main():
    webrig.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        link = os.path.join(directory, "ttyDDS")
        emulator = webrig.Emulator(link)
        server = webrig.Server(link)
        url = server.url
        try:
            driver = browser(os.path.join(directory, "profile"))
            first, first_shown = load(driver, url)
            loads = [load(driver, url) for _ in range(LOADS)]
            driver.quit()
        finally:
            server.stop()
            emulator.stop()
    content = [c for c, _ in loads]
    shown = [s for _, s in loads]
    print("%-34s %-34s %-34s %s" % ("web panel (chromium, loopback)", "measured", "", "target"))
    print("%-34s %-34s %-34s %s" % ("first load -> DOMContentLoaded", "%.1f ms" % first,
                                    "state shown at %.1f ms" % first_shown, "< 100 ms"))
    print("%-34s %-34s %-34s %s" % ("fresh load -> DOMContentLoaded", "p50 %.1f max %.1f ms (%d loads)"
                                    % (statistics.median(content), max(content), LOADS),
                                    "state shown p50 %.1f ms" % statistics.median(shown), "< 100 ms"))


if __name__ == "__main__":
    main()
