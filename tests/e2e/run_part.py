"""Runs one part of a suite, so that CTest can run a long suite's parts side by side:
    python3 run_part.py PART/PARTS NAME...
The test ids NAME stands for (a module, a class, a test), in name order, are dealt out to the
parts in turn; this runs those dealt to PART (counted from 1). A case added to the suite lands in
one of the parts on its own. A part that gets no case fails: the suite has fewer cases than parts.
"""
import sys
import unittest


def cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from cases(test)
        else:
            yield test


def main(argv):
    try:
        part, parts = (int(n) for n in argv[1].split("/"))
        names = argv[2:]
        if not names or not 1 <= part <= parts:
            raise ValueError
    except (IndexError, ValueError):
        print(__doc__, file=sys.stderr)
        return 2
    found = sorted(cases(unittest.defaultTestLoader.loadTestsFromNames(names)), key=lambda t: t.id())
    # Kept in name order: unittest runs a class's setUpClass once for neighbouring cases.
    mine = [t for n, t in enumerate(found) if n % parts == part - 1]
    if not mine:
        print("part %d of %d of %s holds no case (%d in all)" % (part, parts, " ".join(names), len(found)),
              file=sys.stderr)
        return 1
    result = unittest.TextTestRunner(verbosity=2).run(unittest.TestSuite(mine))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
