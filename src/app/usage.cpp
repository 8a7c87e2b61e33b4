/*
 * Builds, as plain strings, the program's answers to words about itself and to words it does not
 * know; nothing here prints or exits. The program name and the slash-switch rule come from
 * platform::defaultLocations(), so the help words accepted and the help text shown agree on each
 * system. Every text ends with a line end, so a caller adds none.
 */
#include "app/usage.h"

#include <fmt/format.h>

#include "core/config.h"
#include "core/version.h"
#include "platform/paths.h"

namespace zrn {

bool isHelpWord(const std::string& word) {
  if (word == "--help" || word == "-h" || word == "help") return true;
  // "/?" counts only where slashSwitches is set. usageText lists it under the same flag, so change
  // the two together.
  return word == "/?" && platform::defaultLocations().slashSwitches;
}

bool isVersionWord(const std::string& word) { return word == "--version" || word == "version"; }

std::string versionText() { return fmt::format("zrnagent {}\n", kVersion); }

std::string unknownCommandText(const std::string& word) {
  const std::string program = platform::defaultLocations().programName;
  // This list is kept by hand: a command missing here still works but is never suggested for a
  // typo. The result may be empty, so it is tested before it is dereferenced.
  auto near =
      nearestName(word, {"test", "status", "settings", "attention", "install", "uninstall", "start",
                         "stop", "restart", "check", "export", "--help", "--version"});
  if (near)
    return fmt::format("unknown command {}: did you mean {}? ({} --help)\n", word, *near, program);
  return fmt::format("unknown command {} ({} --help)\n", word, program);
}

std::string unknownTestOptionText(const std::string& option) {
  // Suggests --dry-run whatever was typed, without measuring how near the word is. The text states
  // that nothing was sent, so it holds only if the caller refuses the option before the test
  // starts.
  return fmt::format("unknown option {} for test: nothing was sent; did you mean {}? ({} --help)\n",
                     option, kDryRunOption, platform::defaultLocations().programName);
}

std::string usageText(const std::string& configPath) {
  const std::string program = platform::defaultLocations().programName;
  // The placeholders are numbered by argument position, so a new argument belongs at the end, or
  // the later numbers shift. {5} and {6} keep the last two descriptions aligned: with slash
  // switches, help grows by the four characters ", /?" and version gets four blanks to match.
  return fmt::format(
      "{0} {1} - {2}\n"
      "\n"
      "Usage: {0} [command]\n"
      "\n"
      "  (none)      run the agent: the service \"{3}\" when the service manager\n"
      "              starts it, otherwise in the foreground until Ctrl+C\n"
      "\n"
      "Console commands (exit status 1 when the check failed):\n"
      "  test        connection test: SENDS A REAL FISCAL INVOICE OF 100.00 to the\n"
      "              terminal (a real receipt on a live terminal, unless TestMode\n"
      "              is on); answer saved to test_response.json\n"
      "  test --dry-run\n"
      "              the connection test without sending anything: shows the\n"
      "              request it would send; config.ini stays as it is. Start here\n"
      "  status      the terminal's status and tax labels (saved to pos_status.json)\n"
      "  settings    the terminal's settings (saved to pos_settings.json)\n"
      "  attention   is the terminal reachable and does it accept the token\n"
      "  check DAY [TO]\n"
      "              check the archived sales of a day (or of the days DAY to TO,\n"
      "              as YYYY-MM-DD) against the terminal's journal; a report per\n"
      "              day in the reports folder ([Reports] Dir)\n"
      "  export FROM TO [FILE]\n"
      "              the archived invoices of those days for the books: a CSV file\n"
      "              (default in the reports folder) and one of the day totals\n"
      "\n"
      "Service verbs (silent on success, exit status 1 on failure):\n"
      "  install, uninstall, start, stop, restart\n"
      "\n"
      "  --help, -h, help{5}     this text\n"
      "  --version, version{6}   the version\n"
      "\n"
      "Settings: {4}\n"
      "  (config.ini in the folder of the executable; run {0} once without a\n"
      "  command to write a commented template there, then edit it)\n"
      "Documentation: README.md of the zrnagent sources.\n",
      program, kVersion, kServiceDisplayName, kServiceName, configPath,
      platform::defaultLocations().slashSwitches ? ", /?" : "",
      platform::defaultLocations().slashSwitches ? "    " : "");
}

}  // namespace zrn
