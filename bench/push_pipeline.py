#!/usr/bin/env python3
"""Where agent A's small pushes spend their time, from the logs `two_agent_sync_bench.py
--keep-logs DIR` keeps (A's log at the product's trace level 3 and the emulator's events.jsonl).

    bench/push_pipeline.py DIR

For every file A pushed it takes, from A's log: the sync item's creation ("Create sync item"),
the cache copy's answer (the upload command's CACHE_RESPONSE), "Sync request push file", the
upload's start ("Starting upload chunk") and end ("File upload end") and the push's answer on the
sync side ("Sync push request finished"); from the emulator's events: the push frame's arrival and
the upload's answer. It prints when each step first and last happened (seconds from the first
item), the mean, median and 90th percentile of each step, A's push rate from the first push to the
last answer (and in the largest wave of answers when there are several), and how many files were
between two steps at twelve moments of that span. Files are matched by name (the bench's names are
unique). Log times have millisecond resolution: a step of
under a millisecond shows as its mean over all files.
"""
import collections
import datetime
import glob
import json
import os
import re
import statistics
import sys

NAME = re.compile(r"(file-\d+\.bin)")
STEPS = ["create", "cached", "push", "upload start", "upload end", "service got push", "service answer",
         "answer at sync"]


def stamp(line):
    when = datetime.datetime.strptime(line[:23], "%Y.%m.%d %H:%M:%S.%f")
    return when.replace(tzinfo=datetime.timezone.utc).timestamp()


def read_agent(path, files):
    names = {}
    for line in open(path, errors="replace"):
        if "Create sync item: file" in line:
            m = re.search(r" id=(\d+) .*?name=(file-\d+\.bin)", line)
            if m:
                names[m.group(1)] = m.group(2)
                files[m.group(2)].setdefault("create", stamp(line))
        elif "UploadFileCommand process file response" in line and "CACHE_RESPONSE" in line:
            m = re.search(r"ID (\d+) ", line)
            if m and m.group(1) in names:
                files[names[m.group(1)]].setdefault("cached", stamp(line))
        elif "Sync request push file:" in line:
            m = re.search(r'"filename":"(file-\d+\.bin)"', line)
            if m:
                files[m.group(1)].setdefault("push", stamp(line))
        elif "Starting upload chunk" in line or "File upload end:" in line:
            m = NAME.search(line)
            if m:
                files[m.group(1)].setdefault("upload start" if "Starting" in line else "upload end", stamp(line))
        elif "Sync push request finished:" in line:
            m = re.search(r"ID (\d+) ", line)
            if m and m.group(1) in names:
                files[names[m.group(1)]].setdefault("answer at sync", stamp(line))


def read_emulator(path, files):
    frames = {}
    for line in open(path):
        event = json.loads(line)
        if event.get("event") == "frame" and event.get("name") == "cl_sync_push_file":
            frames[(event["connection"], event["id"])] = event["time"]
        elif event.get("event") == "upload" and event.get("request_type") == 158:
            m = NAME.search(event.get("end_file", ""))
            if not m:
                continue
            files[m.group(1)]["service answer"] = event["time"]
            got = frames.get((event["connection"], event["request_id"]))
            if got is not None:
                files[m.group(1)]["service got push"] = got


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    logs = sorted(glob.glob(os.path.join(folder, "agent-RA*.log")))
    events = os.path.join(folder, "emulator-events.jsonl")
    if not logs or not os.path.exists(events):
        sys.exit("no agent-RA*.log or emulator-events.jsonl in %s" % folder)
    files = collections.defaultdict(dict)
    read_agent(logs[0], files)
    read_emulator(events, files)
    whole = [f for f in files.values() if "push" in f and "answer at sync" in f]
    if not whole:
        sys.exit("no push with its answer in %s" % logs[0])
    steps = [s for s in STEPS if all(s in f for f in whole)]
    zero = min(f[steps[0]] for f in whole)
    print("%d files pushed and answered (%d named in A's log)" % (len(whole), len(files)))
    for step in steps:
        times = [f[step] - zero for f in whole]
        print("  %-17s first %7.3f s  last %7.3f s" % (step, min(times), max(times)))
    for a, b in zip(steps, steps[1:]):
        spans = sorted((f[b] - f[a]) * 1000 for f in whole)
        print("  %17s -> %-17s mean %8.2f ms  median %8.2f  p90 %8.2f" % (
            a, b, statistics.mean(spans), spans[len(spans) // 2], spans[int(len(spans) * 0.9)]))
    first = min(f["push"] for f in whole)
    last = max(f["answer at sync"] for f in whole)
    print("A's pushes: %.0f files a second from the first push to the last answer (%.3f s)" % (
        len(whole) / (last - first), last - first))
    # The watcher may hand over a first few files at once and the rest after its gathering
    # window: the answers fall into waves apart by more than half a second, and the largest
    # wave shows the pace.
    answers = sorted(f["answer at sync"] for f in whole)
    waves, start = [], 0
    for i in range(1, len(answers) + 1):
        if i == len(answers) or answers[i] - answers[i - 1] > 0.5:
            waves.append(answers[start:i])
            start = i
    wave = max(waves, key=len)
    if len(waves) > 1 and len(wave) > 1:
        print("A's pushes in the largest wave of answers: %.0f files a second (%d files in %.3f s)" % (
            (len(wave) - 1) / (wave[-1] - wave[0]), len(wave), wave[-1] - wave[0]))
    print("files between two steps (columns: each step to the next) at twelve moments:")
    print("  %8s  %s" % ("s", "  ".join("%6d" % i for i in range(1, len(steps)))))
    for i in range(12):
        moment = first + (last - first) * i / 11
        counts = [sum(1 for f in whole if f[a] <= moment < f[b]) for a, b in zip(steps, steps[1:])]
        print("  %8.3f  %s" % (moment - zero, "  ".join("%6d" % c for c in counts)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
