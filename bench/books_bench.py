#!/usr/bin/env python3
"""What the proof for the books costs: the real zrnagent over a busy shop's
archive, on 127.0.0.1 only.

  - export: `zrnagent export` of a month (DAYS days x SALES sales, each an
    INP with its answer as the terminal gives it), timed whole (the process
    from its start to its end: config.ini read, every day folder walked,
    every INP decoded and answer read, both CSV files written); the median
    of three runs, with the agent's peak resident memory (ru_maxrss);
  - check: `zrnagent check DAY` of a day of CHECK sales (default 1,000)
    against a zrnsim whose journal holds them and that answers each
    request after 50 ms (--delay-ms 50), at the check's polite rate (5
    look-ups a second): the whole walk's time;
  - start: the agent started over an empty archive and over one of YEARS
    days (default 1,800 day folders of a few sales each, every day already
    checked): the time until "Agent is running", and its resident memory
    (VmRSS) two seconds later. Flat means the archive's size costs nothing.

  python3 bench/books_bench.py [--days 30] [--sales 1000] [--years 1800]
                               [--check 1000] (--check 0: no check part)
Environment: ZRNAGENT, ZRNSIM (default build/release, else build/debug).
A benchmark, not a test: Linux only (reads /proc).
"""
import argparse
import datetime
import json
import os
import pathlib
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from page_bench import binary, free_port, proc_figures  # noqa: E402

JOURNAL = "\n".join(["============ ФИСКАЛНИ РАЧУН ============"] +
                    [f"ARTIKAL {i:02}          1,00    1,000    1,00" for i in range(20)] +
                    ["======== КРАЈ ФИСКАЛНОГ РАЧУНА ========"])


def inp(n):
    return (f"V;BR. RN U PROGRAMU: {n}, 14.03.2025\r\nK;0;7;;;;;;\r\n"
            "S;ČOKOLADA MLIJEČNA 100G;2.50;2;KOM;17;2;0;3870001000012\r\n"
            "S;ŽITNI HLJEB 500G;1.85;1;KOM;17;2;0;3870001000029\r\n"
            "T;0;6.85\r\n")


def answer(n, day):
    return json.dumps({
        "address": "Simulirana ulica 1", "businessName": "ZRN Simulator", "district": "Banja Luka",
        "encryptedInternalData": "A" * 344, "invoiceCounter": f"{n}/{n}ПП",
        "invoiceCounterExtension": "ПП", "invoiceNumber": f"ZRN0SIM1-ZRN0SIM1-{n}",
        "journal": JOURNAL, "locationName": "Simulirana poslovnica", "messages": "Успешно",
        "mrc": "00-0000-ZRN0SIM1", "requestedBy": "ZRN0SIM1",
        "sdcDateTime": f"{day}T12:00:00.000+01:00", "signature": "S" * 344,
        "signedBy": "ZRN0SIM1", "taxGroupRevision": 1,
        "taxItems": [{"amount": 1.0, "categoryName": "ПДВ", "categoryType": 0, "label": "Е",
                      "rate": 17}],
        "tin": "4400000000001", "totalAmount": 6.85, "totalCounter": n,
        "transactionTypeCounter": n, "verificationQRCode": "Q" * 600,
        "verificationUrl": "https://sim.zrn.invalid/v/?vl=" + "V" * 200}, indent=2)


def fill(archive, days, sales, first=1):
    n = first
    for day in days:
        d = archive / day
        d.mkdir(parents=True, exist_ok=True)
        for i in range(sales):
            name = f"K{i:05}.INP"
            (d / name).write_bytes(inp(n).encode())
            (d / (name + ".response.json")).write_text(answer(n, day))
            n += 1
    return n


def request():
    item = lambda name, gtin, price, qty: {"name": name, "gtin": gtin, "labels": ["Е"],
                                           "totalAmount": round(price * qty, 2),
                                           "unitPrice": price, "quantity": qty}
    return {"invoiceType": "Normal", "transactionType": "Sale", "cashier": "Operator 7",
            "payment": [{"amount": 6.85, "paymentType": "Cash"}],
            "items": [item("ČOKOLADA MLIJEČNA 100G", "3870001000012", 2.50, 2),
                      item("ŽITNI HLJEB 500G", "3870001000029", 1.85, 1)]}


def check_day(root, exe, sales):
    """The check of a day of `sales` sales against a slow terminal."""
    day = (datetime.date.today() - datetime.timedelta(days=500)).isoformat()
    fill(root / "Archive", [day], sales, first=1)
    journal = root / "sim-journal.jsonl"
    with journal.open("w", encoding="utf-8") as f:
        for n in range(1, sales + 1):
            f.write(json.dumps({"invoiceNumber": f"ZRN0SIM1-ZRN0SIM1-{n}", "counterKey": "NormalSale",
                                "request": {"invoiceRequest": request()},
                                "response": json.loads(answer(n, day))}, ensure_ascii=False) + "\n")
    port_file = root / "slow-sim.port"
    sim = subprocess.Popen([binary("zrnsim"), "--port", "0", "--port-file", str(port_file),
                            "--token", "bench", "--journal", str(journal), "--delay-ms", "50",
                            "--quiet", "--exit-with-parent"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not port_file.exists() or not port_file.read_text().strip():
            time.sleep(0.05)
        config(root, int(port_file.read_text()))
        t0 = time.perf_counter()
        done = subprocess.run([str(exe), "check", day], cwd=root, capture_output=True, text=True)
        seconds = time.perf_counter() - t0
        return seconds, done.stdout.strip().splitlines()[0] if done.stdout else done.stderr
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait(30)


def config(root, sim_port):
    (root / "config.ini").write_text(
        f"[Paths]\nWatchDir=`{root / 'Inbox'}`\nArchiveDir=`{root / 'Archive'}`\n"
        f"ErrorDir=`{root / 'Error'}`\nProcessingDir=`{root / 'Processing'}`\n"
        f"[API]\nEndpoint=http://127.0.0.1:{sim_port}/api/invoices\nBearerToken=bench\n"
        f"[Logging]\nFilePath=`{root / 'agent.log'}`\nConsole=no\n")


def day_names(count, end):
    return [(end - datetime.timedelta(days=count - i)).isoformat() for i in range(count)]


def export(root, exe, days):
    times, rss = [], 0
    for _ in range(3):
        t0 = time.perf_counter()
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        subprocess.run([str(exe), "export", days[0], days[-1], str(root / "books.csv")],
                       cwd=root, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - t0)
        rss = max(rss, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, before)
    rows = (root / "books.csv").read_bytes().count(b"\r\n") - 1
    return statistics.median(times), rss, rows


def start(root, exe):
    log = root / "agent.log"
    log.unlink(missing_ok=True)
    t0 = time.perf_counter()
    agent = subprocess.Popen([str(exe)], cwd=root, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        while not (log.exists() and "Agent is running" in log.read_text()):
            if time.perf_counter() - t0 > 60:
                sys.exit("the agent did not start")
            time.sleep(0.005)
        started = time.perf_counter() - t0
        time.sleep(2)
        rss, _, _ = proc_figures(agent.pid)
        return started, rss
    finally:
        agent.send_signal(signal.SIGTERM)
        agent.wait(30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--days", type=int, default=30)
    ap.add_argument("--sales", type=int, default=1000)
    ap.add_argument("--years", type=int, default=1800, help="day folders of the long archive")
    ap.add_argument("--check", type=int, default=1000, help="sales of the checked day")
    args = ap.parse_args()
    exe_src, sim_bin = binary("zrnagent"), binary("zrnsim")
    with tempfile.TemporaryDirectory(prefix="zrn-books-") as tmp:
        root = pathlib.Path(tmp)
        exe = root / "zrnagent"
        exe.write_bytes(pathlib.Path(exe_src).read_bytes())
        exe.chmod(0o755)
        sim = subprocess.Popen([sim_bin, "--port", "0", "--port-file", str(root / "sim.port"),
                                "--quiet", "--exit-with-parent"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while not (root / "sim.port").exists() or not (root / "sim.port").read_text().strip():
                time.sleep(0.05)
            config(root, int((root / "sim.port").read_text()))
            today = datetime.date.today()
            (root / "Archive").mkdir()
            empty_start, empty_rss = start(root, exe)

            month = day_names(args.days, today - datetime.timedelta(days=40))
            fill(root / "Archive", month, args.sales)
            seconds, peak, rows = export(root, exe, month)
            print(f"export of {args.days} days x {args.sales} sales: {rows} rows in "
                  f"{seconds:.2f} s (median of 3), peak RSS {peak / 1024:.1f} MB", flush=True)

            years = day_names(args.years, today)
            fill(root / "Archive", [d for d in years if d not in month], 3, first=10 ** 7)
            reports = root / "Reports"
            reports.mkdir(exist_ok=True)
            for d in years:
                (reports / f"check-{d}.csv").write_text("checked\n")
            long_start, long_rss = start(root, exe)
            print(f"start over an empty archive: running after {empty_start * 1000:.0f} ms, "
                  f"RSS {empty_rss / 1024:.1f} MB", flush=True)
            print(f"start over {args.years} day folders: running after {long_start * 1000:.0f} ms, "
                  f"RSS {long_rss / 1024:.1f} MB", flush=True)
            check_s = 0.0
            if args.check:
                check_s, verdict = check_day(root, exe, args.check)
                print(f"check of a day of {args.check} sales, terminal answering in 50 ms: "
                      f"{check_s:.1f} s: {verdict}", flush=True)
            print(f"books: check_s={check_s:.1f} export_s={seconds:.2f} export_rows={rows} export_peak_rss_mb={peak / 1024:.1f} "
                  f"start_empty_ms={empty_start * 1000:.0f} start_long_ms={long_start * 1000:.0f} "
                  f"rss_empty_mb={empty_rss / 1024:.1f} rss_long_mb={long_rss / 1024:.1f}")
        finally:
            sim.send_signal(signal.SIGTERM)
            sim.wait(30)


if __name__ == "__main__":
    main()
