// zrnsim: a fiscal POS terminal simulator on 127.0.0.1, for trying an agent
// installation without a terminal and for the tests.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "simulator.h"

namespace {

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
                     serve HTTPS with this PEM certificate and key (portal mode:
                     also accepts POST /api/agent/telemetry)
  --quiet            do not print a line per request
  -h, --help         show this text

Faults, for trying the agent's error handling:
  --fail-5xx N       the next N invoice submissions answer 503
  --drop N           the next N invoice submissions are read and then the
                     connection is closed without an answer
  --delay-ms N       every /api/ request waits N milliseconds before answering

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
                            "delayMs","drop","count"}; each matching request
                           takes the first matching entry in order ("path" may
                           end with *; "status" 0 only delays; "count" -1 forever)
  POST /control/config     change {"token","pin","statusDemandsPin","delayMs",
                           "fail5xx","drop","pinAttempts"} while running
  POST /control/lock       demand the PIN again
  POST /control/reset      back to the command-line settings; forget scripts
                           and recorded requests (signed invoices are kept)
  GET  /control/requests   every request received, with headers and body
  GET  /control/invoices   every signed invoice with its request body

Stop with Ctrl+C.
)";

struct Args {
  zrnsim::SimOptions sim;
  std::string host = "127.0.0.1";
  int port = 3566;
  std::string portFile;
  std::string tlsCert;
  std::string tlsKey;
  bool quiet = false;
};

[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "zrnsim: " << message << "\nRun zrnsim --help for the options.\n";
  std::exit(2);
}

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

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    std::string value;
    if (auto eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
      argv[i] = nullptr;  // value given inline
    }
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
      if (a.port > 65535) usageError("--port must be at most 65535");
    } else if (opt == "--port-file") {
      a.portFile = next();
    } else if (opt == "--token") {
      a.sim.token = next();
    } else if (opt == "--pin") {
      a.sim.pin = next();
    } else if (opt == "--pin-attempts") {
      a.sim.pinAttempts = toInt(opt, next(), 1);
    } else if (opt == "--status-ignores-pin") {
      a.sim.statusDemandsPin = false;
    } else if (opt == "--uid") {
      a.sim.uid = next();
    } else if (opt == "--business-unit") {
      a.sim.businessUnitCode = next();
    } else if (opt == "--serial") {
      a.sim.serialNumber = next();
    } else if (opt == "--journal") {
      a.sim.journalPath = next();
    } else if (opt == "--fail-5xx") {
      a.sim.fail5xx = toInt(opt, next(), 0);
    } else if (opt == "--drop") {
      a.sim.drop = toInt(opt, next(), 0);
    } else if (opt == "--delay-ms") {
      a.sim.delayMs = toInt(opt, next(), 0);
    } else if (opt == "--tls-cert") {
      a.tlsCert = next();
    } else if (opt == "--tls-key") {
      a.tlsKey = next();
    } else if (opt == "--quiet") {
      a.quiet = true;
    } else {
      usageError("unknown option " + opt);
    }
  }
  if (a.tlsCert.empty() != a.tlsKey.empty()) usageError("--tls-cert and --tls-key go together");
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parse(argc, argv);

  // SIGINT and SIGTERM are taken by one thread that stops the server; every
  // other thread inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  zrnsim::Simulator sim(args.sim);
  std::string error;
  if (!sim.openJournal(&error)) {
    std::cerr << "zrnsim: journal: " << error << "\n";
    return 1;
  }

  std::unique_ptr<httplib::Server> server;
  const bool tls = !args.tlsCert.empty();
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(args.tlsCert.c_str(), args.tlsKey.c_str());
    if (!ssl->is_valid()) {
      std::cerr << "zrnsim: cannot use the TLS certificate " << args.tlsCert << " and key "
                << args.tlsKey << "\n";
      return 1;
    }
    server = std::move(ssl);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // Delayed answers hold a worker each; a small pool would stall the rest.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server->set_payload_max_length(16 * 1024 * 1024);
  sim.install(*server);
  if (!args.quiet) {
    server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::printf("%s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
      std::fflush(stdout);
    });
  }

  int port = args.port;
  if (port == 0) {
    port = server->bind_to_any_port(args.host);
    if (port < 0) port = 0;
  } else if (!server->bind_to_port(args.host, port)) {
    port = 0;
  }
  if (port == 0) {
    std::cerr << "zrnsim: cannot listen on " << args.host << ":" << args.port << "\n";
    return 1;
  }
  if (!args.portFile.empty()) {
    // Written whole under another name first, so a reader never sees half.
    const std::string tmp = args.portFile + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << port << "\n";
    }
    if (std::rename(tmp.c_str(), args.portFile.c_str()) != 0) {
      std::cerr << "zrnsim: cannot write " << args.portFile << "\n";
      return 1;
    }
  }
  const std::string host = args.host.find(':') != std::string::npos ? "[" + args.host + "]" : args.host;
  std::printf("zrnsim listening on %s://%s:%d\n", tls ? "https" : "http", host.c_str(), port);
  std::fflush(stdout);

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    sim.shutdown();
    server->stop();
  });
  bool ok = server->listen_after_bind();
  sim.shutdown();
  // The stop thread waits for a signal; send it one when the server ended on
  // its own, so the thread can be joined.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return ok ? 0 : 1;
}
