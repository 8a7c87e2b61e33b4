#include "intake/filing.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <set>

#include "base/base64.h"
#include "base/mutex.h"
#include "core/events.h"
#include "core/status.h"
#include "core/timefmt.h"
#include "intake/day_record.h"
#include "intake/submission.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "telemetry/alerts.h"
#include "terminal/json.h"
#include "terminal/submit.h"

namespace zrn {

using platform::baseName;
using platform::joinPath;

namespace {

constexpr int kMaxNumberedNames = 100000;

// The most that any name written beside a filed file adds to the file's
// name: the longest side-file suffix and the temporary suffix of its claim
// (".tmp-" and a counter of up to ten digits).
const size_t kSideNameReserve = std::strlen(kResponseSuffix) + std::strlen(".tmp-") + 10;

bool carriesSideFiles(const std::string& name) {
  return platform::nameLength(name) + kSideNameReserve <= platform::kMaxNameLength;
}

// The extension kept by a shortened name: the last one, unless that is so
// long that it is no extension worth keeping.
size_t extensionStart(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot > 16) return name.size();
  return dot;
}

// One re-creation of a missing folder at a time (it guards no data: the
// second task to notice finds the folder made and logs nothing).
Mutex restoringMu;

// The day folders whose entry this process has flushed.
Mutex dayFoldersMu;
std::set<std::string> durableDayFolders GUARDED_BY(dayFoldersMu);

// Re-creates one of the agent's own folders that has gone while the agent
// runs (an operator or a clean-up removed it), logging it when this call
// made it: one line per disappearance, however many tasks notice it. True
// when the folder is there afterwards.
bool restoreDirectory(const FilingUses& filing, const std::string& dir) {
  if (platform::exists(dir)) return true;  // every filing asks: no lock then
  MutexLock lock(restoringMu);
  if (platform::exists(dir)) return true;
  auto made = platform::createDirectories(dir);
  if (!made) return false;
  // Its entry in the folder above is on the disk before anything filed into
  // it counts as filed.
  (void)platform::syncFolder(platform::folderOf(dir));
  filing.logger.logf("Re-created missing directory: {}", dir);
  return true;
}

// Makes the day folder `dayDir` of `root` (the archive, the error folder)
// and, the first time this process files into it, flushes `root`: the day
// folder's entry is on the disk before a filing into it removes the file's
// records from the processing folder. Later filings find it known.
Result<void> makeDayFolder(const std::string& root, const std::string& dayDir) {
  auto made = platform::createDirectories(dayDir);
  if (!made) return made;
  {
    MutexLock lock(dayFoldersMu);
    if (durableDayFolders.contains(dayDir)) return {};
  }
  (void)platform::syncFolder(root);
  MutexLock lock(dayFoldersMu);
  durableDayFolders.insert(dayDir);
  return {};
}

// A move into `dir` that failed because `dir` is gone, while its source is
// still there (a missing source means another task took the file).
bool failedForMissingFolder(const Error& err, const std::string& from, const std::string& dir) {
  return err.isNotFound() && !platform::exists(dir) && platform::exists(from);
}

bool nameIsFree(const std::string& dir, const std::string& name,
                const std::vector<SideFiles>& sideFiles) {
  if (platform::exists(joinPath(dir, name))) return false;
  for (const auto& side : sideFiles) {
    for (const auto& suffix : side.suffixes) {
      if (platform::exists(joinPath(side.dir, name + suffix))) return false;
    }
  }
  return true;
}

// Writes one image side file, flushed; logs it only when it was written.
void saveImage(const FilingUses& filing, const std::string& dir, const std::string& name,
               const std::string& suffix, const std::string& bytes) {
  if (platform::writeFileFlushed(joinPath(dir, name + suffix), bytes)) {
    filing.logger.logf("Saved receipt image: {}{}", name, suffix);
  }
}

void writeImages(const FilingUses& filing, const std::string& imageDir, const std::string& name,
                 const InvoiceResponse& answer) {
  if (!answer.InvoiceImagePngBase64.empty()) {
    if (auto png = decodeBase64(answer.InvoiceImagePngBase64)) {
      saveImage(filing, imageDir, name, kPngSuffix, *png);
    }
  }
  if (!answer.InvoiceImagePdfBase64.empty()) {
    if (auto pdf = decodeBase64(answer.InvoiceImagePdfBase64)) {
      saveImage(filing, imageDir, name, kPdfSuffix, *pdf);
    }
  }
  if (!answer.InvoiceImageHtml.empty()) {
    saveImage(filing, imageDir, name, kHtmlSuffix, answer.InvoiceImageHtml);
  }
}

// Tells the day record of an archived file, with what lies beside it.
void tellArchived(DayRecord& record, const Config& cfg, const std::string& dayDir,
                  const std::string& imageDir, const std::string& name,
                  const std::optional<InvoiceResponse>& answer) {
  if (!record.active()) return;
  FiledSale sale{
      std::chrono::system_clock::now(), baseName(dayDir), name, "", 0, false, "", false, false};
  if (answer) {
    sale.invoiceNumber = answer->InvoiceNumber;
    sale.total = answer->TotalAmount;
    sale.dryRun = isDryRunAnswer(*answer);
    sale.refund = isRefundAnswer(*answer);
    sale.receipt = cfg.SaveReceiptText && !answer->Journal.empty();
    if (cfg.SaveReceiptImage) {
      for (const char* suffix : {kPngSuffix, kPdfSuffix, kHtmlSuffix}) {
        if (platform::exists(joinPath(imageDir, name + suffix))) {
          sale.image = suffix;
          break;
        }
      }
    }
  }
  record.archived(std::move(sale));
}

enum class Claim { Taken, Fresh, Ours };

// Claims a name in a day folder by creating one of its side files without
// replacing anything: as a second name of `linkFrom`, a flushed file that
// holds `content`, where there is one and the file system links; otherwise
// written anew and flushed. A side file that already holds exactly this
// content was written by an earlier try of this very filing that ended
// before the INP moved (the agent was killed): the name is ours again. Any
// other existing file means the name is taken.
Result<Claim> claimName(const std::string& sidePath, const std::string& content,
                        const std::string& linkFrom) {
  if (!linkFrom.empty()) {
    auto linked = platform::linkNoReplace(linkFrom, sidePath);
    if (linked) return Claim::Fresh;
    if (linked.error().code() == std::errc::file_exists) {
      auto existing = platform::readFile(sidePath);
      return existing && *existing == content ? Claim::Ours : Claim::Taken;
    }
  }
  static std::atomic<unsigned> counter{0};
  const std::string tmp = sidePath + ".tmp-" + std::to_string(counter++);
  if (auto written = platform::writeFileFlushed(tmp, content); !written) {
    (void)platform::removeFile(tmp);
    return std::unexpected(written.error());
  }
  auto renamed = platform::renameNoReplace(tmp, sidePath);
  if (renamed) return Claim::Fresh;
  (void)platform::removeFile(tmp);
  if (renamed.error().code() != std::errc::file_exists) return std::unexpected(renamed.error());
  auto existing = platform::readFile(sidePath);
  return existing && *existing == content ? Claim::Ours : Claim::Taken;
}

// A side file written before the INP moves; `linkFrom`, when not empty, is
// a flushed file that holds `content` already, which the side file becomes
// a second name of where it can (claimName).
struct SideFile {
  std::string suffix;
  std::string content;
  std::string linkFrom = {};
};
// The side files for one candidate name; the first one claims the name.
using SideFilesFor = std::function<std::vector<SideFile>(const std::string& candidate)>;

// How a move names its candidates: numberedName, keeping the name however
// long; or filedName, shortening a name too long to carry side files.
enum class Naming { Numbered, Filed };

// What one try at a candidate name came to.
enum class Try { Moved, Taken };
using TryName = std::function<Result<Try>(const std::string& candidate, const std::string& target)>;

// Moves `from` into `dir` under the first candidate name (n = 1, 2, ...)
// that `tryName` moves it to; a name it finds taken goes on to the next. An
// error of a try that failed because `dir` has gone re-creates the folder
// once and tries the same name again; any other error ends the move. Logs
// a numbered or shortened name. The path the file now has.
Result<std::string> moveUnderFreeName(const FilingUses& filing, const std::string& from,
                                      const std::string& dir, const std::string& name,
                                      Naming naming, const TryName& tryName) {
  bool restored = false;
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    const std::string candidate =
        naming == Naming::Filed ? filedName(name, n) : numberedName(name, n);
    const std::string target = joinPath(dir, candidate);
    auto tried = tryName(candidate, target);
    if (!tried) {
      if (!restored && failedForMissingFolder(tried.error(), from, dir) &&
          restoreDirectory(filing, dir)) {
        restored = true;
        --n;
        continue;
      }
      return std::unexpected(tried.error());
    }
    if (*tried == Try::Taken) continue;
    if (naming == Naming::Filed && !carriesSideFiles(name)) {
      filing.logger.logf("File name {} is too long for its side files - moved as {}", name,
                         candidate);
    } else if (n > 1) {
      filing.logger.logf("File name {} is taken in {} - moved as {}", name, dir, candidate);
    }
    return target;
  }
  return fail("no free name for " + name + " in " + dir);
}

// Moves the INP at `path` into `dir` under the first name it can claim, with
// the side files that tell what became of it (the answer, the reason)
// written and flushed before the move: whenever the agent is killed or the
// power is cut, a filed INP has them beside it, whole (the record beside
// the INP in the processing folder, the answer with it, is removed only
// after the move), and a side file that cannot be written (a full disk)
// leaves the INP where it is. `others` also take a name when present. The
// path the file now has, or the error of the claim or the move (the INP then
// stays where it is, and what was written for it is removed).
Result<std::string> moveWithSideFiles(const FilingUses& filing, const std::string& path,
                                      const std::string& dir, const SideFilesFor& sideFilesFor,
                                      const std::vector<SideFiles>& others) {
  const std::string name = baseName(path);
  const bool shortened = !carriesSideFiles(name);
  auto tryName = [&](const std::string& candidate, const std::string& target) -> Result<Try> {
    if (platform::exists(target)) return Try::Taken;
    auto files = sideFilesFor(candidate);
    // A shortened name keeps the original beside it, for a person to find.
    if (shortened) files.push_back({kOriginalNameSuffix, name + "\n"});
    auto claim =
        claimName(target + files.front().suffix, files.front().content, files.front().linkFrom);
    if (!claim) return std::unexpected(claim.error());
    if (*claim == Claim::Taken) return Try::Taken;
    if (*claim == Claim::Fresh && !nameIsFree(dir, candidate, others)) {
      (void)platform::removeFile(target + files.front().suffix);
      return Try::Taken;
    }
    // Write errors of the further side files are deliberately not reported.
    for (size_t i = 1; i < files.size(); ++i) {
      (void)platform::writeFileFlushed(target + files[i].suffix, files[i].content);
    }
    // The INP's arrival, and with it the side files' names, is on the disk
    // before the caller removes the file's records.
    auto moved = platform::moveFlushed(path, target, /*flushSource=*/false);
    if (!moved) {
      for (const auto& f : files) (void)platform::removeFile(target + f.suffix);
      if (moved.error().code() == std::errc::file_exists) return Try::Taken;
      return std::unexpected(moved.error());
    }
    return Try::Moved;
  };
  return moveUnderFreeName(filing, path, dir, name, Naming::Filed, tryName);
}

}  // namespace

std::string shortenedName(const std::string& name, int n) {
  const size_t extAt = extensionStart(name);
  const std::string tail = "~" + std::to_string(n) + name.substr(extAt);
  std::string stem = name.substr(0, extAt);
  const size_t limit = platform::kMaxNameLength - kSideNameReserve;
  while (!stem.empty() && platform::nameLength(stem + tail) > limit) {
    // Cut whole UTF-8 sequences only: drop continuation bytes with their lead.
    while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80)
      stem.pop_back();
    if (!stem.empty()) stem.pop_back();
  }
  return stem + tail;
}

std::string filedName(const std::string& name, int n) {
  if (!carriesSideFiles(name)) return shortenedName(name, n);
  std::string numbered = numberedName(name, n);
  return carriesSideFiles(numbered) ? numbered : shortenedName(name, n);
}

std::string numberedName(const std::string& name, int n) {
  if (n <= 1) return name;
  auto dot = name.rfind('.');
  std::string suffix = " (" + std::to_string(n) + ")";
  if (dot == std::string::npos) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

Result<std::string> moveToFreeName(const FilingUses& filing, const std::string& from,
                                   const std::string& dir, const std::string& name,
                                   const std::vector<SideFiles>& sideFiles, bool flushSource) {
  auto tryName = [&](const std::string& candidate, const std::string& target) -> Result<Try> {
    if (!nameIsFree(dir, candidate, sideFiles)) return Try::Taken;
    auto moved = platform::moveFlushed(from, target, flushSource);
    // Taken between the check and the rename: the next number.
    if (!moved && moved.error().code() == std::errc::file_exists) return Try::Taken;
    if (!moved) return std::unexpected(moved.error());
    return Try::Moved;
  };
  return moveUnderFreeName(filing, from, dir, name, Naming::Numbered, tryName);
}

namespace {

// The same bytes under `name` in `dir`, with `side` (a suffix) beside them
// passing `sideMatches`.
bool sameCopyIn(const std::string& dir, const std::string& name, const std::string& bytes,
                const char* side, const std::function<bool(const std::string&)>& sideMatches) {
  const std::string there = joinPath(dir, name);
  auto copy = platform::readFile(there);
  if (!copy || *copy != bytes) return false;
  auto record = platform::readFile(there + side);
  return record && sideMatches(*record);
}

// The day folders a filing cut short by a power cut may have reached: the
// day's and the one before (a cut near midnight, a start the next day).
std::vector<std::string> recentDayFolders(const std::string& root) {
  const auto now = std::chrono::system_clock::now();
  return {joinPath(root, dayFolderName(platform::localNow())),
          joinPath(root, dayFolderName(platform::toLocalTime(now - std::chrono::hours(24))))};
}

void removeLeftCopy(const FilingUses& filing, const std::string& path, const std::string& where) {
  (void)platform::removeFile(path);
  filing.logger.logf("{} lies in {} already - its copy in the processing folder is removed",
                     baseName(path), where);
}

}  // namespace

bool removeCopyFiledBefore(const FilingUses& filing, const std::string& path,
                           const std::optional<InvoiceResponse>& answer,
                           const std::optional<InvoiceRequest>& sentRequest) {
  if (!answer && !sentRequest) return false;
  auto bytes = platform::readFile(path);
  if (!bytes) return false;
  auto cfg = filing.config.current();
  const std::string name = baseName(path);
  if (answer) {
    // Archived with this very answer: the terminal gives each invoice its
    // own number.
    auto sameAnswer = [&](const std::string& text) {
      auto kept = json::readInvoiceResponse(text);
      return kept && kept->InvoiceNumber == answer->InvoiceNumber;
    };
    for (const auto& day : recentDayFolders(cfg->ArchiveDir)) {
      if (sameCopyIn(day, name, *bytes, kResponseSuffix, sameAnswer)) {
        removeLeftCopy(filing, path, day);
        return true;
      }
    }
    return false;
  }
  // Filed as an error with the request of its marker kept beside it (an
  // outcome the terminal's journal could not settle) and its reason.
  const std::string sent = json::write(*sentRequest);
  auto sameRequest = [&](const std::string& text) {
    auto kept = readPreparedRecord(text);
    return kept.request && json::write(*kept.request) == sent;
  };
  for (const auto& day : recentDayFolders(cfg->ErrorDir)) {
    if (sameCopyIn(day, name, *bytes, kPreparedSuffix, sameRequest) &&
        platform::exists(joinPath(day, name + kErrorSuffix))) {
      removeLeftCopy(filing, path, day);
      return true;
    }
  }
  return false;
}

bool removeCopyLeftInInbox(const FilingUses& filing, const std::string& path) {
  auto cfg = filing.config.current();
  auto bytes = platform::readFile(path);
  auto inInbox = platform::readFile(joinPath(cfg->WatchDir, baseName(path)));
  if (!bytes || !inInbox || *bytes != *inInbox) return false;
  removeLeftCopy(filing, path, cfg->WatchDir);
  return true;
}

bool archiveFile(const FilingUses& filing, const std::string& path,
                 const std::optional<InvoiceResponse>& answer, bool logFailure,
                 const std::string& signedLine) {
  return archiveOrWhy(filing, path, answer, logFailure, signedLine).has_value();
}

Result<void> archiveOrWhy(const FilingUses& filing, const std::string& path,
                          const std::optional<InvoiceResponse>& answer, bool logFailure,
                          const std::string& signedLine) {
  auto cfg = filing.config.current();
  (void)restoreDirectory(filing, cfg->ArchiveDir);
  std::string dayDir = joinPath(cfg->ArchiveDir, dayFolderName(platform::localNow()));
  auto dayMade = makeDayFolder(cfg->ArchiveDir, dayDir);
  std::string imageDir = dayDir;
  if (!cfg->ReceiptImageDir.empty()) {
    imageDir = cfg->ReceiptImageDir;
    if (cfg->SaveReceiptImage) (void)platform::createDirectories(imageDir);
  }

  std::vector<SideFiles> others{{dayDir, {kReceiptSuffix, kPngSuffix, kPdfSuffix, kHtmlSuffix}}};
  if (cfg->SaveReceiptImage && imageDir != dayDir) {
    others.push_back({imageDir, {kPngSuffix, kPdfSuffix, kHtmlSuffix}});
  }
  Result<std::string> moved;
  if (answer) {
    // The answer saved beside the INP, flushed when it came, becomes the
    // archived answer under a second name: no second copy to write and
    // flush, and its file lives on in the archive instead of being removed.
    std::vector<SideFile> files{{kResponseSuffix, json::write(*answer)}};
    const std::string saved = savedAnswerPath(path);
    if (auto text = platform::readFile(saved); text && *text == files.front().content) {
      files.front().linkFrom = saved;
    }
    if (cfg->SaveReceiptText && !answer->Journal.empty())
      files.push_back({kReceiptSuffix, answer->Journal});
    moved =
        moveWithSideFiles(filing, path, dayDir, [&](const std::string&) { return files; }, others);
  } else {
    others.front().suffixes.push_back(kResponseSuffix);
    moved = moveToFreeName(filing, path, dayDir, baseName(path), others);
  }
  if (!moved) {
    // The signing came first, and stays true whatever becomes of the filing.
    if (!signedLine.empty()) filing.logger.log(signedLine);
    // A day folder that could not be made is the cause worth naming.
    Error why = dayMade ? moved.error() : dayMade.error();
    if (logFailure) filing.logger.errorf("Failed to archive file: {}", why.message());
    return fail(std::move(why));
  }
  std::string name = baseName(*moved);
  // The images, written flushed, have their names on the disk before the
  // answer in the processing folder goes, from which nothing could make
  // them again.
  if (answer && cfg->SaveReceiptImage) {
    writeImages(filing, imageDir, name, *answer);
    (void)platform::syncFolder(imageDir);
  }
  clearSubmissionRecord(path);
  filing.status.fileLeft(path);
  if (filing.dayRecord) tellArchived(*filing.dayRecord, *cfg, dayDir, imageDir, name, answer);

  (void)filing.status.countProcessed();
  filing.status.updateFiled(kStatusRunning, name);
  const std::string filedLine = (cfg->DryRun ? "DRY RUN - Successfully processed and archived: "
                                             : "Successfully processed and archived: ") +
                                name;
  if (signedLine.empty()) {
    filing.logger.log(filedLine);
  } else {
    filing.logger.logTogether({signedLine, filedLine});
  }
  return {};
}

std::optional<std::string> moveToError(const FilingUses& filing, const std::string& path,
                                       const std::string& reason,
                                       const std::optional<InvoiceResponse>& answer,
                                       const std::string& sentRequest) {
  auto cfg = filing.config.current();
  (void)restoreDirectory(filing, cfg->ErrorDir);
  std::string dayDir = joinPath(cfg->ErrorDir, dayFolderName(platform::localNow()));
  auto dayMade = makeDayFolder(cfg->ErrorDir, dayDir);

  auto record = [&](const std::string& name) {
    std::vector<SideFile> files{
        {kErrorSuffix, "Timestamp: " + rfc3339Seconds(platform::localNow()) + "\nFile: " + name +
                           "\nReason: " + reason + "\n"}};
    if (answer) files.push_back({kResponseSuffix, json::write(*answer)});
    if (!sentRequest.empty()) files.push_back({kPreparedSuffix, sentRequest});
    return files;
  };
  auto moved = moveWithSideFiles(filing, path, dayDir, record,
                                 {{dayDir, {kResponseSuffix, kPreparedSuffix}}});
  if (!moved) {
    filing.logger.errorf("Failed to move file to error directory: {}",
                         dayMade ? moved.error().message() : dayMade.error().message());
    return std::nullopt;
  }
  clearSubmissionRecord(path);
  filing.status.fileLeft(path);
  std::string name = baseName(*moved);

  filing.status.recordFileError(reason);
  if (filing.dayRecord) {
    filing.dayRecord->filedAsError(
        {std::chrono::system_clock::now(), baseName(dayDir), name, reason});
  }
  std::string line = fmt::format("Moved to error: {} - {}", name, reason);
  filing.logger.error(line);
  reportEvent(Event::errorFiling, line);
  return *moved;
}

void moveToErrorForAPerson(const FilingUses& filing, const std::string& path,
                           const std::string& reason, const std::string& sentRequest) {
  auto filed = moveToError(filing, path, reason, std::nullopt, sentRequest);
  if (filed && filing.alerts) {
    filing.alerts->raise(AlertKind::fileLeft, *filed, fileLeftText(*filed, reason),
                         std::chrono::system_clock::now());
  }
}

}  // namespace zrn
