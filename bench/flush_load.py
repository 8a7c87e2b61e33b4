#!/usr/bin/env python3
"""What one flushed overwrite costs while other writers use the same disk.

The in-flight mark is a small overwrite in place followed by fdatasync. On a
disk with a write cache a flush writes out the whole cache, so its cost
depends on what else was written just before it, not only on its own bytes.
This probe times the same overwrite alone and while N writer processes
create, write and (or not) flush small files in the same folder, as a
burst's filings do.

  python3 bench/flush_load.py [FOLDER]   (default: build/flush-load)

It measures and asserts nothing; it touches only FOLDER.
"""
import os
import statistics
import sys
import multiprocessing
import time

ROUNDS = 400


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.normpath(os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "flush-load"))
    os.makedirs(folder, exist_ok=True)
    mark_path = os.path.join(folder, "mark")
    with open(mark_path, "wb") as f:
        f.write(b" " * 600)
        f.flush()
        os.fsync(f.fileno())
    mark = os.open(mark_path, os.O_WRONLY)
    stop = multiprocessing.Event()

    def writer(k, flush):
        i = 0
        while not stop.is_set():
            path = os.path.join(folder, f"w{k}-{i % 200}")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.write(fd, b"y" * 1500)
            if flush:
                os.fsync(fd)
            os.close(fd)
            i += 1
            if not flush:
                time.sleep(0.0002)

    def marks():
        took = []
        for i in range(ROUNDS):
            os.pwrite(mark, b"Sent at: %d" % i, 0)
            t0 = time.perf_counter()
            os.fdatasync(mark)
            took.append((time.perf_counter() - t0) * 1e6)
            time.sleep(0.0005)
        return statistics.median(took), statistics.mean(took)

    print(f"flushed overwrite in {folder}, {ROUNDS} rounds: median; mean")
    median, mean = marks()
    print(f"  alone                                  {median:6.0f}; {mean:6.0f} us")
    for threads, flush in [(4, False), (4, True), (8, True)]:
        stop.clear()
        pool = [multiprocessing.Process(target=writer, args=(k, flush)) for k in range(threads)]
        for t in pool:
            t.start()
        time.sleep(0.3)
        median, mean = marks()
        stop.set()
        for t in pool:
            t.join()
        what = "writing and flushing" if flush else "writing, not flushing"
        print(f"  beside {threads} writers {what:<22} {median:6.0f}; {mean:6.0f} us")
    os.close(mark)
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    os.rmdir(folder)


if __name__ == "__main__":
    main()
