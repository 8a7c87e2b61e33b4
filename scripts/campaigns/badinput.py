#!/usr/bin/env python3
"""Bad-input campaign: INP files that are empty, binary garbage or huge, with
names in other scripts or with spaces, with a name already taken in the
processing folder or the archive, written slowly, held open by a writer;
config files with every syntax error (at start and as a reload); a read-only
archive folder, a full disk and an archive on another filesystem (the last
three need root, to mount small tmpfs folders; without root they are skipped
and the report says so).

The agent must never crash, never lose a file, never sign one twice, and say
in its log what happened. The last line reads
  badinput: inputs=N ok=O failed=F lost=L duplicates=D crashed=C skipped=S
"""

import argparse
import json
import os
import random
import subprocess
import sys
import threading
import time

import lib
from lib import log

HUGE_MB = 40  # --huge-mb


def items_in(text):
    return sum(1 for line in text.split("\n") if line.startswith("S;"))


class Campaign:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.work = lib.fresh_work(args.work)
        self.sim = lib.Sim(args.build, self.work)
        self.next_tag = 0
        self.results = []  # (label, ok, note)
        self.agents = []
        self.skipped = []
        self.mounts = []

    def tag(self):
        self.next_tag += 1
        return f"{self.next_tag:06d}"

    def install(self, name, **overrides):
        folder = os.path.join(self.work, name)
        os.makedirs(folder)
        a = lib.Agent(self.args.build, folder, self.sim.endpoint, **overrides)
        self.agents.append(a)
        return a

    def result(self, label, ok, note):
        self.results.append((label, ok, note))
        log(f"  {'ok  ' if ok else 'FAIL'} {label}: {note}")

    # Where the file with `tag` ended: [(kind, day dir, name)].
    def where(self, agent, tag):
        out = []
        for kind, root in (("archive", agent.dir("ArchiveDir")), ("error", agent.dir("ErrorDir"))):
            for day, name in lib.filed(root):
                if lib.tag_of(os.path.join(day, name)) == tag:
                    out.append((kind, day, name))
        return out

    def signed_items(self, tag):
        """Item counts of every signing of the invoice with `tag`."""
        out = []
        with open(self.sim.journal, encoding="utf-8", errors="replace") as f:
            for line in f:
                if f"ZRNTAG-{tag}" in line:
                    req = json.loads(json.loads(line)["requestBody"])
                    out.append(len(req["invoiceRequest"]["items"]))
        return out

    def expect_once(self, agent, label, tag, content, want=None, name=None, limit=60):
        """The file ends once; `want` is "archive", a reason prefix, or None
        (either place is right). The archived INP holds the bytes written and
        the terminal signed all of its items once."""
        lib.wait_until(lambda: self.where(agent, tag), limit, step=0.2)
        time.sleep(0.3)
        places = self.where(agent, tag)
        signed = self.signed_items(tag)
        if len(places) != 1:
            self.result(label, False, f"filed {len(places)} times: {places}")
            return
        kind, day, got_name = places[0]
        reason = lib.reason_of(day, got_name) if kind == "error" else None
        where = "archive" if kind == "archive" else f"error: {reason}"
        problems = []
        if want == "archive" and kind != "archive":
            problems.append("expected the archive")
        if want not in (None, "archive") and (reason is None or not reason.startswith(want)):
            problems.append(f"expected the reason {want}...")
        if name is not None and got_name != name:
            problems.append(f"filed as {got_name!r}, expected {name!r}")
        if len(signed) > 1:
            problems.append(f"signed {len(signed)} times")
        if kind == "archive":
            with open(os.path.join(day, got_name), "rb") as f:
                if f.read() != content:
                    problems.append("the archived file differs from what was written")
            want_items = items_in(content.decode("latin-1"))
            if signed and signed[0] != want_items:
                problems.append(f"the terminal signed {signed[0]} of its {want_items} items")
            if not os.path.exists(os.path.join(day, got_name + ".response.json")):
                problems.append("no .response.json")
        if kind == "error" and reason is None:
            problems.append("no reason record")
        self.result(label, not problems, f"{got_name!r} -> {where[:160]}" +
                    (f"; {'; '.join(problems)}" if problems else ""))

    # --- INP files -------------------------------------------------------

    def inputs(self):
        log("== INP files")
        a = self.install("inputs")
        a.start()
        cases = []

        def drop(label, name, content, want, expect_name=None, staging=True):
            t = self.tag() if b"ZRNTAG-" not in content else lib.TAG_RE.search(content.decode("latin-1")).group(1)
            a.drop(name, content, staging=staging)
            cases.append((label, t, content, want, expect_name))

        # Empty: no tag inside, so it is found by name.
        a.drop("empty.INP", b"")
        t = self.tag()
        drop("binary garbage", f"G{t}.INP",
             bytes(self.rng.randrange(256) for _ in range(65536)) + f"ZRNTAG-{t}".encode(), "Parse error: ")
        t = self.tag()
        line = b"X;" + b"#" * 97 + b"\r\n"
        drop(f"huge garbage ({HUGE_MB} MB)", f"H{t}.INP",
             f"ZRNTAG-{t}\r\n".encode() + line * (HUGE_MB * 10000), "Parse error: ")
        t = self.tag()
        drop(f"huge sale (~{HUGE_MB // 2} MB, 400000 items)", f"S{t}.INP", lib.sale(t, lines=400000), None)
        names = ["Кириловица {}.INP", "čćžšđ ČĆŽŠĐ {}.INP", "中文 {}.inp", "ελληνικά {}.INP",
                 "K 42 with  spaces {}.INP", " leading blank {}.INP"]
        for name in names[::3] if self.args.short else names:
            t = self.tag()
            drop(f"name {name.format('')!r}", name.format(t), lib.sale(t), "archive", name.format(t))

        # A name taken in the processing folder and in the archive.
        t = self.tag()
        foreign = lib.sale(self.tag())
        with open(os.path.join(a.dir("ProcessingDir"), f"P{t}.INP"), "wb") as f:
            f.write(foreign)
        drop("name taken in the processing folder", f"P{t}.INP", lib.sale(t), "archive", f"P{t} (2).INP")
        t = self.tag()
        from datetime import date
        day = os.path.join(a.dir("ArchiveDir"), date.today().isoformat())
        os.makedirs(day, exist_ok=True)
        with open(os.path.join(day, f"A{t}.INP"), "wb") as f:
            f.write(b"FOREIGN ARCHIVED FILE")
        drop("name taken in the archive", f"A{t}.INP", lib.sale(t), "archive", f"A{t} (2).INP")

        # Writers: slow but steady; held open after the last byte; paused.
        writers = []

        def writer(label, name, content, chunks, pause, hold, pause_at=None, long_pause=0):
            t = lib.TAG_RE.search(content.decode()).group(1)
            cases.append((label, t, content, "archive", name))

            def run():
                path = os.path.join(a.dir("WatchDir"), name)
                parts = [content[i * len(content) // chunks:(i + 1) * len(content) // chunks] for i in range(chunks)]
                with open(path, "wb") as f:
                    for i, p in enumerate(parts):
                        f.write(p)
                        f.flush()
                        time.sleep(long_pause if i == pause_at else pause)
                    time.sleep(hold)
            th = threading.Thread(target=run)
            th.start()
            writers.append(th)

        t = self.tag()
        writer("written slowly (40 chunks, 0.25 s apart)", f"W{t}.INP", lib.sale(t, lines=40), 40, 0.25, 0)
        t = self.tag()
        writer("held open 8 s by its writer after the last byte", f"O{t}.INP", lib.sale(t, lines=5), 1, 0, 8)
        t = self.tag()
        writer("written in two halves 3 s apart (writer holds it open)", f"Q{t}.INP", lib.sale(t, lines=10),
               2, 0, 0, pause_at=0, long_pause=3)
        for th in writers:
            th.join()

        for label, t, content, want, name in cases:
            self.expect_once(a, label, t, content, want, name, limit=120)
        # The empty file waits out the completeness deadline (30 s).
        lib.wait_until(lambda: any(n.startswith("empty") for _, n in lib.filed(a.dir("ErrorDir"))), 60)
        empty = [(d, n) for d, n in lib.filed(a.dir("ErrorDir")) if n.startswith("empty")]
        self.result("empty file", len(empty) == 1 and lib.reason_of(*empty[0]) == "File not ready after timeout",
                    f"{[n for _, n in empty]} -> {lib.reason_of(*empty[0]) if empty else 'not filed'}")

        # The foreign file in the processing folder goes through at the next start.
        a.stop()
        a.start()
        ok = lib.wait_until(lambda: not lib.inp_files(a.dir("ProcessingDir")) and not lib.inp_files(a.dir("WatchDir")), 30)
        self.result("foreign file left in the processing folder, next start", ok,
                    "recovered and filed" if ok else "still there")
        self.finish(a)

    # --- config files ----------------------------------------------------

    CONFIG_ERRORS = [
        ("unclosed section", "[Paths\nWatchDir=x\n", "unclosed section: [Paths"),
        ("empty section name", "[]\n", "empty section name"),
        ("key quote not closed", "[API]\n\"Endpoint=1\n", "missing closing key quote: \"Endpoint=1"),
        ("value quote not closed", "[API]\nBearerToken=`abc\nmore\n", "missing closing key quote from"),
        ("no delimiter", "[Paths]\nWatchDir\n", "key-value delimiter not found: WatchDir"),
        ("empty key", "[Paths]\n=x\n", "empty key name: =x"),
        ("required field missing", "[Paths]\nWatchDir=\n[API]\nBearerToken=\n", "missing required configuration fields"),
        ("not UTF-8, binary", "\x00\xff\xfe[Paths\x00\n", None),
    ]

    def configs(self):
        log("== config files")
        a = self.install("configs")
        good = a.config_text()
        errors = self.CONFIG_ERRORS[::3] if self.args.short else self.CONFIG_ERRORS
        for label, text, message in errors:
            a.write_config(text)
            started = a.start(wait=False)
            ended = lib.wait_until(lambda: not a.alive(), 15)
            code = a.proc.returncode if ended else None
            out = a.tail()
            if not ended:
                a.stop()
            else:
                a.out.close()
                a.proc = None
            shown = message is None or message in out
            ok = started is not None and code == 1 and shown and "Failed to load configuration:" in out
            self.result(f"at start: {label}", ok, f"exit {code}; " + (out.splitlines()[-1][:140] if out else "no output"))
        a.write_config(good)
        a.start()
        for label, text, message in errors:
            before = len(a.lines())
            a.write_config(text)
            said = lib.wait_until(lambda: any(l.startswith("Failed to reload configuration:") for l in a.lines()[before:]), 10)
            t = self.tag()
            a.drop(f"R{t}.INP", lib.sale(t))
            filed = lib.wait_until(lambda: self.where(a, t), 20)
            line = next((l for l in a.lines()[before:] if l.startswith("Failed to reload")), "")
            ok = said and filed and a.alive() and (message is None or message in line)
            self.result(f"reload: {label}", ok, (line[:140] or "no reload line") +
                        ("; a file dropped after it was processed" if filed else "; a file dropped after it was NOT processed"))
            reloaded = sum(l == "Configuration reloaded successfully" for l in a.lines())
            a.write_config(good)
            lib.wait_until(lambda: sum(l == "Configuration reloaded successfully" for l in a.lines()) > reloaded, 10)
        self.finish(a)

    # --- filesystems (root) ----------------------------------------------

    def mount(self, path, size, ro=False):
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path], check=True)
        self.mounts.append(path)
        if ro:
            subprocess.run(["mount", "-o", "remount,ro", path], check=True)

    def umount(self, path):
        subprocess.run(["umount", "-l", path], check=False)
        if path in self.mounts:
            self.mounts.remove(path)

    def can_mount(self):
        if os.geteuid() != 0:
            return "not running as root (small tmpfs folders cannot be mounted)"
        probe = os.path.join(self.work, "mount-probe")
        try:
            self.mount(probe, "64k")
            self.umount(probe)
            return None
        except (subprocess.CalledProcessError, OSError) as e:
            return f"mount of a tmpfs failed: {e}"

    def readonly_archive(self):
        log("== read-only archive folder")
        a = self.install("readonly")
        self.mount(a.dir("ArchiveDir"), "1m", ro=True)
        a.start()
        tags = [self.tag() for _ in range(3)]
        for t in tags:
            a.drop(f"RO{t}.INP", lib.sale(t))
        said = lib.wait_until(lambda: sum(l.startswith("Failed to archive file:") for l in a.lines()) >= 3, 30)
        line = next((l for l in a.lines() if l.startswith("Failed to archive file:")), "")
        waiting = lib.inp_files(a.dir("ProcessingDir"))
        self.result("read-only archive: files wait in the processing folder", said and len(waiting) == 3,
                    f"{len(waiting)} waiting; log: {line[:140]}")
        a.stop()
        self.umount(a.dir("ArchiveDir"))
        a.start()
        for t in tags:
            self.expect_once(a, f"read-only archive, then writable: RO{t}.INP", t, lib.sale(t), "archive")
        self.finish(a)

    def full_disk(self):
        log("== full disk (a 2 MB tmpfs holds every folder)")
        base = os.path.join(self.work, "full")
        self.mount(base, "2m")
        a = self.install("full-agent", Paths_WatchDir=os.path.join(base, "Inbox"),
                         Paths_ArchiveDir=os.path.join(base, "Archive"), Paths_ErrorDir=os.path.join(base, "Error"),
                         Paths_ProcessingDir=os.path.join(base, "Processing"))
        tags = [self.tag() for _ in range(4)]
        for t in tags:
            a.drop(f"FD{t}.INP", lib.sale(t), staging=False)
        filler = os.path.join(base, "filler")
        try:
            with open(filler, "wb") as f:
                while True:
                    f.write(b"\0" * 4096)
                    f.flush()
        except OSError:
            pass  # the disk is full
        a.start()
        time.sleep(8)
        said = [l for l in a.lines() if "no space left" in l.lower()]
        self.result("full disk: the log says so", bool(said), said[0][:160] if said else "no line names the full disk")
        alive = a.alive()
        a.stop()
        self.result("full disk: the agent kept running", alive, "running until stopped" if alive else "ended on its own")
        os.unlink(filler)
        a.start()
        for t in tags:
            self.expect_once(a, f"full disk, then space again: FD{t}.INP", t, lib.sale(t), None)
        self.finish(a)
        self.umount(base)

    def cross_device(self):
        log("== processing and archive on different filesystems")
        a = self.install("xdev")
        self.mount(a.dir("ArchiveDir"), "4m")
        a.start()
        tags = [self.tag() for _ in range(2)]
        for t in tags:
            a.drop(f"XD{t}.INP", lib.sale(t))
        said = lib.wait_until(lambda: sum(l.startswith("Failed to archive file:") for l in a.lines()) >= 2, 30)
        line = next((l for l in a.lines() if l.startswith("Failed to archive file:")), "")
        waiting = lib.inp_files(a.dir("ProcessingDir"))
        answers = [n for n in os.listdir(a.dir("ProcessingDir")) if n.endswith(".answer.json")]
        self.result("other filesystem: files wait with their saved answers", said and len(waiting) == 2 and len(answers) == 2,
                    f"{len(waiting)} waiting, {len(answers)} answers saved; log: {line[:140]}")
        a.stop()
        self.umount(a.dir("ArchiveDir"))
        a.start()
        for t in tags:
            self.expect_once(a, f"other filesystem, then the same one: XD{t}.INP", t, lib.sale(t), "archive")
        self.finish(a)

    def finish(self, a):
        code = a.stop()
        if code != 0:
            self.result("clean stop", False, f"exit status {code}")

    def run(self):
        self.inputs()
        self.configs()
        why = self.can_mount()
        if why:
            for what in ("read-only archive", "full disk", "archive on another filesystem"):
                self.skipped.append(f"{what}: {why}")
            return
        self.readonly_archive()
        self.full_disk()
        self.cross_device()

    def cleanup(self):
        for a in self.agents:
            if a.alive():
                a.kill()
        for m in list(self.mounts):
            self.umount(m)
        self.sim.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=lib.default_build())
    ap.add_argument("--work", default=os.path.join(lib.ROOT, "build", "campaigns", "badinput"))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--huge-mb", type=int, default=40)
    ap.add_argument("--short", action="store_true", help="smaller files and fewer cases, for CI")
    args = ap.parse_args()
    lib.check_binaries(args.build)
    global HUGE_MB
    HUGE_MB = 4 if args.short else args.huge_mb
    c = Campaign(args)
    log(f"bad-input campaign in {c.work}")
    try:
        c.run()
    finally:
        c.cleanup()
    crashes = [(a.work, run, status, tail) for a in c.agents for run, status, tail in a.crashes]
    for s in c.skipped:
        log(f"SKIPPED: {s}")
    for work, run, status, tail in crashes:
        log(f"CRASH: {os.path.basename(work)} run {run} ended on its own with status {status}:\n{tail}")
    failed = [r for r in c.results if not r[1]]
    lost = sum(1 for label, ok, note in c.results if "filed 0 times" in note)
    dups = sum(1 for label, ok, note in c.results if "signed 2" in note or "signed 3" in note or
               ("filed " in note and "filed 0 times" not in note and "times" in note))
    log(f"badinput: inputs={len(c.results)} ok={len(c.results) - len(failed)} failed={len(failed)} "
        f"lost={lost} duplicates={dups} crashed={len(crashes)} skipped={len(c.skipped)}")
    return 1 if failed or crashes else 0


if __name__ == "__main__":
    sys.exit(main())
