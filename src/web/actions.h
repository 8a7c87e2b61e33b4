// What the shop's page can do about a file in the error folder.
//
// A file is named by its day folder (YYYY-MM-DD) and its base name, never by
// a path: validDay and validName refuse anything that could reach outside
// the agent's own day folders ("..", separators, drive letters, absolute
// paths, control characters).
//
// Two actions, chosen by the file's reason record alone:
//   "Submit again" only where the reason proves that the terminal did not
//   sign the invoice: a refusal ("API error: ..." without the note that the
//   outcome is unknown), "Parse error: ...", "File not ready after timeout",
//   "Cannot read the file: ...", "POS terminal not ready: ...", "PIN unlock
//   failed: ...". The file goes
//   back into the inbox under a temporary name first and is then renamed to
//   a free name there, so that the watcher never sees half a move and no
//   file of the inbox is replaced; its reason record is removed.
//   "Ask the terminal" where the outcome is unknown: PageActions.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/timings.h"
#include "intake/filing.h"

namespace zrn {
class Pipeline;
}

namespace zrn::web {

enum class ErrorAction {
  None,         // a person decides (the advice says what to do)
  SubmitAgain,  // the terminal certainly did not sign it
  AskTerminal,  // the terminal may have signed it
};

struct ErrorAdvice {
  ErrorAction action = ErrorAction::None;
  std::string advice;  // what to do, in plain words
};

// Reads a reason text of the error folder.
ErrorAdvice adviceFor(std::string_view reason);

bool validDay(std::string_view day);
bool validName(std::string_view name);

// Looks the file up in the terminal's journal and files it when the
// terminal has it. Thread-safe; called on the page's thread, so an
// implementation that takes long starts the look-up and answers at once.
class PageActions {
 public:
  virtual ~PageActions() = default;
  // A short answer for the person who pressed the button.
  [[nodiscard]] virtual Result<std::string> askTerminal(const std::string& day,
                                                        const std::string& name) = 0;
};

// Answers every question with "not available" (no journal look-up).
std::unique_ptr<PageActions> unavailableActions();

// Asks the terminal's journal (Pipeline::askJournalAbout) in the
// terminal's turn. Waits Timings::pageJournalWait for the answer; a look-up
// that takes longer goes on in the background (the file moves to the
// archive when the terminal has it) and the answer says so. The file is
// named under the configuration of `filing`, its answer logged to its log
// and an archived file taken off its day record. `pipeline`, the pieces of
// `filing` and `timings` outlive the actions.
std::unique_ptr<PageActions> journalActions(Pipeline& pipeline, FilingUses filing,
                                            const Timings& timings);

// The reason text recorded in `day`'s error folder for `name` (read from its
// reason record), or an error when there is no such filing.
[[nodiscard]] Result<std::string> recordedReason(const Config& config, const std::string& day,
                                                 const std::string& name);

// "Submit again" (see above). Refused unless the recorded reason allows it.
// Returns the name the file has in the inbox.
[[nodiscard]] Result<std::string> submitAgain(const FilingUses& filing, const std::string& day,
                                              const std::string& name);

}  // namespace zrn::web
