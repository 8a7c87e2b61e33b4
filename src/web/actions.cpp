#include "web/actions.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "intake/day_record.h"
#include "intake/pipeline.h"
#include "intake/submission.h"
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
  Result<std::string> askTerminal(const std::string&, const std::string&) override {
    return fail("not available: this agent cannot look up the terminal's journal yet");
  }
};

class AskTheJournal final : public PageActions {
 public:
  AskTheJournal(Pipeline& pipeline, FilingUses filing, const Timings& timings)
      : pipeline_(pipeline), filing_(std::move(filing)), timings_(timings) {}
  Result<std::string> askTerminal(const std::string& day, const std::string& name) override {
    const auto config = filing_.config.current();
    auto reason = recordedReason(*config, day, name);
    if (!reason) return fail(reason.error());
    if (adviceFor(*reason).action != ErrorAction::AskTerminal) {
      return fail("the terminal's journal is asked only about a file whose outcome is unknown");
    }
    const std::string path = joinPath(joinPath(config->ErrorDir, day), name);
    auto answer = std::make_shared<std::promise<JournalAnswer>>();
    auto result = answer->get_future();
    pipeline_.askJournalLater(path, [filing = filing_, answer, day, name](JournalAnswer a) {
      if (a.verdict == JournalAnswer::Verdict::Archived) {
        if (auto* record = filing.dayRecord) record->removeError(day, name);
      }
      filing.logger.logf("Asked the terminal's journal about {}: {}", name, a.message);
      answer->set_value(std::move(a));
    });
    if (result.wait_for(timings_.pageJournalWait) != std::future_status::ready) {
      return std::string(
          "Asking the terminal's journal: the file moves to the archive when the terminal has "
          "it; the agent log has the answer");
    }
    JournalAnswer a = result.get();
    if (a.verdict == JournalAnswer::Verdict::Archived) return a.message;
    return fail(a.message);
  }

 private:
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

bool validDay(std::string_view day) {
  return day.size() == 10 && day[4] == '-' && day[7] == '-' && digits(day.substr(0, 4)) &&
         digits(day.substr(5, 2)) && digits(day.substr(8, 2));
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' ||
        c == '"' || c == '<' || c == '>' || c == '|') {
      return false;
    }
  }
  // Windows drops trailing dots and blanks: "K1.INP." would name "K1.INP".
  return name.back() != '.' && name.back() != ' ';
}

std::unique_ptr<PageActions> unavailableActions() { return std::make_unique<Unavailable>(); }

std::unique_ptr<PageActions> journalActions(Pipeline& pipeline, FilingUses filing,
                                            const Timings& timings) {
  return std::make_unique<AskTheJournal>(pipeline, std::move(filing), timings);
}

Result<std::string> recordedReason(const Config& config, const std::string& day,
                                   const std::string& name) {
  if (!validDay(day) || !validName(name)) return fail("not a file of the error folder");
  const std::string dayDir = joinPath(config.ErrorDir, day);
  if (!platform::isRegularFile(joinPath(dayDir, name))) {
    return fail("no file " + name + " in the error folder of " + day);
  }
  auto record = platform::readFile(joinPath(dayDir, name + kErrorSuffix));
  if (!record) return fail("no reason recorded for " + name);
  auto at = record->find("\nReason: ");
  if (at == std::string::npos) return fail("no reason recorded for " + name);
  std::string reason = record->substr(at + 9);
  if (reason.ends_with('\n')) reason.pop_back();
  return reason;
}

Result<std::string> submitAgain(const FilingUses& filing, const std::string& day,
                                const std::string& name) {
  auto cfg = filing.config.current();
  auto reason = recordedReason(*cfg, day, name);
  if (!reason) return std::unexpected(reason.error());
  if (adviceFor(*reason).action != ErrorAction::SubmitAgain) {
    return fail("refused: the terminal may have signed " + name +
                "; only a file that it certainly did not sign can be submitted again");
  }
  const std::string dayDir = joinPath(cfg->ErrorDir, day);
  const std::string from = joinPath(dayDir, name);
  static std::atomic<unsigned> counter{0};
  const std::string temporary = joinPath(
      cfg->WatchDir, "." + name + "." + std::to_string(counter++) + std::string(kReturnSuffix));
  if (auto moved = platform::renameNoReplace(from, temporary); !moved) {
    return std::unexpected(moved.error());
  }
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
