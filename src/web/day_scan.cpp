#include "web/day_scan.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include "core/timefmt.h"
#include "intake/archive_reader.h"
#include "intake/filing.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "terminal/json.h"
#include "terminal/submit.h"
#include "web/actions.h"

namespace zrn::web {

using platform::joinPath;

namespace {

using Clock = std::chrono::system_clock;

Clock::time_point modified(const std::string& path) {
  auto info = platform::statFile(path);
  return info ? info->modified : Clock::time_point{};
}

FiledSale saleOf(const Config& config, const std::string& day, const std::string& dayDir,
                 const std::string& name, Clock::time_point time) {
  FiledSale sale{time, day, name, "", 0, false, "", false, false};
  if (auto body = platform::readFile(joinPath(dayDir, name + kResponseSuffix))) {
    if (auto answer = json::readInvoiceResponse(*body)) {
      sale.invoiceNumber = answer->InvoiceNumber;
      sale.total = answer->TotalAmount;
      sale.dryRun = isDryRunAnswer(*answer);
      sale.refund = isRefundAnswer(*answer);
    }
  }
  sale.receipt = platform::exists(joinPath(dayDir, name + kReceiptSuffix));
  const std::string imageDir = config.ReceiptImageDir.empty() ? dayDir : config.ReceiptImageDir;
  for (const char* suffix : {kPngSuffix, kPdfSuffix, kHtmlSuffix}) {
    if (platform::exists(joinPath(imageDir, name + suffix))) {
      sale.image = suffix;
      break;
    }
  }
  return sale;
}

// Whether the answer saved at `path` is a dry run's. Its number comes before
// the journal and the images, so the head of the file tells; the whole file
// is read only when the head does not hold the number.
bool dryRunAnswerAt(const std::string& path) {
  constexpr std::string_view kKey = "\"invoiceNumber\"";
  std::string head(4096, '\0');
  {
    std::ifstream in(platform::pathFromUtf8(path), std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
  }
  auto key = head.find(kKey);
  auto quote = key == std::string::npos ? key : head.find('"', head.find(':', key + kKey.size()));
  if (quote == std::string::npos || quote + 8 > head.size()) {
    auto body = platform::readFile(path);
    if (!body) return false;
    auto answer = json::readInvoiceResponse(*body);
    return answer && isDryRunAnswer(*answer);
  }
  return std::string_view(head).substr(quote + 1).starts_with("DRYRUN-");
}

void scanArchive(const Config& config, const std::string& today, Clock::time_point since,
                 DayRebuild& out) {
  if (config.ArchiveDir.empty()) return;
  const std::string dayDir = joinPath(config.ArchiveDir, today);
  // The newest sales, kept as a heap whose top is the oldest of them. Dated
  // by their answer, written when they were filed (a move keeps the INP's
  // own time, which is when the back office wrote it).
  using Dated = std::pair<Clock::time_point, std::string>;
  auto newer = [](const Dated& a, const Dated& b) { return a.first > b.first; };
  std::vector<Dated> newest;
  forEachFiledName(dayDir, [&](std::string name) {
    auto time = modified(joinPath(dayDir, name + kResponseSuffix));
    if (time == Clock::time_point{}) time = modified(joinPath(dayDir, name));
    ++(dryRunAnswerAt(joinPath(dayDir, name + kResponseSuffix)) ? out.dryRuns : out.archived);
    // Only a file filed since the rebuild began can also be reported to the
    // record while it reads: those names are what the merge needs.
    if (time >= since) out.archivedNames.insert(name);
    if (newest.size() < DayRecord::kLatestSales) {
      newest.emplace_back(time, std::move(name));
      std::push_heap(newest.begin(), newest.end(), newer);
    } else if (time > newest.front().first) {
      std::pop_heap(newest.begin(), newest.end(), newer);
      newest.back() = {time, std::move(name)};
      std::push_heap(newest.begin(), newest.end(), newer);
    }
  });
  for (const auto& [time, name] : newest) {
    out.sales.push_back(saleOf(config, today, dayDir, name, time));
  }
}

void scanErrors(const Config& config, const std::string& today, Clock::time_point now,
                DayRebuild& out) {
  if (config.ErrorDir.empty()) return;
  for (int back = 0; back < DayRecord::kErrorDays; ++back) {
    const std::string day =
        dayFolderName(platform::toLocalTime(now - std::chrono::hours(24) * back));
    const std::string dayDir = joinPath(config.ErrorDir, day);
    forEachFiledName(dayDir, [&](std::string name) {
      if (day == today) {
        ++out.errors;
        out.errorNames.insert(name);
      }
      auto reason = recordedReason(config, day, name);
      // A file put here by hand, without a reason record: not the agent's.
      if (!reason) return;
      out.failed.push_back({modified(joinPath(dayDir, name + kErrorSuffix)), day, name, *reason});
    });
  }
}

}  // namespace

DayRebuild scanDayFolders(const Config& config, const std::string& today, Clock::time_point now,
                          std::chrono::milliseconds fileTimeSlack) {
  DayRebuild out;
  out.day = today;
  // A little before now: file times may be coarser than the clock.
  scanArchive(config, today, now - fileTimeSlack, out);
  scanErrors(config, today, now, out);
  return out;
}

}  // namespace zrn::web
