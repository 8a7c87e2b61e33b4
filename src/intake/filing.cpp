#include "intake/filing.h"

#include "core/agent.h"
#include "core/base64.h"
#include "core/status.h"
#include "core/timefmt.h"
#include "intake/submission.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "terminal/json.h"

namespace zrn {

namespace {

constexpr int kMaxNumberedNames = 100000;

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

// Writes one image side file; logs it only when it was written.
void saveImage(Agent& agent, const std::string& dir, const std::string& name,
               const std::string& suffix, const std::string& bytes) {
  if (platform::writeFile(joinPath(dir, name + suffix), bytes)) {
    agent.logger->logf("Saved receipt image: {}{}", name, suffix);
  }
}

void writeAnswerFiles(Agent& agent, const Config& cfg, const std::string& dayDir,
                      const std::string& imageDir, const std::string& name,
                      const InvoiceResponse& answer) {
  // Side-file write errors are deliberately not reported.
  (void)platform::writeFile(joinPath(dayDir, name + kResponseSuffix), json::write(answer));
  if (cfg.SaveReceiptText && !answer.Journal.empty()) {
    (void)platform::writeFile(joinPath(dayDir, name + kReceiptSuffix), answer.Journal);
  }
  if (!cfg.SaveReceiptImage) return;
  if (!answer.InvoiceImagePngBase64.empty()) {
    if (auto png = decodeBase64(answer.InvoiceImagePngBase64)) {
      saveImage(agent, imageDir, name, kPngSuffix, *png);
    }
  }
  if (!answer.InvoiceImagePdfBase64.empty()) {
    if (auto pdf = decodeBase64(answer.InvoiceImagePdfBase64)) {
      saveImage(agent, imageDir, name, kPdfSuffix, *pdf);
    }
  }
  if (!answer.InvoiceImageHtml.empty()) {
    saveImage(agent, imageDir, name, kHtmlSuffix, answer.InvoiceImageHtml);
  }
}

}  // namespace

std::string baseName(const std::string& path) {
  return platform::utf8FromPath(platform::pathFromUtf8(path).filename());
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return platform::utf8FromPath(platform::pathFromUtf8(dir) / platform::pathFromUtf8(name));
}

std::string numberedName(const std::string& name, int n) {
  if (n <= 1) return name;
  auto dot = name.rfind('.');
  std::string suffix = " (" + std::to_string(n) + ")";
  if (dot == std::string::npos) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

Result<std::string> moveToFreeName(Agent& agent, const std::string& from, const std::string& dir,
                                   const std::string& name,
                                   const std::vector<SideFiles>& sideFiles) {
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    std::string candidate = numberedName(name, n);
    if (!nameIsFree(dir, candidate, sideFiles)) continue;
    std::string target = joinPath(dir, candidate);
    auto moved = platform::renameNoReplace(from, target);
    if (!moved) {
      // Taken between the check and the rename: try the next number.
      if (moved.error().code() == std::errc::file_exists) continue;
      return std::unexpected(moved.error());
    }
    if (n > 1) agent.logger->logf("File name {} is taken in {} - moved as {}", name, dir, candidate);
    return target;
  }
  return fail("no free name for " + name + " in " + dir);
}

void archiveFile(Agent& agent, const std::string& path,
                 const std::optional<InvoiceResponse>& answer) {
  auto cfg = agent.currentConfig();
  std::string dayDir = joinPath(cfg->ArchiveDir, dayFolderName(platform::localNow()));
  (void)platform::createDirectories(dayDir);
  std::string imageDir = dayDir;
  if (!cfg->ReceiptImageDir.empty()) {
    imageDir = cfg->ReceiptImageDir;
    if (cfg->SaveReceiptImage) (void)platform::createDirectories(imageDir);
  }

  std::vector<SideFiles> sides{{dayDir, {kResponseSuffix, kReceiptSuffix, kPngSuffix, kPdfSuffix, kHtmlSuffix}}};
  if (cfg->SaveReceiptImage && imageDir != dayDir) {
    sides.push_back({imageDir, {kPngSuffix, kPdfSuffix, kHtmlSuffix}});
  }
  auto moved = moveToFreeName(agent, path, dayDir, baseName(path), sides);
  if (!moved) {
    agent.logger->logf("Failed to archive file: {}", moved.error().message());
    return;
  }
  clearSubmissionRecord(path);
  std::string name = baseName(*moved);

  if (answer) writeAnswerFiles(agent, *cfg, dayDir, imageDir, name, *answer);

  agent.status.FilesProcessed.fetch_add(1);
  updateStatus(agent, kStatusRunning, name);
  if (cfg->DryRun) {
    agent.logger->logf("DRY RUN - Successfully processed and archived: {}", name);
  } else {
    agent.logger->logf("Successfully processed and archived: {}", name);
  }
}

void moveToError(Agent& agent, const std::string& path, const std::string& reason,
                 const std::optional<InvoiceResponse>& answer) {
  auto cfg = agent.currentConfig();
  std::string dayDir = joinPath(cfg->ErrorDir, dayFolderName(platform::localNow()));
  (void)platform::createDirectories(dayDir);

  auto moved = moveToFreeName(agent, path, dayDir, baseName(path),
                              {{dayDir, {kErrorSuffix, kResponseSuffix}}});
  if (!moved) {
    agent.logger->logf("Failed to move file to error directory: {}", moved.error().message());
    return;
  }
  clearSubmissionRecord(path);
  std::string name = baseName(*moved);

  (void)platform::writeFile(
      joinPath(dayDir, name + kErrorSuffix),
      "Timestamp: " + rfc3339Seconds(platform::localNow()) + "\nFile: " + name + "\nReason: " + reason + "\n");
  if (answer) (void)platform::writeFile(joinPath(dayDir, name + kResponseSuffix), json::write(*answer));

  recordFileError(agent, reason);
  agent.logger->logf("Moved to error: {} - {}", name, reason);
}

}  // namespace zrn
