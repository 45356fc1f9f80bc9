#!/usr/bin/python3
"""The closing lines of `make test`: each suite CTest skipped, with the reason
it gave (its "SKIP: ..." line, else its last line), how to run those suites,
and the counts. Reads the results ctest wrote with --output-junit.

usage: ctest-summary.py RESULTS_XML BUILD_DIR
"""
import os
import sys
import xml.etree.ElementTree as ElementTree


def reason(output):
    """What a skipped suite said about why: its SKIP line, else its last line."""
    lines = [line.strip() for line in (output or "").splitlines() if line.strip()]
    said = [line for line in lines if line.startswith("SKIP:")]
    if said:
        return said[-1][len("SKIP:"):].strip()
    return lines[-1] if lines else "it said nothing (ctest -V shows its output)"


def summary(results, build, root):
    """The lines to print for the parsed results."""
    cases = results.findall("testcase")
    skipped = [(case.get("name"), reason(case.findtext("system-out"))) for case in cases
               if case.find("skipped") is not None]
    failed = sum(1 for case in cases if case.get("status") == "fail")
    lines = []
    if skipped:
        width = max(len(name) for name, _ in skipped)
        lines.append("Skipped, and why:")
        lines += ["  %-*s  %s" % (width, name, why) for name, why in skipped]
        names = "|".join(name for name, _ in skipped)
        command = "env QT_QPA_PLATFORM=offscreen ctest -R '^(%s)$' --output-on-failure" % names
        if root:
            lines.append("Once that is mended: cd %s && %s" % (build, command))
        else:
            lines.append("They run as root: cd %s && sudo %s" % (build, command))
    lines.append("tests: %d passed, %d failed, %d skipped" % (len(cases) - failed - len(skipped), failed,
                                                             len(skipped)))
    return lines


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        results = ElementTree.parse(sys.argv[1]).getroot()
    except (OSError, ElementTree.ParseError) as e:
        print("no test results to sum up: %s" % e, file=sys.stderr)
        return 1
    print("\n".join(summary(results, sys.argv[2], os.geteuid() == 0)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
