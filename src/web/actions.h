// What the shop's page can do about a file in the error folder.
//
// A file is named by its day folder (YYYY-MM-DD) and its base name, never by
// a path. validName takes any name that is one element of a path on this
// system (platform::isPlainName: "K..7.INP" and, on POSIX, '<', '>', '"'
// are names like others); what decides is what is there: only a regular
// file directly inside the day folder is acted on, a symbolic link (a
// reparse point on Windows), a folder or anything else is refused with a
// reason (plainFileIn).
//
// Two actions, chosen by the file's reason record alone:
//   "Submit again" only where the reason proves that the terminal did not
//   sign the invoice: a refusal ("API error: ..." without the note that the
//   outcome is unknown), "Parse error: ...", "File not ready after timeout",
//   "Cannot read the file: ...", "POS terminal not ready: ...", "PIN unlock
//   failed: ...". The file goes
//   back into the inbox under a temporary name first and is then renamed to
//   a free name there, so that the watcher never sees half a move and no
//   file of the inbox is replaced; its reason record is removed. What the
//   first rename moved is looked at again under the temporary name, which
//   nobody else uses: a link swapped in after the check goes back.
//   "Ask the terminal" where the outcome is unknown: PageActions.
// Both run on an action's own thread (web/action_runner.h), never on the
// page server's.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/timings.h"
#include "intake/filing.h"
#include "web/action_runner.h"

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
// terminal has it. Thread-safe; called on an action's own thread
// (ActionRunner), so it may take as long as the terminal does; it returns
// soon after `stop`.
class PageActions {
 public:
  virtual ~PageActions() = default;
  // The outcome for the person who pressed the button; `say` tells what it
  // does meanwhile.
  [[nodiscard]] virtual ActionRunner::Finished askTerminal(const std::string& day,
                                                           const std::string& name,
                                                           std::stop_token stop,
                                                           const ActionRunner::Say& say) = 0;
};

// Answers every question with "not available" (no journal look-up).
std::unique_ptr<PageActions> unavailableActions();

// Asks the terminal's journal (Pipeline::askJournalLater) in the terminal's
// turn and waits for the answer. When the terminal does not answer, it
// says so and asks again Timings::pageAskAgain later, kPageAsks times in
// all. The file is named under the configuration of `filing`, its answer
// logged to its log and an archived file taken off its day record.
// `pipeline`, the pieces of `filing` and `timings` outlive the actions.
inline constexpr int kPageAsks = 3;
std::unique_ptr<PageActions> journalActions(Pipeline& pipeline, FilingUses filing,
                                            const Timings& timings);

// Refused (the reason for a person) unless `name` is a regular file
// directly in `dir`, found without following a link; `where` names the
// folder in the reason ("the error folder of 2025-03-14").
[[nodiscard]] Result<void> plainFileIn(const std::string& dir, const std::string& name,
                                       const std::string& where);

// The reason text recorded in `day`'s error folder for `name` (read from its
// reason record, itself a regular file), or an error when there is no such
// filing or `name` is not a file (plainFileIn).
[[nodiscard]] Result<std::string> recordedReason(const Config& config, const std::string& day,
                                                 const std::string& name);

// The reason recorded for `name` when the action it offers is `action`;
// refused otherwise, with why.
[[nodiscard]] Result<std::string> reasonAllowing(const Config& config, const std::string& day,
                                                 const std::string& name, ErrorAction action);

// "Submit again" (see above). Refused unless the recorded reason allows it.
// Returns the name the file has in the inbox.
[[nodiscard]] Result<std::string> submitAgain(const FilingUses& filing, const std::string& day,
                                              const std::string& name);

}  // namespace zrn::web
