#include "intake/submission.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/timefmt.h"
#include "intake/filing.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "terminal/json.h"

namespace zrn {

using platform::baseName;
using platform::joinPath;

namespace {

void removeQuietly(const std::string& path) { (void)platform::removeFile(path); }

// Room a record file needs beyond its base name: the longest suffix and a
// temporary file's ending.
constexpr size_t kRecordReserve = std::string_view(kPreparedSuffix).size() + 25;

// FNV-1a, 32 bits: the same on every build, so that a record written by one
// build is found by another.
uint32_t fnv1a(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The path the record files of the INP at `inpPath` are named after: the
// INP's own, or, for a name too long to carry them, a shortened name that
// ends in "~" and eight hex digits of the full name's hash.
std::string recordBase(const std::string& inpPath) {
  const std::string name = baseName(inpPath);
  if (platform::nameLength(name) + kRecordReserve <= platform::kMaxNameLength) return inpPath;
  const std::string tail = fmt::format("~{:08x}", fnv1a(name));
  std::string stem = name;
  while (!stem.empty() &&
         platform::nameLength(stem + tail) + kRecordReserve > platform::kMaxNameLength) {
    // Cut whole UTF-8 sequences only: drop continuation bytes with their lead.
    while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80)
      stem.pop_back();
    if (!stem.empty()) stem.pop_back();
  }
  return inpPath.substr(0, inpPath.size() - name.size()) + stem + tail;
}

std::string record(const std::string& inpPath, const char* suffix) {
  return recordBase(inpPath) + suffix;
}

constexpr std::string_view kAcceptedLine = "Accepted by the POS terminal: ";
// The first line of a record in the processing folder: when the request was
// last sent, or "not yet", padded to one width, so that marking a sending
// overwrites those bytes in place.
constexpr std::string_view kMarkLine = "Sent at: ";
constexpr std::string_view kMarkNotSent = "not yet";
constexpr size_t kMarkWidth = 40;
constexpr std::string_view kAfterLine = "Journal after: ";
constexpr std::string_view kPreparedLine = "Prepared at: ";

std::string sentLine(std::optional<std::chrono::system_clock::time_point> sentAt) {
  std::string value = sentAt ? rfc3339Nano(*sentAt) : std::string(kMarkNotSent);
  value.resize(std::max(value.size(), kMarkWidth), ' ');
  return std::string(kMarkLine) + value + "\n";
}

// The sending a record's first line tells: none for a record without that
// line (an earlier build's, or one whose writing a power cut cut short,
// which was never marked since marking follows its flush) or "not yet";
// otherwise marked, with its time when it reads as one.
struct SentMark {
  bool marked = false;
  std::optional<std::chrono::system_clock::time_point> at;
};
// What follows the first line of `text` when that line is the mark: all
// of it, as written by prepareSubmission, without the mark.
std::string_view afterSentLine(std::string_view text) {
  if (!text.starts_with(kMarkLine)) return text;
  const size_t end = text.find('\n');
  return end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
}

SentMark readSentLine(std::string_view text) {
  if (!text.starts_with(kMarkLine)) return {};
  std::string_view value = text.substr(kMarkLine.size(), text.find('\n') - kMarkLine.size());
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value == kMarkNotSent) return {};
  return {true, parseRfc3339(value)};
}

// Puts `line` in place of the record's first line: in place when that line
// has the same width, else (an earlier build's record, or one changed by
// hand) by writing the record anew.
Result<void> setSentLine(const std::string& path, std::string_view text, const std::string& line,
                         bool flushed) {
  if (text.starts_with(kMarkLine) && text.find('\n') == line.size() - 1) {
    return platform::overwriteStart(path, line, flushed);
  }
  return platform::writeFileAtomic(path, line + std::string(afterSentLine(text)));
}

}  // namespace

std::string preparedRecord(const InvoiceRequest& request, const std::optional<InvoiceNumber>& after,
                           std::optional<std::chrono::system_clock::time_point> preparedAt) {
  std::string text = std::string(kAfterLine) + (after ? after->text() : "") + "\n";
  if (preparedAt) text += std::string(kPreparedLine) + rfc3339Nano(*preparedAt) + "\n";
  return text + json::write(request) + "\n";
}

// The text: a first line naming the journal number to look after, a line
// with the time it was prepared (before it was first sent; records of older
// builds have none), the request as JSON, and, in a marker whose invoice the
// terminal accepted without the answer reaching the disk, a line with the
// invoice number.
PreparedRecord readPreparedRecord(const std::string& fullText) {
  PreparedRecord r;
  const std::string_view text = afterSentLine(fullText);
  if (!text.starts_with(kAfterLine)) return r;  // an older marker without the request
  size_t end = text.find('\n');
  if (end == std::string::npos) return r;
  r.after = splitInvoiceNumber(text.substr(kAfterLine.size(), end - kAfterLine.size()));
  size_t jsonStart = end + 1;
  if (text.compare(jsonStart, kPreparedLine.size(), kPreparedLine) == 0) {
    end = text.find('\n', jsonStart);
    if (end == std::string::npos) return r;
    r.preparedAt = parseRfc3339(
        text.substr(jsonStart + kPreparedLine.size(), end - jsonStart - kPreparedLine.size()));
    jsonStart = end + 1;
  }
  size_t jsonEnd = text.find(std::string("\n") + std::string(kAcceptedLine), jsonStart);
  if (jsonEnd == std::string_view::npos) jsonEnd = text.size();
  if (auto request = json::readInvoiceRequest(text.substr(jsonStart, jsonEnd - jsonStart))) {
    r.request = std::move(*request);
  }
  return r;
}

Result<void> prepareSubmission(const std::string& inpPath, const InvoiceRequest& request,
                               const std::optional<InvoiceNumber>& after,
                               std::chrono::system_clock::time_point preparedAt) {
  return platform::writeFileAtomic(
      record(inpPath, kPreparedSuffix),
      sentLine(std::nullopt) + preparedRecord(request, after, preparedAt));
}

// The record's first line is overwritten in place and flushed: were the
// mark lost to a power cut while the terminal signs, the next start would
// take the file for one never sent and submit it again. The record was
// written and flushed, name and all, when it was prepared, so the mark is
// one write to the disk. A record without the line (one an earlier build
// left) is written anew with it.
Result<void> markSubmitting(const std::string& inpPath,
                            std::chrono::system_clock::time_point sentAt) {
  const std::string path = record(inpPath, kPreparedSuffix);
  auto text = platform::readFile(path);
  if (!text) return fail(text.error());
  return setSentLine(path, *text, sentLine(sentAt), /*flushed=*/true);
}

std::string acceptedUnsavedReason(const std::string& invoiceNumber) {
  std::string which = invoiceNumber.empty() ? "" : " (invoice number " + invoiceNumber + ")";
  return "Submission accepted by the POS terminal" + which +
         ", but its answer could not be saved before the agent ended. The invoice is fiscalised: "
         "do not put this file into the inbox again; take its receipt from the terminal's journal";
}

namespace {

// The marker of an earlier build, "<name>.submitting", when it is there;
// otherwise the record that holds the mark.
std::string markerPath(const std::string& inpPath) {
  std::string earlier = record(inpPath, kSubmittingSuffix);
  return platform::exists(earlier) ? earlier : record(inpPath, kPreparedSuffix);
}

}  // namespace

Result<void> noteAccepted(const std::string& inpPath, const std::string& invoiceNumber) {
  const std::string marker = markerPath(inpPath);
  auto text = platform::readFile(marker);
  std::string content =
      (text ? *text : std::string()) + std::string(kAcceptedLine) + invoiceNumber + "\n";
  if (platform::writeFileAtomic(marker, content)) return {};
  return platform::writeFile(marker, content);
}

Result<void> saveAnswer(const std::string& inpPath, const InvoiceResponse& answer) {
  return platform::writeFileAtomic(record(inpPath, kAnswerSuffix), json::write(answer));
}

std::string savedAnswerPath(const std::string& inpPath) { return record(inpPath, kAnswerSuffix); }

bool hasSavedAnswer(const std::string& inpPath) {
  return platform::exists(record(inpPath, kAnswerSuffix));
}

// Not flushed: a power cut that undoes it leaves the mark, and the next
// start asks the terminal's journal, which tells that nothing was signed.
void clearSubmittingMark(const std::string& inpPath) {
  const std::string earlier = record(inpPath, kSubmittingSuffix);
  const std::string path = record(inpPath, kPreparedSuffix);
  if (auto text = platform::readFile(earlier)) {
    // An earlier build's marker becomes a record of this build's form.
    if (platform::writeFileAtomic(path, sentLine(std::nullopt) + *text)) removeQuietly(earlier);
    return;
  }
  if (auto text = platform::readFile(path)) {
    (void)setSentLine(path, *text, sentLine(std::nullopt), /*flushed=*/false);
  }
}

void clearSubmissionRecord(const std::string& inpPath) {
  // The answer goes last: while it exists the record still says "accepted".
  removeQuietly(record(inpPath, kPreparedSuffix));
  removeQuietly(record(inpPath, kSubmittingSuffix));
  removeQuietly(record(inpPath, kAnswerSuffix));
}

void removeOrphanedRecords(const std::string& processingDir) {
  const auto names = platform::listMatching(processingDir, "*");
  std::set<std::string> bases;  // the record bases of every file present
  for (const auto& name : names) bases.insert(baseName(recordBase(joinPath(processingDir, name))));
  for (const auto& name : names) {
    for (std::string_view suffix : {kPreparedSuffix, kSubmittingSuffix, kAnswerSuffix}) {
      auto at = name.rfind(suffix);
      if (at == std::string::npos || at == 0) continue;
      std::string_view rest = std::string_view(name).substr(at + suffix.size());
      if (!rest.empty() && !rest.starts_with(".tmp-")) continue;
      if (!rest.empty() || !bases.contains(name.substr(0, at))) {
        removeQuietly(joinPath(processingDir, name));
      }
      break;
    }
  }
}

SubmissionRecord readSubmissionRecord(const std::string& inpPath) {
  SubmissionRecord r;
  const std::string earlier = record(inpPath, kSubmittingSuffix);
  std::optional<std::string> marker;
  bool earlierBuilds = false;  // the marker is an earlier build's
  if (auto text = platform::readFile(earlier)) {
    r.inFlight = true;
    earlierBuilds = true;
    marker = std::move(*text);
  } else if (platform::exists(earlier)) {
    r.inFlight = true;
  } else if (auto own = platform::readFile(record(inpPath, kPreparedSuffix))) {
    const SentMark mark = readSentLine(*own);
    if (mark.marked) {
      r.inFlight = true;
      r.sentAt = mark.at;
      marker = std::move(*own);
    }
  }
  if (marker) {
    auto prepared = readPreparedRecord(*marker);
    r.sent = std::move(prepared.request);
    r.after = prepared.after;
    r.preparedAt = prepared.preparedAt;
    // An earlier build's marker, the prepared request renamed, has the time
    // of its last sending as its modification time when its record says
    // when it was prepared.
    if (earlierBuilds && r.preparedAt) {
      if (auto info = platform::statFile(earlier)) r.sentAt = info->modified;
    }
    // Found at a line start only: an item's name in the request may hold
    // the same words.
    const std::string lines = "\n" + *marker;
    const std::string accepted = "\n" + std::string(kAcceptedLine);
    if (auto at = lines.find(accepted); at != std::string::npos) {
      r.accepted = true;
      auto start = at + accepted.size();
      auto end = lines.find('\n', start);
      r.acceptedInvoiceNumber = lines.substr(start, end == std::string::npos ? end : end - start);
    }
  }
  if (auto saved = platform::readFile(record(inpPath, kAnswerSuffix))) {
    auto answer = json::readInvoiceResponse(*saved);
    if (answer) {
      r.answer = std::move(*answer);
    } else {
      r.answerUnreadable = true;
    }
  }
  return r;
}

}  // namespace zrn
