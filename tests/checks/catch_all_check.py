#!/usr/bin/env python3
"""Every catch-all of the production code (Agent/, common/, platform/; not tests) says what it
caught: its block calls one of the helpers that name the exception (LogCurrentException and its
kin in common/base/SwallowedException.h) or hands the exception to a handler that does. An empty
catch-all, or one that only logs "unknown exception", hides the one fact a reader of the log
needs. Prints the count of catch-alls and each one that says nothing; fails on any.

Usage: catch_all_check.py SOURCE_DIR"""
import os
import re
import sys

FOLDERS = ("Agent", "common", "platform")
# What names the caught exception, in the block itself or in the handler it calls.
NAMING = ("LogCurrentException(", "LogSwallowedException(", "CountSwallowedException(", "ReportSwallowedException(",
          "CaughtException(", "CurrentExceptionText(", "current_exception(",
          # Handlers that name the exception themselves (each calls one of the above).
          "ProcessException(", "HandleDbException(", "HandleFailure(", "ReportCaught(", "DefaultReport(",
          "VELKO_SYNC_GUARD(")
# The helpers themselves mark their own catch-alls, which are what a report that failed (no memory)
# or an exception without a text falls back on; they are counted apart.
HELPER_MARK = "// the exception helper itself"
CATCH_ALL = re.compile(r"catch\s*\(\s*\.\.\.\s*\)\s*\{")


def production_sources(root):
    for folder in FOLDERS:
        for base, dirs, files in os.walk(os.path.join(root, folder)):
            dirs[:] = [d for d in dirs if d != "testing"]
            for name in files:
                if not name.endswith((".cpp", ".h")) or name.endswith(("_test.cpp", "_test.h")):
                    continue
                yield os.path.join(base, name)


def strip_comments_and_strings(text):
    """The text with comments and string/char literals blanked (same length, same lines)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def catch_alls(path):
    """(line, block text, marked as a helper's own) of each catch-all of the file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    code = strip_comments_and_strings(text)
    lines = text.split("\n")
    for match in CATCH_ALL.finditer(code):
        depth, i = 1, match.end()
        while i < len(code) and depth:
            depth += {"{": 1, "}": -1}.get(code[i], 0)
            i += 1
        line = code.count("\n", 0, match.start()) + 1
        yield line, code[match.end():i - 1], HELPER_MARK in lines[line - 1]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    total, helpers, silent = 0, 0, []
    for path in sorted(production_sources(root)):
        for line, block, helper in catch_alls(path):
            total += 1
            if helper:
                helpers += 1
            elif not any(token in block for token in NAMING):
                silent.append("%s:%d" % (os.path.relpath(path, root), line))
    print("catch (...) in production code: %d (%d in the exception helpers themselves), saying nothing of what "
          "they caught: %d" % (total, helpers, len(silent)))
    for place in silent:
        print("  " + place)
    return 1 if silent else 0


if __name__ == "__main__":
    sys.exit(main())
