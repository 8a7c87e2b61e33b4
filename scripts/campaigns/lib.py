"""Shared pieces of the reliability campaigns: the terminal simulator, one
installation of the agent in a work folder, INP files that carry a unique
tag, and the survey of where every file ended.

Everything here talks to 127.0.0.1 only: the simulator listens there, every
config.ini written here points the agent at it, and control calls bypass any
proxy settings of the environment.
"""

import ctypes
import json
import os
import random
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOOPBACK = "127.0.0.1"
TOKEN = "campaign-token-0123456789"
SIDE_SUFFIXES = (".response.json", ".receipt.txt", ".error.txt", ".png", ".pdf", ".html")
TAG_RE = re.compile(r"ZRNTAG-([0-9]{6})")

# Loopback only, whatever http_proxy says.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def log(msg=""):
    print(msg, flush=True)


def wait_until(pred, limit, step=0.02):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


class Sim:
    """zrnsim on a free loopback port, with a journal of signed invoices."""

    def __init__(self, build, work, extra=()):
        self.work = work
        self.journal = os.path.join(work, "terminal-journal.jsonl")
        port_file = os.path.join(work, "zrnsim.port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        self.out = open(os.path.join(work, "zrnsim.out"), "ab")
        self.proc = subprocess.Popen(
            [os.path.join(build, "zrnsim"), "--host", LOOPBACK, "--port", "0",
             "--port-file", port_file, "--token", TOKEN, "--journal", self.journal,
             "--quiet", "--exit-with-parent", *extra],
            stdout=self.out, stderr=subprocess.STDOUT)
        if not wait_until(lambda: os.path.exists(port_file) and os.path.getsize(port_file) > 0, 10):
            raise SystemExit("zrnsim did not start; see " + self.out.name)
        self.port = int(open(port_file).read().strip())

    @property
    def endpoint(self):
        return f"http://{LOOPBACK}:{self.port}/api/invoices"

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://{LOOPBACK}:{self.port}{path}", data=data,
                                     method="GET" if body is None else "POST")
        with _opener.open(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def config(self, **settings):
        self.control("/control/config", settings)

    def script(self, answers):
        self.control("/control/script", answers)

    def reset(self):
        self.control("/control/reset", {})

    def requests(self):
        return self.control("/control/requests")

    def journal_size(self):
        try:
            return os.path.getsize(self.journal)
        except OSError:
            return 0

    def signed_tags(self):
        """Tag -> number of signings, from the journal on disk."""
        counts = {}
        if not os.path.exists(self.journal):
            return counts
        with open(self.journal, encoding="utf-8", errors="replace") as f:
            for line in f:
                if not line.strip():
                    continue
                entry = json.loads(line)
                for tag in set(TAG_RE.findall(entry.get("requestBody", ""))):
                    counts[tag] = counts.get(tag, 0) + 1
        return counts

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def sale(tag, lines=1, price="1.20"):
    """An INP sale whose first item's name carries the tag ZRNTAG-nnnnnn;
    that item is two at `price`."""
    out = [f"V;BR. RN U PROGRAMU: {tag}, 14.03.2025", "K;0;1;;;;;;",
           f"S;ZRNTAG-{tag};{price};2;KOM;17;2;0;3870001000012"]
    for i in range(1, lines):
        out.append(f"S;ARTIKAL {i};1.00;1;KOM;17;2;0;3870001000029")
    out.append("T;0")
    return ("\r\n".join(out) + "\r\n").encode()


# Added to an error reason when the terminal may have signed the invoice.
UNKNOWN_NOTE = "the outcome is unknown: the POS terminal may have signed this invoice."

JOURNAL_FOUND_RE = re.compile(r"Found .* in the terminal's journal as invoice \S+ \((\d+) look-ups\)")


def journal_lookups(agent):
    """The look-ups of every outcome the terminal's journal settled, from the agent log."""
    try:
        with open(agent.logfile, encoding="utf-8", errors="replace") as f:
            return [int(m.group(1)) for m in JOURNAL_FOUND_RE.finditer(f.read())]
    except OSError:
        return []


class Agent:
    """One installation: a copy of zrnagent with config.ini beside it."""

    def __init__(self, build, work, sim_endpoint, **overrides):
        self.work = work
        self.exe = os.path.join(work, "zrnagent")
        shutil.copy2(os.path.join(build, "zrnagent"), self.exe)
        self.logfile = os.path.join(work, "agent.log")
        self.settings = {
            ("Paths", "WatchDir"): os.path.join(work, "Inbox"),
            ("Paths", "ArchiveDir"): os.path.join(work, "Archive"),
            ("Paths", "ErrorDir"): os.path.join(work, "Error"),
            ("Paths", "ProcessingDir"): os.path.join(work, "Processing"),
            ("API", "Endpoint"): sim_endpoint,
            ("API", "BearerToken"): TOKEN,
            ("API", "Timeout"): "10",
            ("API", "RetryAttempts"): "3",
            ("API", "RetryDelay"): "1",
            # The simulator's numbering, so that an unknown outcome can be
            # looked up in its journal from the first sale on.
            ("Invoice", "InvoiceNumberPrefix"): "ZRN0SIM1-ZRN0SIM1-",
            ("Logging", "FilePath"): self.logfile,
            ("Logging", "Console"): "no",
            ("Service", "ProcessOnStartup"): "yes",
            ("Service", "PollInterval"): "1",
            ("Receipt", "SaveText"): "yes",
        }
        for key, value in overrides.items():
            section, name = key.split("_", 1)
            self.settings[(section, name)] = value
        self.proc = None
        self.out = None
        self.log_offset = 0
        self.runs = 0
        self.crashes = []  # (run, exit status, stderr tail) of ends we did not cause
        self.write_config()

    def dir(self, key):
        return self.settings[("Paths", key)]

    def config_text(self, settings=None):
        settings = settings or self.settings
        text = ""
        for section in ("Paths", "API", "Invoice", "Test", "Logging", "Service", "Receipt"):
            text += f"[{section}]\n"
            for (s, k), v in settings.items():
                if s == section:
                    text += f"{k}=`{v}`\n"
        return text

    def write_config(self, text=None):
        """Written beside and renamed over, as careful editors save."""
        tmp = os.path.join(self.work, "config.ini.new")
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(self.config_text() if text is None else text)
        os.replace(tmp, os.path.join(self.work, "config.ini"))

    def start(self, wait=True, limit=30):
        self.log_offset = os.path.getsize(self.logfile) if os.path.exists(self.logfile) else 0
        self.runs += 1
        self.out = open(os.path.join(self.work, f"agent-run-{self.runs}.out"), "wb")
        self.proc = subprocess.Popen([self.exe], cwd=self.work, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        if wait and not wait_until(lambda: self.has_line("Agent is running") or self.proc.poll() is not None,
                                   limit):
            raise SystemExit(f"agent did not start: {self.tail()}")
        return self.proc.poll() is None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def _note_end(self):
        code = self.proc.returncode
        self.crashes.append((self.runs, code, self.tail()))

    def kill(self):
        """SIGKILL; notes it when the agent had already ended on its own."""
        if self.proc is None:
            return
        if self.proc.poll() is not None:
            self._note_end()
        else:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self.out.close()
        self.proc = None

    def stop(self, limit=90):
        """The clean stop (SIGTERM); the exit status, or None when it hung."""
        if self.proc is None:
            return 0
        if self.proc.poll() is not None:
            self._note_end()
            code = self.proc.returncode
        else:
            self.proc.send_signal(signal.SIGTERM)
            try:
                code = self.proc.wait(limit)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                code = None
        self.out.close()
        self.proc = None
        return code

    def lines(self, whole=False):
        try:
            with open(self.logfile, "rb") as f:
                if not whole:
                    f.seek(self.log_offset)
                text = f.read().decode("utf-8", errors="replace")
        except OSError:
            return []
        out = []
        for line in text.split("\n")[:-1]:
            if line.startswith("[ZRN-Agent] ") and len(line) >= 32:
                line = line[32:]
            out.append(line)
        return out

    def has_line(self, prefix, whole=False):
        return any(l.startswith(prefix) for l in self.lines(whole))

    def tail(self, n=15):
        out = self.lines()[-n:]
        try:
            with open(self.out.name, "rb") as f:
                extra = f.read().decode("utf-8", errors="replace").strip()
            if extra:
                out.append("stdout/stderr: " + extra[-2000:])
        except (OSError, AttributeError):
            pass
        return "\n".join(out)

    def drop(self, name, content, staging=True):
        """Into the inbox in one step (written beside, then renamed)."""
        inbox = self.dir("WatchDir")
        os.makedirs(inbox, exist_ok=True)
        target = os.path.join(inbox, name)
        if not staging:
            with open(target, "wb") as f:
                f.write(content)
            return target
        tmp = os.path.join(self.work, "staging-" + name)
        with open(tmp, "wb") as f:
            f.write(content)
        os.rename(tmp, target)
        return target


def is_inp(name):
    return name.lower().endswith(".inp")


def inp_files(folder):
    try:
        return sorted(n for n in os.listdir(folder) if is_inp(n) and os.path.isfile(os.path.join(folder, n)))
    except FileNotFoundError:
        return []


def filed(root):
    """Every INP under the day folders of `root`: list of (day folder, name)."""
    out = []
    if not os.path.isdir(root):
        return out
    for day in sorted(os.listdir(root)):
        d = os.path.join(root, day)
        if os.path.isdir(d):
            out.extend((d, n) for n in inp_files(d))
    return out


def tag_of(path):
    try:
        with open(path, "rb") as f:
            m = TAG_RE.search(f.read().decode("latin-1"))
        return m.group(1) if m else None
    except OSError:
        return None


def run_until_settled(agent, limit):
    """Lets the running agent work until the inbox and the processing folder
    have held no INP file for 3 seconds (or `limit` seconds have passed, or
    the agent has ended), then stops it; its exit status."""

    def settled():
        return not inp_files(agent.dir("WatchDir")) and not inp_files(agent.dir("ProcessingDir"))

    quiet_since = None
    end = time.monotonic() + limit
    while time.monotonic() < end and agent.alive():
        if settled():
            quiet_since = quiet_since or time.monotonic()
            if time.monotonic() - quiet_since > 3:
                break
        else:
            quiet_since = None
        time.sleep(0.2)
    code = agent.stop()
    if code != 0:
        log(f"FINDING: the last run ended with status {code}")
    return code


def survey(agent):
    """Where the tagged files ended: (where, archived, errors, problems) with
    where = {tag: [(kind, day dir, name)]}, kind "archive" or "error", and a
    problem for every INP without a tag or still in the inbox or the
    processing folder."""
    where = {}
    archived = errors = 0
    problems = []
    for kind, root in (("archive", agent.dir("ArchiveDir")), ("error", agent.dir("ErrorDir"))):
        for day, name in filed(root):
            tag = tag_of(os.path.join(day, name))
            if tag is None:
                problems.append(f"{kind} {name}: no tag in the file")
                continue
            where.setdefault(tag, []).append((kind, day, name))
            if kind == "archive":
                archived += 1
            else:
                errors += 1
    for folder, key in (("inbox", "WatchDir"), ("processing", "ProcessingDir")):
        for n in inp_files(agent.dir(key)):
            problems.append(f"{n} left in the {folder} folder")
    return where, archived, errors, problems


def log_findings(signed, where, reasons, lost, duplicates, problems):
    """The report's middle: error reasons with their counts, the signings,
    then every lost and duplicated tag and every problem (the first few)."""
    if reasons:
        log("error reasons:")
        for r, n in sorted(reasons.items()):
            log(f"  {n:5}  {r}")
    log(f"signed by the terminal: {sum(signed.values())} signings of {len(signed)} invoices")
    for t in lost[:20]:
        log(f"LOST: ZRNTAG-{t}")
    for t in duplicates[:20]:
        log(f"DUPLICATE: ZRNTAG-{t}: signed {signed.get(t, 0)} times, filed as "
            f"{[os.path.join(os.path.basename(d), n) for _, d, n in where.get(t, [])]}")
    for p in problems[:40]:
        log(f"PROBLEM: {p}")


def reason_of(day_dir, name):
    try:
        with open(os.path.join(day_dir, name + ".error.txt"), encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    at = text.find("Reason: ")
    return text[at + 8:].rstrip("\n") if at >= 0 else None


def response_number(day_dir, name):
    try:
        with open(os.path.join(day_dir, name + ".response.json"), encoding="utf-8") as f:
            return json.load(f).get("invoiceNumber")
    except (OSError, ValueError):
        return None


class DirWatch:
    """inotify on one folder, for acting the moment a file appears."""

    IN_CREATE = 0x100
    IN_MOVED_TO = 0x80
    IN_CLOEXEC = 0o2000000
    IN_NONBLOCK = 0o4000

    def __init__(self, folder):
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(self.IN_CLOEXEC | self.IN_NONBLOCK)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        os.makedirs(folder, exist_ok=True)
        wd = self.libc.inotify_add_watch(self.fd, folder.encode(), self.IN_CREATE | self.IN_MOVED_TO)
        if wd < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch " + folder)

    def wait_for(self, suffix, limit):
        """True as soon as a name ending with `suffix` is created or moved in."""
        end = time.monotonic() + limit
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                return False
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            at = 0
            while at + 16 <= len(data):
                _, _, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode("utf-8", "replace")
                at += 16 + length
                if name.endswith(suffix):
                    return True

    def close(self):
        os.close(self.fd)


def fresh_work(path):
    path = os.path.abspath(path)
    if os.path.exists(path):
        shutil.rmtree(path)
    os.makedirs(path)
    return path


def default_build():
    return os.environ.get("ZRN_BUILD", os.path.join(ROOT, "build", "debug"))


def check_binaries(build):
    for b in ("zrnagent", "zrnsim"):
        if not os.access(os.path.join(build, b), os.X_OK):
            sys.exit(f"{os.path.join(build, b)} is missing: build it first (make build)")


def seeded(seed):
    seed = int(seed) if seed is not None else random.randrange(1 << 30)
    log(f"seed {seed} (run again with --seed {seed} to repeat the choices)")
    return random.Random(seed)


def pick(rng, weighted):
    """A name from [(name, weight)], drawn with those weights."""
    x = rng.uniform(0, sum(w for _, w in weighted))
    for name, w in weighted:
        x -= w
        if x <= 0:
            return name
    return weighted[-1][0]


class Gate:
    """A TCP forwarder on 127.0.0.1 in front of the simulator that can stop
    listening for a while, so that the agent's connections are refused.

    refuse_after_status(seconds): once the next /api/status request has been
    accepted, the listener closes for `seconds` (that request is still
    served); connections in that time are refused by the system.
    """

    def __init__(self, target_port):
        import socket
        import threading
        self.socket = socket
        self.threading = threading
        self.target = target_port
        self.lock = threading.Lock()
        self.armed = None
        self.refusals = 0
        probe = socket.socket()
        probe.bind((LOOPBACK, 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.listener = None
        self.stopping = False
        self._open()

    @property
    def endpoint(self):
        return f"http://{LOOPBACK}:{self.port}/api/invoices"

    def _open(self):
        s = self.socket.socket()
        s.setsockopt(self.socket.SOL_SOCKET, self.socket.SO_REUSEADDR, 1)
        s.bind((LOOPBACK, self.port))
        s.listen(64)
        with self.lock:
            self.listener = s
        self.threading.Thread(target=self._accept, args=(s,), daemon=True).start()

    def _close_listener(self):
        with self.lock:
            s, self.listener = self.listener, None
        if s:
            try:
                s.shutdown(self.socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def is_open(self):
        with self.lock:
            return self.listener is not None

    def refuse_after_status(self, seconds):
        with self.lock:
            self.armed = seconds

    def _accept(self, s):
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            self.threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            first = conn.recv(65536)
        except OSError:
            conn.close()
            return
        seconds = None
        with self.lock:
            if self.armed is not None and first.startswith(b"GET /api/status"):
                seconds, self.armed = self.armed, None
        if seconds is not None:
            self._close_listener()
            self.threading.Timer(seconds, self._open).start()
        up = self.socket.create_connection((LOOPBACK, self.target))
        up.sendall(first)

        def pump(a, b):
            try:
                while True:
                    data = a.recv(65536)
                    if not data:
                        break
                    b.sendall(data)
            except OSError:
                pass
            for x in (a, b):
                try:
                    x.shutdown(self.socket.SHUT_RDWR)
                except OSError:
                    pass

        t = self.threading.Thread(target=pump, args=(up, conn), daemon=True)
        t.start()
        pump(conn, up)
        t.join()
        conn.close()
        up.close()

    def stop(self):
        self._close_listener()
