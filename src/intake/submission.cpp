#include "intake/submission.h"

#include "core/timefmt.h"
#include "platform/fs.h"
#include "terminal/json.h"

namespace zrn {

namespace {

void removeQuietly(const std::string& path) { (void)platform::removeFile(path); }

}  // namespace

Result<void> markSubmitting(const std::string& inpPath) {
  return platform::writeFileAtomic(inpPath + kSubmittingSuffix,
                                   "Submission started: " + rfc3339Seconds(platform::localNow()) + "\n");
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

SubmissionRecord readSubmissionRecord(const std::string& inpPath) {
  SubmissionRecord r;
  r.inFlight = platform::exists(inpPath + kSubmittingSuffix);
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
