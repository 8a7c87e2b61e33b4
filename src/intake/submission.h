// The durable submission record of an INP file in the processing folder.
//
// So that an invoice the terminal accepted is never submitted twice, the
// pipeline leaves two small files beside the INP:
//   "<name>.submitting"   written and flushed just before each submission;
//   "<name>.answer.json"  the terminal's answer, written (temporary name,
//                         flush, rename) as soon as it arrives, before the
//                         archive move.
// The recovery at start reads them: an INP with a saved answer is archived
// with it; one with only the marker was in flight when the agent ended and
// goes to the error folder for the operator; one with neither is returned to
// the inbox. The filing steps clear the record once the INP has left the
// processing folder. Thread-safe per file (each file has one owner).
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "records/records.h"

namespace zrn {

inline constexpr const char* kSubmittingSuffix = ".submitting";
inline constexpr const char* kAnswerSuffix = ".answer.json";

// Reason filed for an INP whose submission was in flight when the agent
// ended.
inline constexpr const char* kOutcomeUnknownReason =
    "Submission outcome unknown: the agent ended while this invoice was being submitted to the "
    "POS terminal. Check the terminal's journal for it before putting the file into the inbox "
    "again, or it may be fiscalised twice";

// Added to the reason "API error: %v" when the last attempt ended without
// a refusal (a time-out, a cancellation, a dropped connection, an answer
// that could not be read): the terminal may have signed the invoice.
inline constexpr const char* kOutcomeUnknownNote =
    "the outcome is unknown: the POS terminal may have signed this invoice. Check the terminal's "
    "journal for it before putting the file into the inbox again, or it may be fiscalised twice";

// Reason filed for an INP whose submission the terminal accepted but whose
// answer never reached the disk before the agent ended (the marker says so).
// `invoiceNumber` may be empty when it could not be recorded.
std::string acceptedUnsavedReason(const std::string& invoiceNumber);

[[nodiscard]] Result<void> markSubmitting(const std::string& inpPath);
// Records in the marker that the terminal accepted the invoice, with its
// number, for when the whole answer cannot be saved (a full disk). Tries a
// whole new marker first, then a rewrite in place, which needs no more room
// than the marker already has.
[[nodiscard]] Result<void> noteAccepted(const std::string& inpPath,
                                        const std::string& invoiceNumber);
[[nodiscard]] Result<void> saveAnswer(const std::string& inpPath, const InvoiceResponse& answer);
// Removes the marker only (the attempt ended in a known refusal).
void clearSubmittingMark(const std::string& inpPath);
// Removes marker and answer.
void clearSubmissionRecord(const std::string& inpPath);

// Removes, from the processing folder, record files whose INP is no longer
// there (the agent was killed after the INP had left and before its record
// was cleared) and temporary files of record writes that a kill cut short.
// For the recovery at start, when no task is writing records.
void removeOrphanedRecords(const std::string& processingDir);

struct SubmissionRecord {
  bool inFlight = false;                  // the marker exists
  bool accepted = false;                  // the marker says the terminal accepted it
  std::string acceptedInvoiceNumber;      // as the marker has it (may be empty)
  bool answerUnreadable = false;          // an answer file exists but does not read
  std::optional<InvoiceResponse> answer;  // the saved answer
};
SubmissionRecord readSubmissionRecord(const std::string& inpPath);

}  // namespace zrn
