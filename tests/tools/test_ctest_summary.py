"""make test's closing lines (tools/ctest-summary.py) on the results of a real
ctest run: each skipped suite named with the reason it gave and the command
that runs it, then the counts."""
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "ctest-summary.py")
spec = importlib.util.spec_from_file_location("ctest_summary", TOOL)
ctest_summary = importlib.util.module_from_spec(spec)
spec.loader.exec_module(ctest_summary)

# name, shell command, skipped with 77
SUITES = [
    ("netns", "echo setting up; echo 'SKIP: network namespaces need root'; exit 77", True),
    ("tmpfs", "echo 'no mount namespace here'; exit 77", True),
    ("quiet", "exit 77", True),
    ("fine", "echo ok", False),
    ("broken", "echo wrong; exit 1", False),
]


class Summary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        source, build = os.path.join(cls.dir.name, "src"), os.path.join(cls.dir.name, "build")
        os.mkdir(source)
        with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.16)\nproject(fixture NONE)\nenable_testing()\n")
            for name, command, skips in SUITES:
                f.write('add_test(NAME %s COMMAND sh -c "%s")\n' % (name, command))
                if skips:
                    f.write("set_tests_properties(%s PROPERTIES SKIP_RETURN_CODE 77)\n" % name)
        subprocess.run(["cmake", "-S", source, "-B", build], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["ctest", "--output-junit", "results.xml"], cwd=build, stdout=subprocess.DEVNULL)
        cls.results = os.path.join(build, "results.xml")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_lines(self):
        results = ElementTree.parse(self.results).getroot()
        command = "env QT_QPA_PLATFORM=offscreen ctest -R '^(netns|tmpfs|quiet)$' --output-on-failure"
        reasons = ["Skipped, and why:",
                   "  netns  network namespaces need root",
                   "  tmpfs  no mount namespace here",
                   "  quiet  it said nothing (ctest -V shows its output)"]
        counts = "tests: 1 passed, 1 failed, 3 skipped"
        rows = [
            ("a user: how to run them as root", False, "They run as root: cd build && sudo " + command),
            ("root: skipped for another reason", True, "Once that is mended: cd build && " + command),
        ]
        for what, root, how in rows:
            with self.subTest(what):
                self.assertEqual(ctest_summary.summary(results, "build", root), reasons + [how, counts])

    def test_nothing_skipped(self):
        results = ElementTree.fromstring('<testsuite><testcase name="a" status="run"><system-out/></testcase>'
                                         '</testsuite>')
        self.assertEqual(ctest_summary.summary(results, "build", False), ["tests: 1 passed, 0 failed, 0 skipped"])

    def test_as_a_program(self):
        done = subprocess.run([sys.executable, TOOL, self.results, "build"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines()[-1], "tests: 1 passed, 1 failed, 3 skipped")
        missing = subprocess.run([sys.executable, TOOL, self.results + ".none", "build"], capture_output=True,
                                 text=True)
        self.assertEqual(missing.returncode, 1)
        self.assertIn("no test results", missing.stderr)


if __name__ == "__main__":
    unittest.main()
