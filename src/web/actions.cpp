/*
 * Decides what may be done with a file in the error folder, going by the reason recorded beside
 * it, and does it. recordedReason() reads that text, adviceFor() turns it into an advised action,
 * and reasonAllowing() lets a request through only when it matches the advice. The journal
 * question and submitAgain() both pass this gate first; then the one asks the terminal through the
 * pipeline and the other moves the file back to the inbox.
 */
#include "web/actions.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "base/wait.h"
#include "core/timefmt.h"

#include "intake/day_record.h"
#include "intake/pipeline.h"
#include "intake/submission.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace zrn::web {

using platform::baseName;
using platform::joinPath;

namespace {

// Temporary names in the inbox end in this, which no detector takes.
constexpr std::string_view kReturnSuffix = ".returning";

class Unavailable final : public PageActions {
 public:
  ActionRunner::Finished askTerminal(const std::string&, const std::string&, std::stop_token,
                                     const ActionRunner::Say&) override {
    return {false, "Not available: this agent cannot look up the terminal's journal yet"};
  }
};

constexpr std::string_view kStopping = "The agent is stopping: ask again after it has started";

// Holds the pipeline and the timings by reference, so both must outlive it.
class AskTheJournal final : public PageActions {
 public:
  AskTheJournal(Pipeline& pipeline, FilingUses filing, const Timings& timings)
      : pipeline_(pipeline), filing_(std::move(filing)), timings_(timings) {}

  ActionRunner::Finished askTerminal(const std::string& day, const std::string& name,
                                     std::stop_token stop, const ActionRunner::Say& say) override {
    const auto config = filing_.config.current();
    // The reason is read from disk at this moment, so a file that has gone, or whose outcome is
    // known by now, ends here without a question to the terminal.
    auto reason = reasonAllowing(*config, day, name, ErrorAction::AskTerminal);
    if (!reason) return {false, reason.error().message()};
    const std::string path = joinPath(joinPath(config->ErrorDir, day), name);
    // The loop has no condition of its own: it returns on an archived answer, on a verdict other
    // than Away, at the kPageAsks-th ask or at the stop. No pause follows the last ask, so 3 asks
    // would have 2 pauses.
    for (int ask = 1;; ++ask) {
      auto answer = askOnce(path, day, name, stop);
      if (!answer) return {false, std::string(kStopping)};
      if (answer->verdict == JournalAnswer::Verdict::Archived) return {true, answer->message};
      if (answer->verdict != JournalAnswer::Verdict::Away || ask == kPageAsks) {
        return {false, answer->message};
      }
      // Its words are in the agent log; the person needs to know that the
      // question goes on.
      const auto again = std::chrono::system_clock::now() + timings_.pageAskAgain;
      say("The terminal did not answer: asks again at " + clockTime(platform::toLocalTime(again)));
      if (!sleepFor(stop, timings_.pageAskAgain)) return {false, std::string(kStopping)};
      say("The terminal did not answer: asked again at " + clockTime(platform::localNow()));
    }
  }

 private:
  // One question in the pipeline, in the terminal's turn; none at the stop.
  std::optional<JournalAnswer> askOnce(const std::string& path, const std::string& day,
                                       const std::string& name, std::stop_token stop) {
    // Shared with the callback, since the wait can end at the stop before the answer comes: the
    // callback then still writes to live memory, and nobody reads it.
    struct Waiting {
      Mutex mu;
      CondVarAny ready;
      std::optional<JournalAnswer> answer GUARDED_BY(mu);
    };
    auto waiting = std::make_shared<Waiting>();
    // Captures copies and not this object, as it may run after the wait was given up. The error
    // entry is removed and the answer logged before the waiter is woken, so both are done by the
    // time the person sees the result.
    pipeline_.askJournalLater(path, [filing = filing_, waiting, day, name](JournalAnswer a) {
      if (a.verdict == JournalAnswer::Verdict::Archived) {
        if (auto* record = filing.dayRecord) record->removeError(day, name);
      }
      filing.logger.logf("Asked the terminal's journal about {}: {}", name, a.message);
      MutexLock lock(waiting->mu);
      waiting->answer = std::move(a);
      waiting->ready.notify_all();
    });
    MutexLock lock(waiting->mu);
    // Wakes for an answer or for the stop. An answer that is there when the stop comes is still
    // returned; an empty one tells the caller that the agent is stopping.
    waiting->ready.wait(lock, stop,
                        [&]() REQUIRES(waiting->mu) { return waiting->answer.has_value(); });
    return waiting->answer;
  }

  Pipeline& pipeline_;
  const FilingUses filing_;
  const Timings& timings_;
};

bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

}  // namespace

// Goes by the wording of the recorded reasons, so a text changed where it is written must change
// here too; an unknown one falls through to None, which allows neither action. The unknown-outcome
// note is looked for first and anywhere in the text: an API error that carries it gives
// AskTerminal, not SubmitAgain.
ErrorAdvice adviceFor(std::string_view reason) {
  if (reason.find(kOutcomeUnknownNote) != std::string_view::npos ||
      reason.starts_with("Submission outcome unknown")) {
    return {ErrorAction::AskTerminal,
            "The terminal may have signed this sale. Ask the terminal, or find the sale in the "
            "terminal's journal, before it is submitted again: it must not be fiscalised twice."};
  }
  if (reason.starts_with("Submission accepted by the POS terminal")) {
    return {ErrorAction::None,
            "The terminal signed this sale, but its answer was not saved. Do not submit it "
            "again; take its receipt from the terminal's journal."};
  }
  if (reason.starts_with("API error: ")) {
    return {ErrorAction::SubmitAgain,
            "The terminal refused this sale and signed nothing. Correct what it names (in the "
            "back office or in this file), then press Submit again."};
  }
  if (reason.starts_with("Parse error: ")) {
    return {ErrorAction::SubmitAgain,
            "The file could not be read as a sale; nothing was sent to the terminal. Correct "
            "the file in the error folder, then press Submit again."};
  }
  // Compared whole, not by its start, so it relies on recordedReason() having cut the line end.
  if (reason == "File not ready after timeout") {
    return {ErrorAction::SubmitAgain,
            "The file was still being written when the agent gave up waiting; nothing was sent. "
            "Press Submit again."};
  }
  if (reason.starts_with("Cannot read the file: ")) {
    return {ErrorAction::SubmitAgain,
            "The agent may not read this file, so nothing was sent. Give the agent's user read "
            "access to it (the reason names both users), then press Submit again."};
  }
  if (reason.starts_with("POS terminal not ready: ") || reason.starts_with("PIN unlock failed: ")) {
    return {ErrorAction::SubmitAgain,
            "The terminal was not ready (power, network, PIN) and signed nothing. Check the "
            "terminal, then press Submit again."};
  }
  return {ErrorAction::None,
          "Read the reason; if it is not clear what to do, ask the person who looks after "
          "this computer."};
}

// Checks the shape, not the calendar: 2025-99-99 passes, while 2025-3-14 fails on its length. The
// length is tested first so that the indexes stay in range.
bool validDay(std::string_view day) {
  return day.size() == 10 && day[4] == '-' && day[7] == '-' && digits(day.substr(0, 4)) &&
         digits(day.substr(5, 2)) && digits(day.substr(8, 2));
}

bool validName(std::string_view name) { return platform::isPlainName(name); }

Result<void> plainFileIn(const std::string& dir, const std::string& name,
                         const std::string& where) {
  switch (platform::entryKind(joinPath(dir, name))) {
    case platform::EntryKind::File:
      return {};
    case platform::EntryKind::Missing:
      return fail("no file " + name + " in " + where);
    case platform::EntryKind::Link:
      return fail("refused: " + name + " in " + where +
                  " is a link to another place, not a file; the agent acts only on the files "
                  "it filed there");
    case platform::EntryKind::Folder:
      return fail("refused: " + name + " in " + where + " is a folder, not a file");
    case platform::EntryKind::Other:
      break;
  }
  return fail("refused: " + name + " in " + where + " is not a regular file");
}

std::unique_ptr<PageActions> unavailableActions() { return std::make_unique<Unavailable>(); }

std::unique_ptr<PageActions> journalActions(Pipeline& pipeline, FilingUses filing,
                                            const Timings& timings) {
  return std::make_unique<AskTheJournal>(pipeline, std::move(filing), timings);
}

Result<std::string> recordedReason(const Config& config, const std::string& day,
                                   const std::string& name) {
  // Both become parts of a path, so they are checked before the first join.
  if (!validDay(day) || !validName(name)) return fail("not a file of the error folder");
  const std::string dayDir = joinPath(config.ErrorDir, day);
  if (auto plain = plainFileIn(dayDir, name, "the error folder of " + day); !plain) {
    return std::unexpected(plain.error());
  }
  auto record = platform::readRegularFile(joinPath(dayDir, name + kErrorSuffix));
  if (!record) return fail("no reason recorded for " + name);
  // The leading line break ties the label to the start of a line. The 9 skipped below is the
  // length of this marker, line break and space included; all that follows is kept, so a reason of
  // several lines comes whole.
  auto at = record->find("\nReason: ");
  if (at == std::string::npos) return fail("no reason recorded for " + name);
  std::string reason = record->substr(at + 9);
  if (reason.ends_with('\n')) reason.pop_back();
  return reason;
}

// Hands the reason back only if its advice is the action asked for; under the advice None, both
// asking and submitting again are refused.
Result<std::string> reasonAllowing(const Config& config, const std::string& day,
                                   const std::string& name, ErrorAction action) {
  auto reason = recordedReason(config, day, name);
  if (!reason) return std::unexpected(reason.error());
  if (adviceFor(*reason).action == action) return reason;
  if (action == ErrorAction::SubmitAgain) {
    return fail("refused: the terminal may have signed " + name +
                "; only a file that it certainly did not sign can be submitted again");
  }
  return fail("refused: the outcome of " + name +
              " is known; the terminal's journal is asked only about a file whose outcome is "
              "unknown");
}

// Moves the file in two steps, to a temporary name in the inbox and from there to a free one, so
// that what was moved can be checked before it gets its final name. Returns that name, which may
// differ from the one it was filed under.
Result<std::string> submitAgain(const FilingUses& filing, const std::string& day,
                                const std::string& name) {
  auto cfg = filing.config.current();
  auto reason = reasonAllowing(*cfg, day, name, ErrorAction::SubmitAgain);
  if (!reason) return std::unexpected(reason.error());
  const std::string dayDir = joinPath(cfg->ErrorDir, day);
  const std::string from = joinPath(dayDir, name);
  // Counts across all calls, so two at once do not share a temporary name: the first for K0001.INP
  // is .K0001.INP.0.returning.
  static std::atomic<unsigned> counter{0};
  const std::string temporary = joinPath(
      cfg->WatchDir, "." + name + "." + std::to_string(counter++) + std::string(kReturnSuffix));
  if (auto moved = platform::renameNoReplace(from, temporary); !moved) {
    return std::unexpected(moved.error());
  }
  // The rename moves whatever the name held by then; only the agent uses
  // the temporary name, so what is there now is what goes to the inbox.
  if (platform::entryKind(temporary) != platform::EntryKind::File) {
    (void)platform::renameNoReplace(temporary, from);
    return fail("refused: " + name + " in the error folder of " + day +
                " changed into something else than a file while it was moved; it was left there");
  }
  // The reason file stays in the error folder until this has succeeded, so a file that is put back
  // still has it.
  auto placed = moveToFreeName(filing, temporary, cfg->WatchDir, name, {});
  if (!placed) {
    // Back where it was, so that it stays listed with its reason.
    (void)platform::renameNoReplace(temporary, from);
    return std::unexpected(placed.error());
  }
  (void)platform::removeFile(joinPath(dayDir, name + kErrorSuffix));
  if (filing.dayRecord) filing.dayRecord->removeError(day, name);
  const std::string inInbox = baseName(*placed);
  filing.logger.logf("Submitted again from the page: {} (was filed as an error on {}: {})", inInbox,
                     day, *reason);
  return inInbox;
}

}  // namespace zrn::web
