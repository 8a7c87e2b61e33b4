#!/usr/bin/env python3
"""Power-cut campaign: cut the power under the agent's folders at random
moments of a file's road, restart, and check at the end against the
terminal simulator's journal that no delivered sale was lost, none was
signed twice, and every filed one has its answer or its reason beside it.

The agent's four folders lie on a volume of their own; its program, its
config.ini, its log and the simulator's journal lie outside (the terminal
keeps its power). A back office delivers sales durably, as a careful one
does: it writes each under another name, flushes it, renames it into the
inbox and flushes the inbox; a sale counts as delivered once that flush has
returned. The terminal signs one invoice at a time, slowly.

Two kinds of volume (--model):
  ext4    a loop-mounted ext4 image (mount -o commit=300), cut with the
          EXT4_IOC_SHUTDOWN ioctl and EXT4_GOING_FLAGS_NOLOGFLUSH: what
          its journal had not committed is gone; then kill -9 of the agent,
          unmount, mount again (the journal is replayed), restart
  strict  tools/strictfs, a pass-through FUSE file system that keeps a
          file's data only as of its last fsync and a folder's entries only
          as of that folder's last fsync (FAT32, exFAT, shares and disks
          that ignore flushes may keep no more); at the cut it fails every
          call, and at its unmount it leaves only that on the disk
  both    the one, then the other
Cut moments, chosen at random for each cut:
  random    any moment while sales flow
  signed    shortly after the terminal signed (the answer on its way, the
            filing under way)
  filed     right after a sale's INP appears in the archive (its records
            are being removed from the processing folder)
  claimed   right after a sale leaves the inbox
After the last cut the agent runs until the inbox and the processing folder
are empty, and stops cleanly. Where the volume cannot be made (no root, no
/dev/fuse, no loop device, no fusepy) the campaign says so in one line and
skips that model.

The last line of each model reads
  powercut: model=M cuts=N delivered=D signed=S signed_twice=T archived=A
  archived_without_answer=W errors=E errors_without_reason=R lost=L
  pending=P filed_twice=F
(lost: a delivered sale filed nowhere, or a signed one not archived;
pending: still in the inbox or the processing folder at the end) and the
exit status is non-zero when any of T, W, R, L, P, F is not zero or the
agent ended on its own.
"""

import argparse
import errno
import fcntl
import os
import shutil
import struct
import subprocess
import sys
import threading
import time

import lib
from lib import log

MODES = [("random", 40), ("signed", 25), ("filed", 20), ("claimed", 15)]
STRICTFS = os.path.join(lib.ROOT, "tools", "strictfs", "strictfs.py")
EXT4_IOC_SHUTDOWN = 0x8004587D  # _IOR('X', 125, __u32)
EXT4_GOING_FLAGS_NOLOGFLUSH = 2
FOLDERS = ("Inbox", "Processing", "Archive", "Error", "Staging")


def run(*cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def unmount(mnt):
    for _ in range(50):
        if not os.path.ismount(mnt):
            return
        if run("umount", mnt).returncode == 0:
            return
        time.sleep(0.1)
    run("umount", "-l", mnt)


class Ext4Volume:
    name = "ext4"

    def __init__(self, work):
        self.image = os.path.join(work, "disk.img")
        self.mnt = os.path.join(work, "mnt")

    def missing(self):
        if os.geteuid() != 0:
            return "needs root (mount, loop devices)"
        if not os.path.exists("/dev/loop-control"):
            return "no loop devices (/dev/loop-control)"
        if not shutil.which("mkfs.ext4"):
            return "mkfs.ext4 is missing (e2fsprogs)"
        return None

    def create(self):
        with open(self.image, "wb") as f:
            f.truncate(256 << 20)
        made = run("mkfs.ext4", "-q", "-F", self.image)
        if made.returncode != 0:
            return "mkfs.ext4 failed: " + made.stdout.strip()
        os.makedirs(self.mnt, exist_ok=True)
        if (why := self.mount()) is not None:
            return why
        for d in FOLDERS:
            os.makedirs(os.path.join(self.mnt, d), exist_ok=True)
        os.sync()
        return None

    def mount(self):
        done = run("mount", "-o", "loop,commit=300", self.image, self.mnt)
        return None if done.returncode == 0 else "mount failed: " + done.stdout.strip()

    def cut(self):
        fd = os.open(self.mnt, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.ioctl(fd, EXT4_IOC_SHUTDOWN, struct.pack("I", EXT4_GOING_FLAGS_NOLOGFLUSH))
        finally:
            os.close(fd)

    def unmount(self):
        unmount(self.mnt)
        # A lazily unmounted image may still hold its loop device a moment.
        time.sleep(0.1)

    def destroy(self):
        self.unmount()


class StrictVolume:
    name = "strict"

    def __init__(self, work):
        self.backing = os.path.join(work, "backing")
        self.mnt = os.path.join(work, "mnt")
        self.proc = None
        self.out = os.path.join(work, "strictfs.out")

    def missing(self):
        if not os.path.exists("/dev/fuse"):
            return "/dev/fuse is missing"
        if not (shutil.which("fusermount") or shutil.which("fusermount3")):
            return "fusermount is missing (fuse)"
        probe = run(sys.executable, "-c", "import sys; sys.path.append('/usr/lib/python3/dist-packages'); import fusepy")
        if probe.returncode != 0:
            return "fusepy is missing (python3-fusepy)"
        return None

    def create(self):
        os.makedirs(self.backing, exist_ok=True)
        os.makedirs(self.mnt, exist_ok=True)
        for d in FOLDERS:
            os.makedirs(os.path.join(self.backing, d), exist_ok=True)
        return self.mount()

    def mount(self):
        with open(self.out, "ab") as out:
            self.proc = subprocess.Popen([sys.executable, STRICTFS, self.backing, self.mnt],
                                         stdout=out, stderr=subprocess.STDOUT)
        if not lib.wait_until(lambda: os.path.ismount(self.mnt) or self.proc.poll() is not None, 10):
            return "strictfs did not mount; see " + self.out
        return None if self.proc.poll() is None else "strictfs ended; see " + self.out

    def cut(self):
        try:
            open(os.path.join(self.mnt, ".strictfs-cut"), "w").close()
        except OSError as e:
            if e.errno != errno.EIO:
                raise

    def unmount(self):
        fusermount = shutil.which("fusermount") or shutil.which("fusermount3")
        for _ in range(50):
            if run(fusermount, "-u", self.mnt).returncode == 0:
                break
            time.sleep(0.1)
        else:
            run(fusermount, "-uz", self.mnt)
        try:
            self.proc.wait(60)  # it writes out what was on the disk
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def destroy(self):
        if self.proc and self.proc.poll() is None:
            self.unmount()


class BackOffice:
    """Delivers sales durably into the inbox, one by one, in a thread."""

    def __init__(self, mnt, tags, rng, delivered):
        self.mnt = mnt
        self.tags = tags
        self.gaps = [rng.uniform(0.0, 0.3) for _ in tags]
        self.delivered = delivered
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            for tag, gap in zip(self.tags, self.gaps):
                if self.stopped.wait(gap):
                    return
                staging = os.path.join(self.mnt, "Staging", f"K{tag}.tmp")
                fd = os.open(staging, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                try:
                    os.write(fd, lib.sale(tag))
                    os.fsync(fd)
                finally:
                    os.close(fd)
                inbox = os.path.join(self.mnt, "Inbox")
                os.rename(staging, os.path.join(inbox, f"K{tag}.INP"))
                fd = os.open(inbox, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)
                self.delivered.add(tag)
        except OSError:
            return  # the power went

    def stop(self):
        self.stopped.set()
        self.thread.join(30)


def names_in(folder):
    try:
        return set(os.listdir(folder))
    except OSError:
        return set()


def archived_names(mnt):
    out = set()
    root = os.path.join(mnt, "Archive")
    for day in names_in(root):
        out |= {n for n in names_in(os.path.join(root, day)) if lib.is_inp(n)}
    return out


def wait_for_cut_moment(mode, rng, vol, sim, journal_at, archived_at):
    """Waits for the cut's moment; True when its window was met."""
    if mode == "random":
        time.sleep(rng.uniform(0.1, 3.0))
        return True
    if mode == "signed":
        hit = lib.wait_until(lambda: sim.journal_size() > journal_at, 8, step=0.002)
        time.sleep(rng.uniform(0.0, 0.4))
        return hit
    if mode == "filed":
        hit = lib.wait_until(lambda: archived_names(vol.mnt) - archived_at, 10, step=0.002)
        time.sleep(rng.uniform(0.0, 0.02))
        return hit
    inbox = os.path.join(vol.mnt, "Inbox")
    seen = set()

    def claimed():
        now = {n for n in names_in(inbox) if lib.is_inp(n)}
        left = seen - now
        seen.update(now)
        return bool(left)

    hit = lib.wait_until(claimed, 8, step=0.001)
    time.sleep(rng.uniform(0.0, 0.01))
    return hit


def campaign(args, vol, rng):
    work = vol.work
    sim = lib.Sim(args.build, work, extra=["--serial-ms", str(args.sign_ms)])
    mnt = vol.mnt
    agent = lib.Agent(args.build, work, sim.endpoint,
                      Paths_WatchDir=os.path.join(mnt, "Inbox"),
                      Paths_ProcessingDir=os.path.join(mnt, "Processing"),
                      Paths_ArchiveDir=os.path.join(mnt, "Archive"),
                      Paths_ErrorDir=os.path.join(mnt, "Error"))
    tags = [f"{i:06d}" for i in range(1, args.cuts * args.sales + 1)]
    delivered = set()
    tried = {m: 0 for m, _ in MODES}
    hit = {m: 0 for m, _ in MODES}
    cuts = 0
    code = None
    try:
        for r in range(args.cuts):
            batch = tags[r * args.sales:(r + 1) * args.sales]
            mode = lib.pick(rng, MODES)
            tried[mode] += 1
            agent.start()
            journal_at = sim.journal_size()
            archived_at = archived_names(mnt)
            office = BackOffice(mnt, batch, rng, delivered)
            if wait_for_cut_moment(mode, rng, vol, sim, journal_at, archived_at):
                hit[mode] += 1
            vol.cut()
            agent.kill()
            office.stop()
            cuts += 1
            vol.unmount()
            if (why := vol.mount()) is not None:
                raise SystemExit(f"powercut: {vol.name}: {why}")
        # No cut: everything must settle.
        agent.start()
        code = lib.run_until_settled(agent, 240)
        return report(vol, agent, sim, tags, delivered, cuts, tried, hit, code)
    finally:
        if agent.alive():
            agent.kill()
        sim.stop()


def report(vol, agent, sim, tags, delivered, cuts, tried, hit, code):
    log("")
    log(f"{vol.name}: cut moments (tried / window hit):")
    for m, _ in MODES:
        log(f"  {m:9} {tried[m]:4} / {hit[m]}")
    signed = sim.signed_tags()
    where, archived, errors, problems = lib.survey(agent)
    pending = [p for p in problems if p.endswith("folder")]
    no_answer = no_reason = 0
    reasons = {}
    for t, places in where.items():
        for kind, day, name in places:
            if kind == "archive":
                if lib.response_number(day, name) is None:
                    no_answer += 1
                    problems.append(f"{name} archived without its answer (.response.json)")
                if not signed.get(t):
                    problems.append(f"{name} archived but never signed by the terminal")
            else:
                reason = lib.reason_of(day, name)
                if reason is None:
                    no_reason += 1
                    problems.append(f"{name} in the error folder without its reason record")
                else:
                    reasons[reason.split(":")[0]] = reasons.get(reason.split(":")[0], 0) + 1
    lost = sorted({t for t in delivered if t not in where} |
                  {t for t in signed if not any(k == "archive" for k, _, _ in where.get(t, []))})
    twice = sorted(t for t, n in signed.items() if n > 1)
    filed_twice = sorted(t for t, places in where.items() if len(places) > 1)
    lib.log_findings(signed, where, reasons, lost, sorted(set(twice) | set(filed_twice)), problems)
    for run_, status, tail in agent.crashes:
        log(f"CRASH: run {run_} ended on its own with status {status}:\n{tail}")
    log(f"powercut: model={vol.name} cuts={cuts} delivered={len(delivered)} signed={len(signed)} "
        f"signed_twice={len(twice)} archived={archived} archived_without_answer={no_answer} "
        f"errors={errors} errors_without_reason={no_reason} lost={len(lost)} "
        f"pending={len(pending)} filed_twice={len(filed_twice)}")
    bad = twice or no_answer or no_reason or lost or pending or filed_twice or agent.crashes or code != 0
    return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", choices=("ext4", "strict", "both"), default="both")
    ap.add_argument("--cuts", type=int, default=50)
    ap.add_argument("--sales", type=int, default=4, help="sales delivered per cut")
    ap.add_argument("--sign-ms", type=int, default=300, help="how long the terminal takes to sign")
    ap.add_argument("--build", default=lib.default_build())
    ap.add_argument("--work", default=os.path.join(lib.ROOT, "build", "campaigns", "powercut"))
    ap.add_argument("--seed")
    args = ap.parse_args()
    lib.check_binaries(args.build)
    rng = lib.seeded(args.seed)
    models = ("ext4", "strict") if args.model == "both" else (args.model,)
    status = 0
    for model in models:
        unmount(os.path.join(args.work, model, "mnt"))  # left by a run that was cut short
        work = lib.fresh_work(os.path.join(args.work, model))
        vol = Ext4Volume(work) if model == "ext4" else StrictVolume(work)
        vol.work = work
        why = vol.missing()
        if why is None:
            why = vol.create()
        if why is not None:
            log(f"powercut: model={model} SKIPPED - {why}")
            vol.destroy()
            continue
        log(f"power-cut campaign: {model}, {args.cuts} cuts, {args.sales} sales each, in {work}")
        try:
            status |= campaign(args, vol, rng)
        finally:
            vol.destroy()
    return status


if __name__ == "__main__":
    sys.exit(main())
