#include "web/day_scan.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/timefmt.h"
#include "intake/filing.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "terminal/json.h"
#include "web/actions.h"

namespace zrn::web {

using platform::joinPath;

namespace {

using Clock = std::chrono::system_clock;

Clock::time_point modified(const std::string& path) {
  auto info = platform::statFile(path);
  return info ? info->modified : Clock::time_point{};
}

// Calls `each` with the name of every filed INP of a day folder, one entry
// at a time: a folder of ten thousand sales is never held in memory whole.
// Only files: a link is not followed (the listing's own type where the
// system gives it), a folder or a device is skipped.
template <typename Each>
void forEachFiled(const std::string& dayDir, Each each) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(platform::pathFromUtf8(dayDir), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeError;
    if (!fs::is_regular_file(it->symlink_status(typeError))) continue;
    std::string name = platform::utf8FromPath(it->path().filename());
    if (!isSideFileName(name)) each(std::move(name));
  }
}

FiledSale saleOf(const Config& config, const std::string& day, const std::string& dayDir,
                 const std::string& name, Clock::time_point time) {
  FiledSale sale{time, day, name, "", 0, false, ""};
  if (auto body = platform::readFile(joinPath(dayDir, name + kResponseSuffix))) {
    if (auto answer = json::readInvoiceResponse(*body)) {
      sale.invoiceNumber = answer->InvoiceNumber;
      sale.total = answer->TotalAmount;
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
  forEachFiled(dayDir, [&](std::string name) {
    auto time = modified(joinPath(dayDir, name + kResponseSuffix));
    if (time == Clock::time_point{}) time = modified(joinPath(dayDir, name));
    ++out.archived;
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
    forEachFiled(dayDir, [&](std::string name) {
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

bool isSideFileName(const std::string& name) {
  for (const char* suffix :
       {kResponseSuffix, kReceiptSuffix, kErrorSuffix, kPngSuffix, kPdfSuffix, kHtmlSuffix}) {
    if (name.ends_with(suffix)) return true;
  }
  return name.find(".tmp-") != std::string::npos;
}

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
