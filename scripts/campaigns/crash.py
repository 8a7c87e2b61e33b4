#!/usr/bin/env python3
"""Crash campaign: kill the agent with SIGKILL at random moments while it
works through bursts of INP files, restart it each time, and check at the end
against the terminal simulator's journal that every file ended in the archive
or the error folder exactly once and that no invoice was signed twice.

Kill moments, chosen at random for each round:
  random    any moment while files flow
  startup   within the first moments of a start (recovery, startup scan)
  signed    the terminal has signed and the answer is still on its way
            (zrnsim holds the answer back; the kill follows the journal entry)
  answered  the agent has saved the answer beside the file in the processing
            folder (the kill follows that file's appearance)
  blocked   the archive move fails (the archive folder is made unreachable by
            a reload), so files wait in the processing folder with their
            saved answers; the kill comes, the folder is restored
Every INP carries a unique tag (ZRNTAG-nnnnnn, the name of its first item) by
which the journal's entries are tied to the files.

The last line reads
  crash: files=N kills=K archived=A errors=E lost=L duplicates=D unknown=U
(unknown: files filed as "outcome unknown" for a person, although the
terminal was reachable and its journal could have settled them) and the exit
status is non-zero when anything was lost, duplicated, left unknown or
inconsistent, or the agent ended on its own. The journal look-ups that
settled an outcome are counted from the agent's log.
"""

import argparse
import os
import sys
import time

import lib
from lib import log

MODES = [("random", 30), ("startup", 10), ("signed", 20), ("answered", 25), ("blocked", 15)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--files", type=int, default=500)
    ap.add_argument("--kills", type=int, default=50)
    ap.add_argument("--build", default=lib.default_build())
    ap.add_argument("--work", default=os.path.join(lib.ROOT, "build", "campaigns", "crash"))
    ap.add_argument("--seed")
    args = ap.parse_args()
    lib.check_binaries(args.build)
    rng = lib.seeded(args.seed)
    work = lib.fresh_work(args.work)
    log(f"crash campaign: {args.files} files, {args.kills} kills, in {work}")

    sim = lib.Sim(args.build, work)
    agent = lib.Agent(args.build, work, sim.endpoint)
    blocker = os.path.join(work, "not-a-folder")
    with open(blocker, "w"):
        pass

    tags = [f"{i:06d}" for i in range(1, args.files + 1)]
    pending = list(tags)
    rounds = max(args.kills, 1)
    kills = 0
    tried = {m: 0 for m, _ in MODES}
    hit = {m: 0 for m, _ in MODES}
    try:
        for r in range(args.kills):
            batch = -(-len(pending) // (rounds - r))  # spread over the rounds left
            now_batch, pending = pending[:batch], pending[batch:]
            mode = lib.pick(rng, MODES)
            tried[mode] += 1
            early = rng.random() < 0.3  # files waiting before the agent starts
            if early:
                for t in now_batch:
                    agent.drop(f"K{t}.INP", lib.sale(t))
            if mode == "signed":
                sim.config(answerDelayMs=rng.randint(100, 600))
            if mode == "startup":
                agent.start(wait=False)
                time.sleep(rng.uniform(0.0, 0.15))
                if not early:
                    for t in now_batch:
                        agent.drop(f"K{t}.INP", lib.sale(t))
                hit[mode] += 1
                agent.kill()
                kills += 1
                continue
            agent.start()
            watch = lib.DirWatch(agent.dir("ProcessingDir")) if mode == "answered" else None
            journal_at = sim.journal_size()
            if not early:
                for t in now_batch:
                    agent.drop(f"K{t}.INP", lib.sale(t))
            if mode == "random":
                time.sleep(rng.uniform(0.0, 2.0))
                hit[mode] += 1
            elif mode == "signed":
                if lib.wait_until(lambda: sim.journal_size() > journal_at, 8, step=0.001):
                    hit[mode] += 1
            elif mode == "answered":
                if watch.wait_for(".answer.json", 8):
                    hit[mode] += 1
            elif mode == "blocked":
                agent.settings[("Paths", "ArchiveDir")] = os.path.join(blocker, "Archive")
                agent.write_config()
                if lib.wait_until(lambda: agent.has_line("Failed to archive file: "), 10):
                    hit[mode] += 1
                    time.sleep(rng.uniform(0.0, 0.3))
                agent.settings[("Paths", "ArchiveDir")] = os.path.join(work, "Archive")
            agent.kill()
            kills += 1
            if watch:
                watch.close()
            if mode == "signed":
                sim.config(answerDelayMs=0)
            if mode == "blocked":
                agent.write_config()

        # The last run: no kill; everything must settle.
        for t in pending:
            agent.drop(f"K{t}.INP", lib.sale(t))
        agent.start()
        code = lib.run_until_settled(agent, 120 + args.files * 0.5)
    finally:
        if agent.alive():
            agent.kill()
        sim.stop()

    return report(args, agent, sim, tags, kills, tried, hit, code)


def report(args, agent, sim, tags, kills, tried, hit, code):
    log("")
    log("kill moments (tried / window hit):")
    for m, _ in MODES:
        log(f"  {m:9} {tried[m]:4} / {hit[m]}")

    signed = sim.signed_tags()
    where, archived, errors, problems = lib.survey(agent)
    strays = [n for n in os.listdir(agent.dir("ProcessingDir")) if not lib.is_inp(n)]
    if strays:
        log(f"other files left in the processing folder ({len(strays)}): {', '.join(sorted(strays)[:10])}")

    lost = [t for t in tags if t not in where]
    dup_filed = [t for t in tags if len(where.get(t, [])) > 1]
    dup_signed = [t for t, n in signed.items() if n > 1]
    duplicates = sorted(set(dup_filed) | set(dup_signed))
    reasons = {}
    unknown = []
    for t in tags:
        for kind, day, name in where.get(t, []):
            if kind == "archive":
                if not signed.get(t):
                    problems.append(f"{name} archived but never signed by the terminal")
                number = lib.response_number(day, name)
                if number is None:
                    problems.append(f"{name} archived without its answer (.response.json)")
            else:
                reason = lib.reason_of(day, name)
                if reason is None:
                    problems.append(f"{name} in the error folder without its reason record")
                    continue
                short = reason.split(":")[0]
                reasons[short] = reasons.get(short, 0) + 1
                if reason.startswith("Submission outcome unknown") or lib.UNKNOWN_NOTE in reason:
                    unknown.append(name)
                if signed.get(t) and name not in unknown:
                    problems.append(f"{name} signed by the terminal but filed as an error: {reason}")
    lib.log_findings(signed, where, reasons, lost, duplicates, problems)
    for run, status, tail in agent.crashes:
        log(f"CRASH: run {run} ended on its own with status {status}:\n{tail}")
    for name in unknown[:20]:
        log(f"UNKNOWN: {name} was left to a person")
    lookups = lib.journal_lookups(agent)
    if lookups:
        log(f"journal resolutions: {len(lookups)}, look-ups each: min {min(lookups)} "
            f"max {max(lookups)} mean {sum(lookups) / len(lookups):.1f}")
    log(f"agent runs: {agent.runs}; crashed on its own: {len(agent.crashes)}; problems: {len(problems)}")
    log(f"crash: files={len(tags)} kills={kills} archived={archived} errors={errors} "
        f"lost={len(lost)} duplicates={len(duplicates)} unknown={len(unknown)}")
    bad = lost or duplicates or unknown or problems or agent.crashes or code != 0
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
