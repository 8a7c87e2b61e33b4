// Filing: where an INP file ends, and the moves that take it there.
//
// archiveFile and moveToError move a file out of the processing folder into
// the day folder (YYYY-MM-DD, local date of the filing) of the archive or
// the error folder, write its side files, count the outcome in the status
// record and log it. They report nothing to the caller: the outcome shows in
// the folders, the counters, status.json and the log.
//
// No move of the agent replaces an existing file. When the target name is
// taken in the target folder (by a file of that name or by one of the side
// files that would follow it), the file is moved under the first free name
// of the form "K0042 (2).INP", "K0042 (3).INP", ... (the counter goes before
// the last extension; a name without extension gets it at the end), its side
// files follow that name ("K0042 (2).INP.response.json"), and the log says
// "File name %s is taken in %s - moved as %s".
//
// A name too long to carry its side files within the file system's name
// limit (platform::kMaxNameLength) is filed under a shortened counted name
// instead, "<stem cut short>~1.INP", "~2", ... (see filedName), the log
// says "File name %s is too long for its side files - moved as %s", and the
// original name is kept beside it in "<shortened name>.name.txt" (with a
// line end), so that a person finds the sale by the name the back office
// gave it. (The processing folder names the submission records of such a
// file after a hash instead, submission.h: no person reads those.)
//
// The agent's own folders come back: when a move into the processing
// folder, the inbox, the archive or the error folder (or a day folder in
// them) fails because the folder has gone while the agent runs, the folder
// is re-created, "Re-created missing directory: %s" is logged once, and the
// move is made again.
//
// The side files that tell what became of a file (".response.json" and
// ".receipt.txt" in the archive, ".error.txt" in the error folder) are
// written before the INP moves, under the name they claim for it: a kill
// at any moment never leaves a filed INP without them, and a side file that
// cannot be written (a full disk) leaves the INP in the processing folder,
// reported like a failed move. Receipt images follow the move, flushed,
// before the file's records leave the processing folder. The INP's arrival
// in its day folder, and the day folder's in the archive or error folder,
// are on the disk before the records go (see moveToFreeName).
//
// Thread-safe: several tasks file at once; each files only its own file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/config_store.h"
#include "core/log.h"
#include "core/status.h"
#include "records/records.h"

namespace zrn {

class Alerts;

class DayRecord;

// What filing uses: the configuration in force (its folders and settings,
// one snapshot per filing), the agent log, and the status record, where the
// outcome is counted. Copying it copies the references only.
struct FilingUses {
  const ConfigStore& config;
  Logger& logger;
  StatusRecord& status;
  // Told of every file archived or filed as an error (the shop's page);
  // none: nobody is told.
  DayRecord* dayRecord = nullptr;
  // Told of every sale left for a person (noteLeftForPerson); none: nobody.
  Alerts* alerts = nullptr;
};

// Side-file suffixes appended to the INP file's whole name.
inline constexpr const char* kResponseSuffix = ".response.json";
inline constexpr const char* kReceiptSuffix = ".receipt.txt";
inline constexpr const char* kErrorSuffix = ".error.txt";
inline constexpr const char* kOriginalNameSuffix = ".name.txt";  // beside a shortened name
inline constexpr const char* kPngSuffix = ".png";
inline constexpr const char* kPdfSuffix = ".pdf";
inline constexpr const char* kHtmlSuffix = ".html";

// Moves the INP at `path` (in the processing folder) to the archive's day
// folder, with the terminal's answer when there is one: ".response.json",
// ".receipt.txt" and the receipt images. Clears the file's submission
// record (submission.h) once the INP has left the processing folder. A
// failed move leaves file and record where they are, and is logged unless
// `logFailure` is false (a retry of a failure already logged). True when
// the INP was archived. `signedLine`, when not empty, is the terminal's
// acceptance of the invoice ("Invoice created successfully: N"): it is
// logged with the filing's "Successfully processed and archived: F" in one
// write, so that a burst's lines of one file stand together, and alone,
// ahead of the failure, when the filing fails.
bool archiveFile(const FilingUses& filing, const std::string& path,
                 const std::optional<InvoiceResponse>& answer, bool logFailure = true,
                 const std::string& signedLine = {});
// The same, with the cause of a failed move (the one logged).
[[nodiscard]] Result<void> archiveOrWhy(const FilingUses& filing, const std::string& path,
                                        const std::optional<InvoiceResponse>& answer,
                                        bool logFailure = true, const std::string& signedLine = {});

// Moves the INP at `path` to the error folder's day folder with a
// ".error.txt" reason record (and ".response.json" when an answer is
// given), counts it, sets LastError, and logs "Moved to error: <name> -
// <reason>", the text of its Event::errorFiling (core/events.h). Clears the submission record once
// the INP has moved. `sentRequest`, when not empty, is kept beside it as
// ".request.json" (the prepared request of submission.h), so that the
// terminal's journal can be asked about it later. Returns where the INP
// now lies; none when the move failed.
std::optional<std::string> moveToError(const FilingUses& filing, const std::string& path,
                                       const std::string& reason,
                                       const std::optional<InvoiceResponse>& answer,
                                       const std::string& sentRequest = {});

// moveToError for a sale the terminal may have signed (its outcome is not
// known, or it was signed and its answer not kept): a person must look for
// it in the terminal's journal, and the installer is alerted
// (AlertKind::fileLeft, telemetry/alerts.h) until it leaves the error folder.
void moveToErrorForAPerson(const FilingUses& filing, const std::string& path,
                           const std::string& reason, const std::string& sentRequest = {});

// For the recovery at start. A power cut can leave a filing's INP under
// both names, filed and still in the processing folder: the move puts it on
// the disk at its target before it leaves (platform::moveFlushed). True
// when the INP at `path` (in the processing folder) is such a copy, which
// is then removed (the caller clears its record) and the log says "%s lies
// in %s already - its copy in the processing folder is removed": the same
// bytes lie under its name in the day's or the day before's folder of the
// archive with the same invoice number as `answer`, or, for a file in
// flight (`sentRequest`, the request of its marker) without an answer, of
// the error folder with that request kept beside it and its reason.
bool removeCopyFiledBefore(const FilingUses& filing, const std::string& path,
                           const std::optional<InvoiceResponse>& answer,
                           const std::optional<InvoiceRequest>& sentRequest);

// For the recovery of a file never sent: true when the inbox holds the same
// bytes under its name (a claim or a return that a power cut left under
// both names); the copy in the processing folder is then removed, as above.
bool removeCopyLeftInInbox(const FilingUses& filing, const std::string& path);

// Other files whose names follow a candidate name: `name + suffix` in `dir`
// must not exist either for the name to count as free.
struct SideFiles {
  std::string dir;
  std::vector<std::string> suffixes;
};

// Moves `from` into `dir` as `name`, or under the first free numbered name
// (see above), never replacing a file; logs when it had to number the name.
// `dir` is one of the agent's own folders: when it has gone it is
// re-created (see above). The name is kept however long it is. Returns the
// path the file now has. A missing source fails with the rename's not-found
// error (Error::isNotFound).
//
// The move is on the disk when this returns (platform::moveFlushed): the
// file's arrival in `dir`, and with `flushSource` its departure from the
// folder of `from` too (a claim out of the inbox, which must not come back
// after a power cut once the invoice may be sent).
[[nodiscard]] Result<std::string> moveToFreeName(const FilingUses& filing, const std::string& from,
                                                 const std::string& dir, const std::string& name,
                                                 const std::vector<SideFiles>& sideFiles,
                                                 bool flushSource = false);

// "K0042.INP", 2 -> "K0042 (2).INP"; 1 gives the name unchanged.
std::string numberedName(const std::string& name, int n);

// The name a filing tries at its n-th try (n >= 1): numberedName(name, n)
// when that leaves room for the longest side-file name within
// platform::kMaxNameLength, else shortenedName(name, n).
std::string filedName(const std::string& name, int n);

// `name` with its stem cut (at a UTF-8 character boundary) and "~n" added
// before the last extension, short enough to carry every side file:
// "<very long stem>.INP", 1 -> "<stem cut short>~1.INP".
std::string shortenedName(const std::string& name, int n);

}  // namespace zrn
