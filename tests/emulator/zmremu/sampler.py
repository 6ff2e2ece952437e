"""A stack sampler for finding where the emulator's one interpreter spends its time.

    ZMREMU_SAMPLE=/path/stacks.txt python3 -m zmremu ...

samples every thread's Python stack every few milliseconds and, at the stop, writes one line per
distinct stack, "thread;outer;...;inner microseconds", the folded form flame-graph tools read. A
sample weighs the CPU time its thread used since the thread's previous sample (the thread's own
CPU clock), so a thread blocked in a queue, a lock or a socket weighs nothing even where its
innermost Python frame is the caller of the blocking call.

cProfile sees one thread only and perf sees the interpreter, not the Python frames of 3.11, so
this is the one view of the connection, hashing and fan-out threads together.
"""

import collections
import sys
import threading
import time

class Sampler:
    def __init__(self, path, interval=0.002):
        self.path = path
        self.interval = interval
        self.counts = collections.Counter()
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="sampler", daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        me = threading.get_ident()
        last = {}
        while not self._stop.wait(self.interval):
            names = {t.ident: t.name for t in threading.enumerate()}
            for ident, frame in sys._current_frames().items():
                if ident == me:
                    continue
                try:
                    used = time.clock_gettime_ns(time.pthread_getcpuclockid(ident))
                except OSError:  # the thread ended since the frames were taken
                    continue
                spent, last[ident] = used - last.get(ident, 0), used
                if spent <= 0:
                    continue
                parts = []
                while frame is not None:
                    code = frame.f_code
                    parts.append("%s (%s:%d)" % (code.co_name, code.co_filename.rsplit("/", 1)[-1],
                                                 frame.f_lineno))
                    frame = frame.f_back
                parts.reverse()
                thread = names.get(ident, "thread-%d" % ident)
                # Threads of one kind share a name stem ("Thread-12 (serve)"): fold the numbers.
                stem = thread.split(" (", 1)[-1].rstrip(")") if " (" in thread else thread
                self.counts[";".join([stem] + parts)] += spent // 1000
            self.samples += 1

    def stop(self):
        self._stop.set()
        self._thread.join()
        with open(self.path, "w", encoding="utf-8") as out:
            out.write("# %d samples; threads alive at the stop, CPU in s:" % self.samples)
            for t in threading.enumerate():
                try:
                    used = time.clock_gettime(time.pthread_getcpuclockid(t.ident))
                except (OSError, TypeError):
                    continue
                out.write(" %s=%.2f" % (t.name, used))
            out.write("\n")
            for stack, count in self.counts.most_common():
                out.write("%s %d\n" % (stack, count))


def summary(path, top=30):
    """CPU microseconds per innermost function and per thread, from a file stop() wrote."""
    by_leaf, by_thread, by_frame, total = (collections.Counter(), collections.Counter(),
                                           collections.Counter(), 0)
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            if line.startswith("#"):
                print(line.strip())
                continue
            stack, count = line.rsplit(" ", 1)
            count = int(count)
            frames = stack.split(";")
            total += count
            by_thread[frames[0]] += count
            by_leaf[frames[-1]] += count
            # Inclusive: a function counts once per stack, however often it recurses.
            for name in {f.split(" (", 1)[0] + " (" + f.split(" (", 1)[1].split(":", 1)[0] + ")"
                         for f in frames[1:]}:
                by_frame[name] += count
    return total, by_thread.most_common(top), by_leaf.most_common(top), by_frame.most_common(top)


if __name__ == "__main__":
    total, threads, leaves, inclusive = summary(sys.argv[1])
    print("CPU sampled: %.2f s" % (total / 1e6))
    for name, count in threads:
        print("  %6d %5.1f%%  %s" % (count, 100.0 * count / max(total, 1), name))
    print("innermost:")
    for name, count in leaves:
        print("  %6d %5.1f%%  %s" % (count, 100.0 * count / max(total, 1), name))
    print("inclusive, per function:")
    for name, count in inclusive:
        print("  %6d %5.1f%%  %s" % (count, 100.0 * count / max(total, 1), name))
