"""Fails when the Python suites left anything in their temporary folder (homes, emulator state
with private keys), names what was left, and removes it and the folder."""
import os
import shutil
import sys


def main(folder):
    left = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    for name in left:
        path = os.path.join(folder, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.unlink(path)
    if os.path.isdir(folder):
        os.rmdir(folder)
    if left:
        print("left behind in %s: %s" % (folder, ", ".join(left)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
