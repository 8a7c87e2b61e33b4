// zrnbench: measures a running zrnagent against zrnsim, on 127.0.0.1 only.
//
// bench/run.sh builds the programs and calls this driver, which:
//   - starts zrnsim on a free loopback port and a copy of zrnagent in a
//     folder of its own, with a config.ini whose Endpoint is that zrnsim;
//   - idle:    leaves the inbox empty for a while and reads the agent's CPU
//              time, context switches (wake-ups) and resident memory;
//   - latency: drops files one at a time and times each from its rename
//              into the inbox to its archived INP and answer;
//   - limits:  times one loopback round trip to zrnsim and the file
//              operations one file needs, done by hand in the same folders,
//              and the serial limit of a burst: as many readiness round
//              trips plus submission round trips as the burst has files,
//              one after the other, as the terminal's turns must be;
//   - burst:   drops many files at once and times the drain, with the
//              agent's CPU time from the kernel's accounting, its peak
//              resident memory and its peak thread count, the run time and
//              run-queue wait of its busiest thread (the terminal's turns),
//              the CPU time of zrnsim and of the driver's own watch, when
//              the first file was filed, and how often no prepared file then
//              waited for its turn at the terminal (the terminal starved);
//   The serial limit and the burst are measured in rounds, one after the
//   other (three in the full form), and the round with the median ratio of
//   drain to serial limit is shown: a shared machine's speed drifts from
//   minute to minute, and each ratio compares two figures taken a few
//   seconds apart;
//   - size:    the stripped Linux binary, the 32-bit Windows executable and
//     the MSI package;
// and prints one table, ending with the line
//   bench: latency_ratio=R burst_s=S serial_limit_s=L burst_ratio=B
//   burst_ratio_less_pause=P burst_ratio_floor=Q drain_per_floor=D
//   cpu_ms_per_file=C
//   peak_rss_mb=M idle_cpu_s=I idle_rss_mb=J exe_kb=K msi_kb=N fs=F
// where F is the filesystem of the working folders (tmpfs, ext4, ...).
//
// Linux only (it reads /proc). It measures; it asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/statfs.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/timefmt.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zrn::platform::pathFromUtf8;
using zrn::platform::utf8FromPath;

constexpr const char* kToken = "bench-token-0123456789";
constexpr double kFloorMs = 500.0;  // one completeness pause of the agent

struct Options {
  std::string agent;          // release zrnagent
  std::string sim;            // release zrnsim
  std::string work;           // scratch folder (wiped)
  std::string sample;         // an INP file to drop, many times
  std::string strippedLinux;  // stripped copy of zrnagent, for its size
  std::string windowsExe;     // build/win32/zrnagent.exe
  std::string windowsMsi;     // build/msi/<version>/zrnagent.msi
  bool quick = false;
  bool perf = false;  // record the agent with perf during the burst
};

[[noreturn]] void die(const std::string& text) {
  std::cerr << "zrnbench: " << text << "\n";
  std::exit(1);
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string join(const std::string& dir, const std::string& name) {
  return utf8FromPath(pathFromUtf8(dir) / pathFromUtf8(name));
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const std::string& path, const std::string& text) {
  if (auto w = zrn::platform::writeFile(path, text); !w) die(w.error().message());
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  double idx = p * static_cast<double>(v.size() - 1);
  auto lo = static_cast<size_t>(idx);
  size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (idx - static_cast<double>(lo));
}

// ------------------------------------------------------------ /proc readings
// The kernel's accounting of one process: CPU time (user + system, all
// threads, exited ones included), threads, memory, context switches.
struct ProcSample {
  double cpuS = 0;         // utime + stime from /proc/PID/stat
  double userS = 0;        // utime alone
  double cpuPreciseS = 0;  // sum of live threads' run time (schedstat, ns)
  long threads = 0;
  double rssMb = 0;        // VmRSS
  double hwmMb = 0;        // VmHWM (peak resident)
  double anonMb = 0;       // RssAnon: the process's own memory
  double pssMb = 0;        // Pss: shared library pages divided among their users
  long long switches = 0;  // voluntary + involuntary, all live threads
};

long statusField(const std::string& text, const std::string& key) {
  auto at = text.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  return std::strtol(text.c_str() + at + key.size() + 2, nullptr, 10);
}

ProcSample sampleProc(int pid) {
  ProcSample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string stat = readText(dir + "/stat");
  auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    // Fields after the command: state is field 3, utime 14, stime 15.
    if (f.size() > 13) {
      static const double tick = 100.0;  // USER_HZ on Linux
      s.cpuS = (std::stod(f[11]) + std::stod(f[12])) / tick;
      s.userS = std::stod(f[11]) / tick;
    }
  }
  std::string status = "\n" + readText(dir + "/status");
  s.threads = statusField(status, "Threads");
  s.rssMb = static_cast<double>(statusField(status, "VmRSS")) / 1024.0;
  s.hwmMb = static_cast<double>(statusField(status, "VmHWM")) / 1024.0;
  s.anonMb = static_cast<double>(statusField(status, "RssAnon")) / 1024.0;
  s.pssMb =
      static_cast<double>(statusField("\n" + readText(dir + "/smaps_rollup"), "Pss")) / 1024.0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(dir + "/task", ec)) {
    std::string t = "\n" + readText(utf8FromPath(task.path() / "status"));
    s.switches +=
        statusField(t, "voluntary_ctxt_switches") + statusField(t, "nonvoluntary_ctxt_switches");
    std::istringstream sched(readText(utf8FromPath(task.path() / "schedstat")));
    double ns = 0;
    if (sched >> ns) s.cpuPreciseS += ns / 1e9;
  }
  return s;
}

// Run time and run-queue wait of each live thread of a process, by thread
// id, in seconds (/proc/PID/task/TID/schedstat).
struct ThreadTimes {
  double runS = 0, waitS = 0;
};
std::map<std::string, ThreadTimes> threadTimes(int pid) {
  std::map<std::string, ThreadTimes> out;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(dir, ec)) {
    std::istringstream in(readText(utf8FromPath(task.path() / "schedstat")));
    double run = 0, wait = 0;
    if (in >> run >> wait) out[utf8FromPath(task.path().filename())] = {run / 1e9, wait / 1e9};
  }
  return out;
}

// This driver's own CPU time (user + system), in seconds.
double ownCpuS() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// ------------------------------------------------------------ the setup
struct Setup {
  Options opt;
  std::string inbox, processing, archive, errors, stage, log;
  std::unique_ptr<zrn::platform::Process> sim;
  std::unique_ptr<zrn::platform::Process> agent;
  int port = 0;
  std::string sample;

  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string archiveDay() const {
    return join(archive, zrn::dayFolderName(zrn::platform::localNow()));
  }
  std::string errorDay() const {
    return join(errors, zrn::dayFolderName(zrn::platform::localNow()));
  }
};

template <typename Pred>
bool waitUntil(Pred done, std::chrono::milliseconds limit, std::chrono::milliseconds step = 10ms) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

void startSim(Setup& s) {
  std::string portFile = join(s.opt.work, "zrnsim.port");
  auto sim = zrn::platform::Process::spawn(
      s.opt.sim, {"--host", "127.0.0.1", "--port", "0", "--port-file", portFile, "--token", kToken,
                  "--quiet", "--exit-with-parent"});
  if (!sim) die("cannot start zrnsim: " + sim.error().message());
  s.sim = std::move(*sim);
  if (!waitUntil([&] { return !readText(portFile).empty(); }, 10s)) die("zrnsim did not start");
  s.port = std::stoi(readText(portFile));
}

void startAgent(Setup& s) {
  std::string dir = join(s.opt.work, "agent");
  fs::create_directories(pathFromUtf8(dir));
  std::string exe = join(dir, "zrnagent");
  fs::copy_file(pathFromUtf8(s.opt.agent), pathFromUtf8(exe), fs::copy_options::overwrite_existing);
  fs::create_directories(pathFromUtf8(join(s.opt.work, "Logs")));
  // Every address here is 127.0.0.1: the simulator this driver started.
  writeText(join(dir, "config.ini"),
            fmt::format(R"(; zrnbench: the terminal is the local simulator.
[Paths]
WatchDir={}
ArchiveDir={}
ErrorDir={}
ProcessingDir={}

[API]
Endpoint={}/api/invoices
BearerToken={}
RequestID=bench
Timeout=30
RetryAttempts=3
RetryDelay=1

[Logging]
FilePath={}
Console=no

[Service]
ProcessOnStartup=yes
PollInterval=60
FileEncoding=Windows-1250

[Receipt]
SaveText=yes
SaveImage=no
)",
                        s.inbox, s.archive, s.errors, s.processing, s.baseUrl(), kToken, s.log));
  zrn::platform::ProcessOptions po;
  po.workingDir = dir;
  auto agent = zrn::platform::Process::spawn(exe, {}, po);
  if (!agent) die("cannot start zrnagent: " + agent.error().message());
  s.agent = std::move(*agent);
  if (!waitUntil([&] { return readText(s.log).find("Agent is running") != std::string::npos; },
                 20s)) {
    die("zrnagent did not start; its output: " + s.agent->out() + s.agent->err());
  }
}

bool archived(const Setup& s, const std::string& name) {
  std::string day = s.archiveDay();
  return zrn::platform::exists(join(day, name + ".response.json")) &&
         zrn::platform::exists(join(day, name));
}

// The file as a back office drops it: written under another name, then
// renamed into the inbox in one step.
std::string stageFile(const Setup& s, const std::string& name) {
  std::string path = join(s.stage, name);
  writeText(path, s.sample);
  return path;
}
void drop(const Setup& s, const std::string& staged, const std::string& name) {
  if (auto r = zrn::platform::renameNoReplace(staged, join(s.inbox, name)); !r)
    die(r.error().message());
}

// ------------------------------------------------------------ phases
struct Idle {
  double seconds = 0, cpuS = 0, wakeupsPerS = 0, rssMb = 0, anonMb = 0, pssMb = 0;
};

Idle measureIdle(Setup& s, std::chrono::seconds length) {
  auto pid = s.agent->pid();
  auto a = sampleProc(pid);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(length);
  auto b = sampleProc(pid);
  Idle r;
  r.seconds = msSince(t0) / 1000.0;
  r.cpuS = b.cpuPreciseS - a.cpuPreciseS;
  r.wakeupsPerS = static_cast<double>(b.switches - a.switches) / r.seconds;
  r.rssMb = b.rssMb;
  r.anonMb = b.anonMb;
  r.pssMb = b.pssMb;
  return r;
}

struct Latency {
  std::vector<double> ms;
  int lost = 0;
};

Latency measureLatency(Setup& s, int files) {
  Latency r;
  for (int i = 0; i < files; ++i) {
    std::string name = fmt::format("L{:05}.INP", i);
    std::string staged = stageFile(s, name);
    std::this_thread::sleep_for(50ms);  // the agent is at rest when the file comes
    auto t0 = Clock::now();
    drop(s, staged, name);
    if (waitUntil([&] { return archived(s, name); }, 40s, 1ms)) {
      r.ms.push_back(msSince(t0));
    } else {
      ++r.lost;
    }
  }
  return r;
}

// The two exchanges of a file's turn at the terminal, as the driver makes
// them: the readiness check and the submission of a typical sale.
struct Trips {
  std::unique_ptr<zrn::platform::HttpClient> client;
  zrn::platform::HttpRequest status, invoice;

  void statusTrip() const {
    auto a = client->send(status, {});
    if (!a || a->status != 200) die("zrnsim status round trip failed");
  }
  void invoiceTrip() const {
    auto b = client->send(invoice, {});
    if (!b || b->status != 200)
      die("zrnsim invoice round trip failed: " + (b ? b->body : b.error().message()));
  }
};

// The invoice exactly as the agent sent it for the first latency file.
Trips makeTrips(const Setup& s) {
  Trips t;
  t.client = zrn::platform::HttpClient::create({.timeout = 10s, .caFile = ""});
  t.status = {
      "GET", s.baseUrl() + "/api/status", {{"Authorization", std::string("Bearer ") + kToken}}, ""};
  auto signedSoFar = t.client->send({"GET", s.baseUrl() + "/control/invoices", {}, ""}, {});
  if (!signedSoFar || signedSoFar->status != 200) die("zrnsim /control/invoices failed");
  auto list = nlohmann::json::parse(signedSoFar->body, nullptr, false);
  if (!list.is_array() || list.empty()) die("zrnsim signed no invoice during the latency part");
  t.invoice = {
      "POST",
      s.baseUrl() + "/api/invoices",
      {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
      list[0].value("requestBody", "")};
  return t;
}

struct Limits {
  double rttUs = 0;      // GET /api/status, new connection each, median
  double invoiceUs = 0;  // POST /api/invoices (signs one), median
  double fileOpsUs = 0;  // renames and writes of one file, median
  double markUs = 0;     // the in-flight mark: one flushed overwrite, median
};

Limits measureLimits(Setup& s, const Trips& trips, int rounds) {
  Limits r;
  std::vector<double> rtt, inv, ops, marks;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    trips.statusTrip();
    rtt.push_back(msSince(t0) * 1000);
    t0 = Clock::now();
    trips.invoiceTrip();
    inv.push_back(msSince(t0) * 1000);
  }
  // One file's road through the folders, as the agent walks it: into the
  // processing folder (both folders flushed), size and open checks, read,
  // the prepared request (flushed), its in-flight mark (overwritten in place,
  // flushed), the answer (flushed), the answer linked into the archive and
  // the receipt written there (flushed), out to the archive (its folder
  // flushed), the record removed, status.json replaced (a burst's filings
  // share its writes, and its flush comes at most once a second). Of these
  // only the mark lies in the terminal's turn; the rest overlaps it on the
  // pipeline pool.
  std::string base = join(s.opt.work, "limits");
  std::string in = join(base, "in"), proc = join(base, "proc"), arch = join(base, "arch");
  for (const auto& d : {in, proc, arch}) fs::create_directories(pathFromUtf8(d));
  std::string request(900, 'q'), answer(1500, 'a'), receipt(600, 'r'), statusJson(300, 's');
  for (int i = 0; i < rounds; ++i) {
    std::string name = fmt::format("F{:05}.INP", i);
    writeText(join(in, name), s.sample);
    auto t0 = Clock::now();
    std::string p = join(proc, name);
    (void)zrn::platform::moveFlushed(join(in, name), p, /*flushSource=*/true);
    (void)zrn::platform::statFile(p);
    (void)zrn::platform::statFile(p);
    (void)zrn::platform::freeOfWriters(p);
    (void)zrn::platform::readFile(p);
    (void)zrn::platform::writeFileAtomic(p + ".request.json", request);
    const auto markStart = Clock::now();
    (void)zrn::platform::readFile(p + ".request.json");
    (void)zrn::platform::overwriteStart(p + ".request.json", "Sent at: 2027-01-04T12:00:00.1+01:00",
                                        /*flushed=*/true);
    marks.push_back(msSince(markStart) * 1000);
    (void)zrn::platform::writeFileAtomic(p + ".answer.json", answer);
    (void)zrn::platform::readFile(p + ".answer.json");
    (void)zrn::platform::linkNoReplace(p + ".answer.json", join(arch, name + ".response.json"));
    (void)zrn::platform::writeFileFlushed(join(arch, name + ".receipt.txt"), receipt);
    (void)zrn::platform::moveFlushed(p, join(arch, name), /*flushSource=*/false);
    (void)zrn::platform::removeFile(p + ".request.json");
    (void)zrn::platform::removeFile(p + ".answer.json");
    (void)zrn::platform::writeFileReplacing(join(base, "status.json"), statusJson);
    ops.push_back(msSince(t0) * 1000);
  }
  r.rttUs = percentile(rtt, 0.5);
  r.invoiceUs = percentile(inv, 0.5);
  r.fileOpsUs = percentile(ops, 0.5);
  r.markUs = percentile(marks, 0.5);
  return r;
}

// The serial limit of a burst of `files`: the terminal takes one file at a
// time, and each turn holds at least a readiness round trip and a
// submission round trip. Made here, one after the other.
struct SerialLimit {
  double seconds = 0;
  double driverCpuMs = 0, simCpuMs = 0;  // per pair of round trips
};

SerialLimit measureSerialLimit(const Setup& s, const Trips& trips, int files) {
  SerialLimit r;
  const double simBefore = sampleProc(s.sim->pid()).cpuS, driverBefore = ownCpuS();
  auto t0 = Clock::now();
  for (int i = 0; i < files; ++i) {
    trips.statusTrip();
    trips.invoiceTrip();
  }
  r.seconds = msSince(t0) / 1000.0;
  r.driverCpuMs = (ownCpuS() - driverBefore) * 1000.0 / files;
  r.simCpuMs = (sampleProc(s.sim->pid()).cpuS - simBefore) * 1000.0 / files;
  return r;
}

// The kind of filesystem that holds `path`, by the kernel's magic number.
std::string filesystemName(const std::string& path) {
  struct statfs info{};
  if (::statfs(path.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x01021994UL:
      return "tmpfs";
    case 0xEF53UL:
      return "ext4";
    case 0x58465342UL:
      return "xfs";
    case 0x9123683EUL:
      return "btrfs";
    case 0x794C7630UL:
      return "overlayfs";
    default:
      return fmt::format("0x{:x}", static_cast<unsigned long>(info.f_type));
  }
}

struct Burst {
  int files = 0, archivedCount = 0, errorCount = 0;
  double drainS = 0, cpuS = 0, userS = 0, cpuMsPerFile = 0, peakRssMb = 0;
  double simCpuMsPerFile = 0;  // zrnsim's CPU time
  double driverCpuS = 0;       // this driver's own, while it watched the drain
  double firstFiledS = 0;      // the first file filed
  // The agent's busiest thread in the burst, the terminal's turns: its run
  // time and its wait for a CPU, per file.
  double busiestRunMs = 0, busiestWaitMs = 0;
  // Looks at the processing folder after the first file was filed, while
  // files remained: in how many no prepared file waited for its turn at
  // the terminal (the terminal idle or about to be).
  int queueLooks = 0, queueEmptyLooks = 0;
  long peakThreads = 0;
  bool complete = false;
};

size_t countSuffix(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(pathFromUtf8(dir), ec)) {
    std::string name = utf8FromPath(e.path().filename());
    if (name.starts_with(prefix) && name.ends_with(suffix)) ++n;
  }
  return n;
}

// The burst's files are named `prefix` and a number, one prefix a round.
Burst measureBurst(Setup& s, int files, std::chrono::seconds limit, const std::string& prefix) {
  Burst r;
  r.files = files;
  std::vector<std::pair<std::string, std::string>> staged;
  for (int i = 0; i < files; ++i) {
    std::string name = fmt::format("{}{:05}.INP", prefix, i);
    staged.emplace_back(stageFile(s, name), name);
  }
  std::this_thread::sleep_for(200ms);
  auto pid = s.agent->pid();
  auto before = sampleProc(pid);
  const auto simBefore = sampleProc(s.sim->pid());
  const auto threadsBefore = threadTimes(pid);
  r.peakThreads = before.threads;
  std::unique_ptr<zrn::platform::Process> perf;
  const std::string perfData = join(s.opt.work, "perf.data");
  if (s.opt.perf) {
    auto started = zrn::platform::Process::spawn(
        "/usr/bin/perf", {"record", "-F", "1999", "-g", "-o", perfData, "-p", std::to_string(pid)});
    if (!started) die("cannot start perf: " + started.error().message());
    perf = std::move(*started);
    std::this_thread::sleep_for(1s);  // perf attaches
  }
  const double driverBefore = ownCpuS();
  auto t0 = Clock::now();
  for (const auto& [path, name] : staged) drop(s, path, name);
  auto end = t0 + limit;
  // The watch takes little CPU, since on a small machine it competes with
  // the agent and the simulator: a few reads per look, and a folder listing
  // only every 20th. The files are filed about in the order they came, so a
  // look goes on from the first file not filed yet and stops at the next
  // one that is not.
  const std::string statusPath = "/proc/" + std::to_string(pid) + "/status";
  size_t filed = 0;  // every file before this one is filed
  for (int look = 0;; ++look) {
    r.peakThreads = std::max(r.peakThreads, statusField("\n" + readText(statusPath), "Threads"));
    const std::string archiveDay = s.archiveDay(), errorDay = s.errorDay();
    while (filed < staged.size()) {
      const std::string& name = staged[filed].second;
      if (!zrn::platform::exists(join(archiveDay, name + ".response.json")) &&
          !zrn::platform::exists(join(errorDay, name + ".error.txt")))
        break;
      ++filed;
    }
    if (filed == staged.size()) {
      r.complete = true;
      break;
    }
    if (r.firstFiledS == 0) {
      // Until then the archive holds few of the burst's files to list.
      const size_t some = filed > 0 ? filed
                                    : countSuffix(archiveDay, prefix, ".response.json") +
                                          countSuffix(errorDay, prefix, ".error.txt");
      if (some > 0) r.firstFiledS = msSince(t0) / 1000.0;
    }
    if (r.firstFiledS > 0 && look % 20 == 0) {
      ++r.queueLooks;
      if (countSuffix(s.processing, prefix, ".INP.request.json") == 0) ++r.queueEmptyLooks;
    }
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(5ms);
  }
  r.drainS = msSince(t0) / 1000.0;
  r.driverCpuS = ownCpuS() - driverBefore;
  r.archivedCount = static_cast<int>(countSuffix(s.archiveDay(), prefix, ".INP.response.json"));
  r.errorCount = static_cast<int>(countSuffix(s.errorDay(), prefix, ".INP.error.txt"));
  // The last status write and log line after the last answer file.
  std::this_thread::sleep_for(100ms);
  auto after = sampleProc(pid);
  for (const auto& [tid, t] : threadTimes(pid)) {
    auto was = threadsBefore.find(tid);
    ThreadTimes d = t;
    if (was != threadsBefore.end()) {
      d.runS -= was->second.runS;
      d.waitS -= was->second.waitS;
    }
    if (d.runS * 1000.0 / files > r.busiestRunMs) {
      r.busiestRunMs = d.runS * 1000.0 / files;
      r.busiestWaitMs = d.waitS * 1000.0 / files;
    }
  }
  r.cpuS = after.cpuS - before.cpuS;
  r.userS = after.userS - before.userS;
  r.cpuMsPerFile = r.cpuS * 1000.0 / files;
  r.simCpuMsPerFile = (sampleProc(s.sim->pid()).cpuS - simBefore.cpuS) * 1000.0 / files;
  r.peakRssMb = after.hwmMb;
  if (perf) {
    perf->terminate();
    (void)perf->waitFor(30s);
    auto report = zrn::platform::runProcess(
        "/usr/bin/perf", {"report", "--stdio", "--no-children", "--sort", "dso,symbol", "-g",
                          "none", "--percent-limit", "0.7", "-i", perfData});
    if (report) {
      writeText(join(s.opt.work, "perf.txt"), report->out);
      std::cerr << report->out;
    }
  }
  return r;
}

double fileKb(const std::string& path) {
  std::error_code ec;
  auto size = path.empty() ? 0 : fs::file_size(pathFromUtf8(path), ec);
  return ec || path.empty() ? -1 : static_cast<double>(size) / 1024.0;
}

std::string loadAverage() {
  std::istringstream in(readText("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string cpuModel() {
  std::istringstream in(readText("/proc/cpuinfo"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("model name")) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--agent")
      o.agent = value();
    else if (a == "--sim")
      o.sim = value();
    else if (a == "--work")
      o.work = value();
    else if (a == "--sample")
      o.sample = value();
    else if (a == "--stripped")
      o.strippedLinux = value();
    else if (a == "--windows-exe")
      o.windowsExe = value();
    else if (a == "--windows-msi")
      o.windowsMsi = value();
    else if (a == "--quick")
      o.quick = true;
    else if (a == "--perf")
      o.perf = true;
    else
      die("unknown argument " + a);
  }
  if (o.agent.empty() || o.sim.empty() || o.work.empty() || o.sample.empty()) {
    die("usage: zrnbench --agent PATH --sim PATH --work DIR --sample INP [--stripped PATH] "
        "[--windows-exe PATH] [--windows-msi PATH] [--quick]");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Setup s;
  s.opt = parseArgs(argc, argv);
  const bool quick = s.opt.quick;
  const int latencyFiles = quick ? 12 : 60;
  const int burstFiles = quick ? 400 : 2000;
  const auto idleLength = quick ? 8s : 60s;
  const int limitRounds = quick ? 50 : 200;
  const int burstRounds = quick ? 1 : 3;

  fs::remove_all(pathFromUtf8(s.opt.work));
  fs::create_directories(pathFromUtf8(s.opt.work));
  s.inbox = join(s.opt.work, "Inbox");
  s.processing = join(s.opt.work, "Processing");
  s.archive = join(s.opt.work, "Archive");
  s.errors = join(s.opt.work, "Error");
  s.stage = join(s.opt.work, "stage");
  s.log = join(join(s.opt.work, "Logs"), "agent.log");
  fs::create_directories(pathFromUtf8(s.stage));
  s.sample = readText(s.opt.sample);
  if (s.sample.empty()) die("cannot read " + s.opt.sample);

  const std::string loadBefore = loadAverage();
  const std::string fsName = filesystemName(s.opt.work);
  std::cerr << "zrnbench: starting zrnsim and zrnagent in " << s.opt.work << "\n";
  startSim(s);
  startAgent(s);
  std::this_thread::sleep_for(1s);

  std::cerr << "zrnbench: idle " << idleLength.count() << " s\n";
  Idle idle = measureIdle(s, idleLength);
  std::cerr << "zrnbench: latency, " << latencyFiles << " files one at a time\n";
  Latency lat = measureLatency(s, latencyFiles);
  std::cerr << "zrnbench: limits\n";
  const Trips trips = makeTrips(s);
  Limits lim = measureLimits(s, trips, limitRounds);
  struct Round {
    SerialLimit serial;
    Burst burst;
    double ratio = 0;
  };
  std::vector<Round> rounds;
  for (int round = 1; round <= burstRounds; ++round) {
    std::cerr << "zrnbench: round " << round << " of " << burstRounds << ": serial limit, "
              << burstFiles << " status and invoice round trips\n";
    Round r;
    r.serial = measureSerialLimit(s, trips, burstFiles);
    std::cerr << "zrnbench: round " << round << " of " << burstRounds << ": burst of " << burstFiles
              << " files\n";
    r.burst = measureBurst(s, burstFiles, quick ? 40s : 180s, fmt::format("B{}", round));
    r.ratio = r.burst.drainS / r.serial.seconds;
    rounds.push_back(std::move(r));
  }
  std::vector<const Round*> byRatio;
  for (const auto& r : rounds) byRatio.push_back(&r);
  std::sort(byRatio.begin(), byRatio.end(),
            [](const Round* a, const Round* b) { return a->ratio < b->ratio; });
  const Round& shown = *byRatio[byRatio.size() / 2];
  const SerialLimit& serial = shown.serial;
  const double serialLimitS = serial.seconds;
  const Burst& burst = shown.burst;
  const std::string loadAfter = loadAverage();

  s.agent->terminate();
  auto code = s.agent->waitFor(60s);
  s.sim->terminate();
  (void)s.sim->waitFor(10s);

  const double median = percentile(lat.ms, 0.5), p95 = percentile(lat.ms, 0.95);
  const double ratio = median / kFloorMs;
  const double linuxKb = fileKb(s.opt.strippedLinux), exeKb = fileKb(s.opt.windowsExe),
               msiKb = fileKb(s.opt.windowsMsi);
  const double perFileFloorMs = (2 * lim.rttUs + lim.fileOpsUs) / 1000.0;
  const double burstRatio = shown.ratio;
  // The burst's first files wait one completeness pause, which the serial
  // limit has no part of: the drain without it.
  const double pausedRatio = (burst.drainS - kFloorMs / 1000.0) / serialLimitS;
  // What no drain can beat: the pause, the serial limit, and each file's
  // in-flight mark, which must be on the disk before its invoice is sent
  // and so lies in the terminal's turn.
  const double floorS = kFloorMs / 1000.0 + serialLimitS + burst.files * lim.markUs / 1e6;
  const double floorRatio = floorS / serialLimitS;
  const double drainPerFloor = burst.drainS / floorS;
  const double floorGoal = fsName == "tmpfs" ? 1.15 : 1.25;
  // Filesystem writes weigh more on a disk than in memory.
  const double ratioGoal = fsName == "tmpfs" ? 1.3 : 1.5;

  std::string out;
  auto line = [&](const std::string& text) { out += text + "\n"; };
  line(fmt::format("zrnagent benchmark{} on {} x {} (load {} before, {} after)",
                   quick ? " (quick)" : "", std::thread::hardware_concurrency(), cpuModel(),
                   loadBefore, loadAfter));
  line(fmt::format("working folders in {} ({})", s.opt.work, fsName));
  line(fmt::format("{:<10} {:<44} {:>14}  {:<16} {}", "part", "measure", "value", "target", ""));
  auto row = [&](const char* part, const std::string& what, const std::string& value,
                 const std::string& target, const std::string& mark) {
    line(fmt::format("{:<10} {:<44} {:>14}  {:<16} {}", part, what, value, target, mark));
  };
  row("latency", fmt::format("files one at a time ({} lost)", lat.lost),
      std::to_string(lat.ms.size()), "", "");
  row("", "median, inbox -> archived INP and answer", fmt::format("{:.1f} ms", median), "", "");
  row("", "95th percentile", fmt::format("{:.1f} ms", p95), "", "");
  row("", "floor: one completeness pause", fmt::format("{:.1f} ms", kFloorMs), "", "");
  row("", "ratio median / floor", fmt::format("{:.3f}", ratio), "<= 1.2",
      verdict(ratio <= 1.2 && lat.lost == 0));
  row("burst",
      fmt::format("files dropped at once ({} archived, {} errors)", burst.archivedCount,
                  burst.errorCount),
      std::to_string(burst.files), "", burst.complete ? "" : "INCOMPLETE");
  row("", "drain time", fmt::format("{:.2f} s", burst.drainS), "<= 3 s (2000)",
      verdict(burst.complete && burst.drainS <= 3.0 && burst.files >= 2000));
  row("", fmt::format("serial limit: {} x (status + invoice trip)", burst.files),
      fmt::format("{:.2f} s", serialLimitS), "", "");
  row("", "  CPU per pair: driver; zrnsim",
      fmt::format("{:.3f}; {:.3f} ms", serial.driverCpuMs, serial.simCpuMs), "", "");
  row("", "ratio drain / serial limit", fmt::format("{:.2f}", burstRatio),
      fmt::format("<= {:.1f} ({})", ratioGoal, fsName == "tmpfs" ? "tmpfs" : "disk"),
      verdict(burst.complete && burstRatio <= ratioGoal));
  row("", "  without one completeness pause (0.5 s)", fmt::format("{:.2f}", pausedRatio), "", "");
  row("", "  floor: pause + serial limit + flushed marks", fmt::format("{:.2f}", floorRatio), "",
      "");
  row("", "drain / floor", fmt::format("{:.2f}", drainPerFloor),
      fmt::format("<= {:.2f} ({})", floorGoal, fsName == "tmpfs" ? "tmpfs" : "disk"),
      verdict(burst.complete && drainPerFloor <= floorGoal));
  if (rounds.size() > 1) {
    std::string each;
    for (const auto& r : rounds) {
      each += fmt::format("{}{:.2f}/{:.2f}", each.empty() ? "" : "; ", r.burst.drainS,
                          r.serial.seconds);
    }
    row("", "rounds: drain / serial limit (median shown)", each, "", "");
  }
  row("", "agent CPU (user+sys) per file", fmt::format("{:.3f} ms", burst.cpuMsPerFile), "<= 1 ms",
      verdict(burst.cpuMsPerFile <= 1.0));
  row("", "agent CPU in all (user + system)",
      fmt::format("{:.2f} + {:.2f} s", burst.userS, burst.cpuS - burst.userS), "", "");
  row("", "zrnsim CPU per file", fmt::format("{:.3f} ms", burst.simCpuMsPerFile), "", "");
  row("", "busiest thread, per file: CPU; CPU wait",
      fmt::format("{:.3f}; {:.3f} ms", burst.busiestRunMs, burst.busiestWaitMs), "", "");
  row("", "driver CPU while it watched the drain", fmt::format("{:.2f} s", burst.driverCpuS), "",
      "");
  row("", "first file filed after", fmt::format("{:.2f} s", burst.firstFiledS), "", "");
  row("", "then: looks with no file ready for its turn",
      fmt::format("{} of {}", burst.queueEmptyLooks, burst.queueLooks), "", "");
  row("", "peak resident memory (VmHWM)", fmt::format("{:.1f} MB", burst.peakRssMb), "<= 40 MB",
      verdict(burst.peakRssMb <= 40.0));
  row("", "peak threads", std::to_string(burst.peakThreads), "", "");
  row("limits", "loopback round trip, GET /api/status", fmt::format("{:.0f} us", lim.rttUs), "",
      "");
  row("", "loopback round trip, POST /api/invoices", fmt::format("{:.0f} us", lim.invoiceUs), "",
      "");
  row("", "renames and writes of one file (7 flushed)", fmt::format("{:.0f} us", lim.fileOpsUs), "",
      "");
  row("", "  of them the in-flight mark (flushed overwrite)", fmt::format("{:.0f} us", lim.markUs),
      "", "");
  row("", "one file, one at a time: 2 trips + files", fmt::format("{:.2f} ms", perFileFloorMs), "",
      "");
  row("idle", fmt::format("empty inbox for {:.0f} s: agent CPU", idle.seconds),
      fmt::format("{:.4f} s", idle.cpuS), "~ 0", verdict(idle.cpuS <= 0.05));
  row("", "wake-ups (context switches) per second", fmt::format("{:.2f}", idle.wakeupsPerS), "",
      "");
  row("", "resident memory (VmRSS)", fmt::format("{:.1f} MB", idle.rssMb), "<= 8 MB",
      verdict(idle.rssMb <= 8.0));
  row("", "  of it anonymous (RssAnon); proportional (Pss)",
      fmt::format("{:.1f}; {:.1f} MB", idle.anonMb, idle.pssMb), "", "");
  row("size", "Linux zrnagent, stripped", linuxKb < 0 ? "n/a" : fmt::format("{:.0f} KB", linuxKb),
      "", "");
  row("", "Windows zrnagent.exe (PE32, i686, one file, system DLLs only)",
      exeKb < 0 ? "n/a" : fmt::format("{:.0f} KB", exeKb), "<= 2048 KB",
      exeKb < 0 ? "" : verdict(exeKb <= 2048));
  row("", "Windows installer zrnagent.msi (wixl)",
      msiKb < 0 ? "n/a" : fmt::format("{:.0f} KB", msiKb), "", "");
  if (!code || *code != 0)
    line(fmt::format("note: the agent's stop ended with {}",
                     code ? std::to_string(*code) : "no exit"));
  line(fmt::format(
      "bench: latency_ratio={:.3f} burst_s={:.2f} serial_limit_s={:.2f} burst_ratio={:.2f} "
      "burst_ratio_less_pause={:.2f} burst_ratio_floor={:.2f} drain_per_floor={:.2f} "
      "cpu_ms_per_file={:.3f} "
      "peak_rss_mb={:.1f} idle_cpu_s={:.3f} "
      "idle_rss_mb={:.1f} exe_kb={} msi_kb={} "
      "fs={}",
      ratio, burst.drainS, serialLimitS, burstRatio, pausedRatio, floorRatio, drainPerFloor,
      burst.cpuMsPerFile, burst.peakRssMb, idle.cpuS, idle.rssMb,
      exeKb < 0 ? std::string("NA") : fmt::format("{:.0f}", exeKb),
      msiKb < 0 ? std::string("NA") : fmt::format("{:.0f}", msiKb), fsName));
  std::cout << out << std::flush;
  return 0;
}
