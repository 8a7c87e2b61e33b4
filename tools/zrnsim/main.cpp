// zrnsim: a fiscal POS terminal simulator on 127.0.0.1, for trying an agent
// installation without a terminal and for the tests.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "simulator.h"
#include "tls.h"

namespace {

// Printed by --help. The options and defaults listed here are set elsewhere, in Args and parse()
// among others, so a change to one of them has to be made in this text too.
constexpr const char* kHelp = R"(zrnsim - fiscal POS terminal simulator

Answers the terminal's HTTP API like a fiscal POS terminal, so that the agent
can be set up and tried without one. Invoices are signed with increasing
counters and a printable receipt; nothing is sent to any tax authority.

Usage:
  zrnsim [options]

  Example, matching an agent whose config.ini says
    Endpoint    = http://127.0.0.1:3566/api/invoices
    BearerToken = T
    PINCode     = 1234
  run:
    zrnsim --port 3566 --token T --pin 1234

Options:
  --host ADDR        address to listen on (default 127.0.0.1, this machine only)
  --port N           port to listen on (default 3566; 0 picks a free port)
  --port-file FILE   write the port in use to FILE once listening
  --token T          bearer token the agent must send (default: any is accepted)
  --pin NNNN         PIN that unlocks the security element (default: no PIN
                     needed); until it is unlocked invoices are refused with
                     "PIN code is required" (error code 1500)
  --pin-attempts N   wrong PINs in a row that lock the security element for
                     good (default 3; restart the simulator to recover)
  --status-ignores-pin
                     /api/status answers 200 while the PIN is missing (its
                     "gsc" list then holds 1500); by default it refuses with 1500
  --uid ID           security element id, the start of every invoice number
                     (default ZRN0SIM1: numbers look like ZRN0SIM1-ZRN0SIM1-7)
  --business-unit C  business unit code in the status answer (default ZRNSIM01)
  --serial S         POS serial number in the status answer (default ZRN-SIM-0001)
  --journal FILE     append every signed invoice to FILE as one JSON line; on
                     start the file is read back so counters continue
  --tls-cert FILE, --tls-key FILE
                     serve HTTPS with this PEM certificate and key instead of
                     HTTP (portal mode: POST /api/agent/telemetry is accepted
                     and recorded)
  --tls-port N       serve HTTPS on port N as well (0 picks a free port, see
                     /control/info), with --tls-cert/--tls-key or else a fresh
                     self-signed certificate for 127.0.0.1
  --quiet            do not print a line per request
  --exit-with-parent end when the program that started the simulator ends
  --instance ID      a name reported by GET /control/info, so a test can tell
                     its own simulator from another one on the same port
  -h, --help         show this text

Faults, for trying the agent's error handling:
  --fail-5xx N       the next N invoice submissions answer 503
  --drop N           the next N invoice submissions are read and then the
                     connection is closed without an answer
  --drop-after-sign N
                     the next N invoice submissions are signed (they are in the
                     journal) and then the connection is closed without an answer
  --delay-ms N       every /api/ request waits N milliseconds before answering
  --answer-delay-ms N
                     a signed invoice's answer goes out N milliseconds after the
                     invoice entered the journal (a window in which the terminal
                     has signed and the client does not know it yet)
  --journal-mode M   how GET /api/invoices/{number} hands back an invoice, as
                     terminals differ: exact (default: the request as sent),
                     bare-404 (404 {} for every number), no-gtin (items
                     without their GTIN), defaults (fields of its own added at
                     their defaults), recased (item names in lower case),
                     answer-only (no copy of the request), strings (amounts as
                     text)
  --lookup-demands-pin
                     GET /api/invoices/{number} refuses with 401 and code 1500
                     while the PIN is missing (as after a terminal's restart)
  --clock-offset-s N the terminal's clock runs N seconds off the machine's
                     (negative: behind), as the invoices' sdcDateTime shows
  --serial-ms N      sign one invoice at a time, each taking N milliseconds, as
                     a terminal does: submissions that arrive together queue
                     in arrival order, and a queued invoice is signed when its
                     turn comes even when its client has stopped waiting

Terminal API (every request needs "Authorization: Bearer <token>" when --token
is given, else 401):
  POST /api/invoices            sign an invoice
  GET  /api/invoices/{number}   an invoice signed earlier
  POST /api/pin                 unlock with the PIN (text/plain body)
  GET  /api/status              terminal status and tax configuration
  GET  /api/settings            terminal settings
  GET  /api/attention           200 when the API is up and the token valid

Control API for tests (no token; keep the simulator on 127.0.0.1):
  POST /control/script     queue canned answers, a JSON object or list of
                           {"method","path","status","body","contentType",
                            "delayMs","drop","count","rawHex","pauseMs"}; each
                           matching request
                           takes the first matching entry in order ("path" may
                           end with *; "status" 0 only delays; "count" -1 forever;
                           "rawHex": hex pieces of bytes sent as they stand, with
                           "pauseMs" between them, then the connection is shut)
  POST /control/config     change {"token","pin","statusDemandsPin","delayMs",
                           "answerDelayMs","serialMs","fail5xx","drop",
                           "dropAfterSign", "restartAfterSign", "journalMode",
                           "lookupDemandsPin",
                           "clockOffsetSeconds", "pinAttempts"} while running;
                           also "skipCounters": N (the next signing leaves a
                           gap of N numbers in the counter) and "alterCopy":
                           "<number>" (that invoice's journal copy changes:
                           its first item's quantity and total doubled)
  POST /control/lock       demand the PIN again
  POST /control/reset      back to the command-line settings; forget scripts
                           and recorded requests (signed invoices are kept)
  GET  /control/requests   every request received, with headers and body
  GET  /control/invoices   every signed invoice with its request body
  GET  /control/info       {"instance","port","tlsPort"} of this simulator
  GET  /control/certificate  the HTTPS certificate (PEM), to trust in a test
  POST /control/shutdown   end the simulator

Stop with Ctrl+C.
)";

// The command line after parsing. The part in sim goes to the simulator itself; the rest concerns
// the process around it: listeners, files, output and how it ends.
struct Args {
  zrnsim::SimOptions sim;
  std::string host = "127.0.0.1";
  int port = 3566;
  std::string portFile;
  std::string tlsCert;
  std::string tlsKey;
  int tlsPort = -1;  // -1: no second, HTTPS listener
  std::string instance;
  bool quiet = false;
  bool exitWithParent = false;
};

// Exits with 2, while a failure after the command line was read makes main return 1. Being
// noreturn, it also lets toInt end without a return value after calling it.
[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "zrnsim: " << message << "\nRun zrnsim --help for the options.\n";
  std::exit(2);
}

// stoi stops at the first character that does not fit, so the count of characters used must equal
// the length: "12x" uses 2 of 3 and is refused. An empty value or one too large for an int makes
// stoi throw, and the empty handler leads to the same usage error.
int toInt(const std::string& option, const std::string& value, int min) {
  try {
    size_t used = 0;
    int v = std::stoi(value, &used);
    if (used == value.size() && v >= min) return v;
  } catch (const std::exception&) {
  }
  usageError(option + " needs a whole number of at least " + std::to_string(min) + ", not \"" +
             value + "\"");
}

// Reads the options from left to right, so a repeated one takes its last value. Values can be
// given as "--port 3566" or "--port=3566". The first unknown option or bad value ends the program
// through usageError.
Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    std::string value;
    // Only the first equals sign splits, so "--token=a=b" gives the token "a=b". Without the
    // leading "--" nothing is split.
    if (auto eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
      // The emptied slot is the sign for next() below that the value is already at hand. opt and
      // value are copies, so clearing the pointer does not touch them.
      argv[i] = nullptr;  // value given inline
    }
    // Yields the inline value, even an empty one as in "--token=", or else moves i on so that the
    // loop does not read the value as an option. The following argument is taken whatever it looks
    // like, even when it starts with "--". Call it once per option, since each call without an
    // inline value takes another argument.
    auto next = [&]() -> std::string {
      if (argv[i] == nullptr) return value;
      if (i + 1 >= argc) usageError(opt + " needs a value");
      return argv[++i];
    };
    if (opt == "-h" || opt == "--help") {
      std::cout << kHelp;
      std::exit(0);
    } else if (opt == "--host") {
      a.host = next();
    } else if (opt == "--port") {
      a.port = toInt(opt, next(), 0);
      // toInt checks only the lower bound, so the highest port number is checked here.
      if (a.port > 65535) usageError("--port must be at most 65535");
    } else if (opt == "--port-file") {
      a.portFile = next();
    } else if (opt == "--token") {
      a.sim.token = next();
    } else if (opt == "--pin") {
      a.sim.pin = next();
    } else if (opt == "--pin-attempts") {
      // The minimum is 1, so "--pin-attempts 0" is a usage error, unlike the fault counters and
      // delays below, which accept 0.
      a.sim.pinAttempts = toInt(opt, next(), 1);
    } else if (opt == "--status-ignores-pin") {
      a.sim.statusDemandsPin = false;
    } else if (opt == "--uid") {
      a.sim.uid = next();
    } else if (opt == "--business-unit") {
      a.sim.businessUnitCode = next();
    } else if (opt == "--serial") {
      a.sim.serialNumber = next();
    } else if (opt == "--journal-mode") {
      a.sim.journalMode = next();
      // The same seven names as in isJournalMode (journal_copy.cpp); a new mode has to be added in
      // both places.
      const std::string& m = a.sim.journalMode;
      if (m != "exact" && m != "bare-404" && m != "no-gtin" && m != "defaults" && m != "recased" &&
          m != "answer-only" && m != "strings")
        usageError("unknown --journal-mode " + m);
    } else if (opt == "--lookup-demands-pin") {
      a.sim.lookupDemandsPin = true;
    } else if (opt == "--clock-offset-s") {
      // The offset may be negative, so toInt with its lower bound is not used. An empty text is
      // tested separately because strtol leaves end at its closing zero, which looks like a
      // complete number. The limit of 366 days is 31622400 seconds, which fits an int, and a
      // number too large for long comes back as its largest value and fails the same test.
      const std::string offset = next();
      char* end = nullptr;
      const long n = std::strtol(offset.c_str(), &end, 10);
      if (offset.empty() || *end != '\0' || n < -86400 * 366 || n > 86400 * 366)
        usageError("--clock-offset-s needs a number of seconds");
      a.sim.clockOffsetSeconds = static_cast<int>(n);
    } else if (opt == "--journal") {
      a.sim.journalPath = next();
    } else if (opt == "--fail-5xx") {
      a.sim.fail5xx = toInt(opt, next(), 0);
    } else if (opt == "--drop") {
      a.sim.drop = toInt(opt, next(), 0);
    } else if (opt == "--drop-after-sign") {
      a.sim.dropAfterSign = toInt(opt, next(), 0);
    } else if (opt == "--delay-ms") {
      a.sim.delayMs = toInt(opt, next(), 0);
    } else if (opt == "--answer-delay-ms") {
      a.sim.answerDelayMs = toInt(opt, next(), 0);
    } else if (opt == "--serial-ms") {
      a.sim.serialMs = toInt(opt, next(), 0);
    } else if (opt == "--tls-cert") {
      a.tlsCert = next();
    } else if (opt == "--tls-key") {
      a.tlsKey = next();
    } else if (opt == "--tls-port") {
      a.tlsPort = toInt(opt, next(), 0);
      if (a.tlsPort > 65535) usageError("--tls-port must be at most 65535");
    } else if (opt == "--quiet") {
      a.quiet = true;
    } else if (opt == "--exit-with-parent") {
      a.exitWithParent = true;
    } else if (opt == "--instance") {
      a.instance = next();
    } else {
      usageError("unknown option " + opt);
    }
  }
  // Both names empty or both given is fine; one without the other is refused. This waits until the
  // loop has ended because the two options can come in either order.
  if (a.tlsCert.empty() != a.tlsKey.empty()) usageError("--tls-cert and --tls-key go together");
  return a;
}

// Binds `server` to host:port (0: a free port); the port bound, or 0. A
// port another process listens on is refused: httplib's default would share
// it (SO_REUSEPORT), and the kernel would then split the connections between
// two simulators.
int bindPort(httplib::Server& server, const std::string& host, int port) {
  // Setting this callback replaces httplib's own socket options, so whatever the listening socket
  // needs must be set here.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&yes), sizeof(yes));
#else
    // On Linux this lets a restarted simulator bind its old port while ended connections still
    // linger on it, yet a port with an active listener is still refused.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
  });
  // httplib reports failure here as a negative number, which max turns into the 0 that callers
  // test for.
  if (port == 0) return std::max(0, server.bind_to_any_port(host));
  return server.bind_to_port(host, port) ? port : 0;
}

// An IPv6 address such as ::1 becomes [::1], as otherwise its colons could not be told from the
// one before the port.
std::string hostInUrl(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// SIGINT and SIGTERM are taken by one thread that stops the servers; every
// other thread inherits the blocked mask.
sigset_t blockStopSignals() {
  // sigwait in serve() can take these signals reliably only when they are blocked in all threads,
  // so this has to run before the first thread is started.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Without this, writing to a connection that the client has already closed could end the whole
  // process; ignored, it is just a failed write.
  signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

// The certificate and key for HTTPS, where any listener serves it: the files
// given, or else a fresh self-signed pair. False, said on stderr, when they
// cannot be had.
bool loadTls(const Args& args, zrnsim::TlsIdentity* identity) {
  std::string error;
  if (!args.tlsCert.empty()) {
    // A failed load falls through to the message below, with the reason in error.
    if (zrnsim::loadIdentity(args.tlsCert, args.tlsKey, identity, &error)) return true;
  } else if (args.tlsPort < 0 || zrnsim::selfSignedIdentity(identity, &error)) {
    // Also reached when no listener uses TLS: a negative tlsPort skips making a certificate, and
    // the identity stays empty.
    return true;
  }
  std::cerr << "zrnsim: TLS: " << error << "\n";
  return false;
}

// The main listener and, with --tls-port, a second one for HTTPS.
struct Listeners {
  // The main listener serves HTTPS only with certificate files and no --tls-port. With both, it
  // stays on HTTP and the second listener uses the files.
  bool mainIsTls = false;
  std::unique_ptr<httplib::Server> main;
  std::unique_ptr<httplib::Server> tls;  // none without --tls-port
  int port = 0;                          // as bound; /control/info reports both
  int tlsPort = 0;
};

// False, said on stderr, when a listener cannot serve TLS with the identity.
bool makeListeners(const Args& args, const zrnsim::TlsIdentity& identity, Listeners* l) {
  auto makeServer = [&](bool tls) -> std::unique_ptr<httplib::Server> {
    if (tls) return std::make_unique<httplib::SSLServer>(identity.cert.get(), identity.key.get());
    return std::make_unique<httplib::Server>();
  };
  l->mainIsTls = !args.tlsCert.empty() && args.tlsPort < 0;
  l->main = makeServer(l->mainIsTls);
  l->tls = args.tlsPort >= 0 ? makeServer(true) : nullptr;
  // A constructor cannot return an error, so a server whose TLS setup failed is found by asking
  // it. Doing so here gives a clear message before any port is bound.
  if (!l->main->is_valid() || (l->tls && !l->tls->is_valid())) {
    std::cerr << "zrnsim: cannot set up TLS with this certificate and key\n";
    return false;
  }
  return true;
}

// The control routes of the simulator process, then the simulator's own.
// The routes refer to `args`, `l` and `identity`, which outlive the server.
void installRoutes(httplib::Server& s, const Args& args, const Listeners& l,
                   const zrnsim::TlsIdentity& identity, zrnsim::Simulator& sim) {
  // Delayed answers and submissions queued for a serial signing hold a
  // worker each; a small pool would stall the rest, the control routes
  // that a test polls meanwhile included. The agent's own workers and
  // kept-alive connections stay well below this.
  s.new_task_queue = [] { return new httplib::ThreadPool(256); };
  // That is 16 MiB, or 16777216 bytes; httplib refuses a larger body with 413.
  s.set_payload_max_length(16 * 1024 * 1024);
  // The listeners are captured by reference because the routes are installed before the ports are
  // bound. The handler reads the numbers when a request comes, and by then bindListeners has
  // filled them in, also for a port given as 0.
  s.Get("/control/info", [&](const httplib::Request&, httplib::Response& res) {
    zrnsim::Json info = {{"instance", args.instance}, {"port", l.port}, {"tlsPort", l.tlsPort}};
    res.set_content(info.dump(), "application/json");
  });
  s.Get("/control/certificate", [&](const httplib::Request&, httplib::Response& res) {
    // The certificate text is empty when the simulator serves plain HTTP only, so a test asking
    // for it gets 404.
    if (identity.certificatePem.empty()) {
      res.status = 404;
      return;
    }
    res.set_content(identity.certificatePem, "application/x-pem-file");
  });
  s.Post("/control/shutdown", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\":true}", "application/json");
    kill(getpid(), SIGTERM);  // taken by the stop thread once this answer is out
  });
  // Both listeners are given the routes of the same simulator object, so they do not act as two
  // separate terminals.
  sim.install(s);
  if (!args.quiet) {
    s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::printf("%s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
      // Standard output is buffered in blocks when it goes to a file or a pipe; flushing shows
      // each line as soon as the request is done.
      std::fflush(stdout);
    });
  }
}

// False, said on stderr, when a port cannot be had.
bool bindListeners(const Args& args, Listeners* l) {
  // bindPort returns the number really bound, so with --port 0 this is the free port that was
  // picked, and 0 can only mean failure.
  l->port = bindPort(*l->main, args.host, args.port);
  if (l->port == 0) {
    std::cerr << "zrnsim: cannot listen on " << args.host << ":" << args.port << "\n";
    return false;
  }
  if (l->tls) {
    l->tlsPort = bindPort(*l->tls, args.host, args.tlsPort);
    if (l->tlsPort == 0) {
      std::cerr << "zrnsim: cannot listen on " << args.host << ":" << args.tlsPort << "\n";
      return false;
    }
  }
  return true;
}

// Written whole under another name first, so a reader never sees half.
bool writePortFile(const std::string& path, int port) {
  // The temporary name is in the same directory as the target, so the rename stays within one file
  // system and replaces an older file in one step.
  const std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream, and so writes out its buffer, before the rename makes the
    // file visible.
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::cerr << "zrnsim: cannot write " << path << "\n";
    return false;
  }
  return true;
}

// Called after binding, so the lines show the real port numbers. The flush lets a program that
// reads this output through a pipe see them at once.
void announce(const Args& args, const Listeners& l) {
  std::printf("zrnsim listening on %s://%s:%d\n", l.mainIsTls ? "https" : "http",
              hostInUrl(args.host).c_str(), l.port);
  if (l.tls) {
    std::printf("zrnsim listening on https://%s:%d\n", hostInUrl(args.host).c_str(), l.tlsPort);
  }
  std::fflush(stdout);
}

// Serves until a stop signal, the shutdown route or, with `exitWithParent`,
// the parent's end; true when the main listener ended without a fault.
bool serve(Listeners& l, zrnsim::Simulator& sim, const sigset_t& stopSignals, bool exitWithParent) {
  // The one place where a stop is carried out. Ctrl+C, the shutdown route and the parent watch all
  // arrive here as a signal, so the listeners are stopped in the same way each time.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    sim.shutdown();
    l.main->stop();
    if (l.tls) l.tls->stop();
  });

  // A parent that ends without stopping the simulator (a test that crashed)
  // leaves it to the init process; polling the parent id notices that.
  std::atomic<bool> done{false};
  std::thread parentWatch;
  if (exitWithParent) {
    // The parent's id is taken as the thread is set up and compared about every 200 milliseconds.
    // Setting done ends the loop, so the join below waits for one such pause at most.
    parentWatch = std::thread([&done, parent = getppid()] {
      while (!done.load()) {
        if (getppid() != parent) {
          kill(getpid(), SIGTERM);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }

  std::thread tlsListener;
  // listen_after_bind blocks until its server is stopped, so the HTTPS listener needs a thread of
  // its own while the main one runs on this thread.
  if (l.tls) tlsListener = std::thread([&] { l.tls->listen_after_bind(); });
  bool ok = l.main->listen_after_bind();
  // Whatever ended the main listener ends the rest: the stop thread waits for
  // a signal, so it gets one unless it already had one.
  done.store(true);
  // If the stop thread has already taken a signal, this one stays pending, since it is blocked in
  // all threads, and does not cut the clean-up short.
  kill(getpid(), SIGTERM);
  // The threads use l, sim and done by reference, so they must all have ended before this function
  // returns. Destroying a std::thread that has not been joined would also end the program through
  // std::terminate.
  stopper.join();
  if (tlsListener.joinable()) tlsListener.join();
  if (parentWatch.joinable()) parentWatch.join();
  return ok;
}

}  // namespace

// The order matters: signals are blocked before any thread exists, the journal is opened and the
// routes are installed before a port is bound, and the port file and the printed lines follow once
// the ports are known. A step that fails returns 1 after saying why on stderr.
int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  const sigset_t stopSignals = blockStopSignals();

  zrnsim::Simulator sim(args.sim);
  std::string error;
  if (!sim.openJournal(&error)) {
    std::cerr << "zrnsim: journal: " << error << "\n";
    return 1;
  }
  zrnsim::TlsIdentity identity;
  if (!loadTls(args, &identity)) return 1;
  Listeners listeners;
  if (!makeListeners(args, identity, &listeners)) return 1;
  // The second pointer is null without --tls-port, hence the check in the loop.
  for (httplib::Server* s : {listeners.main.get(), listeners.tls.get()}) {
    if (s != nullptr) installRoutes(*s, args, listeners, identity, sim);
  }
  if (!bindListeners(args, &listeners)) return 1;
  if (!args.portFile.empty() && !writePortFile(args.portFile, listeners.port)) return 1;
  announce(args, listeners);

  const bool ok = serve(listeners, sim, stopSignals, args.exitWithParent);
  // The stop thread has already called shutdown by the time serve returns, so it has to bear a
  // second call.
  sim.shutdown();
  return ok ? 0 : 1;
}
