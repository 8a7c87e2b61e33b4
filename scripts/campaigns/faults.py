#!/usr/bin/env python3
"""Terminal fault campaign: one INP file per fault of the terminal simulator
(refused connections, time-outs longer than Timeout, runs of 5xx answers
shorter and longer than RetryAttempts, 4xx refusals with and without
modelState, PIN demands, a wrong PIN, connections dropped after the request
was sent), each once undisturbed and once with a stop of the agent (SIGTERM)
in the middle of it. Every file must end where it belongs: the archive, or
the error folder with its reason text; after a stop, the restarted agent
settles what the stop left, and nothing is signed twice.

The agent runs with Timeout=2, RetryAttempts=3, RetryDelay=1 and PINCode=4321.
The last line reads
  faults: cases=N ok=O failed=F lost=L duplicates=D crashed=C
"""

import argparse
import os
import sys
import time

import lib
from lib import log

PIN = "4321"
UNAVAILABLE = "API error (HTTP 503): Service temporarily unavailable, try again later"
MODEL_STATE = ('{"message":"The request is invalid.","statusCode":2800,"modelState":'
               '[{"property":"invoiceRequest.items[0].name","errors":["The name is too long.","Not allowed."]}]}')


# Reason text of a submission whose outcome the agent cannot know (no refusal
# came back): the terminal may have signed it.
UNKNOWN_NOTE = "the outcome is unknown: the POS terminal may have signed this invoice."
# Faults after which the outcome is unknown: the agent settles them from the
# terminal's journal (found: archived; proven absent at a second look, a
# minute after sending: submitted again and archived), which takes longer.
UNKNOWN = {"submit-timeout", "drop", "drop-signed", "drop-late", "journal-no-gtin",
           "journal-defaults", "journal-recased", "journal-answer-only", "journal-strings",
           "journal-503", "journal-restarted"}
# Left to a person: the outcome is unknown and the journal cannot tell the
# sale apart (its copy is not the request as sent).
PERSON = "API error: request failed: Post \""
JOURNAL_WAIT = 150


def script(method, path, status=0, body="", delay=0, drop=False, count=1):
    return {"method": method, "path": path, "status": status, "body": body, "delayMs": delay,
            "drop": drop, "count": count}


# name, what the terminal does, where the file ends ("archive" or a reason
# prefix for the error folder), and for the stop variant the log line or
# terminal request that shows the fault is under way.
CASES = [
    ("refused-short", "connections refused for 2 s (shorter than the retries)",
     {"gate": 2.0}, "archive", "Retry 1/3 after 1s: "),
    ("refused-long", "connections refused for 8 s (longer than the retries)",
     {"gate": 8.0}, "API error: request failed: Post \"", "Retry 1/3 after 1s: "),
    ("status-timeout", "readiness answer delayed 4 s (Timeout 2 s)",
     {"script": [script("GET", "/api/status", delay=4000)]},
     "POS terminal not ready: status request failed: Get \"", "request:/api/status"),
    ("submit-timeout", "invoice answer delayed 4 s (Timeout 2 s); signs after the delay",
     {"script": [script("POST", "/api/invoices", delay=4000)]},
     "archive", "request:/api/invoices"),
    ("5xx-2", "two 503 answers (RetryAttempts 3)", {"config": {"fail5xx": 2}}, "archive",
     "Retry 1/3 after 1s: "),
    ("5xx-3", "three 503 answers", {"config": {"fail5xx": 3}}, "API error: " + UNAVAILABLE,
     "Retry 1/3 after 1s: "),
    ("5xx-6", "six 503 answers", {"config": {"fail5xx": 6}}, "API error: " + UNAVAILABLE,
     "Retry 2/3 after 2s: "),
    ("4xx-plain", "400 refusal without modelState",
     {"script": [script("POST", "/api/invoices", 400, '{"message":"Invalid tax label","statusCode":2310}')]},
     "API error: API error (HTTP 400): Invalid tax label", "request:/api/invoices"),
    ("4xx-model", "400 refusal with modelState", {"script": [script("POST", "/api/invoices", 400, MODEL_STATE)]},
     "API error: API error (HTTP 400): The request is invalid. - "
     "[{invoiceRequest.items[0].name [The name is too long. Not allowed.]}]", "request:/api/invoices"),
    ("4xx-raw", "422 refusal with a body that is no error record",
     {"script": [script("POST", "/api/invoices", 422, "<html>busy</html>")]},
     "API error: API error (HTTP 422): <html>busy</html>", "request:/api/invoices"),
    ("pin-status", "PIN demanded by the readiness answer", {"config": {"pin": PIN}}, "archive",
     "request:/api/pin"),
    ("pin-submit", "PIN demanded by the invoice submission only",
     {"config": {"pin": PIN, "statusDemandsPin": False}}, "archive", "request:/api/pin"),
    ("pin-slow", "PIN demanded, the unlock answer delayed 4 s",
     {"config": {"pin": PIN}, "script": [script("POST", "/api/pin", delay=4000)]},
     "POS terminal not ready: PIN unlock failed: PIN request failed: Post \"", "request:/api/pin"),
    ("drop", "connection dropped after the invoice was sent, unsigned", {"config": {"drop": 1}},
     "archive", "request:/api/invoices"),
    ("drop-signed", "connection dropped after the invoice was signed",
     {"config": {"dropAfterSign": 1}}, "archive", "request:/api/invoices"),
    ("drop-late", "connection dropped 1.5 s after the invoice was sent",
     {"script": [script("POST", "/api/invoices", delay=1500, drop=True)]},
     "archive", "request:/api/invoices"),
    # Terminals whose journals read back in their own ways; the answer of a
    # signed invoice (or the invoice itself) is lost on the way.
    ("journal-no-gtin", "journal copies without the items' GTIN; signed, the answer dropped",
     {"config": {"journalMode": "no-gtin", "dropAfterSign": 1}}, PERSON, "request:/api/invoices"),
    ("journal-defaults", "journal copies with fields at their defaults; unsigned, dropped",
     {"config": {"journalMode": "defaults", "drop": 1}}, "archive", "request:/api/invoices"),
    ("journal-recased", "journal copies with item names in lower case; signed, dropped",
     {"config": {"journalMode": "recased", "dropAfterSign": 1}}, PERSON, "request:/api/invoices"),
    ("journal-answer-only", "journal entries without the request; signed, dropped",
     {"config": {"journalMode": "answer-only", "dropAfterSign": 1}}, PERSON, "request:/api/invoices"),
    ("journal-strings", "journal amounts as text; signed, dropped",
     {"config": {"journalMode": "strings", "dropAfterSign": 1}}, "archive", "request:/api/invoices"),
    ("journal-503", "look-ups answered 503 three times; signed, dropped",
     {"config": {"dropAfterSign": 1},
      "script": [script("GET", "/api/invoices/*", 503, '{"message":"Service busy"}', count=3)]},
     "archive", "request:/api/invoices"),
    ("journal-restarted", "the terminal restarts after signing and asks for the PIN, also on look-ups",
     {"config": {"pin": PIN, "dropAfterSign": 1, "restartAfterSign": 1, "lookupDemandsPin": True}},
     "archive", "request:/api/invoices"),
    # Last: a refused PIN blocks unlocks for the rest of the day (a restart
    # of the agent forgets it).
    ("pin-wrong", "wrong PIN configured (terminal wants 9999)", {"config": {"pin": "9999"}},
     "POS terminal not ready: PIN unlock failed: PIN unlock failed (HTTP 400): Wrong PIN code",
     "request:/api/pin"),
    ("pin-wrong-again", "wrong PIN, a second file the same day",
     {"config": {"pin": "9999"}, "keep_pin_failure": True},
     "POS terminal not ready: PIN unlock failed: PIN unlock failed earlier today, retry tomorrow",
     "request:/api/status"),
]


def sale(tag):
    """The sale of `tag`, at a price of its own (1.00 plus the tag in cents).

    The cases share one terminal and its journal, and some leave a signed
    invoice that the agent rightly cannot tell apart from its own request
    (journal-no-gtin, and its stop variant when the look comes before the
    stop). A later case's journal walk starts at the agent's last own number,
    before such an entry, and meets it. Were the sales equal but for the
    tag in the item's name, the agent could not tell that entry apart from
    its request either (a terminal may rewrite names) and would leave the
    later sale to a person; its own total makes the entry another sale for
    certain, as another sale in a shop mostly is."""
    return lib.sale(tag, price=f"{(100 + int(tag)) / 100:.2f}")


class Campaign:
    def __init__(self, args):
        self.args = args
        self.work = lib.fresh_work(args.work)
        self.sim = lib.Sim(args.build, self.work)
        self.gate = lib.Gate(self.sim.port)
        self.agent = lib.Agent(args.build, self.work, self.gate.endpoint, API_Timeout="2",
                               API_PINCode=PIN)
        self.next_tag = 0
        self.expect = {}  # tag -> (case label, expected end)
        self.results = []
        self.findings = []

    def tag(self):
        self.next_tag += 1
        return f"{self.next_tag:06d}"

    def arrange(self, fault):
        lib.wait_until(self.gate.is_open, 15)
        self.sim.reset()
        if "config" in fault:
            self.sim.config(**fault["config"])
        if "script" in fault:
            self.sim.script(fault["script"])
        if "gate" in fault:
            self.gate.refuse_after_status(fault["gate"])

    def where(self, tag):
        out = []
        for kind, root in (("archive", self.agent.dir("ArchiveDir")), ("error", self.agent.dir("ErrorDir"))):
            for day, name in lib.filed(root):
                if lib.tag_of(os.path.join(day, name)) == tag:
                    out.append((kind, day, name))
        return out

    def wait_filed(self, tag, limit=40):
        lib.wait_until(lambda: self.where(tag), limit, step=0.1)
        time.sleep(0.3)  # a second filing would show now
        return self.where(tag)

    def under_way(self, marker, since):
        if marker.startswith("request:"):
            path = marker.split(":", 1)[1]
            return any(r["path"] == path for r in self.sim.requests()[since:])
        return self.agent.has_line(marker)

    @staticmethod
    def says_unknown(reason):
        reason = reason or ""
        return reason.startswith("Submission outcome unknown") or UNKNOWN_NOTE in reason

    def check(self, label, tag, expected, places, signed, stop_variant=False):
        ok = True
        notes = []
        if len(places) != 1:
            ok = False
            notes.append(f"filed {len(places)} times")
        else:
            kind, day, name = places[0]
            reason = lib.reason_of(day, name) if kind == "error" else None
            if stop_variant:
                got = "archive" if kind == "archive" else reason
                notes.append(f"ended: {got}")
                if kind == "error" and reason is None:
                    ok = False
                    notes.append("no reason record")
            elif expected == "archive":
                if kind != "archive":
                    ok = False
                    notes.append(f"expected the archive, got the error folder: {reason}")
            else:
                if kind != "error" or reason is None or not reason.startswith(expected):
                    ok = False
                    notes.append(f"expected error '{expected}...', got {kind}: {reason}")
                elif label in UNKNOWN and UNKNOWN_NOTE not in reason:
                    ok = False
                    notes.append(f"the reason does not say the outcome is unknown: {reason}")
                else:
                    notes.append(f"reason: {reason}")
            if kind == "archive" and signed != 1:
                ok = False
                notes.append(f"archived but signed {signed} times")
            if kind == "error" and signed and not self.says_unknown(reason):
                ok = False
                notes.append("the terminal signed it, the reason does not say the outcome is unknown")
        if signed > 1:
            ok = False
            notes.append(f"signed {signed} times")
        self.results.append((label, ok, places, signed, tag))
        log(f"  {'ok  ' if ok else 'FAIL'} {label}: {'; '.join(notes)}")

    def warm_up(self):
        """One plain sale, archived: the invoice the agent knows before the
        cases begin, as it has the earlier cases' in the whole campaign (a
        journal proves a sale absent only after reading one back as sent)."""
        self.arrange({})
        t = self.tag()
        self.agent.drop(f"F{t}.INP", sale(t))
        places = self.wait_filed(t)
        if [kind for kind, _, _ in places] != ["archive"]:
            raise SystemExit(f"the warm-up sale F{t}.INP was not archived: {places}")

    def run(self):
        self.agent.start()
        if self.args.case:
            self.warm_up()
        for name, what, fault, expected, marker in CASES:
            if not self.agent.alive():
                self.agent.start()
            if name.startswith("pin-wrong") and not fault.get("keep_pin_failure"):
                # A fresh run: no refused PIN remembered from an earlier case.
                self.agent.stop()
                self.agent.start()
            log(f"{name}: {what}")
            self.arrange(fault)
            t = self.tag()
            self.agent.drop(f"F{t}.INP", sale(t))
            places = self.wait_filed(t, JOURNAL_WAIT if name in UNKNOWN else 40)
            self.check(name, t, expected, places, self.sim.signed_tags().get(t, 0))

            if name.startswith("pin-wrong"):
                continue  # the refusal is immediate; the slow unlock above has the stop
            # The same fault with a stop of the agent in the middle of it.
            self.agent.stop()
            self.agent.start()
            self.arrange(fault)
            since = len(self.sim.requests())
            t = self.tag()
            self.agent.drop(f"F{t}.INP", sale(t))
            hit = lib.wait_until(lambda: self.under_way(marker, since), 20)
            code = self.agent.stop()
            if code != 0:
                self.findings.append(f"{name}+stop: the agent's stop ended with status {code}")
            stopped_in = "the processing folder" if lib.inp_files(self.agent.dir("ProcessingDir")) else \
                "the inbox" if lib.inp_files(self.agent.dir("WatchDir")) else "filed"
            self.sim.reset()
            self.gate.refuse_after_status(None)
            self.agent.start()
            places = self.wait_filed(t, JOURNAL_WAIT if name in UNKNOWN else 40)
            log(f"  stop {'during' if hit else 'before'} the fault; left in {stopped_in}; restarted")
            self.check(name + "+stop", t, expected, places, self.sim.signed_tags().get(t, 0),
                       stop_variant=True)
        code = self.agent.stop()
        if code != 0:
            self.findings.append(f"last stop ended with status {code}")
        # Terminals that sign after a delay sign after the agent gave up:
        # look again once every delay is over.
        time.sleep(4.5)
        signed = self.sim.signed_tags()
        for i, (label, ok, places, was, tag) in enumerate(self.results):
            now = signed.get(tag, 0)
            if now == was:
                continue
            bad = now > 1 or any(k == "archive" for k, _, _ in places) or any(
                not self.says_unknown(lib.reason_of(d, n)) for k, d, n in places if k == "error")
            log(f"  {label}: signed by the terminal after the agent gave up; "
                f"{'FAIL: the filing does not say the outcome is unknown' if bad else 'its reason says the outcome is unknown'}")
            self.results[i] = (label, ok and not bad, places, now, tag)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=lib.default_build())
    ap.add_argument("--work", default=os.path.join(lib.ROOT, "build", "campaigns", "faults"))
    ap.add_argument("--short", action="store_true", help="a few cases, for CI")
    ap.add_argument("--case", action="append", default=[], metavar="NAME",
                    help="only this case (repeatable; with --short, only those of the short form)")
    args = ap.parse_args()
    lib.check_binaries(args.build)
    global CASES
    if args.short:
        keep = {"refused-short", "drop-signed", "5xx-3", "4xx-model", "pin-submit", "drop", "pin-wrong",
                "journal-no-gtin", "journal-defaults", "journal-restarted"}
        CASES = [c for c in CASES if c[0] in keep]
    if args.case:
        unknown = set(args.case) - {c[0] for c in CASES}
        if unknown:
            sys.exit(f"no such case: {', '.join(sorted(unknown))}")
        CASES = [c for c in CASES if c[0] in args.case]
    c = Campaign(args)
    log(f"fault campaign: {len(CASES)} faults, each alone and with a stop, in {c.work}")
    try:
        c.run()
    finally:
        if c.agent.alive():
            c.agent.kill()
        c.gate.stop()
        c.sim.stop()

    lost = sum(1 for _, _, places, _, _ in c.results if not places)
    dups = sum(1 for _, _, places, signed, _ in c.results if len(places) > 1 or signed > 1)
    failed = sum(1 for _, ok, _, _, _ in c.results if not ok)
    crashed = len(c.agent.crashes)
    for f in c.findings:
        log(f"FINDING: {f}")
    for run, status, tail in c.agent.crashes:
        log(f"CRASH: run {run} ended on its own with status {status}:\n{tail}")
    log(f"faults: cases={len(c.results)} ok={len(c.results) - failed} failed={failed} "
        f"lost={lost} duplicates={dups} crashed={crashed}")
    return 1 if failed or lost or dups or crashed else 0


if __name__ == "__main__":
    sys.exit(main())
