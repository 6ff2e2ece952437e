#!/usr/bin/env python3
"""Prints, for each test that did not pass in a CTest log (Testing/Temporary/LastTest.log), the
lines of its output that say why: CI keeps only the end of a run's output, where the failed tests'
full outputs are long gone."""
import os
import re
import sys

WHY = re.compile(r"Failure|FAIL|Error|ERROR|error:|Assertion|AssertionError|Expected|Which is|"
                 r"not equal|problems?|WARNING: ThreadSanitizer|AddressSanitizer|LeakSanitizer|"
                 r"runtime error|Timeout|timed out|Traceback|left behind|Killed|Segmentation|Abort")
PER_TEST = 14
WIDTH = 220
# A Python assertion's message spans lines (the suites print the trees and the agents' state
# there): that many lines after each "AssertionError" are kept as they are.
AFTER_ASSERTION = 30
# The agents' trace lines that merely name a timer match WHY without saying anything.
NOISE = re.compile(r"dbus-daemon|::\w*Timeout\b")


def failed_names(path):
    """The names in CTest's LastTestsFailed.log ("<number>:<name>" a line)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return {line.strip().split(":", 1)[-1] for line in f if line.strip()}
    except OSError:
        return None


def digest(path):
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError as e:
        print("  (no test log: %s)" % e)
        return
    failed = failed_names(os.path.join(os.path.dirname(path), "LastTestsFailed.log"))
    for block in re.split(r"\n-{20,}\n\n", text):
        head = re.search(r"^\d+/\d+ Test: (\S+)", block, re.M)
        if not head or (failed is not None and head.group(1) not in failed):
            continue
        if re.search(r"^Test Passed\.|^Test Pass Reason", block, re.M) or "Test Disabled" in block \
                or "Test Skipped" in block or "Test Not Run" in block:
            continue
        if not re.search(r"^Test (Failed|Timeout)|^Test Failed|Test time", block, re.M):
            continue
        output = block.split("Output:\n", 1)[-1].split("<end of output>", 1)[0]
        all_lines = output.splitlines()
        lines = [l for l in all_lines if WHY.search(l) and not NOISE.search(l)]
        status = re.findall(r"^(Test \w+.*)$", block, re.M)
        print("  %s: %s" % (head.group(1), status[-1] if status else "did not pass"))
        for line in lines[-PER_TEST:]:
            print("    " + line.strip()[:WIDTH])
        for i, line in enumerate(all_lines):
            if line.startswith("AssertionError"):
                print("    -- the assertion's message:")
                for more in all_lines[i + 1:i + 1 + AFTER_ASSERTION]:
                    if re.match(r"^(-{20,}|={20,})$", more):
                        break
                    print("      " + more.rstrip()[:WIDTH])


if __name__ == "__main__":
    for log in sys.argv[1:]:
        digest(log)
