#!/usr/bin/env python3
"""What the shop's page costs: the real zrnagent over a day archive of SALES
sales (default 10000), once without [Web] Listen and once with it, against
zrnsim on 127.0.0.1.

Prints, for each run: resident memory (VmRSS) after the start, the agent's
CPU time and context switches over IDLE seconds with nobody looking, and,
with the page, the time /api/state takes (median, 99th percentile and
worst of REQUESTS requests, measured at the client on loopback, so an upper
bound of the agent's own time).

With --slow N, N clients then send a request's head a byte every 3 s
(opening a new connection whenever the agent closes theirs) while LOADS
page loads (GET / on a new connection each, 10 s to answer) are timed:
failed loads, median and worst time.

  python3 bench/page_bench.py [--sales N] [--idle S] [--requests N]
                              [--slow N] [--loads N]
Environment: ZRNAGENT, ZRNSIM (default build/release, else build/debug).
A benchmark, not a test: Linux only (reads /proc).
"""
import argparse
import datetime
import http.client
import os
import pathlib
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ANSWER = ('{\n  "invoiceNumber": "ZRN0SIM1-ZRN0SIM1-%d",\n  "journal": "receipt %d",\n'
          '  "totalAmount": 4.25\n}')


def binary(name):
    env = os.environ.get(name.upper())
    if env:
        return env
    for preset in ("release", "debug"):
        p = pathlib.Path(__file__).resolve().parent.parent / "build" / preset / name
        if p.exists():
            return str(p)
    sys.exit(f"{name} not built (set {name.upper()})")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_figures(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    rss = next(int(l.split()[1]) for l in status.splitlines() if l.startswith("VmRSS:"))
    switches = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        for line in (task / "status").read_text().splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                switches += int(line.split()[1])
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    cpu_ticks = int(stat[11]) + int(stat[12])
    return rss, switches, cpu_ticks / os.sysconf("SC_CLK_TCK")


def run(root, exe, sim_port, listen, args):
    cfg = (f"[Paths]\nWatchDir=`{root / 'Inbox'}`\nArchiveDir=`{root / 'Archive'}`\n"
           f"ErrorDir=`{root / 'Error'}`\nProcessingDir=`{root / 'Processing'}`\n"
           f"[API]\nEndpoint=http://127.0.0.1:{sim_port}/api/invoices\nBearerToken=bench\n"
           f"[Logging]\nFilePath=`{root / 'agent.log'}`\nConsole=no\n")
    if listen:
        cfg += f"[Web]\nListen={listen}\n"
    (root / "config.ini").write_text(cfg)
    log = root / "agent.log"
    log.unlink(missing_ok=True)
    agent = subprocess.Popen([str(exe)], cwd=root, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        end = time.monotonic() + 60
        while time.monotonic() < end and not (log.exists() and "Agent is running" in log.read_text()):
            time.sleep(0.05)
        time.sleep(1)
        rss0, sw0, cpu0 = proc_figures(agent.pid)
        time.sleep(args.idle)
        rss1, sw1, cpu1 = proc_figures(agent.pid)
        line = (f"{'page' if listen else 'no page':8} RSS {rss0 / 1024:7.2f} MB; idle {args.idle}s: "
                f"CPU {cpu1 - cpu0:.2f}s, context switches {sw1 - sw0}")
        if listen:
            host, port = listen.rsplit(":", 1)
            conn = http.client.HTTPConnection(host, int(port), timeout=10)
            times = []
            body = b""
            for _ in range(args.requests):
                t0 = time.perf_counter()
                conn.request("GET", "/api/state", headers={"Host": listen})
                body = conn.getresponse().read()
                times.append((time.perf_counter() - t0) * 1000)
            conn.close()
            times.sort()
            rss2, _, _ = proc_figures(agent.pid)
            line += (f"\n         /api/state ({len(body)} bytes): median {statistics.median(times):.2f} ms, "
                     f"p99 {times[int(len(times) * 0.99) - 1]:.2f} ms, worst {times[-1]:.2f} ms; "
                     f"RSS after the requests {rss2 / 1024:.2f} MB")
        print(line, flush=True)
        if listen and args.slow:
            print(slow_clients(listen, args), flush=True)
        return rss0
    finally:
        agent.send_signal(signal.SIGTERM)
        agent.wait(30)


def slow_clients(listen, args):
    host, port = listen.rsplit(":", 1)
    stop = threading.Event()
    cuts = [0]

    def trickle():
        head = f"GET / HTTP/1.1\r\nHost: {listen}\r\nX-Slow: " + "a" * 10000
        while not stop.is_set():
            try:
                with socket.create_connection((host, int(port)), timeout=5) as s:
                    for ch in head:
                        s.sendall(ch.encode())
                        if stop.wait(3):
                            return
            except OSError:
                cuts[0] += 1
                stop.wait(0.1)

    threads = [threading.Thread(target=trickle, daemon=True) for _ in range(args.slow)]
    for t in threads:
        t.start()
    time.sleep(5)  # every slow client connected, some cut and back
    times, failed = [], 0
    for _ in range(args.loads):
        t0 = time.perf_counter()
        try:
            conn = http.client.HTTPConnection(host, int(port), timeout=10)
            conn.request("GET", "/", headers={"Host": listen})
            if conn.getresponse().read() == b"":
                failed += 1
            conn.close()
            times.append((time.perf_counter() - t0) * 1000)
        except OSError:
            failed += 1
        time.sleep(0.2)
    stop.set()
    times.sort()
    worst = times[-1] if times else float("nan")
    median = statistics.median(times) if times else float("nan")
    return (f"         {args.slow} slow clients: {failed} of {args.loads} page loads failed; "
            f"median {median:.1f} ms, worst {worst:.1f} ms; {cuts[0]} slow connections cut")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sales", type=int, default=10000)
    ap.add_argument("--idle", type=int, default=10)
    ap.add_argument("--requests", type=int, default=500)
    ap.add_argument("--slow", type=int, default=0)
    ap.add_argument("--loads", type=int, default=25)
    args = ap.parse_args()
    agent_bin, sim_bin = binary("zrnagent"), binary("zrnsim")
    with tempfile.TemporaryDirectory(prefix="zrn-page-bench-") as tmp:
        root = pathlib.Path(tmp)
        day = root / "Archive" / datetime.date.today().isoformat()
        day.mkdir(parents=True)
        for i in range(args.sales):
            name = f"K{i:05d}.INP"
            (day / name).write_text("T;0;4.25\r\n")
            (day / (name + ".response.json")).write_text(ANSWER % (i, i))
            (day / (name + ".receipt.txt")).write_text(f"receipt {i}")
        exe = root / "zrnagent"
        shutil.copy2(agent_bin, exe)
        port_file = root / "sim.port"
        sim = subprocess.Popen([sim_bin, "--port", "0", "--port-file", str(port_file), "--quiet",
                                "--exit-with-parent"], stdout=subprocess.DEVNULL)
        try:
            while not (port_file.exists() and port_file.read_text().strip()):
                time.sleep(0.05)
            sim_port = int(port_file.read_text())
            print(f"{args.sales} sales in today's archive ({agent_bin})")
            without = run(root, exe, sim_port, "", args)
            with_page = run(root, exe, sim_port, f"127.0.0.1:{free_port()}", args)
            print(f"resident memory the page adds: {(with_page - without) / 1024:.2f} MB")
        finally:
            sim.terminate()
            sim.wait()


if __name__ == "__main__":
    main()
