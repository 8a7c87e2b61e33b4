#!/usr/bin/env python3
"""Stop campaign: stop the agent cleanly (SIGTERM, as systemd and Ctrl+C do)
at random moments while INP files are in flight, restart it each time, and
check at the end against the terminal simulator's journal that every file was
archived exactly once with its answer, that no invoice was signed twice and
that nothing went to the error folder: the terminal is healthy and every sale
is valid, so a stop is the only thing that happens to a file. Above all, no
invoice whose answer the terminal sent may end as "outcome unknown".

Stop moments, chosen at random for each round:
  random    any moment while files flow
  startup   just after the start (recovery, startup scan)
  signed    the terminal has signed and holds the answer back for a few
            seconds (within Timeout); the stop follows the journal entry
  serial    the terminal signs one invoice at a time, slowly, so files queue
            behind it; the stop comes while they wait
  status    the readiness check waits on a slow terminal
Every exchange the terminal is asked for ends within the agent's Timeout, so
an agent that lets the exchange under way finish always gets the answer.
Every INP carries a unique tag (ZRNTAG-nnnnnn, the name of its first item) by
which the journal's entries are tied to the files.

The last line reads
  stop: files=N stops=S archived=A errors=E lost=L duplicates=D unknown=U
(unknown: invoices the terminal signed that were filed as errors) and the
exit status is non-zero when anything was lost, duplicated, filed as an
error or inconsistent, when a stop did not end with status 0, or when the
agent ended on its own.
"""

import argparse
import json
import os
import sys
import time

import lib
from lib import log

MODES = [("random", 25), ("startup", 10), ("signed", 30), ("serial", 25), ("status", 10)]


def posted(sim):
    return sum(1 for r in sim.requests() if r["method"] == "POST" and r["path"] == "/api/invoices")


def asked_status(sim):
    return any(r["path"] == "/api/status" for r in sim.requests())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--stops", type=int, default=50)
    ap.add_argument("--files", type=int, help="INP files in all (default: 5 per stop)")
    ap.add_argument("--short", action="store_true", help="a few stops with short delays, for CI")
    ap.add_argument("--build", default=lib.default_build())
    ap.add_argument("--work", default=os.path.join(lib.ROOT, "build", "campaigns", "stop"))
    ap.add_argument("--seed")
    args = ap.parse_args()
    if args.short:
        args.stops = min(args.stops, 6)
    if args.files is None:
        args.files = 5 * max(args.stops, 1)
    # Longest answer delay and signing time the terminal is given; both stay
    # well inside the agent's Timeout (10 s).
    slow = 1.5 if args.short else 4.0
    lib.check_binaries(args.build)
    rng = lib.seeded(args.seed)
    work = lib.fresh_work(args.work)
    log(f"stop campaign: {args.files} files, {args.stops} stops, in {work}")

    sim = lib.Sim(args.build, work)
    agent = lib.Agent(args.build, work, sim.endpoint)

    tags = [f"{i:06d}" for i in range(1, args.files + 1)]
    pending = list(tags)
    rounds = max(args.stops, 1)
    stops = 0
    tried = {m: 0 for m, _ in MODES}
    hit = {m: 0 for m, _ in MODES}
    bad_stops = []  # (round, mode, exit status or None when it hung)
    longest = 0.0
    code = 0

    def drop(batch):
        for t in batch:
            agent.drop(f"K{t}.INP", lib.sale(t))

    def stop(r, mode):
        nonlocal stops, longest
        began = time.monotonic()
        status = agent.stop()
        longest = max(longest, time.monotonic() - began)
        stops += 1
        if status != 0:
            bad_stops.append((r, mode, status))

    try:
        for r in range(args.stops):
            batch = -(-len(pending) // (rounds - r))  # spread over the rounds left
            now_batch, pending = pending[:batch], pending[batch:]
            mode = lib.pick(rng, MODES)
            tried[mode] += 1
            sim.reset()
            if mode == "signed":
                sim.config(answerDelayMs=int(rng.uniform(0.5, slow) * 1000))
            elif mode == "serial":
                sim.config(serialMs=int(rng.uniform(0.2, slow / 2) * 1000))
            elif mode == "status":
                sim.script([{"method": "GET", "path": "/api/status",
                             "delayMs": int(rng.uniform(0.5, slow) * 1000), "count": 1}])
            early = mode == "startup" or rng.random() < 0.3  # files waiting before the start
            if early:
                drop(now_batch)
            if mode == "startup":
                agent.start(wait=False)
                if lib.wait_until(lambda: agent.has_line("Kavrena v"), 30):
                    hit[mode] += 1
                time.sleep(rng.uniform(0.0, 0.3))
                stop(r, mode)
                continue
            agent.start()
            journal_at = sim.journal_size()
            if not early:
                drop(now_batch)
            if mode == "random":
                time.sleep(rng.uniform(0.0, 2.0))
                hit[mode] += 1
            elif mode == "signed":
                if lib.wait_until(lambda: sim.journal_size() > journal_at, 10, step=0.005):
                    hit[mode] += 1
                    time.sleep(rng.uniform(0.0, 0.3))
            elif mode == "serial":
                if lib.wait_until(lambda: posted(sim) >= 1, 10):
                    hit[mode] += 1
                    time.sleep(rng.uniform(0.0, slow))
            elif mode == "status":
                if lib.wait_until(lambda: asked_status(sim), 10):
                    hit[mode] += 1
            stop(r, mode)

        # The last run: no stop until everything has settled.
        sim.reset()
        drop(pending)
        agent.start()
        code = lib.run_until_settled(agent, 120 + args.files * 0.5)
    finally:
        if agent.alive():
            agent.kill()
        sim.stop()

    return report(agent, sim, tags, stops, tried, hit, bad_stops, longest, code)


def report(agent, sim, tags, stops, tried, hit, bad_stops, longest, code):
    log("")
    log("stop moments (tried / window hit):")
    for m, _ in MODES:
        log(f"  {m:9} {tried[m]:4} / {hit[m]}")
    log(f"longest stop: {longest:.1f}s")

    signed = sim.signed_tags()
    numbers = {}  # tag -> invoice numbers in the journal
    if os.path.exists(sim.journal):
        with open(sim.journal, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.strip():
                    entry = json.loads(line)
                    for tag in set(lib.TAG_RE.findall(entry.get("requestBody", ""))):
                        numbers.setdefault(tag, []).append(entry.get("invoiceNumber"))

    where, archived, errors, problems = lib.survey(agent)

    lost = [t for t in tags if t not in where]
    dup_filed = [t for t in tags if len(where.get(t, [])) > 1]
    dup_signed = [t for t, n in signed.items() if n > 1]
    duplicates = sorted(set(dup_filed) | set(dup_signed))
    unknown = []
    reasons = {}
    for t in tags:
        for kind, day, name in where.get(t, []):
            if kind == "archive":
                number = lib.response_number(day, name)
                if not signed.get(t):
                    problems.append(f"{name} archived but never signed by the terminal")
                elif number is None:
                    problems.append(f"{name} archived without its answer (.response.json)")
                elif number not in numbers.get(t, []):
                    problems.append(f"{name} archived with {number}, which the journal gives another sale")
                continue
            reason = lib.reason_of(day, name) or "(no reason record)"
            short = reason.split(":")[0]
            reasons[short] = reasons.get(short, 0) + 1
            if signed.get(t):
                unknown.append(t)
                if len(unknown) <= 20:
                    log(f"UNKNOWN: {name} signed by the terminal as {numbers.get(t)} but filed as an error: {reason}")
            else:
                problems.append(f"{name} filed as an error although nothing went wrong with it: {reason}")
    lib.log_findings(signed, where, reasons, lost, duplicates, problems)
    for r, mode, status in bad_stops:
        log(f"STOP: round {r + 1} ({mode}): " + ("did not end" if status is None else f"ended with status {status}"))
    for run, status, tail in agent.crashes:
        log(f"CRASH: run {run} ended on its own with status {status}:\n{tail}")
    log(f"agent runs: {agent.runs}; crashed on its own: {len(agent.crashes)}; "
        f"bad stops: {len(bad_stops)}; problems: {len(problems)}")
    log(f"stop: files={len(tags)} stops={stops} archived={archived} errors={errors} "
        f"lost={len(lost)} duplicates={len(duplicates)} unknown={len(unknown)}")
    bad = lost or duplicates or unknown or errors or problems or bad_stops or agent.crashes or code != 0
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
