// Rebuilds the day record (intake/day_record.h) from the folders: today's
// archive day folder (counted whole; the answers of the newest sales read)
// and the error folder's day folders of the last DayRecord::kErrorDays days.
// Reads only; thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "core/config.h"
#include "intake/day_record.h"

namespace zrn::web {

// `today` is YYYY-MM-DD; `now` dates the error days to look at. A sale
// filed within `fileTimeSlack` (Timings::fileTimeSlack) before `now` is
// named for the merge with what the live record saw meanwhile.
DayRebuild scanDayFolders(const Config& config, const std::string& today,
                          std::chrono::system_clock::time_point now,
                          std::chrono::milliseconds fileTimeSlack);

// True for a name that filing writes beside a filed INP (".response.json",
// ".error.txt", ...) or for a temporary file of it: not a filed INP itself.
bool isSideFileName(const std::string& name);

}  // namespace zrn::web
