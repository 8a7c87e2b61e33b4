// The words that ask the program about itself: its usage and its version.
//
// They are answered before config.ini is read, so that asking never writes
// the template, opens the log or reaches the terminal.
#pragma once

#include <string>

namespace zrn {

// True for "--help", "-h" and "help", and "/?" where programs take slash
// switches (Windows). Exact, case-sensitive, like the command words.
bool isHelpWord(const std::string& word);

// True for "--version" and "version".
bool isVersionWord(const std::string& word);

// The usage text: the commands and verbs, where config.ini is read from
// (`configPath`, the file beside the executable), the exit statuses and
// where the documentation is. Ends with a line end.
std::string usageText(const std::string& configPath);

// "zrnagent 1.0.10" and a line end.
std::string versionText();

// The option of `test` that sends nothing: "--dry-run".
inline constexpr const char* kDryRunOption = "--dry-run";

// For a word that is neither a command nor a service verb: "unknown command
// statsu: did you mean status? (zrnagent --help)" and a line end; without
// the question when no word is near.
std::string unknownCommandText(const std::string& word);

// For `test` followed by anything but kDryRunOption: the same for the
// option, pointing at --dry-run.
std::string unknownTestOptionText(const std::string& option);

}  // namespace zrn
