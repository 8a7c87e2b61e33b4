// The durable submission record of an INP file in the processing folder.
//
// So that an invoice the terminal accepted is never submitted twice, and
// one it never received is never called unknown, the pipeline keeps small
// files beside the INP:
//   "<name>.request.json" the request as it will be sent and the journal
//                         number to look after, written and flushed before
//                         the file's turn at the terminal (prepareSubmission),
//                         under a first line "Sent at: not yet" padded to a
//                         fixed width; just before each submission that line
//                         is overwritten in place with the time of the
//                         sending and flushed (markSubmitting), so that a
//                         power cut cannot undo it while the terminal signs,
//                         and set back to "not yet" after a refusal
//                         (clearSubmittingMark). The overwrite changes no
//                         name and no size: one write to the disk, no round
//                         of the file system's journal, in the terminal's
//                         turn;
//   "<name>.answer.json"  the terminal's answer, written (temporary name,
//                         flush, rename) as soon as it arrives, before the
//                         archive move.
// Earlier builds marked a sending by renaming the record "<name>.submitting"
// (its modification time the sending's); such a marker is still read as one.
// A name too long to carry them (with a temporary file's ending) names its
// record files after a shortened name with a hash of the full one, so that
// every name the file system allows can be submitted.
// The recovery at start reads them: an INP with a saved answer is archived
// with it; one with the marker was in flight when the agent ended and is
// looked up in the terminal's journal (intake/journal.h); one with neither
// (a prepared request at most) was never sent and is returned to the inbox.
// The filing steps clear the record once the INP has left the processing
// folder. Thread-safe per file (each file has one owner).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "intake/invoice_numbers.h"
#include "records/records.h"

namespace zrn {

inline constexpr const char* kPreparedSuffix = ".request.json";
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

// Writes the prepared request (flushed): `request` as it will be sent,
// `after`, the journal number after which a look-up starts (may be empty),
// and the time it was prepared, before it is first sent.
[[nodiscard]] Result<void> prepareSubmission(
    const std::string& inpPath, const InvoiceRequest& request,
    const std::optional<InvoiceNumber>& after,
    std::chrono::system_clock::time_point preparedAt = std::chrono::system_clock::now());
// Marks the prepared request as in flight, sent at `sentAt` (the sending
// that follows), on the disk when this returns.
[[nodiscard]] Result<void> markSubmitting(
    const std::string& inpPath,
    std::chrono::system_clock::time_point sentAt = std::chrono::system_clock::now());
// Records in the marker that the terminal accepted the invoice, with its
// number, for when the whole answer cannot be saved (a full disk). Tries a
// whole new marker first, then a rewrite in place, which needs no more room
// than the marker already has.
[[nodiscard]] Result<void> noteAccepted(const std::string& inpPath,
                                        const std::string& invoiceNumber);
[[nodiscard]] Result<void> saveAnswer(const std::string& inpPath, const InvoiceResponse& answer);
bool hasSavedAnswer(const std::string& inpPath);
// Where saveAnswer keeps the answer of the INP at `inpPath`.
std::string savedAnswerPath(const std::string& inpPath);
// Marks the prepared request as not sent (the attempt ended in a known
// refusal: nothing was signed).
void clearSubmittingMark(const std::string& inpPath);
// Removes prepared request, an earlier build's marker and answer.
void clearSubmissionRecord(const std::string& inpPath);

// Removes, from the processing folder, record files whose INP is no longer
// there (the agent was killed after the INP had left and before its record
// was cleared) and temporary files of record writes that a kill cut short.
// For the recovery at start, when no task is writing records.
void removeOrphanedRecords(const std::string& processingDir);

// The text of a prepared request as prepareSubmission writes it (also kept
// beside a file filed with an unknown outcome, for a later look into the
// terminal's journal), and its reading.
std::string preparedRecord(const InvoiceRequest& request, const std::optional<InvoiceNumber>& after,
                           std::optional<std::chrono::system_clock::time_point> preparedAt);
struct PreparedRecord {
  std::optional<InvoiceRequest> request;  // empty when the text holds none
  std::optional<InvoiceNumber> after;
  std::optional<std::chrono::system_clock::time_point> preparedAt;  // before it was first sent
};
PreparedRecord readPreparedRecord(const std::string& text);

struct SubmissionRecord {
  bool inFlight = false;               // the request is marked as sent
  std::optional<InvoiceRequest> sent;  // the request the marker holds
  std::optional<InvoiceNumber> after;  // where its journal look-up starts
  std::optional<std::chrono::system_clock::time_point> preparedAt;  // before the first sending
  std::optional<std::chrono::system_clock::time_point> sentAt;      // the last sending
  bool accepted = false;                  // the marker says the terminal accepted it
  std::string acceptedInvoiceNumber;      // as the marker has it (may be empty)
  bool answerUnreadable = false;          // an answer file exists but does not read
  std::optional<InvoiceResponse> answer;  // the saved answer
};
SubmissionRecord readSubmissionRecord(const std::string& inpPath);

}  // namespace zrn
