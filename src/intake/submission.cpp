#include "intake/submission.h"

#include "core/timefmt.h"
#include "intake/filing.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "terminal/json.h"

namespace zrn {

using platform::joinPath;

namespace {

void removeQuietly(const std::string& path) { (void)platform::removeFile(path); }

constexpr std::string_view kAcceptedLine = "Accepted by the POS terminal: ";

}  // namespace

Result<void> markSubmitting(const std::string& inpPath) {
  return platform::writeFileAtomic(
      inpPath + kSubmittingSuffix,
      "Submission started: " + rfc3339Seconds(platform::localNow()) + "\n");
}

std::string acceptedUnsavedReason(const std::string& invoiceNumber) {
  std::string which = invoiceNumber.empty() ? "" : " (invoice number " + invoiceNumber + ")";
  return "Submission accepted by the POS terminal" + which +
         ", but its answer could not be saved before the agent ended. The invoice is fiscalised: "
         "do not put this file into the inbox again; take its receipt from the terminal's journal";
}

Result<void> noteAccepted(const std::string& inpPath, const std::string& invoiceNumber) {
  const std::string marker = inpPath + kSubmittingSuffix;
  auto text = platform::readFile(marker);
  std::string content =
      (text ? *text : std::string()) + std::string(kAcceptedLine) + invoiceNumber + "\n";
  if (platform::writeFileAtomic(marker, content)) return {};
  return platform::writeFile(marker, content);
}

Result<void> saveAnswer(const std::string& inpPath, const InvoiceResponse& answer) {
  return platform::writeFileAtomic(inpPath + kAnswerSuffix, json::write(answer));
}

void clearSubmittingMark(const std::string& inpPath) { removeQuietly(inpPath + kSubmittingSuffix); }

void clearSubmissionRecord(const std::string& inpPath) {
  // The answer goes last: while it exists the record still says "accepted".
  removeQuietly(inpPath + kSubmittingSuffix);
  removeQuietly(inpPath + kAnswerSuffix);
}

void removeOrphanedRecords(const std::string& processingDir) {
  for (const auto& name : platform::listMatching(processingDir, "*")) {
    for (std::string_view suffix : {kSubmittingSuffix, kAnswerSuffix}) {
      auto at = name.rfind(suffix);
      if (at == std::string::npos || at == 0) continue;
      std::string_view rest = std::string_view(name).substr(at + suffix.size());
      if (!rest.empty() && !rest.starts_with(".tmp-")) continue;
      const std::string path = joinPath(processingDir, name);
      if (!rest.empty() || !platform::exists(joinPath(processingDir, name.substr(0, at)))) {
        removeQuietly(path);
      }
      break;
    }
  }
}

SubmissionRecord readSubmissionRecord(const std::string& inpPath) {
  SubmissionRecord r;
  auto marker = platform::readFile(inpPath + kSubmittingSuffix);
  r.inFlight = marker.has_value() || platform::exists(inpPath + kSubmittingSuffix);
  if (marker) {
    if (auto at = marker->find(kAcceptedLine); at != std::string::npos) {
      r.accepted = true;
      auto start = at + kAcceptedLine.size();
      auto end = marker->find('\n', start);
      r.acceptedInvoiceNumber = marker->substr(start, end == std::string::npos ? end : end - start);
    }
  }
  auto text = platform::readFile(inpPath + kAnswerSuffix);
  if (text) {
    auto answer = json::readInvoiceResponse(*text);
    if (answer) {
      r.answer = std::move(*answer);
    } else {
      r.answerUnreadable = true;
    }
  }
  return r;
}

}  // namespace zrn
